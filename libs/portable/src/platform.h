// The operations the launcher needs from the operating system, and nothing
// more. The product links the Win32 implementation (platform_win32*.cpp); the
// unit tests link an in-memory fake with fault injection (tests/fake). The
// logic never includes <windows.h>.
//
// Conventions for every operation below:
// - Paths are native UTF-16, handed to the system unchanged (no normalisation,
//   unpaired surrogates kept).
// - A failure returns a non-zero SysError holding the system's error code
//   (GetLastError on Windows); outputs are then unspecified unless stated.
// - No operation prints. None ends the process but fail_fast and
//   read_whole_file (the allocation report, when memory for the content
//   cannot be had). None retries but read_whole_file, which retries reads the
//   system reports as interrupted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick {

using NativeString = std::u16string;

// A Win32 error code; 0 is success.
struct SysError {
    uint32_t code = 0;
    explicit operator bool() const { return code != 0; }
};

// Win32 error codes the logic looks at.
namespace sys {
constexpr uint32_t invalid_function = 1;
constexpr uint32_t file_not_found = 2;
constexpr uint32_t path_not_found = 3;
constexpr uint32_t access_denied = 5;
constexpr uint32_t not_enough_memory = 8;
constexpr uint32_t write_fault = 29;
constexpr uint32_t sharing_violation = 32;
constexpr uint32_t not_supported = 50;
constexpr uint32_t invalid_parameter = 87;
constexpr uint32_t disk_full = 112;
constexpr uint32_t dir_not_empty = 145;
constexpr uint32_t already_exists = 183;
constexpr uint32_t directory = 267;       // ERROR_DIRECTORY: not a directory
constexpr uint32_t delete_pending = 303;
constexpr uint32_t not_a_reparse_point = 4390;
// WSAEINTR, Windows' one "interrupted" code. File reads and writes do not
// report it today; they retry on it all the same, so that an interrupted
// transfer would never be taken for a failed one.
constexpr uint32_t interrupted = 10004;
}  // namespace sys

// An opaque system handle; null means "none".
using Handle = void*;

// ---- process start-up -----------------------------------------------------

// Confines every later DLL search of the process to System32
// (SetDefaultDllDirectories) and loads from there the libraries the launcher
// uses but does not import (BCrypt, for md5), so that no file beside the
// launcher or in its current directory is ever loaded as one. Made first,
// before anything is touched; on failure md5 has no provider.
SysError load_system_libraries();

// GetCommandLineW; may be null.
const char16_t* command_line();

// Full path of the running executable (GetModuleFileNameW with no module),
// however long it is.
SysError module_path(NativeString& out);

// SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, null). `path` is filled only
// when `hresult` is S_OK (0); the returned buffer is always freed.
struct KnownFolder {
    int32_t hresult = 0;
    NativeString path;
};
KnownFolder local_app_data();

// How many bytes the running image's bin data section holds, by its
// VirtualSize in the image's own headers, when the image has one section
// named ".tnwbin" and it begins at `address`; 0 otherwise.
size_t image_section_bytes(const void* address);

// ---- standard streams -----------------------------------------------------

enum class StdStream { input, output, error };

// What a standard handle is: missing (null or INVALID_HANDLE_VALUE), a
// console, or anything else (file, pipe, device). Found out at the first call
// for each stream and kept: the launcher never changes its standard handles.
enum class StreamKind { none, console, other };
StreamKind stream_kind(StdStream stream);

// Units that one write_console call takes at most: consoles fail a single
// write that is much longer.
constexpr size_t console_write_limit = 8192;

// One WriteConsoleW call for `length` units (at most console_write_limit);
// `written` receives the count it reports.
SysError write_console(StdStream stream, const char16_t* text, size_t length, size_t& written);

// Writes all bytes (continuing after short writes) with WriteFile.
SysError write_stream(StdStream stream, const char* bytes, size_t length);

// ---- fatal end --------------------------------------------------------------

// The system's message text for an error code, without a trailing line break;
// empty when the system has none.
std::u16string error_text(uint32_t code);

// Ends the process at once through the fail-fast mechanism with
// FAST_FAIL_FATAL_APP_EXIT (exit status 0xC0000409). No clean-up runs.
[[noreturn]] void fail_fast();

