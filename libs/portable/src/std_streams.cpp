#include "std_streams.h"

#include "fatal.h"
#include "text.h"

namespace tarnwick {
namespace {

SysError write_text(StdStream stream, StreamKind kind, std::u16string_view text) {
    if (kind == StreamKind::console) return write_console(stream, text.data(), text.size());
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
