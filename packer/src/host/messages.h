// How the packer shows paths and writes its messages, the same on every host.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace tarnwick::pack {

// A path as messages show it: its UTF-8 text with the host's preferred
// separators, made printable (see printable).
std::string shown(const std::filesystem::path& path);

// printf into a string.
std::string formatted(const char* format, ...);

// printf to stdout or stderr through write_text, so that a Windows console
// gets UTF-16, then flushed. Returns false when the write failed.
bool print(std::FILE* stream, const char* format, ...);

// The progress line of a command that works through files, drawn over
// itself on standard error (a terminal): files and bytes done of the
// total, the rate since `start` and the time left at that rate.
void show_progress_line(size_t files_done, size_t files_total, uint64_t bytes_done, uint64_t bytes_total,
                        std::chrono::steady_clock::time_point start);

// Erases the progress line, before the summary or a message.
void clear_progress_line();

}  // namespace tarnwick::pack
