// Small helpers shared by the Win32 implementation files of platform.h.
// Include after <windows.h>.
#pragma once

#include "paths.h"
#include "platform.h"

namespace tarnwick::win32 {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Win32 text is UTF-16");

// The calling thread's last error. Never 0: a failed call that left no code
// must not read as success.
inline SysError last_error() {
    DWORD code = GetLastError();
    return SysError{code != 0 ? code : static_cast<uint32_t>(ERROR_GEN_FAILURE)};
}

inline const wchar_t* wide(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }
inline const wchar_t* wide(const NativeString& text) { return wide(text.c_str()); }

// Every open shares read, write and delete access with other openers.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Paths go to the system in the form that lifts the length limit.
inline NativeString system_path(const NativeString& path) {
    NativeString extended;
    return extended_length_form(path, extended) ? path : extended;
}

}  // namespace tarnwick::win32
