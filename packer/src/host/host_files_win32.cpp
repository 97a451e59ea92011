#include "host/host_files.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shlobj.h>
#include <winioctl.h>

#include <cstdio>
#include <cstring>

#include "host/host_handles.h"
#include "host/win32_message_text.h"
#include "text.h"

namespace tarnwick::pack {
namespace fs = std::filesystem;

fs::path path_from_utf8(std::string_view text) {
    std::wstring wide;
    if (!text.empty()) {
        const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
        wide.resize(static_cast<size_t>(length));
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    }
    return fs::path(wide);
}

// Each unit pair as one code point; an unpaired surrogate is written as the
// three bytes UTF-8 would give its value, which no valid UTF-8 holds.
std::string path_utf8(const fs::path& path) {
    const std::wstring& wide = path.native();
    std::string out;
    out.reserve(wide.size());
    for (size_t i = 0; i < wide.size(); ++i) {
        const char16_t unit = static_cast<char16_t>(wide[i]);
        if (is_high_surrogate(unit) && i + 1 < wide.size() && is_low_surrogate(static_cast<char16_t>(wide[i + 1]))) {
            append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (static_cast<char16_t>(wide[i + 1]) - 0xDC00));
            ++i;
        } else {
            append_utf8(out, unit);
        }
    }
    return out;
}

bool names_ignore_case() { return true; }

std::string message_text(void* module, unsigned long error) {
    const DWORD from = module == nullptr ? FORMAT_MESSAGE_FROM_SYSTEM : FORMAT_MESSAGE_FROM_HMODULE;
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | from | FORMAT_MESSAGE_IGNORE_INSERTS, module,
                                        error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring wide = length > 0 ? std::wstring(text, length) : L"";
    LocalFree(text);
    while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L'.')) wide.pop_back();
    return path_utf8(fs::path(wide));
}

namespace {

// The system's words for an error. The usual ones in the words the POSIX
// host uses, so that messages read the same on both.
std::string error_text(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME: return "No such file or directory";
        case ERROR_ACCESS_DENIED: return "Permission denied";
        case ERROR_DISK_FULL: return "No space left on device";
        default: break;
    }
    const std::string words = message_text(nullptr, error);
    return (words.empty() ? "system error" : words) + " (error " + std::to_string(error) + ")";
}

std::string last_error_text() { return error_text(GetLastError()); }

struct Handle {
    HANDLE handle = INVALID_HANDLE_VALUE;
    ~Handle() {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
};

}  // namespace

std::string list_folder(const fs::path& folder, std::vector<FolderEntry>& entries) {
    WIN32_FIND_DATAW found;
    const std::wstring pattern = (folder / L"*").native();
    HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                     FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) return last_error_text();
    std::string problem;
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        FolderEntry entry;
        entry.name = path_utf8(fs::path(name));
        // What the listing says is what counts: opening a link may open its
        // target instead.
        if (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            entry.kind = EntryKind::link;
        } else if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            entry.kind = EntryKind::folder;
        } else if (found.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) {
            entry.other_kind = "device";
        } else {
            entry.kind = EntryKind::file;
            entry.size = (uint64_t{found.nFileSizeHigh} << 32) | found.nFileSizeLow;
        }
        entries.push_back(std::move(entry));
    } while (FindNextFileW(search, &found));
    if (GetLastError() != ERROR_NO_MORE_FILES) problem = last_error_text();
    FindClose(search);
    return problem;
}

