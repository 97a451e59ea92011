// The Windows side of scripts/bench: starts one launcher run the way a double
// click does (no standard handles, no console) and reports how long it took
// and how much private memory the launcher process held.
//
//   bench_driver.exe LOCAL_APPDATA LAUNCHER [--out FILE] [--sample]
//
// LOCAL_APPDATA becomes the Local AppData known folder of the prefix (the
// shell folder registry value, REG_EXPAND_SZ) before the start. --out gives
// the launcher FILE as standard output and error (to look at its lines).
// --sample polls the launcher's memory counters while it runs; under Wine
// the process's counters are gone once it has ended and its "peak" values
// are current values, so the largest sampled value is the measure. Without
// --sample nothing polls, so the time is not disturbed.
//
// Prints one line, "key=value" fields separated by spaces, on standard
// output: elapsed_ms (CreateProcessW to the end of the wait), exit (the
// launcher's exit status), samples, and with --sample private_max,
// pagefile_max, working_set_max and the after-exit counters (bytes). Exit
// status 0 when the launcher ran, 2 on a usage error, 1 on any other
// failure.
#include <windows.h>
#include <psapi.h>

#include <cstdio>
#include <string>

namespace {

constexpr wchar_t shell_folders_key[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

bool set_local_app_data(const std::wstring& path) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, shell_folders_key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS) {
        return false;
    }
    LSTATUS status = RegSetValueExW(key, L"Local AppData", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                                    static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    return status == ERROR_SUCCESS;
}

struct Memory {
    SIZE_T private_usage = 0;
    SIZE_T pagefile = 0;
    SIZE_T peak_pagefile = 0;
    SIZE_T working_set = 0;
    SIZE_T peak_working_set = 0;
    bool read = false;
};

Memory memory_of(HANDLE process) {
    Memory m;
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof counters;
    if (GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof counters)) {
        m.private_usage = counters.PrivateUsage;
        m.pagefile = counters.PagefileUsage;
        m.peak_pagefile = counters.PeakPagefileUsage;
        m.working_set = counters.WorkingSetSize;
        m.peak_working_set = counters.PeakWorkingSetSize;
        m.read = true;
    }
    return m;
}

int fail(const char* what) {
    std::fprintf(stderr, "bench_driver: %s failed, error %lu\n", what, GetLastError());
    return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_driver LOCAL_APPDATA LAUNCHER [--out FILE] [--sample]\n");
        return 2;
    }
    const std::wstring local_app_data = argv[1];
    const std::wstring launcher = argv[2];
    std::wstring out_file;
    bool sample = false;
    for (int i = 3; i < argc; ++i) {
        const std::wstring arg = argv[i];
        if (arg == L"--out" && i + 1 < argc) {
            out_file = argv[++i];
        } else if (arg == L"--sample") {
            sample = true;
        } else {
            std::fprintf(stderr, "bench_driver: unexpected argument\n");
            return 2;
        }
    }
    if (!set_local_app_data(local_app_data)) return fail("setting Local AppData");

    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE out = nullptr;
    if (!out_file.empty()) {
        out = CreateFileW(out_file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                          CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (out == INVALID_HANDLE_VALUE) return fail("creating the output file");
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // Null handles unless asked: what a double-clicked GUI program gets.
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = out;
    startup.hStdError = out;
    std::wstring command_line = L"\"" + launcher + L"\"";
    PROCESS_INFORMATION started{};

    LARGE_INTEGER frequency, begin, end;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&begin);
    if (!CreateProcessW(launcher.c_str(), command_line.data(), nullptr, nullptr, out != nullptr, 0, nullptr, nullptr,
                        &startup, &started)) {
        return fail("CreateProcessW");
    }
    Memory largest;
    unsigned long samples = 0;
    if (sample) {
        while (WaitForSingleObject(started.hProcess, 0) == WAIT_TIMEOUT) {
            Memory now = memory_of(started.hProcess);
            if (!now.read) continue;
            ++samples;
            if (now.private_usage > largest.private_usage) largest.private_usage = now.private_usage;
            if (now.pagefile > largest.pagefile) largest.pagefile = now.pagefile;
            if (now.peak_pagefile > largest.peak_pagefile) largest.peak_pagefile = now.peak_pagefile;
            if (now.working_set > largest.working_set) largest.working_set = now.working_set;
            if (now.peak_working_set > largest.peak_working_set) largest.peak_working_set = now.peak_working_set;
        }
    }
    WaitForSingleObject(started.hProcess, INFINITE);
    QueryPerformanceCounter(&end);
    Memory after = memory_of(started.hProcess);
    DWORD status = 0;
    GetExitCodeProcess(started.hProcess, &status);
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    if (out != nullptr) CloseHandle(out);

    const double elapsed_ms = double(end.QuadPart - begin.QuadPart) * 1000.0 / double(frequency.QuadPart);
    std::printf("elapsed_ms=%.3f exit=0x%lx samples=%lu", elapsed_ms, status, samples);
    if (sample) {
        std::printf(" private_max=%llu pagefile_max=%llu peak_pagefile_max=%llu working_set_max=%llu "
                    "peak_working_set_max=%llu",
                    (unsigned long long)largest.private_usage, (unsigned long long)largest.pagefile,
                    (unsigned long long)largest.peak_pagefile, (unsigned long long)largest.working_set,
                    (unsigned long long)largest.peak_working_set);
    }
    std::printf(" after_read=%d after_private=%llu after_peak_pagefile=%llu after_peak_working_set=%llu\n",
                after.read ? 1 : 0, (unsigned long long)after.private_usage, (unsigned long long)after.peak_pagefile,
                (unsigned long long)after.peak_working_set);
    return 0;
}
