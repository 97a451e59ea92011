/*
 * Gives each test a scratch folder, points the current user's Local AppData registry value at it,
 * and runs launcher programs there while capturing what they print. SetUp saves the registry value
 * and TearDown puts it back, so the value is shared state and tests that use it cannot run side by
 * side. A run goes from a copied launcher through an environment block and three standard streams
 * to CreateProcessW, then waits for the end and collects the output. The file helpers report
 * trouble as test failures and mostly carry on, and the parsers turn captured text into reports
 * that tests can compare.
 */
#include "harness.h"

#include <windows.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <regex>

namespace tarnwick::e2e {
namespace {

// Windows looks up the Local AppData folder of the current user here, which is how a started
// launcher is led into the scratch folder.
constexpr wchar_t shell_folders_key[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
constexpr wchar_t local_app_data_value[] = L"Local AppData";
constexpr wchar_t default_local_app_data[] = L"%USERPROFILE%\\AppData\\Local";
// The backslashes on both sides make the marker match a whole folder name. SetUp builds its path
// from the same text, so is_scratch_value recognises what SetUp registered.
constexpr wchar_t scratch_marker[] = L"\\tarnwick-e2e\\";
// A hang guard, not a timing: a healthy run takes well under a second.
constexpr DWORD run_limit_ms = 60000;

// Reads the error code at the moment of the call, so it belongs directly after the call that
// failed, before another one can replace the code.
std::string last_error_text(const char* what) { return std::string(what) + " failed, error " + std::to_string(GetLastError()); }

// Sole owner of a kernel handle. CreateFileW signals failure with INVALID_HANDLE_VALUE and
// CreateThread with null; the constructor turns both into null, so one test of h is enough
// everywhere.
struct Handle {
    HANDLE h = nullptr;
    Handle() = default;
    explicit Handle(HANDLE handle) : h(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&& other) noexcept : h(std::exchange(other.h, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        // Without this check, moving a handle onto itself would close it.
        if (this != &other) {
            reset();
            h = std::exchange(other.h, nullptr);
        }
        return *this;
    }
    ~Handle() { reset(); }
    void reset() {
        if (h) CloseHandle(h);
        h = nullptr;
    }
};

// An ordinal comparison does not depend on the user's language settings, which suits environment
// variable names.
bool equal_ignoring_case(std::wstring_view a, std::wstring_view b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

// ---- registry ----

struct RegistryValue {
    // False stands for a value that did not exist, which write_local_app_data_value restores by
    // deleting it.
    bool present = false;
    DWORD type = 0;
    std::vector<BYTE> data;
};

// The key is opened for reading and writing alike because both users of the value come through
// here. The caller closes it; null means a failure was already recorded.
HKEY open_shell_folders() {
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, shell_folders_key, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key);
    if (status != ERROR_SUCCESS) ADD_FAILURE() << "cannot open the User Shell Folders key, error " << status;
    return status == ERROR_SUCCESS ? key : nullptr;
}

RegistryValue read_local_app_data_value() {
    RegistryValue value;
    HKEY key = open_shell_folders();
    if (!key) return value;
    DWORD size = 0;
    // The first query asks for the size alone, the second fetches the bytes. The type is kept too,
    // so that the value goes back exactly as it was.
    if (RegQueryValueExW(key, local_app_data_value, nullptr, &value.type, nullptr, &size) == ERROR_SUCCESS) {
        value.data.resize(size);
        value.present = RegQueryValueExW(key, local_app_data_value, nullptr, &value.type, value.data.data(), &size) ==
                        ERROR_SUCCESS;
        value.data.resize(size);
    }
    RegCloseKey(key);
    return value;
}

void write_local_app_data_value(const RegistryValue& value) {
    HKEY key = open_shell_folders();
    if (!key) return;
    LSTATUS status = value.present ? RegSetValueExW(key, local_app_data_value, 0, value.type, value.data.data(),
                                                    static_cast<DWORD>(value.data.size()))
                                   : RegDeleteValueW(key, local_app_data_value);
    if (status != ERROR_SUCCESS) ADD_FAILURE() << "cannot write the Local AppData value, error " << status;
    RegCloseKey(key);
}

// The registry counts a string in bytes with its terminating NUL: "C:\x" has 4 units and is stored
// as (4 + 1) * 2 = 10 bytes.
RegistryValue expand_sz(const std::wstring& text) {
    RegistryValue value{true, REG_EXPAND_SZ, {}};
    const BYTE* bytes = reinterpret_cast<const BYTE*>(text.c_str());
    value.data.assign(bytes, bytes + (text.size() + 1) * sizeof(wchar_t));
    return value;
}

bool is_scratch_value(const RegistryValue& value) {
    if (!value.present) return false;
    std::wstring text(reinterpret_cast<const wchar_t*>(value.data.data()), value.data.size() / sizeof(wchar_t));
    return text.find(scratch_marker) != std::wstring::npos;
}

// ---- environment ----

std::vector<std::wstring> base_environment(const std::wstring& report_path) {
    // Variables beginning with TARNWICK_ in the tester's own environment are left out, so a run
    // sees just those a test sets, plus the path where the example program writes its report.
    std::vector<std::wstring> entries;
    wchar_t* block = GetEnvironmentStringsW();
    // The block is a row of NUL-terminated strings ended by an empty one.
    for (const wchar_t* p = block; p && *p; p += wcslen(p) + 1) {
        std::wstring entry(p);
        if (entry.size() >= 9 && equal_ignoring_case(std::wstring_view(entry).substr(0, 9), L"TARNWICK_")) continue;
        entries.push_back(entry);
    }
    FreeEnvironmentStringsW(block);
    entries.push_back(L"TARNWICK_EXAMPLE_REPORT=" + report_path);
    return entries;
}

std::wstring name_of_entry(const std::wstring& entry) {
    // The search starts at 1 because Windows keeps entries such as "=C:=C:\work", whose name is
    // "=C:". From 0 that name would come out empty.
    size_t equals = entry.find(L'=', 1);
    return equals == std::wstring::npos ? entry : entry.substr(0, equals);
}

std::wstring environment_block(std::vector<std::wstring> entries,
                               const std::vector<std::pair<std::wstring, std::optional<std::wstring>>>& changes) {
    for (const auto& [name, value] : changes) {
        // Removing the old entry first keeps a name from standing twice, whatever its letter case.
        // A change without a value ends here, which unsets the variable.
        std::erase_if(entries, [&](const std::wstring& e) { return equal_ignoring_case(name_of_entry(e), name); });
        if (value) entries.push_back(name + L"=" + *value);
    }
    std::wstring block;
    for (const std::wstring& entry : entries) {
        block += entry;
        block += L'\0';
    }
    // This second NUL in a row marks the end of the block for CreateProcessW.
    block += L'\0';
    return block;
}

// ---- standard handles ----

struct PipeReader {
    Handle read_end;
    Handle thread;
    std::string bytes;
};

// Runs on a thread of its own because a pipe holds little: a child that prints more than fits
// would wait for a reader while the harness waits for the child. ReadFile fails once the last
// write end is closed, which ends the loop.
DWORD WINAPI drain_pipe(void* argument) {
    auto* reader = static_cast<PipeReader*>(argument);
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(reader->read_end.h, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        reader->bytes.append(buffer, got);
    }
    return 0;
}

// One standard stream of a child. Stdio::none leaves child_end null, a file is read back by its
// path afterwards, and an output pipe has a reader; a pipe for input has none.
struct ChildStream {
    Stdio kind = Stdio::none;
    Handle child_end;       // inheritable; closed once the child has started
    std::wstring file;      // Stdio::file
    std::unique_ptr<PipeReader> reader;
};

SECURITY_ATTRIBUTES inheritable() { return SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE}; }

void open_stream(ChildStream& stream, Stdio kind, bool input, const std::wstring& file) {
    stream.kind = kind;
    SECURITY_ATTRIBUTES sa = inheritable();
    // Standard input opens an existing file and keeps what a test put there, or makes an empty
    // one. Output files are emptied, so nothing of an earlier run in the same test is read back.
    if (kind == Stdio::file) {
        stream.file = file;
        stream.child_end = Handle(CreateFileW(file.c_str(), input ? GENERIC_READ : GENERIC_WRITE,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                                              input ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!stream.child_end.h) ADD_FAILURE() << last_error_text("CreateFileW") << " for " << utf8(file);
    } else if (kind == Stdio::pipe) {
        HANDLE read = nullptr, write = nullptr;
        if (!CreatePipe(&read, &write, &sa, 0)) {
            ADD_FAILURE() << last_error_text("CreatePipe");
            return;
        }
        Handle ours(input ? write : read);
        stream.child_end = Handle(input ? read : write);
        // CreatePipe made both ends inheritable. Our end must stay out of the child, or the child
        // itself would hold the far side of its own pipe open.
        SetHandleInformation(ours.h, HANDLE_FLAG_INHERIT, 0);
        if (input) return;  // our end closes here: the child reads end-of-file
        // The reader lives on the heap because the thread keeps a plain pointer to it; its address
        // must not change while the thread runs.
        stream.reader = std::make_unique<PipeReader>(std::move(ours), Handle(), std::string());
    }
}

void start_reader(ChildStream& stream) {
    if (!stream.reader) return;
    stream.reader->thread = Handle(CreateThread(nullptr, 0, drain_pipe, stream.reader.get(), 0, nullptr));
    if (!stream.reader->thread.h) ADD_FAILURE() << last_error_text("CreateThread");
}

// Call this after the child has ended. For a pipe it waits for the thread before touching the
// bytes, since the thread appends to them without a lock.
std::string collect(ChildStream& stream) {
    if (stream.kind == Stdio::file) {
        stream.child_end.reset();
        return read_bytes(stream.file);
    }
    if (!stream.reader) return {};
    if (stream.reader->thread.h) {
        // The pipe stays open as long as any process holds its write end, for instance one the
        // child started and left behind. Cancelling the pending read makes ReadFile fail, and the
        // thread leaves its loop.
        if (WaitForSingleObject(stream.reader->thread.h, run_limit_ms) != WAIT_OBJECT_0) {
            ADD_FAILURE() << "a pipe of the child was still held open after it ended";
            CancelSynchronousIo(stream.reader->thread.h);
            WaitForSingleObject(stream.reader->thread.h, 5000);
        }
    }
    std::string bytes = std::move(stream.reader->bytes);
    stream.reader.reset();
    return bytes;
}

// ---- files ----

struct Attributes {
    bool found = false;
    WIN32_FILE_ATTRIBUTE_DATA data{};
};

Attributes attributes_of(const std::wstring& path) {
    Attributes a;
    a.found = GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &a.data) != 0;
    return a;
}

// The high half counts in steps of 2^32: high 1 and low 2 give 4294967298.
uint64_t as_u64(FILETIME t) { return (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

// Collects paths relative to root, with a backslash at the end of each directory, so that "data\"
// and a file named "data" differ. A folder that cannot be listed adds nothing.
void list_into(const std::wstring& root, const std::wstring& relative, std::vector<std::string>& out) {
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((root + (relative.empty() ? L"" : L"\\" + relative) + L"\\*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        std::wstring path = relative.empty() ? name : relative + L"\\" + name;
        bool directory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        out.push_back(utf8(path) + (directory ? "\\" : ""));
        // A link is listed, never entered.
        if (directory && !(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) list_into(root, path, out);
    } while (FindNextFileW(find, &found));
    FindClose(find);
}

// A short fingerprint for comparing contents in snapshots, not a cryptographic hash. The unsigned
// char keeps bytes above 127 from being sign-extended before the XOR, and the product wraps modulo
// 2^64 as intended.
uint64_t fnv1a(const std::string& bytes) {
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ull;
    return hash;
}

unsigned scratch_counter = 0;

}  // namespace

// ---- text ----

std::string utf8(std::wstring_view text) {
    // The conversion call treats a length of 0 as an error, so empty text is answered here.
    // Passing the length explicitly also keeps a NUL out of the size it returns.
    if (text.empty()) return {};
    int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(size, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}

std::wstring wide(std::string_view utf8_text) {
    if (utf8_text.empty()) return {};
    int size = MultiByteToWideChar(CP_UTF8, 0, utf8_text.data(), static_cast<int>(utf8_text.size()), nullptr, 0);
    std::wstring out(size, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8_text.data(), static_cast<int>(utf8_text.size()), out.data(), size);
    return out;
}

// Nothing inside the text is escaped, so it must not contain a quote or end in a backslash.
std::wstring quote(std::wstring_view text) { return L"\"" + std::wstring(text) + L"\""; }

// ---- files ----

bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool is_directory(const std::wstring& path) {
    DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// Asks the folder's listing and does not open the path, so a link counts as present even when its
// target is gone.
bool listed(const std::wstring& path) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(path.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return false;
    FindClose(search);
    return true;
}

// Sharing everything lets a test read a file that another handle still has open. An unreadable
// file gives an empty string, as an empty file does, but also records a failure.
std::string read_bytes(const std::wstring& path) {
    Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.h) {
        ADD_FAILURE() << last_error_text("reading") << ": " << utf8(path);
        return {};
    }
    std::string bytes;
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(file.h, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
    return bytes;
}

void make_dirs(const std::wstring& path) {
    if (path.empty() || is_directory(path)) return;
    size_t cut = path.find_last_of(L"\\/");
    // Stops at the drive: in "C:\a" the last separator is at index 2, so "C:" is not passed on as
    // a folder to make.
    if (cut != std::wstring::npos && cut > 2) make_dirs(path.substr(0, cut));
    if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        ADD_FAILURE() << last_error_text("CreateDirectoryW") << ": " << utf8(path);
    }
}

// Missing parent folders are made first and an existing file is replaced. Empty content skips
// WriteFile, and opening the file has then done all the work.
void write_file(const std::wstring& path, std::string_view bytes) {
    size_t cut = path.find_last_of(L"\\/");
    if (cut != std::wstring::npos) make_dirs(path.substr(0, cut));
    Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                            nullptr));
    DWORD written = 0;
    if (!file.h || (!bytes.empty() && (!WriteFile(file.h, bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                                                  nullptr) ||
                                       written != bytes.size()))) {
        ADD_FAILURE() << last_error_text("writing") << ": " << utf8(path);
    }
}

// Adds the bit to the attributes already there, since SetFileAttributesW replaces the whole set.
void make_read_only(const std::wstring& path) {
    DWORD a = GetFileAttributesW(path.c_str());
    if (a == INVALID_FILE_ATTRIBUTES || !SetFileAttributesW(path.c_str(), a | FILE_ATTRIBUTE_READONLY)) {
        ADD_FAILURE() << last_error_text("making read-only") << ": " << utf8(path);
    }
}

uint64_t modification_time(const std::wstring& path) {
    Attributes a = attributes_of(path);
    return a.found ? as_u64(a.data.ftLastWriteTime) : 0;
}

// Sorting makes the list independent of the order in which the file system reports names, so tests
// can compare it with a fixed list. A missing root gives an empty list.
std::vector<std::string> list_tree(const std::wstring& root) {
    std::vector<std::string> out;
    list_into(root, L"", out);
    std::sort(out.begin(), out.end());
    return out;
}

// One line for each entry below root; root itself is not described. Two snapshots are equal when
// names, attributes, write times and file contents all agree. Access times stay out, because
// taking a snapshot reads the files.
std::string snapshot_tree(const std::wstring& root) {
    std::string text;
    for (const std::string& entry : list_tree(root)) {
        const std::wstring path = root + L"\\" + wide(entry);
        Attributes a = attributes_of(path);
        text += entry + " attributes=" + std::to_string(a.data.dwFileAttributes) +
                " written=" + std::to_string(as_u64(a.data.ftLastWriteTime));
        if (entry.back() != '\\') {
            std::string bytes = read_bytes(path);
            text += " size=" + std::to_string(bytes.size()) + " content=" + std::to_string(fnv1a(bytes));
        }
        text += "\n";
    }
    return text;
}

namespace {

// Decides by the attributes a listing gives: under Wine only the listing
// marks a link (opening one opens its target), and a link must never be
// entered, or the clean-up would empty whatever it points to.
void remove_listed(const std::wstring& path, DWORD attributes) {
    const bool link = attributes & FILE_ATTRIBUTE_REPARSE_POINT;
    // DeleteFileW refuses a read-only file, so the bit goes first. A link is passed over, as the
    // change could reach its target.
    if (!link && (attributes & FILE_ATTRIBUTE_READONLY)) {
        SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        DeleteFileW(path.c_str());
        return;
    }
    // A directory must be empty before RemoveDirectoryW takes it, so its children go first. The
    // entries "." and ".." have to be left out, or the recursion would circle or climb out of the
    // tree.
    if (!link) {
        WIN32_FIND_DATAW found;
        HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &found);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                std::wstring name = found.cFileName;
                if (name != L"." && name != L"..") remove_listed(path + L"\\" + name, found.dwFileAttributes);
            } while (FindNextFileW(find, &found));
            FindClose(find);
        }
    }
    // Removing a directory link takes away the link alone. Where that is refused, the link is
    // deleted as a file.
    if (!RemoveDirectoryW(path.c_str()) && link) DeleteFileW(path.c_str());
}

}  // namespace

// Fetches the attributes of the top entry from a listing too, so that remove_listed can judge it
// like those below. A missing path is fine; a trailing backslash would make the search fail.
void remove_tree(const std::wstring& path) {
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW(path.c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return;
    FindClose(find);
    remove_listed(path, found.dwFileAttributes);
}

// ---- reports ----

FatalReport parse_fatal_report(const std::string& stderr_text) {
    FatalReport report;
    size_t first_end = stderr_text.find('\n');
    if (first_end == std::string::npos) return report;
    size_t second_end = stderr_text.find('\n', first_end + 1);
    const std::string first = stderr_text.substr(0, first_end);
    static const std::regex panic(R"(^thread 'main' panicked at '([\s\S]*)', ([^:]+):([0-9]+):([0-9]+)$)");
    std::smatch m;
    if (!std::regex_match(first, m, panic)) return report;
    report.message = m[1];
    report.file = m[2];
    report.line = std::stoi(m[3]);
    report.column = std::stoi(m[4]);
    if (second_end != std::string::npos) report.note = stderr_text.substr(first_end + 1, second_end - first_end - 1);
    // Well formed means exactly two lines, the second not empty and ended by the last character of
    // the text: in "A\nB\n" the second newline is at 3, which is 4 - 1. Output after the note
    // makes it false.
    report.well_formed = second_end == stderr_text.size() - 1 && !report.note.empty();
    return report;
}

std::string ExampleReport::operator[](const std::string& key) const {
    // Looks up without inserting, which allows const; a missing key reads as empty text.
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
}

ExampleReport read_example_report(const std::wstring& path) {
    ExampleReport report;
    if (!exists(path)) return report;
    report.present = true;
    const std::string text = read_bytes(path);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a newline still counts.
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        // Splits at the first colon followed by a space, so a value may contain further ones.
        // Arguments are gathered in the order of their lines, whatever number stands in the
        // brackets; for other keys a later line replaces an earlier one.
        size_t colon = line.find(": ");
        if (colon == std::string::npos) continue;
        const std::string key = line.substr(0, colon), value = line.substr(colon + 2);
        if (key.rfind("arg[", 0) == 0) {
            report.args.push_back(value);
        } else {
            report.values[key] = value;
        }
    }
    return report;
}

// ---- the fixture ----

std::wstring app_dir_under(const std::wstring& local) { return local + L"\\tarnwick e2e"; }

std::wstring test_program_dir() {
    // Room for the longest path Windows allows, then cut to the length the call returns. The
    // fixture launchers are looked for beside the test program.
    std::wstring path(32768, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return path.substr(0, path.find_last_of(L'\\'));
}

namespace {
RegistryValue saved_local_app_data;
}

void LauncherTest::SetUp() {
    wchar_t temp[MAX_PATH + 1];
    DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    ASSERT_GT(length, 0u) << last_error_text("GetTempPathW");
    // The temporary path already ends in a backslash, so the marker's first one is skipped.
    // Process id and counter together give a name such as "tarnwick-e2e\1234-1", distinct for each
    // test of a process.
    root_ = std::wstring(temp, length) + (scratch_marker + 1) + std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::to_wstring(++scratch_counter);
    // Process ids are used again over time, so a folder of this name may be left from an earlier
    // run.
    remove_tree(root_);
    local_app_data = root_ + L"\\local";
    work = root_ + L"\\work";
    make_dirs(local_app_data);
    make_dirs(work);
    ASSERT_FALSE(HasFailure());

    // The value has to be read before it is redirected below; afterwards TearDown would put back
    // the scratch path.
    saved_local_app_data = read_local_app_data_value();
    // A previous run that was killed mid-test left its scratch folder
    // registered: put the prefix's default back instead.
    if (is_scratch_value(saved_local_app_data)) saved_local_app_data = expand_sz(default_local_app_data);
    set_local_app_data(local_app_data);
}

void LauncherTest::TearDown() {
    // The registry goes back before the folder is removed, so the value does not point at a
    // deleted folder in between.
    write_local_app_data_value(saved_local_app_data);
    if (GetEnvironmentVariableW(L"TARNWICK_E2E_KEEP", nullptr, 0) == 0) {
        remove_tree(root_);
    } else {
        std::printf("kept %s\n", utf8(root_).c_str());
    }
}

void LauncherTest::set_local_app_data(const std::wstring& path) { write_local_app_data_value(expand_sz(path)); }

// The copy's name is the test's choice because a launcher also acts on its own file name, as one
// ending in INSTALL shows. Block "good" is taken from block_good.exe, and a second copy under the
// same name replaces the first.
std::wstring LauncherTest::launcher(const std::string& block, const std::wstring& file_name) {
    const std::wstring source = test_program_dir() + L"\\block_" + wide(block) + L".exe";
    const std::wstring target = work + L"\\" + file_name;
    if (!CopyFileW(source.c_str(), target.c_str(), FALSE)) {
        ADD_FAILURE() << last_error_text("copying the fixture launcher") << ": " << utf8(source);
    }
    return target;
}

Result LauncherTest::run(const std::wstring& program, RunOptions options) {
    Result result;
    // CreateProcessW may write into the command line, hence a string of our own. A command line
    // given by a test must contain the program name itself, as the first argument.
    std::wstring command_line = options.command_line.empty() ? quote(program) : options.command_line;
    const std::wstring directory = options.current_directory.empty() ? work : options.current_directory;
    const std::wstring environment = environment_block(base_environment(report_path()), options.env);

    ChildStream in, out, err;
    open_stream(in, options.in, true, work + L"\\stdin.txt");
    open_stream(out, options.out, false, work + L"\\stdout.txt");
    open_stream(err, options.err, false, work + L"\\stderr.txt");

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // Always explicit: "none" must mean a null handle, not the harness's own.
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in.child_end.h;
    startup.hStdOutput = out.child_end.h;
    startup.hStdError = err.child_end.h;

    PROCESS_INFORMATION process{};
    // Wine, on a loaded machine, now and then reports ERROR_INTERNAL_ERROR
    // when the new process failed its own start-up before running any of the
    // program's code; nothing of the launcher ran, so starting again is
    // safe. Any other failure is the test's to see.
    BOOL started = FALSE;
    DWORD start_error = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // The program path decides what is started; the command line decides what arguments it
        // sees. Inheritance is switched on because the child could not use the stream handles
        // otherwise.
        started = CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                 CREATE_UNICODE_ENVIRONMENT, const_cast<wchar_t*>(environment.c_str()),
                                 directory.c_str(), &startup, &process);
        start_error = GetLastError();
        if (started || start_error != ERROR_INTERNAL_ERROR) break;
        Sleep(100);
    }
    // The child holds its own copies; ours must go so the pipes can end.
    in.child_end.reset();
    // File handles can wait for collect, but an open write end here would keep the reader threads
    // from ever seeing the end of their pipe.
    if (options.out == Stdio::pipe) out.child_end.reset();
    if (options.err == Stdio::pipe) err.child_end.reset();
    start_reader(out);
    start_reader(err);
    if (!started) {
        ADD_FAILURE() << "CreateProcessW failed, error " << start_error << ": " << utf8(program);
        // The run goes on to collect even without a child: the reader threads exist already, and
        // with the write ends closed they finish and can be waited for.
        result.status = 0xFFFFFFFF;
    } else {
        Handle process_handle(process.hProcess), thread_handle(process.hThread);
        if (WaitForSingleObject(process.hProcess, run_limit_ms) != WAIT_OBJECT_0) {
            ADD_FAILURE() << "the run had not ended after " << run_limit_ms / 1000 << " s: killed";
            TerminateProcess(process.hProcess, 0xDEAD);
            // Termination is asynchronous, so this waits for the process to be gone before its
            // exit code and output are read.
            WaitForSingleObject(process.hProcess, 5000);
        }
        DWORD status = 0;
        if (!GetExitCodeProcess(process.hProcess, &status)) ADD_FAILURE() << last_error_text("GetExitCodeProcess");
        result.status = status;
    }
    result.out = collect(out);
    result.err = collect(err);
    return result;
}

// Gets the digest from the system's CryptoAPI, so expected values do not come from the code under
// test. CRYPT_VERIFYCONTEXT avoids the need for a stored key container.
std::string md5_hex(const std::string& bytes) {
    HCRYPTPROV provider = 0;
    HCRYPTHASH hash = 0;
    BYTE digest[16];
    DWORD size = sizeof digest;
    const bool ok = CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT) &&
                    CryptCreateHash(provider, CALG_MD5, 0, 0, &hash) &&
                    CryptHashData(hash, reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()),
                                  0) &&
                    CryptGetHashParam(hash, HP_HASHVAL, digest, &size, 0);
    // The chain above stops at the first failure, so each object is released if it was made, the
    // hash before the provider it belongs to.
    if (hash != 0) CryptDestroyHash(hash);
    if (provider != 0) CryptReleaseContext(provider, 0);
    EXPECT_TRUE(ok) << "MD5 through the CryptoAPI";
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (BYTE b : digest) {
        // High half first, so 0x4F becomes "4f". Lower case matters, since the launcher's digest
        // comparison heeds it.
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

namespace {

template <class Function>
Function wine_function(const char* name) {
    return reinterpret_cast<Function>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), name)));
}

}  // namespace

