// The example application's main program: it reports what it received from
// whoever started it, so a run of the example launcher (and the end-to-end
// tests) can see the command line, the arguments, TARNWICK_APPNAME, the
// current directory and the standard handles the launcher passed on.
//
// The report goes to the file named by TARNWICK_EXAMPLE_REPORT when that is
// set (created or truncated), else to standard output; with neither it is
// dropped. It is UTF-8, one "key: value" line each, nothing escaped:
//   command_line: <GetCommandLineW>
//   argc: <n>
//   arg[0]: ... arg[n-1]: ...        (CommandLineToArgvW)
//   TARNWICK_APPNAME: <value>        (line left out when the variable is unset)
//   current_directory: <path>
//   module: <own executable path>
//   stdin|stdout|stderr: none|console|file|pipe|char|unknown
// An unpaired surrogate shows as U+FFFD; everything else round-trips.
// The exit code is TARNWICK_EXAMPLE_EXIT (decimal or 0x hexadecimal) if set,
// else 0.
#include <windows.h>
#include <shellapi.h>

#include <string>

namespace {

std::string utf8(const wchar_t* text, int length) {
    if (length == 0) return {};
    int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(size > 0 ? size : 0, '\0');
    if (size > 0) WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    return out;
}

std::string utf8(const std::wstring& text) { return utf8(text.data(), static_cast<int>(text.size())); }

bool environment(const wchar_t* name, std::wstring& value) {
    SetLastError(0);
    DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    value.clear();
    if (size == 0) return GetLastError() != ERROR_ENVVAR_NOT_FOUND;
    value.assign(size, L'\0');
    size = GetEnvironmentVariableW(name, value.data(), size);
    value.resize(size);
    return true;
}

const char* handle_kind(DWORD id) {
    HANDLE handle = GetStdHandle(id);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return "none";
    switch (GetFileType(handle)) {
        case FILE_TYPE_DISK: return "file";
        case FILE_TYPE_PIPE: return "pipe";
        case FILE_TYPE_CHAR: {
            DWORD mode = 0;
            return GetConsoleMode(handle, &mode) ? "console" : "char";
        }
        default: return "unknown";
    }
}

std::wstring current_directory() {
    DWORD size = GetCurrentDirectoryW(0, nullptr);
    std::wstring path(size, L'\0');
    path.resize(GetCurrentDirectoryW(size, path.data()));
    return path;
}

std::wstring module_path() {
    std::wstring path(32768, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return path;
}

std::string report() {
    const wchar_t* line = GetCommandLineW();
    std::string out = "command_line: " + utf8(line, lstrlenW(line)) + "\n";
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(line, &argc);
    if (argv == nullptr) argc = 0;
    out += "argc: " + std::to_string(argc) + "\n";
    for (int i = 0; i < argc; ++i) {
        out += "arg[" + std::to_string(i) + "]: " + utf8(argv[i], lstrlenW(argv[i])) + "\n";
    }
    LocalFree(argv);
    std::wstring app_name;
    if (environment(L"TARNWICK_APPNAME", app_name)) out += "TARNWICK_APPNAME: " + utf8(app_name) + "\n";
    out += "current_directory: " + utf8(current_directory()) + "\n";
    out += "module: " + utf8(module_path()) + "\n";
    out += std::string("stdin: ") + handle_kind(STD_INPUT_HANDLE) + "\n";
    out += std::string("stdout: ") + handle_kind(STD_OUTPUT_HANDLE) + "\n";
    out += std::string("stderr: ") + handle_kind(STD_ERROR_HANDLE) + "\n";
    return out;
}

void write_all(HANDLE handle, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        DWORD written = 0;
        if (!WriteFile(handle, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &written, nullptr) ||
            written == 0) {
            return;
        }
        done += written;
    }
}

void deliver(const std::string& text) {
    std::wstring target;
    if (environment(L"TARNWICK_EXAMPLE_REPORT", target) && !target.empty()) {
        HANDLE file = CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return;
        write_all(file, text);
        CloseHandle(file);
        return;
    }
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
    DWORD mode = 0;
    if (GetConsoleMode(out, &mode)) {
        int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
        std::wstring wide(length, L'\0');
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
        DWORD written = 0;
        WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
        return;
    }
    write_all(out, text);
}

int exit_code() {
    std::wstring value;
    if (!environment(L"TARNWICK_EXAMPLE_EXIT", value) || value.empty()) return 0;
    // Any 32-bit status, written in decimal or 0x hexadecimal.
    return static_cast<int>(static_cast<unsigned>(wcstoll(value.c_str(), nullptr, 0)));
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    deliver(report());
    return exit_code();
}