namespace {

// The entry a listing gives for `path`: under Wine only the listing marks a
// link to a folder as a reparse point; opening it opens its target.
bool listed_entry(const fs::path& path, WIN32_FIND_DATAW& found) {
    HANDLE search = FindFirstFileExW(path.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return false;
    FindClose(search);
    return true;
}

// The reparse data of a symbolic link or a junction, as the system hands
// it out (the driver kit's REPARSE_DATA_BUFFER, which mingw does not have).
struct ReparseHeader {
    DWORD tag;
    WORD data_length;
    WORD reserved;
    WORD substitute_offset;
    WORD substitute_length;
    WORD print_offset;
    WORD print_length;
};
constexpr DWORD symbolic_link_flags_size = 4;

// Where the link at `path` points, read through a handle to the link
// itself. Under Wine the open reaches the target whatever it is asked, and
// the handle then holds no reparse data: that is said, not guessed at.
void read_link_target(const fs::path& path, PathState& state) {
    Handle link;
    link.handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (link.handle == INVALID_HANDLE_VALUE) {
        state.link_problem = "cannot open the link: " + last_error_text();
        return;
    }
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(link.handle, FileAttributeTagInfo, &tag, sizeof tag) ||
        (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        state.link_problem = "the system opens its target instead of the link";
        return;
    }
    std::vector<unsigned char> data(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    DWORD got = 0;
    if (!DeviceIoControl(link.handle, FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(), static_cast<DWORD>(data.size()),
                         &got, nullptr)) {
        state.link_problem = "cannot read the link: " + last_error_text();
        return;
    }
    ReparseHeader header{};
    if (got < sizeof header) {
        state.link_problem = "cannot read the link: its data is short";
        return;
    }
    std::memcpy(&header, data.data(), sizeof header);
    size_t names = sizeof header;
    if (header.tag == IO_REPARSE_TAG_SYMLINK) {
        names += symbolic_link_flags_size;
    } else if (header.tag != IO_REPARSE_TAG_MOUNT_POINT) {
        char text[64];
        std::snprintf(text, sizeof text, "a reparse point of tag 0x%08lX", static_cast<unsigned long>(header.tag));
        state.link_problem = text;
        return;
    }
    // The name for people when there is one, else the one the system follows.
    const bool printed = header.print_length > 0;
    const size_t offset = names + (printed ? header.print_offset : header.substitute_offset);
    const size_t length = printed ? header.print_length : header.substitute_length;
    if (offset + length > got || length % 2 != 0) {
        state.link_problem = "cannot read the link: its names lie outside its data";
        return;
    }
    std::wstring target(length / 2, L'\0');
    std::memcpy(target.data(), data.data() + offset, length);
    state.link_target = path_utf8(fs::path(target));
}

// The name of the open element from the root of its volume (FileNameInfo);
// empty when the system gives none.
std::wstring name_from_volume_root(HANDLE handle) {
    std::vector<DWORD> buffer(256);
    for (;;) {
        const DWORD bytes = static_cast<DWORD>(buffer.size() * sizeof(DWORD));
        auto* info = reinterpret_cast<FILE_NAME_INFO*>(buffer.data());
        if (GetFileInformationByHandleEx(handle, FileNameInfo, info, bytes)) {
            return std::wstring(info->FileName, info->FileNameLength / sizeof(wchar_t));
        }
        if (GetLastError() != ERROR_MORE_DATA || bytes >= (1u << 22)) return L"";
        buffer.resize(buffer.size() * 2);
    }
}

std::wstring opened_name(const fs::path& path, DWORD flags) {
    Handle opened;
    opened.handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
    return opened.handle == INVALID_HANDLE_VALUE ? L"" : name_from_volume_root(opened.handle);
}

// Where an open of `path` that was asked not to follow a link lands
// elsewhere than in its folder, the path is a link whose target that is:
// under Wine, whose listings do not mark a link to a file and whose opens
// reach any link's target, the one sign of a link and of where it points.
bool open_lands_elsewhere(const fs::path& path, std::string& target) {
    if (path.filename().empty()) return false;
    const std::wstring element = opened_name(path, FILE_FLAG_OPEN_REPARSE_POINT);
    const std::wstring folder = opened_name(path.parent_path(), 0);
    if (element.empty() || folder.empty()) return false;
    const std::wstring expected = folder + (folder.back() == L'\\' ? L"" : L"\\") + path.filename().native();
    if (CompareStringOrdinal(element.c_str(), static_cast<int>(element.size()), expected.c_str(),
                             static_cast<int>(expected.size()), TRUE) == CSTR_EQUAL) {
        return false;
    }
    target = path_utf8(fs::path(path.root_name().native() + element));
    return true;
}

}  // namespace

PathState path_state(const fs::path& path) {
    PathState state;
    // As the launcher's existence test: no access rights asked, links followed.
    Handle file;
    file.handle = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    const DWORD open_error = file.handle == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    FILE_STANDARD_INFO info{};
    if (open_error == 0 && GetFileInformationByHandleEx(file.handle, FileStandardInfo, &info, sizeof info)) {
        state.exists = true;
        state.folder = info.Directory != FALSE;
    }
    // The path's own entry in its folder's listing: what tells a link under
    // Wine, and an unreadable entry's existence.
    WIN32_FIND_DATAW found;
    if (!listed_entry(path, found)) return state;
    if (open_error == ERROR_ACCESS_DENIED || open_error == ERROR_SHARING_VIOLATION) {
        state.exists = true;
        state.folder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    }
    if (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        state.link = true;
        read_link_target(path, state);
    }
    std::string reached;
    if (state.link_target.empty() && state.exists && open_lands_elsewhere(path, reached)) {
        state.link = true;
        state.link_target = reached;
        state.link_problem.clear();
    }
    return state;
}

intptr_t open_regular_file(const fs::path& path, bool follow_link, uint64_t& size, std::string& problem) {
    Handle file;
    file.handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | (follow_link ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
    if (file.handle == INVALID_HANDLE_VALUE) {
        problem = "cannot open: " + last_error_text();
        return -1;
    }
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(file.handle, FileAttributeTagInfo, &tag, sizeof tag)) {
        problem = "cannot read: " + last_error_text();
        return -1;
    }
    if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (!follow_link && (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) ||
        GetFileType(file.handle) != FILE_TYPE_DISK) {
        problem = read_not_regular;
        return -1;
    }
    LARGE_INTEGER file_size{};
    if (!GetFileSizeEx(file.handle, &file_size)) {
        problem = "cannot read: " + last_error_text();
        return -1;
    }
    size = static_cast<uint64_t>(file_size.QuadPart);
    const HANDLE opened = file.handle;
    file.handle = INVALID_HANDLE_VALUE;
    return reinterpret_cast<intptr_t>(opened);
}

size_t read_some(intptr_t handle, char* into, size_t room, std::string& problem) {
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(room, 1u << 30));
    if (!ReadFile(reinterpret_cast<HANDLE>(handle), into, want, &got, nullptr)) {
        problem = "cannot read: " + last_error_text();
        return 0;
    }
    return got;
}

void close_handle(intptr_t handle) {
    if (handle != -1) CloseHandle(reinterpret_cast<HANDLE>(handle));
}

// The held handle may only read; a second handle on the same file, not
// opened by name, may write its times.
std::string set_modified_now(const HeldFile& file) {
    Handle times;
    times.handle = ReOpenFile(reinterpret_cast<HANDLE>(file.handle), FILE_WRITE_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    if (times.handle == INVALID_HANDLE_VALUE) return last_error_text();
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    return SetFileTime(times.handle, nullptr, nullptr, &now) ? "" : last_error_text();
}

FileIdentity file_identity(const fs::path& path) {
    Handle file;
    file.handle = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file.handle != INVALID_HANDLE_VALUE) {
        BY_HANDLE_FILE_INFORMATION info;
        if (!GetFileInformationByHandle(file.handle, &info)) return {};
        return {true, info.dwVolumeSerialNumber, (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow, {}};
    }
    if (GetLastError() != ERROR_FILE_NOT_FOUND) return {};
    // The folder and the name that Windows makes the file as: the full path
    // drops what Win32 drops (".", "..", trailing dots and spaces).
    const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    std::wstring full(size, L'\0');
    const DWORD length = size == 0 ? 0 : GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
    if (length == 0 || length >= size) return {};
    full.resize(length);
    const fs::path made(full);
    FileIdentity folder = file_identity(made.parent_path());
    const std::wstring name = made.filename().native();
    if (!folder.known || !folder.name.empty() || name.empty()) return {};
    // Simple upper case, one unit for one, as NTFS compares names.
    folder.name.resize(name.size());
    if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, name.data(), static_cast<int>(name.size()),
                      folder.name.data(), static_cast<int>(name.size()), nullptr, nullptr, 0) == 0) {
        return {};
    }
    return folder;
}

