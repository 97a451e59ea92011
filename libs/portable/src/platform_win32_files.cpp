// Win32 implementation of the file operations of platform.h (extraction).
#include <windows.h>

#include "fatal.h"
#include "paths.h"
#include "platform.h"
#include "win32_util.h"

namespace tarnwick {
namespace {

using win32::last_error;
using win32::share_all;
using win32::system_path;
using win32::wide;

// Reads and writes go in pieces a DWORD can count.
constexpr size_t max_transfer = 0x40000000;

// The smallest page size of x64 Windows.
constexpr size_t page_size = 4096;

// Room for `bytes` in `out`: committed within the reservation, or, for a file
// that grew after its size was taken, a larger reservation with the content
// moved over.
void make_room(ByteBuffer& out, size_t bytes) {
    if (bytes <= out.reserved) {
        if (!buffer_commit(out, bytes)) fatal_allocation(bytes);
        return;
    }
    size_t limit = out.reserved * 2 > bytes ? out.reserved * 2 : bytes;
    ByteBuffer larger;
    if (!buffer_reserve(larger, limit) || !buffer_commit(larger, bytes)) fatal_allocation(bytes);
    if (out.size != 0) CopyMemory(larger.data, out.data, out.size);
    larger.size = out.size;
    buffer_release(out);
    out = larger;
}

// Reads to the end of the file; the buffer grows only when the file is longer
// than its reported size.
SysError read_to_end(HANDLE file, ByteBuffer& out) {
    for (;;) {
        uint8_t probe[4096];
        const bool full = out.size == out.committed;
        uint8_t* into = full ? probe : out.data + out.size;
        size_t room = full ? sizeof probe : out.committed - out.size;
        DWORD got = 0;
        if (!ReadFile(file, into, static_cast<DWORD>(room < max_transfer ? room : max_transfer), &got, nullptr)) {
            if (GetLastError() == WSAEINTR) continue;
            return last_error();
        }
        if (got == 0) return SysError{};
        if (full) {
            make_room(out, out.size + got);
            CopyMemory(out.data + out.size, probe, got);
        }
        out.size += got;
    }
}

}  // namespace

SysError path_metadata(const NativeString& path, bool& directory) {
    directory = false;
    HANDLE file =
        CreateFileW(wide(system_path(path)), 0, share_all, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return last_error();
    // FileStandardInfo rather than GetFileInformationByHandle, which also
    // fetches the volume serial: a hundred times slower under Wine.
    FILE_STANDARD_INFO info;
    SysError error;
    if (GetFileInformationByHandleEx(file, FileStandardInfo, &info, sizeof info)) {
        directory = info.Directory != FALSE;
    } else {
        error = last_error();
    }
    CloseHandle(file);
    return error;
}

SysError create_directory(const NativeString& path) {
    if (!CreateDirectoryW(wide(system_path(path)), nullptr)) return last_error();
    return SysError{};
}

SysError read_whole_file(const NativeString& path, ByteBuffer& out) {
    out = ByteBuffer{};
    HANDLE file = CreateFileW(wide(system_path(path)), GENERIC_READ, share_all, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return last_error();
    LARGE_INTEGER reported;
    SysError error;
    if (!GetFileSizeEx(file, &reported)) {
        error = last_error();
    } else {
        const size_t size = static_cast<size_t>(reported.QuadPart);
        if (!buffer_reserve(out, size) || !buffer_commit(out, size)) fatal_allocation(size);
        // Under Wine a read into pages never touched costs about twice what
        // touching them first does (57 MB: 70 ms against 40 ms); on Windows
        // the same page faults happen either way.
        for (size_t page = 0; page < size; page += page_size) static_cast<volatile uint8_t*>(out.data)[page] = 0;
        error = read_to_end(file, out);
    }
    CloseHandle(file);
    if (error) buffer_release(out);
    return error;
}

SysError create_for_write(const NativeString& path, Handle& file) {
    file = nullptr;
    HANDLE opened = CreateFileW(wide(system_path(path)), GENERIC_WRITE, share_all, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (opened == INVALID_HANDLE_VALUE) return last_error();
    file = opened;
    return SysError{};
}

SysError write_file(Handle file, const uint8_t* bytes, size_t length, size_t& written) {
    DWORD done = 0;
    BOOL ok = WriteFile(file, bytes, static_cast<DWORD>(length < max_transfer ? length : max_transfer), &done, nullptr);
    written = done;
    return ok ? SysError{} : last_error();
}

void close_handle(Handle handle) {
    if (handle != nullptr) CloseHandle(handle);
}

}  // namespace tarnwick
