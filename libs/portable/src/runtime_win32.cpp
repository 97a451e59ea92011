// The library's failure entry points (those of libstdc++'s functexcept.o),
// for the product, which is built without exceptions. The library's own
// versions throw, and throwing pulls in the whole exception runtime: the
// unwinder, the verbose terminate handler with its demangler, printf and the
// thread library, over a third of the executable. Here each ends the run with
// the fatal-error report.
//
// The containers call these only for impossible requests: a size beyond
// what the address space can hold (where the size asked for is not passed
// on), a position outside a string, a null string. All are the launcher's
// faults, never the user's.
#include <bits/functexcept.h>

#include <cstdarg>
#include <cstddef>
#include <string>

#include "fatal.h"
#include "text.h"

namespace tarnwick {
namespace {

[[noreturn]] void library_failure(const char* what) { fatal(ascii_to_utf16(what)); }

[[noreturn]] void capacity_overflow() { library_failure("capacity overflow"); }

// The library's messages use only %s, %zu and %%; anything else is copied.
std::string format_message(const char* format, va_list arguments) {
    std::string text;
    for (const char* p = format; *p != '\0'; ++p) {
        if (p[0] != '%') {
            text += *p;
        } else if (p[1] == 's') {
            text += va_arg(arguments, const char*);
            ++p;
        } else if (p[1] == 'z' && p[2] == 'u') {
            text += decimal(va_arg(arguments, size_t));
            p += 2;
        } else if (p[1] == '%') {
            text += '%';
            ++p;
        } else {
            text += *p;
        }
    }
    return text;
}

}  // namespace
}  // namespace tarnwick

namespace std {

void __throw_bad_alloc() { tarnwick::capacity_overflow(); }
void __throw_bad_array_new_length() { tarnwick::capacity_overflow(); }
void __throw_length_error(const char*) { tarnwick::capacity_overflow(); }

void __throw_bad_exception() { tarnwick::library_failure("bad exception"); }
void __throw_bad_cast() { tarnwick::library_failure("bad cast"); }
void __throw_bad_typeid() { tarnwick::library_failure("bad typeid"); }

void __throw_logic_error(const char* what) { tarnwick::library_failure(what); }
void __throw_domain_error(const char* what) { tarnwick::library_failure(what); }
void __throw_invalid_argument(const char* what) { tarnwick::library_failure(what); }
void __throw_out_of_range(const char* what) { tarnwick::library_failure(what); }
void __throw_runtime_error(const char* what) { tarnwick::library_failure(what); }
void __throw_range_error(const char* what) { tarnwick::library_failure(what); }
void __throw_overflow_error(const char* what) { tarnwick::library_failure(what); }
void __throw_underflow_error(const char* what) { tarnwick::library_failure(what); }

void __throw_out_of_range_fmt(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const std::string text = tarnwick::format_message(format, arguments);
    va_end(arguments);
    tarnwick::library_failure(text.c_str());
}

}  // namespace std
