/*
 * Reads whole files and replaces them through POSIX calls, repeating reads and writes that a
 * signal interrupts and turning failures into a return value. A read yields the complete content
 * or nothing, and a replacement goes through a temporary file that is written and closed before
 * its rename. The allocator setting is independent of both.
 */
#include "host_files.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "file_names.h"

namespace tarnwick::pack {

std::optional<std::string> read_file_up_to(const std::filesystem::path& path, uint64_t limit) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> content;
    struct stat info {};
    // The checks use the open descriptor, so they describe the very file that is read even if the
    // path is replaced meanwhile.
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<uint64_t>(info.st_size) <= limit) {
        content.emplace(static_cast<size_t>(info.st_size), '\0');
        size_t size = 0;
        while (content && size < content->size()) {
            ssize_t got = read(fd, content->data() + size, content->size() - size);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                content.reset();  // a read error, or the file shrank while being read
            } else {
                size += static_cast<size_t>(got);
            }
        }
        char extra;
        if (content && read(fd, &extra, 1) != 0) content.reset();  // it grew
    }
    close(fd);
    return content;
}

std::string replace_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
    std::string temp = (path.parent_path() / (path.filename().native() + ".tmp-XXXXXX")).native();
    // errno is copied first, since building the text may change it.
    auto failed = [&](const char* what) {
        const int error = errno;
        return std::string(what) + " " + printable(temp) + ": " + std::strerror(error);
    };
    // Fills in the X's within temp itself, so the later calls and messages use the real name.
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return failed("cannot create");
    std::string problem;
    for (size_t done = 0; problem.empty() && done < bytes.size();) {
        ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) problem = failed("cannot write");
        if (put > 0) done += static_cast<size_t>(put);
    }
    if (close(fd) != 0 && problem.empty()) problem = failed("cannot write");
    if (problem.empty() && std::rename(temp.c_str(), path.c_str()) != 0) problem = failed("cannot rename");
    if (!problem.empty()) unlink(temp.c_str());
    return problem;
}

void map_large_buffers_apart() {
#ifdef __GLIBC__
    // A threshold set explicitly also turns off glibc's own adjustment of it; 1 << 20 is 1 MiB.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

}  // namespace tarnwick::pack
