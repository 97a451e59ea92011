// A signal at any point of a run leaves no temporary file behind: neither
// beside the outputs nor in the stream cache.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "pack_test_support.h"

namespace tarnwick::pack::test {
namespace {

// The names in `folder` for which `wanted` holds.
std::vector<std::string> names_in(const fs::path& folder, bool (*wanted)(std::string_view)) {
    std::vector<std::string> names;
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr) return names;
    while (const dirent* entry = readdir(listing)) {
        if (wanted(entry->d_name)) names.push_back(entry->d_name);
    }
    closedir(listing);
    return names;
}

bool is_temporary(std::string_view name) {
    return name.find(".tmp-") != std::string_view::npos || name.find(".block-") != std::string_view::npos;
}
bool is_block_temporary(std::string_view name) { return name.rfind("out.bin.tmp-", 0) == 0; }
bool is_cache_temporary(std::string_view name) { return name.find(".br.tmp-") != std::string_view::npos; }
// The block that build packed, complete and waiting for the launcher to be made of it.
bool is_packed_scratch_block(std::string_view name) {
    return name.rfind(".out.exe.block-", 0) == 0 && name.find(".tmp-") == std::string_view::npos;
}
bool any_name(std::string_view) { return true; }

// Standard error goes to `err`.
pid_t start_tool(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& err) {
    std::vector<char*> argv{const_cast<char*>(TARNWICK_PACK_EXE)};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t child = fork();
    if (child == 0) {
        int null = open("/dev/null", O_RDWR);
        int error = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (null < 0 || error < 0 || chdir(cwd.c_str()) != 0) _exit(127);
        dup2(null, 0);
        dup2(null, 1);
        dup2(error, 2);
        execv(TARNWICK_PACK_EXE, argv.data());
        _exit(127);
    }
    return child;
}

struct Case {
    const char* point;
    std::vector<std::string> args;
    const char* marker_folder;              // relative to the test folder
    bool (*marker)(std::string_view name);  // null: the signal goes at once
    int signal_number;
};

// Each case is run until the marker was seen with the tool held still
// (SIGSTOP), so that the signal surely arrives while that file exists.
TEST(Interrupt, ASignalAtAnyPointLeavesNoTemporaryFile) {
    const std::vector<std::string> pack = {"pack", "app", "--main", "m.exe", "-o", "out.bin", "--cache", "cache",
                                           "-j", "3"};
    const std::vector<std::string> build = {"build", "app", "--main", "m.exe", "-o", "out.exe", "--cache", "cache",
                                            "--stub", "stub.exe", "--icon", "app.ico", "-j", "3"};
    auto with = [](std::vector<std::string> args, std::vector<std::string> more) {
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    const Case cases[] = {
        {"pack, scanning", with(pack, {"--quality", "1"}), ".", nullptr, SIGINT},
        {"pack, compressing", with(pack, {"--quality", "5"}), ".", is_block_temporary, SIGINT},
        {"pack, storing a stream in the cache", with(pack, {"--quality", "1"}), "cache", is_cache_temporary, SIGTERM},
        {"build, storing a stream in the cache", with(build, {"--quality", "1"}), "cache", is_cache_temporary, SIGINT},
        {"build, writing the launcher", with(build, {"--quality", "1"}), ".", is_packed_scratch_block, SIGHUP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.point);
        bool signalled = false;
        for (int attempt = 0; attempt < 20 && !signalled; ++attempt) {
            TempDir dir;
            // Streams that take a moment to write, and a block that takes a
            // moment to verify.
            for (int i = 0; i < 24; ++i) write_file(dir.path / "app" / ("f" + std::to_string(i)), noise(1 << 20, i));
            write_file(dir.path / "app/m.exe", windows_program());
            write_file(dir.path / "stub.exe", stub_image());
            write_file(dir.path / "app.ico", ico_file({png_image()}));
            const pid_t child = start_tool(c.args, dir.path, dir.path / "err.txt");
            const fs::path watched = dir.path / c.marker_folder;
            int status = 0;
            bool ended = false;
            while (!signalled && !ended) {
                if (c.marker == nullptr || !names_in(watched, c.marker).empty()) {
                    kill(child, SIGSTOP);
                    if (c.marker == nullptr || !names_in(watched, c.marker).empty()) {
                        kill(child, c.signal_number);
                        signalled = true;
                    }
                    kill(child, SIGCONT);
                }
                ended = waitpid(child, &status, WNOHANG) == child;
                if (!ended && !signalled) std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
            if (!ended) waitpid(child, &status, 0);
            if (!signalled) continue;  // it ended before the marker was seen
            // The handler may have come too late to matter: the run ended
            // first. It must end by the signal otherwise.
            if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal_number) << status;
                // Said in one line, last, once its files were being made (a
                // signal at once may come before the handler is there):
                // nothing was in place yet.
                const std::string err = read_file(dir.path / "err.txt");
                const std::string said = "tarnwick-pack: interrupted; nothing was left behind\n";
                if (c.marker != nullptr) {
                    EXPECT_TRUE(err.size() >= said.size() && err.compare(err.size() - said.size(), said.size(), said) == 0)
                        << err;
                }
            }
            EXPECT_EQ(names_in(dir.path, is_temporary), std::vector<std::string>{});
            for (const std::string& name : names_in(dir.path / "cache", any_name)) {
                EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
            }
        }
        EXPECT_TRUE(signalled) << "the marker was never seen";
    }
}

}  // namespace
}  // namespace tarnwick::pack::test
