#include "messages.h"

#include <cstdarg>
#include <vector>

#include "host/text_display.h"
#include "host/host_files.h"

namespace tarnwick::pack {

// In the host's own separators: a path given as "a/b" and a name found
// below it would otherwise show two kinds on Windows.
std::string shown(const std::filesystem::path& path) {
    return printable(path_utf8(std::filesystem::path(path).make_preferred()));
}

bool print(std::FILE* stream, const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    std::va_list again;
    va_copy(again, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    std::vector<char> text(length > 0 ? static_cast<size_t>(length) + 1 : 1);
    if (length > 0) std::vsnprintf(text.data(), text.size(), format, again);
    va_end(again);
    const size_t size = length > 0 ? static_cast<size_t>(length) : 0;
    const bool written = write_text(stream, std::string_view(text.data(), size));
    return std::fflush(stream) == 0 && written;
}

}  // namespace tarnwick::pack
