// Win32 implementation of the main program launch operations of platform.h.
#include <windows.h>

#include "platform.h"
#include "win32_util.h"

namespace tarnwick {
namespace {

using win32::last_error;
using win32::wide;

}  // namespace

SysError environment_block(std::u16string& block) {
    wchar_t* strings = GetEnvironmentStringsW();
    if (strings == nullptr) return last_error();
    const wchar_t* end = strings;
    while (*end != L'\0') end += lstrlenW(end) + 1;
    block.assign(reinterpret_cast<const char16_t*>(strings), static_cast<size_t>(end - strings));
    block += u'\0';
    if (block.size() == 1) block += u'\0';
    FreeEnvironmentStringsW(strings);
    return SysError{};
}

SysError compare_ordinal_ignore_case(const char16_t* a, size_t a_length, const char16_t* b, size_t b_length,
                                     int& order) {
    int result = CompareStringOrdinal(wide(a), static_cast<int>(a_length), wide(b), static_cast<int>(b_length), TRUE);
    if (result == 0) return last_error();
    order = result - CSTR_EQUAL;
    return SysError{};
}

SysError full_path_name(const NativeString& path, NativeString& out) {
    DWORD size = GetFullPathNameW(wide(path.c_str()), 0, nullptr, nullptr);
    // The needed size can change between calls (another thread may change
    // the current directory), so ask until the result fits.
    for (;;) {
        if (size == 0) return last_error();
        out.resize(size);
        DWORD length = GetFullPathNameW(wide(path.c_str()), size, reinterpret_cast<wchar_t*>(out.data()), nullptr);
        if (length == 0) return last_error();
        if (length < size) {
            out.resize(length);
            return SysError{};
        }
        size = length;
    }
}

SysError create_process(const ProcessRequest& request, Handle& process, Handle& thread) {
    process = nullptr;
    thread = nullptr;
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    if (request.use_std_handles) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = request.std_input;
        startup.hStdOutput = request.std_output;
        startup.hStdError = request.std_error;
    }
    PROCESS_INFORMATION info = {};
    if (!CreateProcessW(wide(request.application_name), reinterpret_cast<wchar_t*>(request.command_line),
                        nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                        const_cast<char16_t*>(request.environment), nullptr, &startup, &info)) {
        return last_error();
    }
    process = info.hProcess;
    thread = info.hThread;
    return SysError{};
}

SysError wait_for_process(Handle process) {
    DWORD result = WaitForSingleObject(process, INFINITE);
    if (result == WAIT_OBJECT_0) return SysError{};
    if (result == WAIT_FAILED) return last_error();
    // An infinite wait on a process ends in nothing else; should it, the
    // wait result names it (WAIT_TIMEOUT is also the timeout's error code).
    return SysError{static_cast<uint32_t>(result)};
}

SysError process_exit_code(Handle process, uint32_t& code) {
    DWORD status = 0;
    if (!GetExitCodeProcess(process, &status)) return last_error();
    code = status;
    return SysError{};
}

}  // namespace tarnwick