// The default cache lies in the user's Local AppData, which only the user,
// SYSTEM and the administrators may change; a folder given elsewhere is
// taken with its ACL as it is.
std::string private_folder_problem(const fs::path& folder) {
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return "cannot read its attributes: " + last_error_text();
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return "not a folder";
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return "a link or junction, not a folder of its own";
    return "";
}

unsigned default_mode(bool) { return 0; }

NewFile create_new_file(const wchar_t* path) {
    NewFile file;
    const HANDLE handle =
        CreateFileW(path, GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        file.handle = reinterpret_cast<intptr_t>(handle);
    } else {
        file.error = GetLastError();
        file.name_taken = file.error == ERROR_FILE_EXISTS || file.error == ERROR_ALREADY_EXISTS;
    }
    return file;
}

std::FILE* stream_on_new_file(intptr_t handle, std::string& problem) {
    const int fd = _open_osfhandle(handle, _O_BINARY | _O_WRONLY);
    std::FILE* stream = fd >= 0 ? _fdopen(fd, "wb") : nullptr;
    if (stream == nullptr) {
        problem = "cannot open a stream on the file";
        if (fd >= 0) {
            _close(fd);
        } else {
            CloseHandle(reinterpret_cast<HANDLE>(handle));
        }
    }
    return stream;
}

