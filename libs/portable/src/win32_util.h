// Small helpers shared by the Win32 implementation files of platform.h.
// Include after <windows.h>.
#pragma once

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

}  // namespace tarnwick::win32
