/*
 * Builds the report of an unrecoverable failure, writes it to standard error and ends the process.
 * The checks and the variant with a system error all lead into one function, which adds the
 * location and the backtrace text before it fails fast. The allocation report takes its own path,
 * because the others build strings on the heap.
 */
#include "fatal.h"

#include "std_streams.h"
#include "text.h"

namespace tarnwick {
namespace {

constexpr size_t max_backtrace_frames = 64;

// Unset, empty and exactly "0" mean no backtrace; other values, "00" included, turn it on.
bool backtrace_wanted() {
    NativeString value;
    return environment_variable(u"TARNWICK_BACKTRACE", value) && !value.empty() && value != u"0";
}

std::u16string hex(uintptr_t value) {
    static const char digits[] = "0123456789abcdef";
    std::u16string out;
    // Runs at least once, so zero gives 0x0 and not a bare prefix.
    do {
        out.insert(out.begin(), static_cast<char16_t>(digits[value & 0xF]));
        value >>= 4;
    } while (value != 0);
    return u"0x" + out;
}

std::u16string backtrace_text() {
    if (!backtrace_wanted()) {
        return u"note: run with `TARNWICK_BACKTRACE=1` environment variable to display a backtrace\n";
    }
    std::u16string text = u"stack backtrace:\n";
    std::vector<Frame> frames = capture_backtrace(max_backtrace_frames);
    for (size_t i = 0; i < frames.size(); ++i) {
        text += u"  " + ascii_to_utf16(decimal(i)) + u": " + frames[i].module + u"+" +
                hex(frames[i].offset) + u"\n";
    }
    return text;
}

}  // namespace

void fatal(std::u16string_view message, Where where) {
    std::u16string report = u"thread 'main' panicked at '";
    report += message;
    report += u"', ";
    report += ascii_to_utf16(where.file_name());
    report += u":" + ascii_to_utf16(decimal(where.line()));
    report += u":" + ascii_to_utf16(decimal(where.column()));
    report += u"\n";
    report += backtrace_text();
    write_error_quietly(report);
    fail_fast();
}

void fatal_error(std::u16string_view message, SysError error, Where where) {
    std::u16string text(message);
    text += u": ";
    text += describe_error(error);
    // Passes the caller's location on; without it the report would name this line.
    fatal(text, where);
}

void fatal_allocation(size_t bytes) {
    // Made on the stack and written directly: the heap has just failed.
    char text[64] = "memory allocation of ";
    // The text always fits: 21 characters here, at most 20 digits for a 64-bit size and 14 for the
    // tail make 55 of 64.
    size_t length = sizeof "memory allocation of " - 1;
    char digits[24];
    size_t count = 0;
    do {
        // Digits come out lowest first, 4096 as 6, 9, 0, 4, and are copied back in reverse.
        digits[count++] = static_cast<char>('0' + bytes % 10);
        bytes /= 10;
    } while (bytes != 0);
    while (count > 0) text[length++] = digits[--count];
    for (const char* tail = " bytes failed\n"; *tail != '\0'; ++tail) text[length++] = *tail;

    StreamKind kind = stream_kind(StdStream::error);
    if (kind == StreamKind::console) {
        char16_t wide[64];
        // The report is plain ASCII, so widening each character gives valid UTF-16.
        for (size_t i = 0; i < length; ++i) wide[i] = static_cast<char16_t>(text[i]);
        size_t written = 0;  // a short report that fits one call; nothing is left to report a failure to
        (void)write_console(StdStream::error, wide, length, written);
    } else if (kind == StreamKind::other) {
        (void)write_stream(StdStream::error, text, length);
    }
    fail_fast();
}

void check_ok(SysError error, Where where) {
    if (error) fatal_error(u"a required operation ended in an error", error, where);
}

void check_present(bool present, Where where) {
    if (!present) fatal(u"a required value was missing", where);
}

std::u16string describe_error(SysError error) {
    std::u16string text = error_text(error.code);
    // With no system text, only the code in parentheses is left, without a leading space.
    if (!text.empty()) text += u' ';
    text += u"(os error " + ascii_to_utf16(decimal(error.code)) + u")";
    return text;
}

}  // namespace tarnwick
