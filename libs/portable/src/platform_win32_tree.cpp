// Win32 implementation of the directory tree removal operations of
// platform.h. Elements below the root are opened with NtCreateFile relative to
// their directory's handle, so no path is ever resolved twice and no link on
// the way is followed.
#include <windows.h>
#include <winternl.h>

#include <cstddef>
#include <string>

#include "paths.h"
#include "platform.h"
#include "win32_util.h"
#include "win32_missing.h"

namespace tarnwick {
namespace {

using win32::last_error;
using win32::share_all;
using win32::system_path;
using win32::wide;

// Attributes that FileBasicInfo may carry back to the file system; the rest
// (directory, reparse point, sparse, compressed, ...) only describe it.
constexpr DWORD settable_attributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                      FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                                      FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

template <class Function>
Function from_ntdll(const char* name) {
    // ntdll is mapped into every process: it is looked up, never loaded, so
    // no file of that name elsewhere on the search path can stand in for it.
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr) return nullptr;
    // Through the generic function type, which GCC accepts as a cast between
    // unrelated function types.
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(ntdll, name)));
}

// Looked up at each use, cheap beside a file system request, rather than
// kept in a guarded static that brings in its run-time support.
win32::NtCreateFileFunction nt_create_file() {
    return from_ntdll<win32::NtCreateFileFunction>("NtCreateFile");
}

win32::RtlNtStatusToDosErrorFunction nt_status_to_error() {
    return from_ntdll<win32::RtlNtStatusToDosErrorFunction>("RtlNtStatusToDosError");
}

SysError status_error(NTSTATUS status) {
    // The generic mapping turns a pending deletion into "access denied",
    // which would hide a passing failure behind a lasting one.
    if (status == win32::nt_status_delete_pending) return SysError{ERROR_DELETE_PENDING};
    const win32::RtlNtStatusToDosErrorFunction to_error = nt_status_to_error();
    const ULONG code = to_error != nullptr ? to_error(status) : 0;
    return SysError{code != 0 ? code : static_cast<uint32_t>(ERROR_GEN_FAILURE)};
}

// NtCreateFile of `name` relative to `directory`, asking for the link itself
// where `name` is one (Wine opens the target all the same). An empty name
// opens `directory` itself once more.
SysError open_below(HANDLE directory, const NativeString& name, ACCESS_MASK access, HANDLE& opened) {
    opened = nullptr;
    const win32::NtCreateFileFunction create_file = nt_create_file();
    if (create_file == nullptr) return SysError{ERROR_PROC_NOT_FOUND};
    if (name.size() > 0x7FFF) return SysError{ERROR_FILENAME_EXCED_RANGE};
    UNICODE_STRING object_name;
    object_name.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    object_name.MaximumLength = object_name.Length;
    object_name.Buffer = const_cast<PWSTR>(wide(name));
    OBJECT_ATTRIBUTES attributes{};
    attributes.Length = sizeof attributes;
    attributes.RootDirectory = directory;
    attributes.ObjectName = &object_name;
    attributes.Attributes = win32::nt_obj_case_insensitive;
    IO_STATUS_BLOCK io{};
    const ULONG options =
        win32::nt_open_reparse_point | win32::nt_synchronous_io_nonalert | win32::nt_open_for_backup_intent;
    const NTSTATUS status = create_file(&opened, access | SYNCHRONIZE, &attributes, &io, nullptr, 0, share_all,
                                        win32::nt_file_open, options, nullptr, 0);
    if (status < 0) {
        opened = nullptr;
        return status_error(status);
    }
    return SysError{};
}

SysError basic_info(HANDLE handle, FILE_BASIC_INFO& info) {
    if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &info, sizeof info)) return last_error();
    return SysError{};
}

SysError drop_read_only(HANDLE handle) {
    FILE_BASIC_INFO info;
    if (SysError error = basic_info(handle, info)) return error;
    // Zero times mean "leave unchanged".
    info.CreationTime.QuadPart = 0;
    info.LastAccessTime.QuadPart = 0;
    info.LastWriteTime.QuadPart = 0;
    info.ChangeTime.QuadPart = 0;
    info.FileAttributes &= settable_attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (info.FileAttributes == 0) info.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(handle, FileBasicInfo, &info, sizeof info)) return last_error();
    return SysError{};
}

}  // namespace

