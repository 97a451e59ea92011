// Win32 and NT declarations that the mingw-w64 headers lack or hide behind a
// version test they get wrong, under names of our own so that a header which
// does declare them never clashes. Values as the Windows documentation gives
// them. Include after <windows.h> and <winternl.h>.
#pragma once

namespace tarnwick::win32 {

// FILE_INFO_BY_HANDLE_CLASS FileDispositionInfoEx (Windows 10 1607 and later).
constexpr FILE_INFO_BY_HANDLE_CLASS file_disposition_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

// FILE_DISPOSITION_INFO_EX and its flags.
struct DispositionInfoEx {
    DWORD Flags;
};
constexpr DWORD disposition_flag_delete = 0x00000001;
constexpr DWORD disposition_flag_posix_semantics = 0x00000002;
constexpr DWORD disposition_flag_ignore_readonly_attribute = 0x00000010;  // Windows 10 1809 and later

// ntdll's NtCreateFile and RtlNtStatusToDosError, looked up at run time.
using NtCreateFileFunction = NTSTATUS(NTAPI*)(PHANDLE file, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                                              PIO_STATUS_BLOCK io, PLARGE_INTEGER allocation_size,
                                              ULONG file_attributes, ULONG share_access, ULONG disposition,
                                              ULONG options, PVOID ea_buffer, ULONG ea_length);
using RtlNtStatusToDosErrorFunction = ULONG(NTAPI*)(NTSTATUS status);

// NtCreateFile dispositions and options (ntifs.h).
constexpr ULONG nt_file_open = 0x00000001;
constexpr ULONG nt_synchronous_io_nonalert = 0x00000020;
constexpr ULONG nt_open_for_backup_intent = 0x00004000;
constexpr ULONG nt_open_reparse_point = 0x00200000;
constexpr ULONG nt_obj_case_insensitive = 0x00000040;

// NTSTATUS values looked at.
constexpr NTSTATUS nt_status_delete_pending = static_cast<NTSTATUS>(0xC0000056);

}  // namespace tarnwick::win32