// Returns empty text when not under Wine or when the path has no Unix name, so a test can tell
// that there is nothing to pass to a Unix tool.
std::wstring quoted_unix_name(const std::wstring& path) {
    using ToUnix = char*(CDECL*)(const wchar_t*);
    const auto to_unix = wine_function<ToUnix>("wine_get_unix_file_name");
    if (to_unix == nullptr) return {};
    char* name = to_unix(path.c_str());
    if (name == nullptr) return {};
    std::wstring text = quote(wide(name));
    // The name was allocated on the process heap and is released there, after its text has been
    // copied.
    HeapFree(GetProcessHeap(), 0, name);
    return text;
}

bool start_unix_tool(const char* tool, const std::wstring& arguments) {
    using ToDos = wchar_t*(CDECL*)(const char*);
    const auto to_dos = wine_function<ToDos>("wine_get_dos_file_name");
    if (to_dos == nullptr) return false;
    wchar_t* program = to_dos(tool);
    // The first word fills the place of the program name; the arguments follow it.
    std::wstring command_line = L"tool " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    const bool started = CreateProcessW(program, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                        &startup, &process);
    // Kept aside because HeapFree may change the last error, which the caller can read after a
    // false return.
    const DWORD error = GetLastError();
    HeapFree(GetProcessHeap(), 0, program);
    if (!started) {
        SetLastError(error);
        return false;
    }
    // Closing the handles does not stop the tool. True means it was started, not that it has
    // finished or succeeded.
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return true;
}

}  // namespace tarnwick::e2e
