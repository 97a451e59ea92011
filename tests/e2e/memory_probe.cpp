// The main program of the memory test's launchers. While its launcher waits
// for it, it finds that launcher (its parent, through the process snapshot)
// and writes to standard output, which it shares with the launcher:
//
//   parent: <full path of the parent's image>
//   parent private bytes: <the parent's private memory, in bytes>
//
// The private memory is the commit charge, PagefileUsage (on Windows the same
// as PrivateUsage, which Wine leaves at 0; Wine gives the resident private
// memory of the process).
//
// On any failure it writes "probe failed: <step> (error <code>)" instead and
// exits with 1.
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <cstdio>
#include <string>

namespace {

void write_out(const std::string& text) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

int failed(const char* step) {
    write_out(std::string("probe failed: ") + step + " (error " + std::to_string(GetLastError()) + ")\n");
    return 1;
}

std::string utf8(const wchar_t* text, DWORD length) {
    std::string out(length * 3, '\0');
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(),
                                         static_cast<int>(out.size()), nullptr, nullptr);
    out.resize(size > 0 ? static_cast<size_t>(size) : 0);
    return out;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    const DWORD self = GetCurrentProcessId();
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return failed("CreateToolhelp32Snapshot");
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof entry;
    DWORD parent_id = 0;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == self) parent_id = entry.th32ParentProcessID;
    }
    CloseHandle(snapshot);
    if (parent_id == 0) return failed("finding the parent in the snapshot");

    HANDLE parent = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, parent_id);
    if (parent == nullptr) return failed("OpenProcess");
    wchar_t image[MAX_PATH * 4];
    DWORD image_length = sizeof image / sizeof image[0];
    if (!QueryFullProcessImageNameW(parent, 0, image, &image_length)) return failed("QueryFullProcessImageNameW");
    PROCESS_MEMORY_COUNTERS_EX counters = {};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(parent, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof counters)) {
        return failed("GetProcessMemoryInfo");
    }
    CloseHandle(parent);
    write_out("parent: " + utf8(image, image_length) + "\nparent private bytes: " +
              std::to_string(counters.PagefileUsage) + "\n");
    return 0;
}