std::string system_error_text(unsigned long error) { return error_text(error); }

namespace {

bool listed_attributes(const fs::path& path, DWORD& attributes) {
    WIN32_FIND_DATAW found;
    if (!listed_entry(path, found)) return false;
    attributes = found.dwFileAttributes;
    return true;
}

// The path the system gives for an open file or folder, through its volume's
// device, which every volume has (a drive letter it may lack); empty when it
// gives none.
std::wstring final_path(HANDLE handle) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()),
                                                       FILE_NAME_NORMALIZED | VOLUME_NAME_NT);
        if (length == 0) return {};
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(length);
    }
}

// True when `path`, opened without following a reparse point, is no reparse
// point and is the entry `listed_name` of `folder` itself. Under Wine a link
// to a file is listed, and opened, as the file it points at, and only the
// path the system gives for the open file (the target's) shows the link. A
// file system that gives no such path is taken at its listing's word.
bool file_in_place(HANDLE folder, const fs::path& path, const wchar_t* listed_name) {
    Handle file;
    file.handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                              nullptr);
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (file.handle == INVALID_HANDLE_VALUE ||
        !GetFileInformationByHandleEx(file.handle, FileAttributeTagInfo, &tag, sizeof tag) ||
        (tag.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
        return false;
    }
    std::wstring expected = final_path(folder);
    const std::wstring reached = final_path(file.handle);
    if (expected.empty() || reached.empty()) return true;
    if (expected.back() != L'\\') expected += L'\\';  // a volume's root has its own
    return reached == expected + listed_name;
}

