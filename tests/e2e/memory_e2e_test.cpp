// The launcher gives back the memory of its extraction before its main
// program starts, on the real allocator: a launcher that extracts 24 MiB of
// badly compressing content holds, while its main program runs, no more
// private memory than the launcher of the empty block, plus a margin.
//
// The main program of both is the probe (memory_probe.cpp), which reads its
// parent's private memory. Without the release, the launcher would keep at
// least the decoded file's 24 MiB (and the decoder's window) on a first
// start, and the read file's 24 MiB on a start that finds it in place.
#include <cstdlib>

#include "harness.h"

namespace tarnwick::e2e {
namespace {

// What the launcher may hold beyond the empty block's launcher: what it
// keeps on purpose (the entries and their paths, Brotli's unpacked
// dictionary of 120 KiB, heap and stack pages once touched). Under Wine 8
// that came to 1.1 to 1.3 MiB, and a launcher that keeps its pages held 26
// to 32 MiB more than the empty block's. 4 MiB leaves room for three times
// the first and tells the second apart by a factor of six.
constexpr uint64_t margin = uint64_t{4} << 20;

constexpr uint64_t large_size = uint64_t{24} << 20;

struct ProbeReport {
    std::string parent;
    uint64_t private_bytes = 0;
    bool present = false;
};

ProbeReport probe_report(const std::string& out) {
    ProbeReport report;
    const std::string parent_key = "parent: ", bytes_key = "parent private bytes: ";
    const size_t parent = out.find(parent_key);
    const size_t bytes = out.find(bytes_key);
    if (parent == std::string::npos || bytes == std::string::npos) return report;
    const size_t parent_end = out.find('\n', parent);
    report.parent = out.substr(parent + parent_key.size(), parent_end - parent - parent_key.size());
    report.private_bytes = std::strtoull(out.c_str() + bytes + bytes_key.size(), nullptr, 10);
    report.present = true;
    return report;
}

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

class Memory : public LauncherTest {
protected:
    // The probe's report of a start of `exe`, which must have worked.
    ProbeReport measured(const std::wstring& exe) {
        const Result r = run(exe);
        EXPECT_EQ(r.status, 0u) << r.err;
        const ProbeReport report = probe_report(r.out);
        EXPECT_TRUE(report.present) << r.out;
        EXPECT_TRUE(ends_with(report.parent, utf8(exe.substr(exe.find_last_of(L'\\')))))
            << "the probe measured " << report.parent;
        return report;
    }
};

TEST_F(Memory, TheExtractionsMemoryIsGivenBackBeforeTheMainProgramStarts) {
    const std::wstring large = launcher("memory", L"large-setup.exe");
    const ProbeReport first = measured(large);
    ASSERT_EQ(read_bytes(app_dir() + L"\\large.bin").size(), large_size);
    // Every file in place: this start reads and digests the large one.
    const ProbeReport again = measured(large);

    // The empty block names the same main program, which the starts above
    // left in place.
    const ProbeReport empty = measured(launcher("empty", L"empty-setup.exe"));
    ASSERT_TRUE(first.present && again.present && empty.present);
    ASSERT_GT(empty.private_bytes, 0u) << "the probe measured nothing";
    EXPECT_LE(first.private_bytes, empty.private_bytes + margin)
        << "a first start holds " << first.private_bytes << " bytes, the empty block's launcher "
        << empty.private_bytes;
    EXPECT_LE(again.private_bytes, empty.private_bytes + margin)
        << "a start over the extracted files holds " << again.private_bytes
        << " bytes, the empty block's launcher " << empty.private_bytes;
}

}  // namespace
}  // namespace tarnwick::e2e
