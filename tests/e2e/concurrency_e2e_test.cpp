// Two launchers at once on one app_dir: nothing guards it, and every open
// shares read, write and delete access, so both finish, and what they leave
// is whole: the next start finds every file equal to its digest. The block
// "many" carries 245 files, so that the two starts overlap.
#include <windows.h>

#include <algorithm>
#include <regex>

#include "fixture_files.h"
#include "harness.h"

namespace tarnwick::e2e {
namespace {

using fixture::good_data_files;

// The harness's base environment, for a child of this test's own making:
// this process's variables but TARNWICK_*, and the report file.
std::wstring environment_for(const std::wstring& report) {
    std::wstring block;
    wchar_t* own = GetEnvironmentStringsW();
    for (const wchar_t* p = own; p && *p; p += wcslen(p) + 1) {
        if (CompareStringOrdinal(p, static_cast<int>(std::min<size_t>(wcslen(p), 9)), L"TARNWICK_", 9, TRUE) ==
            CSTR_EQUAL) {
            continue;
        }
        block += p;
        block += L'\0';
    }
    FreeEnvironmentStringsW(own);
    block += L"TARNWICK_EXAMPLE_REPORT=" + report;
    block += L'\0';
    return block + L'\0';
}

struct Child {
    std::wstring name;
    std::wstring out_path, err_path, report_path;
    PROCESS_INFORMATION process{};
};

HANDLE inheritable_output(const std::wstring& path) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Starts the launcher suspended, its output and errors in files of the work
// folder, so that both can be let go at the same moment.
void start_suspended(Child& child, const std::wstring& exe, const std::wstring& work) {
    child.out_path = work + L"\\" + child.name + L".out";
    child.err_path = work + L"\\" + child.name + L".err";
    child.report_path = work + L"\\" + child.name + L".report";
    HANDLE out = inheritable_output(child.out_path);
    HANDLE err = inheritable_output(child.err_path);
    ASSERT_NE(out, INVALID_HANDLE_VALUE);
    ASSERT_NE(err, INVALID_HANDLE_VALUE);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = out;
    startup.hStdError = err;
    std::wstring command_line = quote(exe);
    std::wstring environment = environment_for(child.report_path);
    const BOOL started = CreateProcessW(exe.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                        CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED, environment.data(),
                                        work.c_str(), &startup, &child.process);
    const DWORD error = GetLastError();
    CloseHandle(out);
    CloseHandle(err);
    ASSERT_TRUE(started) << "CreateProcessW failed, error " << error;
}

std::vector<std::string> sorted_lines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
        const size_t end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// A hang guard, not a timing.
constexpr DWORD run_limit_ms = 60000;

uint32_t finish(Child& child) {
    DWORD status = 0xFFFFFFFF;
    if (WaitForSingleObject(child.process.hProcess, run_limit_ms) != WAIT_OBJECT_0) {
        ADD_FAILURE() << utf8(child.name) << " had not ended after a minute: killed";
        TerminateProcess(child.process.hProcess, 0xDEAD);
        WaitForSingleObject(child.process.hProcess, 5000);
    }
    GetExitCodeProcess(child.process.hProcess, &status);
    CloseHandle(child.process.hProcess);
    CloseHandle(child.process.hThread);
    return status;
}

class Concurrency : public LauncherTest {
protected:
    std::wstring target(const std::string& path) const { return app_dir() + L"\\" + wide(path); }
    std::string executing() const { return "executing " + utf8(app_dir()) + "\\.\\tarnwick.exe\n"; }

    // Starts two launchers at once on the app_dir as it is, and checks that
    // both ran through to their main programs.
    void run_two_at_once() {
        Child children[2] = {{L"tarnwick-one"}, {L"tarnwick-two"}};
        for (Child& child : children) {
            start_suspended(child, launcher("many", child.name + L".exe"), work);
            if (HasFatalFailure()) return;
        }
        for (Child& child : children) ResumeThread(child.process.hThread);

        // Whatever each found, its lines are only those of a start.
        const std::regex line("skip \\.\\\\.*|writing .*|[0-9a-f]{32} -> [0-9a-f]{32}|executing .*");
        for (Child& child : children) {
            SCOPED_TRACE(utf8(child.name));
            const uint32_t status = finish(child);
            const std::string err = read_bytes(child.err_path);
            EXPECT_EQ(status, 0u) << err;
            EXPECT_EQ(err, "");
            const std::string out = read_bytes(child.out_path);
            EXPECT_TRUE(out.size() >= executing().size() &&
                        out.compare(out.size() - executing().size(), std::string::npos, executing()) == 0)
                << out;
            for (size_t start = 0; start < out.size();) {
                const size_t end = out.find('\n', start);
                const std::string text = out.substr(start, end - start);
                EXPECT_TRUE(std::regex_match(text, line)) << "unexpected line: " << text;
                start = end == std::string::npos ? out.size() : end + 1;
            }
            const ExampleReport report = read_example_report(child.report_path);
            ASSERT_TRUE(report.present) << "the main program did not run";
            EXPECT_EQ(report["TARNWICK_APPNAME"], utf8(child.name) + ".exe");
        }
    }

    // A start afterwards finds every file whole: one "skip " line for each.
    void expect_every_file_skipped() {
        const Result r = run(launcher("many", L"tarnwick-three.exe"));
        EXPECT_EQ(r.status, 0u) << r.err;
        std::string skips;
        for (const std::string& entry : list_tree(app_dir())) {
            if (entry.back() != '\\') skips += "skip .\\" + entry + "\n";
        }
        EXPECT_EQ(sorted_lines(r.out), sorted_lines(skips + executing()));
        EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), executing().size())), executing());
        EXPECT_EQ(list_tree(app_dir()).size(), 245u + 17u) << "files and folders";
        for (const fixture::DataFile& file : good_data_files) {
            EXPECT_EQ(read_bytes(target(file.path)), file.content) << file.path;
        }
    }
};

TEST_F(Concurrency, TwoStartsAtOnceOnAnEmptyAppDirBothFinishAndLeaveEveryFileWhole) {
    run_two_at_once();
    expect_every_file_skipped();
}

TEST_F(Concurrency, TwoStartsAtOnceRewritingEveryFileBothFinishAndLeaveEveryFileWhole) {
    ASSERT_EQ(run(launcher("many")).status, 0u);
    // Every file differs, the main program included: both rewrite them all.
    for (const std::string& entry : list_tree(app_dir())) {
        if (entry.back() != '\\') write_file(app_dir() + L"\\" + wide(entry), "stale " + entry);
    }
    run_two_at_once();
    expect_every_file_skipped();
}

}  // namespace
}  // namespace tarnwick::e2e