// Value of an environment variable of the launcher itself, for its own
// settings (the backtrace switch); false when unset.
bool environment_variable(const char16_t* name, NativeString& value);

// Up to `max` return addresses of the calling thread, as offsets from the
// base of the module each lies in, for a backtrace. May return none.
struct Frame {
    NativeString module;
    uintptr_t offset = 0;
};
std::vector<Frame> capture_backtrace(size_t max);

// ---- memory -----------------------------------------------------------------

// A large byte buffer whose address range is reserved once and committed as it
// grows, so growing never copies. data stays valid until release.
//
// Large buffers may come from one reservation that the launcher keeps for the
// run, which serves one buffer holding memory at a time: a buffer reserved
// while another holds memory gets a reservation of its own, and one reserved
// earlier fails to commit until the other gives its memory back. Pages that
// a decommitted or released buffer gave back stay committed for the next
// buffer, which reports them as committed; its bytes beyond what was written
// into it are unspecified (an earlier buffer's). release_kept_memory gives
// them back to the system.
struct ByteBuffer {
    uint8_t* data = nullptr;
    size_t size = 0;        // bytes in use
    size_t committed = 0;   // bytes backed by memory
    size_t reserved = 0;    // bytes of address space held
};

// Reserves address space for `limit` bytes. False on failure (nothing held).
bool buffer_reserve(ByteBuffer& buffer, size_t limit);

// Commits at least `bytes` bytes (bytes <= reserved). False on failure; the
// buffer is then unchanged.
bool buffer_commit(ByteBuffer& buffer, size_t bytes);

// Gives back every committed page (to the kept pages, where the buffer came
// from the reservation) and keeps the address space for later commits: size
// and committed are 0 afterwards. Safe on an empty buffer.
void buffer_decommit(ByteBuffer& buffer);

// Returns everything; the buffer is empty afterwards. Safe on an empty buffer.
void buffer_release(ByteBuffer& buffer);

// A block of the Brotli decoder's working state (its ring buffer and tables),
// 16-byte aligned; null when no memory can be had. Like buffers, freed blocks
// keep their pages committed for later blocks.
void* work_alloc(size_t size);

// Gives back a block of work_alloc. Null is ignored.
void work_free(void* block);

// Gives the system every page that released buffers and freed blocks kept,
// once none is held: what the launcher holds while the main program runs.
void release_kept_memory();

// Makes Brotli's static dictionary available to decoders. The product's
// decoder is built without it, and the first call unpacks the copy the
// product carries; elsewhere it is built in. False when the copy does not
// unpack (a damaged build); memory that cannot be had ends the run with the
// allocation report.
bool decoder_dictionary_ready();

// ---- files (extraction) -----------------------------------------------------

// A path of 248 units or more goes to the system in its extended-length form
// (its full path after \\?\ or \\?\UNC\), so that no length limit applies;
// a shorter one goes unchanged.

// The file system's metadata for the path, file or directory, links
// followed: an open without access rights (backup semantics, sharing all),
// then its standard information. `directory` tells whether it is a folder.
SysError path_metadata(const NativeString& path, bool& directory);

// The extraction's existence test, built on path_metadata and
// listed_attributes the same way for every platform (file_status.cpp): true
// when path_metadata succeeds. An open refused with access denied or a
// sharing violation proves nothing either way, so the path's own entry in its
// directory's listing decides: an unreadable file still exists. Any other
// failure means absent.
bool path_exists(const NativeString& path);

// True when the path names a directory, decided the same way.
bool is_directory(const NativeString& path);

// CreateDirectoryW for one level.
SysError create_directory(const NativeString& path);

// Reads the whole file into `out`, reserved at the size the system reports,
// retrying reads reported as interrupted. On failure `out` is released.
// Memory that cannot be had ends the run with the allocation report
// (fatal_allocation), as it does for operator new.
SysError read_whole_file(const NativeString& path, ByteBuffer& out);

// CreateFileW(GENERIC_WRITE, share all, CREATE_ALWAYS).
SysError create_for_write(const NativeString& path, Handle& file);

