// What host_files.h does alike on every host, over the primitives of
// host_handles.h.
#include "host/host_files.h"

#include <algorithm>

#include "host/host_handles.h"

namespace tarnwick::pack {
namespace {

// append_file's reading, from a file open_regular_file opened, whose size
// it gave as `size`.
std::string append_open_file(intptr_t handle, uint64_t size, uint64_t limit, std::string& content) {
    if (size > limit) return std::string(read_too_large);
    const size_t kept = content.size();
    // Read until the end, whatever the size said: the file may be changing.
    content.resize(kept + static_cast<size_t>(size) + 1, '\0');
    size_t done = 0;
    std::string problem;
    for (;;) {
        if (kept + done == content.size()) {
            if (done > limit) {
                problem = read_too_large;
                break;
            }
            content.resize(kept + static_cast<size_t>(std::min<uint64_t>(uint64_t{done} * 2, limit) + 1));
        }
        const size_t got = read_some(handle, content.data() + kept + done, content.size() - kept - done, problem);
        if (got == 0) break;
        done += got;
    }
    content.resize(problem.empty() ? kept + done : kept);
    return problem;
}

}  // namespace

std::string append_file(const std::filesystem::path& path, bool follow_link, uint64_t limit, std::string& content) {
    std::string problem;
    uint64_t size = 0;
    const intptr_t handle = open_regular_file(path, follow_link, size, problem);
    if (handle == -1) return problem;
    problem = append_open_file(handle, size, limit, content);
    close_handle(handle);
    return problem;
}

HeldFile::~HeldFile() { close_handle(handle); }

std::string read_held_file(const std::filesystem::path& path, uint64_t limit, std::string& content, HeldFile& file) {
    content.clear();
    std::string problem;
    uint64_t size = 0;
    const intptr_t handle = open_regular_file(path, false, size, problem);
    if (handle == -1) return problem;
    problem = append_open_file(handle, size, limit, content);
    if (!problem.empty()) {
        close_handle(handle);
        return problem;
    }
    close_handle(file.handle);
    file.handle = handle;
    return "";
}

OpenFolder::OpenFolder(OpenFolder&& other) noexcept : path(std::move(other.path)), handle(other.handle) {
    other.handle = -1;
}

OpenFolder& OpenFolder::operator=(OpenFolder&& other) noexcept {
    if (this != &other) {
        close_handle(handle);
        path = std::move(other.path);
        handle = other.handle;
        other.handle = -1;
    }
    return *this;
}

OpenFolder::~OpenFolder() { close_handle(handle); }

}  // namespace tarnwick::pack