SysError open_tree_root(const NativeString& path, Handle& handle) {
    handle = nullptr;
    HANDLE opened = CreateFileW(wide(system_path(path)), DELETE | FILE_LIST_DIRECTORY, share_all, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (opened == INVALID_HANDLE_VALUE) return last_error();
    handle = opened;
    return SysError{};
}

SysError listed_attributes(const NativeString& path, uint32_t& attributes) {
    // No name on a Windows file system holds a wildcard character, so the
    // lookup of a name that is there finds that name itself.
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(wide(system_path(path)), &found);
    if (search == INVALID_HANDLE_VALUE) return last_error();
    FindClose(search);
    attributes = found.dwFileAttributes;
    return SysError{};
}

SysError basic_attributes(Handle handle, uint32_t& attributes) {
    FILE_BASIC_INFO info;
    if (SysError error = basic_info(handle, info)) return error;
    attributes = info.FileAttributes;
    return SysError{};
}

SysError element_path(Handle handle, NativeString& path) {
    // Grown until the whole name fits: relative opens nest deeper than any
    // path that a path-based call would take.
    std::vector<DWORD> buffer(256);
    for (;;) {
        const DWORD bytes = static_cast<DWORD>(buffer.size() * sizeof(DWORD));
        auto* info = reinterpret_cast<FILE_NAME_INFO*>(buffer.data());
        if (GetFileInformationByHandleEx(handle, FileNameInfo, info, bytes)) {
            path.assign(reinterpret_cast<const char16_t*>(info->FileName), info->FileNameLength / sizeof(wchar_t));
            return SysError{};
        }
        const DWORD code = GetLastError();
        if (code != ERROR_MORE_DATA || bytes >= (1u << 22)) return SysError{code};
        const size_t needed = offsetof(FILE_NAME_INFO, FileName) + info->FileNameLength;
        buffer.resize(needed > bytes ? needed / sizeof(DWORD) + 1 : buffer.size() * 2);
    }
}

SysError list_directory(Handle directory, std::vector<DirEntry>& entries) {
    entries.clear();
    // 64 KiB, aligned for the records: a few hundred names per call.
    std::vector<uint64_t> buffer(8 * 1024);
    const DWORD buffer_bytes = static_cast<DWORD>(buffer.size() * sizeof(uint64_t));
    FILE_INFO_BY_HANDLE_CLASS info_class = FileFullDirectoryRestartInfo;
    for (;;) {
        if (!GetFileInformationByHandleEx(directory, info_class, buffer.data(), buffer_bytes)) {
            const DWORD code = GetLastError();
            if (code == ERROR_NO_MORE_FILES) return SysError{};
            // A listing without even "." (the root of some file systems)
            // reports "not found" at its first call.
            if (code == ERROR_FILE_NOT_FOUND && info_class == FileFullDirectoryRestartInfo) return SysError{};
            return SysError{code};
        }
        info_class = FileFullDirectoryInfo;
        const uint8_t* record = reinterpret_cast<const uint8_t*>(buffer.data());
        for (;;) {
            const auto* info = reinterpret_cast<const FILE_FULL_DIR_INFO*>(record);
            NativeString name(reinterpret_cast<const char16_t*>(info->FileName),
                              info->FileNameLength / sizeof(wchar_t));
            if (name != u"." && name != u"..") entries.push_back(DirEntry{std::move(name), info->FileAttributes});
            if (info->NextEntryOffset == 0) break;
            record += info->NextEntryOffset;
        }
    }
}

SysError open_relative(Handle directory, const NativeString& name, bool as_directory, Handle& handle) {
    handle = nullptr;
    if (name.empty()) return SysError{ERROR_INVALID_NAME};
    const ACCESS_MASK access = DELETE | FILE_READ_ATTRIBUTES | (as_directory ? FILE_LIST_DIRECTORY : 0);
    HANDLE opened = nullptr;
    if (SysError error = open_below(directory, name, access, opened)) return error;
    handle = opened;
    return SysError{};
}

SysError mark_for_deletion(Handle handle, DeleteStyle style) {
    BOOL done = FALSE;
    if (style == DeleteStyle::posix_ex) {
        win32::DispositionInfoEx info{win32::disposition_flag_delete | win32::disposition_flag_posix_semantics |
                                      win32::disposition_flag_ignore_readonly_attribute};
        done = SetFileInformationByHandle(handle, win32::file_disposition_info_ex, &info, sizeof info);
    } else {
        FILE_DISPOSITION_INFO info{TRUE};
        done = SetFileInformationByHandle(handle, FileDispositionInfo, &info, sizeof info);
    }
    return done ? SysError{} : last_error();
}

SysError clear_read_only(Handle handle) {
    // Through the handle itself where the system lets it (Wine refuses to open
    // a read-only file for attribute writes, but takes the change through any
    // handle); else through the handle reopened for attribute writes (Windows
    // checks the handle's access). Either way the change lands on the element
    // that handle is, a link included, never on what a link points to.
    SysError error = drop_read_only(handle);
    if (error.code != ERROR_ACCESS_DENIED) return error;
    HANDLE writable = nullptr;
    error = open_below(handle, NativeString{}, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, writable);
    if (error) return error;
    error = drop_read_only(writable);
    CloseHandle(writable);
    return error;
}

void yield_processor() { SwitchToThread(); }

}  // namespace tarnwick