// Opens the folder `path` and holds it without delete sharing, so that it
// cannot be renamed or replaced by a link while files are written below it.
// A reparse point is refused, as the listing and as the open handle see it.
std::string hold_folder(const fs::path& path, bool refuse_link, OpenFolder& folder) {
    DWORD listed = 0;
    if (refuse_link && listed_attributes(path, listed)) {
        if (listed & FILE_ATTRIBUTE_REPARSE_POINT) return "is a link, which is not followed";
        if (!(listed & FILE_ATTRIBUTE_DIRECTORY)) return "exists and is not a folder";
    }
    HANDLE handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | (refuse_link ? FILE_FLAG_OPEN_REPARSE_POINT : 0), nullptr);
    if (handle == INVALID_HANDLE_VALUE) return "cannot open the folder: " + last_error_text();
    FILE_ATTRIBUTE_TAG_INFO tag{};
    std::string problem;
    if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) {
        problem = "cannot open the folder: " + last_error_text();
    } else if (refuse_link && (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        problem = "is a link, which is not followed";
    } else if (!(tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        problem = "exists and is not a folder";
    }
    if (!problem.empty()) {
        CloseHandle(handle);
        return problem;
    }
    folder = OpenFolder();
    folder.path = path;
    folder.handle = reinterpret_cast<intptr_t>(handle);
    return "";
}

}  // namespace

std::string open_folder(const fs::path& path, OpenFolder& folder) {
    std::error_code error;
    fs::create_directories(path, error);
    if (error) return "cannot make the folder: " + error.message();
    return hold_folder(path, false, folder);
}

std::string open_subfolder(const OpenFolder& parent, std::string_view name, OpenFolder& folder) {
    const fs::path path = parent.path / path_from_utf8(name);
    if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        return "cannot make the folder: " + last_error_text();
    }
    return hold_folder(path, true, folder);
}

// A link is refused, never replaced, as the listing or the open file shows
// it (see file_in_place); the folder on the way to it is the user's choice.
ExistingFile existing_file(const fs::path& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return {};
    const DWORD not_regular = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
    WIN32_FIND_DATAW found;
    if ((attributes & not_regular) || !listed_entry(path, found)) return {true, false, 0};
    std::error_code error;
    const fs::path folder_path = fs::absolute(path, error).parent_path();
    Handle folder;
    folder.handle = CreateFileW(folder_path.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (error || folder.handle == INVALID_HANDLE_VALUE) return {true, true, 0};  // as the listing says
    return {true, file_in_place(folder.handle, path, found.cFileName), 0};
}

ExistingFile existing_file_in(const OpenFolder& folder, std::string_view name) {
    const fs::path path = folder.path / path_from_utf8(name);
    WIN32_FIND_DATAW found;
    if (!listed_entry(path, found)) return {};
    const DWORD not_regular = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
    return {true,
            (found.dwFileAttributes & not_regular) == 0 &&
                file_in_place(reinterpret_cast<HANDLE>(folder.handle), path, found.cFileName),
            0};
}

// The folder is held open without delete sharing, so the name below it is
// reached through no link; CREATE_NEW refuses anything there.
NewFile create_new_file_in(const OpenFolder&, const wchar_t*, const wchar_t* path) { return create_new_file(path); }

std::string rename_in(const OpenFolder& folder, std::string_view from, std::string_view to) {
    return rename_over(folder.path / path_from_utf8(from), folder.path / path_from_utf8(to));
}

void remove_in(const OpenFolder& folder, std::string_view name) {
    DeleteFileW((folder.path / path_from_utf8(name)).c_str());
}

std::string set_mode(const fs::path&, unsigned) { return ""; }

std::string rename_over(const fs::path& from, const fs::path& to) {
    return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) ? "" : last_error_text();
}

void remove_file_now(const wchar_t* path) { DeleteFileW(path); }

void write_error_now(const char* text, size_t size) {
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    while (size > 0 && error != nullptr && error != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        if (!WriteFile(error, text, static_cast<DWORD>(size), &written, nullptr) || written == 0) return;
        text += written;
        size -= written;
    }
}

