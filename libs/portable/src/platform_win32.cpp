// Win32 implementation of the start-up, stream and fatal-end operations of
// platform.h.
#include <windows.h>
#include <shlobj.h>

#include <cstring>

#include "platform.h"
#include "win32_util.h"

// The running image's DOS header, placed by the linker.
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace tarnwick {
namespace {

using win32::last_error;
using win32::wide;

// FOLDERID_LocalAppData, spelled out so no GUID library is linked.
const GUID local_app_data_id = {0xF1B32785, 0x6FBA, 0x4FCF, {0x9D, 0x55, 0x7B, 0x8E, 0x7F, 0x15, 0x70, 0x91}};

DWORD std_handle_id(StdStream stream) {
    switch (stream) {
        case StdStream::input: return STD_INPUT_HANDLE;
        case StdStream::output: return STD_OUTPUT_HANDLE;
        case StdStream::error: break;
    }
    return STD_ERROR_HANDLE;
}

HANDLE std_handle(StdStream stream) {
    HANDLE handle = GetStdHandle(std_handle_id(stream));
    return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

}  // namespace

const char16_t* command_line() { return reinterpret_cast<const char16_t*>(GetCommandLineW()); }

SysError module_path(NativeString& out) {
    // The path can exceed MAX_PATH; grow until the call no longer truncates.
    std::u16string buffer(MAX_PATH, u'\0');
    for (;;) {
        DWORD length = GetModuleFileNameW(nullptr, reinterpret_cast<wchar_t*>(buffer.data()),
                                          static_cast<DWORD>(buffer.size()));
        if (length == 0) return last_error();
        if (length < buffer.size()) {
            buffer.resize(length);
            out = std::move(buffer);
            return SysError{};
        }
        if (buffer.size() >= 0x8000 * 2) return SysError{ERROR_INSUFFICIENT_BUFFER};
        buffer.resize(buffer.size() * 2);
    }
}

KnownFolder local_app_data() {
    KnownFolder result;
    PWSTR path = nullptr;
    result.hresult = SHGetKnownFolderPath(local_app_data_id, 0, nullptr, &path);
    if (result.hresult == S_OK) {
        result.path.assign(reinterpret_cast<const char16_t*>(path), static_cast<size_t>(lstrlenW(path)));
    }
    CoTaskMemFree(path);
    return result;
}

size_t image_section_bytes(const void* address) {
    const auto* base = reinterpret_cast<const uint8_t*>(&__ImageBase);
    const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + __ImageBase.e_lfanew);
    const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(headers);
    const uintptr_t rva = static_cast<uintptr_t>(static_cast<const uint8_t*>(address) - base);
    // The section is taken only where a reader of the file finds it too: by
    // its name, once, starting at the address the code reads. A launcher
    // whose headers were edited to show another section under that name is
    // refused rather than read in two different places.
    static const BYTE name[IMAGE_SIZEOF_SHORT_NAME] = {'.', 't', 'n', 'w', 'b', 'i', 'n', 0};
    size_t bytes = 0;
    int named = 0;
    for (WORD i = 0; i < headers->FileHeader.NumberOfSections; ++i, ++section) {
        if (memcmp(section->Name, name, sizeof name) != 0) continue;
        ++named;
        if (section->VirtualAddress == rva) bytes = section->Misc.VirtualSize;
    }
    return named == 1 ? bytes : 0;
}

StreamKind stream_kind(StdStream stream) {
    // Asked once per stream: the launcher never changes its standard handles,
    // and under Wine GetConsoleMode is a server round trip, as dear as the
    // open of a file, paid for every line of a warm start.
    static bool known[3] = {false, false, false};
    static StreamKind kinds[3];
    const int index = static_cast<int>(stream);
    if (known[index]) return kinds[index];
    HANDLE handle = std_handle(stream);
    DWORD mode = 0;
    kinds[index] = handle == nullptr ? StreamKind::none
                   : GetConsoleMode(handle, &mode) ? StreamKind::console
                                                   : StreamKind::other;
    known[index] = true;
    return kinds[index];
}

SysError write_console(StdStream stream, const char16_t* text, size_t length, size_t& written) {
    DWORD done = 0;
    const BOOL ok = WriteConsoleW(std_handle(stream), text, static_cast<DWORD>(length), &done, nullptr);
    written = done;
    return ok ? SysError{} : last_error();
}

SysError write_stream(StdStream stream, const char* bytes, size_t length) {
    HANDLE handle = std_handle(stream);
    while (length > 0) {
        DWORD chunk = length > 0x40000000 ? 0x40000000 : static_cast<DWORD>(length);
        DWORD written = 0;
        if (!WriteFile(handle, bytes, chunk, &written, nullptr)) return last_error();
        if (written == 0) return SysError{ERROR_WRITE_FAULT};
        bytes += written;
        length -= written;
    }
    return SysError{};
}

SysError duplicate_std_handle(StdStream stream, Handle& duplicate) {
    duplicate = nullptr;
    HANDLE handle = std_handle(stream);
    if (handle == nullptr) return SysError{};
    HANDLE self = GetCurrentProcess();
    HANDLE copy = nullptr;
    if (!DuplicateHandle(self, handle, self, &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) return last_error();
    duplicate = copy;
    return SysError{};
}

std::u16string error_text(uint32_t code) {
    wchar_t* buffer = nullptr;
    DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                      FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::u16string text;
    if (length != 0) text.assign(reinterpret_cast<const char16_t*>(buffer), length);
    LocalFree(buffer);
    while (!text.empty() && (text.back() == u'\r' || text.back() == u'\n' || text.back() == u' ')) {
        text.pop_back();
    }
    return text;
}

void fail_fast() {
    // __fastfail(FAST_FAIL_FATAL_APP_EXIT); mingw-w64 lacks the intrinsic.
    __asm__ volatile("int $0x29" : : "c"(7) : "memory");
    __builtin_unreachable();
}

bool environment_variable(const char16_t* name, NativeString& value) {
    const wchar_t* wide_name = reinterpret_cast<const wchar_t*>(name);
    DWORD size = GetEnvironmentVariableW(wide_name, nullptr, 0);
    if (size == 0) return false;
    std::u16string buffer(size, u'\0');
    DWORD length = GetEnvironmentVariableW(wide_name, reinterpret_cast<wchar_t*>(buffer.data()), size);
    if (length == 0 || length >= size) return false;
    buffer.resize(length);
    value = std::move(buffer);
    return true;
}

std::vector<Frame> capture_backtrace(size_t max) {
    // The product carries no unwind tables (size), so the system's stack
    // walker cannot follow it; its code keeps frame pointers instead, and the
    // chain of saved frame pointers is walked within this thread's stack.
    ULONG_PTR low = 0;
    ULONG_PTR high = 0;
    GetCurrentThreadStackLimits(&low, &high);
    std::vector<Frame> frames;
    auto* frame = static_cast<void* const*>(__builtin_frame_address(0));
    while (frames.size() < max) {
        const uintptr_t at = reinterpret_cast<uintptr_t>(frame);
        if (at < low || at + 2 * sizeof(void*) > high || at % sizeof(void*) != 0) break;
        void* return_address = frame[1];
        Frame entry;
        HMODULE module = nullptr;
        if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                static_cast<LPCWSTR>(return_address), &module)) {
            break;  // not code of any module: the chain ends here
        }
        wchar_t name[MAX_PATH];
        DWORD length = GetModuleFileNameW(module, name, MAX_PATH);
        const wchar_t* base = name;
        for (DWORD j = 0; j < length; ++j) {
            if (name[j] == L'\\' || name[j] == L'/') base = name + j + 1;
        }
        entry.module.assign(reinterpret_cast<const char16_t*>(base), static_cast<size_t>(name + length - base));
        entry.offset = reinterpret_cast<uintptr_t>(return_address) - reinterpret_cast<uintptr_t>(module);
        frames.push_back(std::move(entry));
        auto* next = static_cast<void* const*>(frame[0]);
        if (next <= frame) break;  // frames only ever lie further up the stack
        frame = next;
    }
    return frames;
}

}  // namespace tarnwick