// One WriteFile call; `written` receives the byte count it reports.
SysError write_file(Handle file, const uint8_t* bytes, size_t length, size_t& written);

// CloseHandle; never flushes. Null is ignored.
void close_handle(Handle handle);

// MD5 of the bytes (BCrypt on Windows, as load_system_libraries found it).
// False when the crypto provider fails or was never loaded.
bool md5(const uint8_t* bytes, size_t length, uint8_t digest[16]);

// ---- main program launch ----------------------------------------------------

// The launcher's environment block (GetEnvironmentStringsW), copied, ending
// with its double NUL; freed with FreeEnvironmentStringsW.
SysError environment_block(std::u16string& block);

// CompareStringOrdinal ignoring case: negative, zero or positive in `order`.
SysError compare_ordinal_ignore_case(const char16_t* a, size_t a_length,
                                     const char16_t* b, size_t b_length, int& order);

// GetFullPathNameW, however long the result.
SysError full_path_name(const NativeString& path, NativeString& out);

// GetStdHandle; when there is a handle, a duplicate of it within this process,
// inheritable, DUPLICATE_SAME_ACCESS. `duplicate` is null when the stream has
// no handle (which is no failure).
SysError duplicate_std_handle(StdStream stream, Handle& duplicate);

struct ProcessRequest {
    const char16_t* application_name = nullptr;
    char16_t* command_line = nullptr;        // writable, NUL-terminated
    const char16_t* environment = nullptr;   // UTF-16 block, double NUL
    bool use_std_handles = false;            // STARTF_USESTDHANDLES
    Handle std_input = nullptr;
    Handle std_output = nullptr;
    Handle std_error = nullptr;
};

// CreateProcessW with handle inheritance on, CREATE_UNICODE_ENVIRONMENT only
// and no current directory.
SysError create_process(const ProcessRequest& request, Handle& process, Handle& thread);

// WaitForSingleObject(INFINITE); anything but WAIT_OBJECT_0 is a failure.
SysError wait_for_process(Handle process);

// GetExitCodeProcess.
SysError process_exit_code(Handle process, uint32_t& code);

// ---- directory tree removal -------------------------------------------------

constexpr uint32_t attribute_read_only = 0x1;
constexpr uint32_t attribute_directory = 0x10;
constexpr uint32_t attribute_reparse_point = 0x400;

// One entry of a directory listing, "." and ".." excluded.
struct DirEntry {
    NativeString name;
    uint32_t attributes = 0;
};

// Opens `path` itself (never through a link) with DELETE and
// FILE_LIST_DIRECTORY, sharing all, backup semantics and open-reparse-point.
SysError open_tree_root(const NativeString& path, Handle& handle);

// Attributes of `path`'s own entry in its directory's listing (FindFirstFileW
// on the path itself; also the existence test's fallback). Where an open reaches a link's target even when asked
// not to (Wine), this is what still tells that the path is a link.
SysError listed_attributes(const NativeString& path, uint32_t& attributes);

// Attributes from GetFileInformationByHandleEx(FileBasicInfo).
SysError basic_attributes(Handle handle, uint32_t& attributes);

// The open element's path as the file system names it (FileNameInfo: from
// the root of its volume). Where an open reached a link's target, this names
// the target: under Wine the one sign of a followed link to a file.
SysError element_path(Handle handle, NativeString& path);

// Every entry of the directory open at `directory`, through that handle.
SysError list_directory(Handle directory, std::vector<DirEntry>& entries);

// Opens `name` relative to the directory handle without following links, for
// deletion (and listing, when `as_directory`). A name whose deletion is
// pending fails with sys::delete_pending.
SysError open_relative(Handle directory, const NativeString& name, bool as_directory,
                       Handle& handle);

enum class DeleteStyle { posix_ex, plain };

// SetFileInformationByHandle: FileDispositionInfoEx with delete, POSIX
// semantics and ignore-read-only (posix_ex), or FileDispositionInfo (plain).
SysError mark_for_deletion(Handle handle, DeleteStyle style);

// Clears FILE_ATTRIBUTE_READONLY on the open element (through its handle).
SysError clear_read_only(Handle handle);

// Gives up the rest of the time slice between retries of a passing failure.
void yield_processor();

}  // namespace tarnwick