namespace {

void (*termination_cleanup)() = nullptr;

BOOL WINAPI clean_up_on_control(DWORD) {
    termination_cleanup();
    return FALSE;  // and end as the default handler does
}

}  // namespace

void on_termination(void (*cleanup)()) {
    termination_cleanup = cleanup;
    SetConsoleCtrlHandler(clean_up_on_control, TRUE);
}

void hold_termination(bool) {}

void pause_briefly() { Sleep(1); }

fs::path user_cache_folder() {
    wchar_t* folder = nullptr;
    fs::path out;
    if (SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &folder) == S_OK) {
        // Not under "tarnwick": that is the launchers' default application
        // folder, which --silent-install removes whole.
        out = fs::path(folder) / L"tarnwick-pack" / L"cache";
    }
    CoTaskMemFree(folder);
    return out;
}

fs::path own_executable_folder() {
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
        if (length == 0) return {};
        if (length < name.size()) {
            name.resize(length);
            return fs::path(name).parent_path();
        }
        name.resize(name.size() * 2);
    }
}

unsigned long process_id() { return GetCurrentProcessId(); }

std::string shell_quoted(const std::string& path, std::string& problem) {
    problem.clear();
    // In double quotes cmd.exe still expands %NAME% (and !NAME! with delayed
    // expansion), and a quote would end the quoting: no escape is sure there.
    for (char c : path) {
        if (c == '"' || c == '%' || c == '!' || static_cast<unsigned char>(c) < 0x20) {
            problem = "the path holds a character that cmd.exe cannot be given safely (\", %, ! or a control "
                      "character)";
            return "";
        }
    }
    return "\"" + path + "\"";
}

std::string environment_text(const char* name) {
    const wchar_t* value = _wgetenv(path_from_utf8(name).c_str());
    return value == nullptr ? std::string() : path_utf8(fs::path(value));
}

int run_shell_command(const std::string& command, std::string& problem) {
    wchar_t system[MAX_PATH];
    const UINT length = GetSystemDirectoryW(system, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        problem = "cannot find cmd.exe: " + system_error_text(GetLastError());
        return -1;
    }
    const std::wstring shell = std::wstring(system, length) + L"\\cmd.exe";
    // /s /c "...": cmd.exe takes off the outer quotes and runs the rest as it stands.
    std::wstring line = L"cmd.exe /d /s /c \"" + path_from_utf8(command).native() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_ERROR_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(shell.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process)) {
        problem = "cannot start cmd.exe: " + system_error_text(GetLastError());
        return -1;
    }
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 0;
    const bool known = GetExitCodeProcess(process.hProcess, &status) != 0;
    CloseHandle(process.hProcess);
    if (!known) {
        problem = "cannot read its exit status: " + system_error_text(GetLastError());
        return -1;
    }
    return static_cast<int>(status);
}

namespace {

bool is_console(HANDLE handle) {
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

}  // namespace

// Progress redraws its line with escape sequences, which a console
// interprets only when asked to; one that cannot be asked gets no progress.
bool stderr_is_terminal() {
    const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    return is_console(handle) && GetConsoleMode(handle, &mode) &&
           SetConsoleMode(handle, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

bool write_text(std::FILE* stream, std::string_view text) {
    const HANDLE handle = GetStdHandle(stream == stdout ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    if ((stream != stdout && stream != stderr) || !is_console(handle)) {
        return std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    }
    std::fflush(stream);
    const std::wstring wide = path_from_utf8(text).native();
    for (size_t done = 0; done < wide.size();) {
        DWORD written = 0;
        const DWORD want = static_cast<DWORD>(std::min<size_t>(wide.size() - done, 1 << 14));
        if (!WriteConsoleW(handle, wide.data() + done, want, &written, nullptr) || written == 0) return false;
        done += written;
    }
    return true;
}

void map_large_buffers_apart() {}

}  // namespace tarnwick::pack
