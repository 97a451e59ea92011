// How the packer shows paths and writes its messages, the same on every host.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace tarnwick::pack {

// A path as messages show it: its UTF-8 text with the host's preferred
// separators, made printable (see printable).
std::string shown(const std::filesystem::path& path);

// printf to stdout or stderr through write_text, so that a Windows console
// gets UTF-16. Returns false when the write failed.
bool print(std::FILE* stream, const char* format, ...);

}  // namespace tarnwick::pack
