// A launcher of the folder Google-Helper whose headers alone were edited so
// that the loader writes the TLS slot index into the folder name inside
// .tnwbin (block_tls_index; block_tls_index_writable also marks the section
// writable), started as Helper-install.exe, a name that removes the folder
// first. verify refuses both (launcher.tls_index_verify and
// launcher.tls_index_writable_verify); this shows what each does when
// started. Everything it touches lies in the test's own Local AppData.
#include <windows.h>

#include "harness.h"

namespace tarnwick::e2e {
namespace {

class LoaderWritesTest : public LauncherTest {
protected:
    std::wstring google() const { return local_app_data + L"\\Google"; }
    std::wstring google_helper() const { return local_app_data + L"\\Google-Helper"; }
    // Starts block_<block>.exe as Helper-install.exe beside another
    // application's folder, which the launcher has no business with.
    Result start(const std::string& block) {
        write_file(google() + L"\\keep.txt", "another application's file");
        before = snapshot_tree(local_app_data);
        return run(launcher(block, L"Helper-install.exe"));
    }
    std::string before;  // Local AppData before the start
};

TEST_F(LoaderWritesTest, TheUneditedLauncherInstallsInItsOwnFolder) {
    const Result r = start("google_helper");
    EXPECT_EQ(r.status, 0u) << r.err;
    EXPECT_TRUE(exists(google_helper() + L"\\tarnwick.exe"));
    EXPECT_EQ(list_tree(google()), std::vector<std::string>{"keep.txt"});
}

// Wine writes the TLS slot index with the section's own protection: into the
// read-only .tnwbin it faults before the launcher's first instruction, and
// nothing is touched.
TEST_F(LoaderWritesTest, AnIndexAimedAtAReadOnlyBinSectionStopsTheStart) {
    const Result r = start("tls_index");
    EXPECT_EQ(r.status, static_cast<uint32_t>(EXCEPTION_ACCESS_VIOLATION)) << r.err;
    EXPECT_EQ(snapshot_tree(local_app_data), before);
    EXPECT_FALSE(example_report().present);
}

// With .tnwbin writable, the index (0 for the program's own TLS) overwrites
// the '-' and the 'H': the launcher reads the folder "Google", removes that
// folder with the other application's file in it, and installs there.
TEST_F(LoaderWritesTest, AnIndexAimedAtAWritableBinSectionTurnsTheFolderIntoAnother) {
    const Result r = start("tls_index_writable");
    EXPECT_EQ(r.status, 0u) << r.err;
    EXPECT_FALSE(exists(google() + L"\\keep.txt"));
    EXPECT_TRUE(exists(google() + L"\\tarnwick.exe"));
    EXPECT_FALSE(exists(google_helper()));
    const ExampleReport report = example_report();
    ASSERT_TRUE(report.present);
    ASSERT_FALSE(report.args.empty());
    EXPECT_EQ(report.args[0], utf8(google()) + "\\.\\tarnwick.exe");
}

}  // namespace
}  // namespace tarnwick::e2e
