#include "std_streams.h"

#include "fatal.h"
#include "text.h"

namespace tarnwick {
namespace {

// Whole text to a console, in pieces it takes at once. A piece never ends
// between the two units of a pair, which the console would show as two
// replacement characters.
SysError write_console_all(StdStream stream, std::u16string_view text) {
    while (!text.empty()) {
        size_t piece = text.size() < console_write_limit ? text.size() : console_write_limit;
        if (piece < text.size() && is_high_surrogate(text[piece - 1]) && is_low_surrogate(text[piece])) --piece;
        size_t written = 0;
        if (SysError error = write_console(stream, text.data(), piece, written)) return error;
        if (written == 0) return SysError{sys::write_fault};
        text.remove_prefix(written < text.size() ? written : text.size());
    }
    return SysError{};
}

SysError write_text(StdStream stream, StreamKind kind, std::u16string_view text) {
    if (kind == StreamKind::console) return write_console_all(stream, utf16_well_formed_lossy(text));
    std::string bytes = utf16_to_utf8_lossy(text);
    return write_stream(stream, bytes.data(), bytes.size());
}

}  // namespace

void print_line(StdStream stream, std::u16string_view text) {
    StreamKind kind = stream_kind(stream);
    if (kind == StreamKind::none) return;
    std::u16string line(text);
    line += u'\n';
    SysError error = write_text(stream, kind, line);
    if (error) {
        std::u16string message = u"failed printing to ";
        message += stream == StdStream::error ? u"stderr" : u"stdout";
        fatal_error(message, error);
    }
}

void write_error_quietly(std::u16string_view text) {
    StreamKind kind = stream_kind(StdStream::error);
    if (kind != StreamKind::none) (void)write_text(StdStream::error, kind, text);
}

}  // namespace tarnwick
