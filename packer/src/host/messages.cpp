#include "messages.h"

#include <cstdarg>
#include <vector>

#include "text/text_display.h"
#include "host/host_files.h"

namespace tarnwick::pack {

// In the host's own separators: a path given as "a/b" and a name found
// below it would otherwise show two kinds on Windows.
std::string shown(const std::filesystem::path& path) {
    return printable(path_utf8(std::filesystem::path(path).make_preferred()));
}

namespace {

// The first pass measures and uses up the argument list, so the second needs the copy. The text
// "abc" measures 3, gets 4 bytes to fit the closing zero and returns 3 characters; a formatting
// error gives an empty string.
std::string formatted_list(const char* format, std::va_list arguments) {
    std::va_list again;
    va_copy(again, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, arguments);
    std::vector<char> text(length > 0 ? static_cast<size_t>(length) + 1 : 1);
    if (length > 0) std::vsnprintf(text.data(), text.size(), format, again);
    va_end(again);
    return std::string(text.data(), length > 0 ? static_cast<size_t>(length) : 0);
}

}  // namespace

std::string formatted(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    std::string text = formatted_list(format, arguments);
    va_end(arguments);
    return text;
}

bool print(std::FILE* stream, const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    const std::string text = formatted_list(format, arguments);
    va_end(arguments);
    const bool written = write_text(stream, text);
    // The flush stands first so that it happens even when the write failed.
    return std::fflush(stream) == 0 && written;
}

namespace {

std::string megabytes(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

std::string duration(double seconds) {
    // Rounds to whole seconds before splitting: 59.6 shows as 1:00, and 3725 as 1:02:05.
    long total = static_cast<long>(seconds + 0.5);
    char text[32];
    if (total >= 3600) {
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
    } else {
        std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
    }
    return text;
}

}  // namespace

void show_progress_line(size_t files_done, size_t files_total, uint64_t bytes_done, uint64_t bytes_total,
                        std::chrono::steady_clock::time_point start) {
    using Clock = std::chrono::steady_clock;
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    double rate = elapsed > 0 ? static_cast<double>(bytes_done) / elapsed : 0;
    // Without the comparison the unsigned subtraction would wrap to a huge remainder.
    uint64_t remaining = bytes_total > bytes_done ? bytes_total - bytes_done : 0;  // files may have grown
    std::string left = rate > 0 ? duration(static_cast<double>(remaining) / rate) : "?";
    // The carriage return draws over the old line, and the escape at the end erases what a longer
    // one left.
    print(stderr, "\r%zu/%zu files, %s of %s, %s/s, %s left\x1b[K", files_done, files_total,
          megabytes(bytes_done).c_str(), megabytes(bytes_total).c_str(), megabytes(static_cast<uint64_t>(rate)).c_str(),
          left.c_str());
}

void clear_progress_line() { print(stderr, "\r\x1b[K"); }

}  // namespace tarnwick::pack
