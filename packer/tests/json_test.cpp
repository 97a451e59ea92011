// The JSON summaries of pack and build, and list and verify of several
// files: each file's result, and status 1 when any fails.
#include <gtest/gtest.h>

#include "bin_block.h"
#include "pack_test_support.h"

namespace tarnwick::pack::test {
namespace {

using nlohmann::json;

// The sums that list --json gives for `file`.
json listed_totals(const fs::path& dir, const std::string& file) {
    // The status is not checked here. If list wrote no JSON, json_of throws and the calling test
    // fails with that exception.
    json listed = json_of(run_tool({"list", "--json", file}, dir).out);
    return {{"entry_count", listed["entry_count"]},
            {"decoded_bytes", listed["decoded_bytes"]},
            {"compressed_bytes", listed["compressed_bytes"]}};
}

// Compares a summary with sources independent of it: the hash is recomputed from the file on disk,
// and `totals` comes from a separate list run. `cached_streams` is the number of streams the run
// should have taken from the cache.
void expect_summary(const RunResult& run, const fs::path& dir, const std::string& output, const json& totals,
                    size_t cached_streams) {
    // In a helper, ASSERT returns from the helper alone, so a caller goes on after a failed run
    // and its own json_of may then throw.
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");  // the summary is the JSON, not a line on standard error
    json summary = json_of(run.out);
    EXPECT_EQ(summary["output"], output);
    EXPECT_EQ(summary["sha256"], fixture::sha256_hex(read_file(dir / output)));
    for (const char* field : {"entry_count", "decoded_bytes", "compressed_bytes"}) {
        EXPECT_EQ(summary[field], totals[field]) << field;
    }
    EXPECT_EQ(summary["cached_streams"], cached_streams);
    // The type is tested first because nlohmann orders values of different types by their type, so
    // a string would also compare as greater than 0.
    EXPECT_TRUE(summary["seconds"].is_number() && summary["seconds"] >= 0) << summary;
}

TEST(Json, PackAndBuildSummarizeWhatTheyWrote) {
    BuildDir b;
    const fs::path& dir = b.dir.path;
    // Ends in "-o" so that each copy only has to add its output name. BuildDir has already packed
    // the same folder with the default cache, so a separate cache folder is named here to make the
    // first run a cold one.
    const std::vector<std::string> pack = {"pack", "app", "--main", "tarnwick.exe", "--json", "--cache", "fresh", "-o"};
    std::vector<std::string> cold = pack, warm = pack;
    cold.push_back("cold.bin");
    warm.push_back("warm.bin");
    RunResult cold_run = run_tool(cold, dir);
    const json totals = listed_totals(dir, "cold.bin");
    EXPECT_EQ(totals["entry_count"], 2);
    // The main program is padded to 3002 bytes and data/a.txt has 2000, which makes 5002.
    EXPECT_EQ(totals["decoded_bytes"], 5002);
    expect_summary(cold_run, dir, "cold.bin", totals, 0);
    // The cold run put both streams into "fresh", so this run encodes neither and reports 2.
    expect_summary(run_tool(warm, dir), dir, "warm.bin", totals, 2);

    // Both builds should match the totals of cold.bin: one packs the same folder again, the other
    // carries app.bin, which BuildDir packed from it.
    const std::vector<std::string> stub = {"--stub", "stub.exe", "--icon", "app.ico", "--folder", "My App", "--json"};
    std::vector<std::string> from_folder = {"build", "app", "--main", "tarnwick.exe", "--no-cache", "-o", "one.exe"};
    std::vector<std::string> from_block = {"build", "--block", "app.bin", "-o", "two.exe"};
    from_folder.insert(from_folder.end(), stub.begin(), stub.end());
    from_block.insert(from_block.end(), stub.begin(), stub.end());
    for (const auto& [args, output] : {std::pair{from_folder, "one.exe"}, std::pair{from_block, "two.exe"}}) {
        SCOPED_TRACE(output);
        RunResult run = run_tool(args, dir);
        expect_summary(run, dir, output, totals, 0);
        json summary = json_of(run.out);
        // This holds for the folder build too: the block it packs itself must be as long as the
        // one pack wrote to app.bin.
        EXPECT_EQ(summary["block_bytes"], read_file(dir / "app.bin").size());
        EXPECT_EQ(summary["folder"], "My App");
        EXPECT_EQ(summary["stub"], "stub.exe");
    }
    // A block carried undecoded has no counts.
    from_block.push_back("--no-verify");
    json unverified = json_of(run_tool(from_block, dir).out);
    for (const char* field : {"entry_count", "decoded_bytes", "compressed_bytes"}) {
        EXPECT_TRUE(unverified[field].is_null()) << field << unverified;
    }
}

TEST(Json, VerifyAndListReportEachOfSeveralFiles) {
    TempDir dir;
    write_file(dir.path / "good.bin", fixture::block({{".\\tarnwick.exe", "MZ"}}));
    // Differs from good.bin only in the last field of its entry. The block can still be listed,
    // but verify must report one problem.
    write_file(dir.path / "bad.bin", fixture::block({{".\\tarnwick.exe", "MZ", "", std::string(32, '0')}}));
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> out, err;  // each must appear
    } cases[] = {
        {{"verify", "good.bin", "good.bin"}, 0, {"good.bin: ok: 1 entries"}, {}},
        {{"verify", "bad.bin", "missing.bin", "good.bin"},
         1,
         {"good.bin: ok: 1 entries"},
         {"bad.bin: verification failed: 1 problem", "missing.bin: cannot open"}},
        {{"list", "good.bin", "bad.bin"}, 0, {"good.bin:\nPATH", "\n\nbad.bin:\nPATH"}, {}},
        {{"list", "missing.bin", "good.bin"}, 1, {"good.bin:\nPATH"}, {"missing.bin: cannot open"}},
    };
    // In the verify case the two failing files come before good.bin, so its result appears only if
    // the tool goes on after a failure. Results are looked for on standard output and failures on
    // standard error; an empty list checks nothing on its stream.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        RunResult run = run_tool(c.args, dir.path);
        EXPECT_EQ(run.status, c.status) << run.err;
        for (const std::string& text : c.out) EXPECT_NE(run.out.find(text), std::string::npos) << run.out;
        for (const std::string& text : c.err) EXPECT_NE(run.err.find(text), std::string::npos) << run.err;
    }

    // In JSON, an array with one object per file that was read.
    RunResult verified = run_tool({"verify", "--json", "good.bin", "bad.bin", "missing.bin"}, dir.path);
    EXPECT_EQ(verified.status, 1);
    json results = json_of(verified.out);
    // Three files were named, but missing.bin could not be read and gets no object, only its
    // message on standard error. The elements indexed below need this size.
    ASSERT_EQ(results.size(), 2u) << results;
    EXPECT_EQ(results[0]["file"], "good.bin");
    EXPECT_EQ(results[0]["ok"], true);
    EXPECT_EQ(results[0]["problems"], json::array());
    EXPECT_EQ(results[1]["file"], "bad.bin");
    EXPECT_EQ(results[1]["ok"], false);
    ASSERT_EQ(results[1]["problems"].size(), 1u);
    EXPECT_NE(results[1]["problems"][0].get<std::string>().find("tarnwick.exe"), std::string::npos) << results;
    EXPECT_NE(verified.err.find("missing.bin: cannot open"), std::string::npos) << verified.err;

    RunResult listed = run_tool({"list", "--json", "good.bin", "bad.bin"}, dir.path);
    EXPECT_EQ(listed.status, 0) << listed.err;
    json listings = json_of(listed.out);
    ASSERT_EQ(listings.size(), 2u);
    // One file gives a bare object and several give an array of the same objects. listed_totals
    // relies on the bare form.
    EXPECT_EQ(listings[1], json_of(run_tool({"list", "--json", "bad.bin"}, dir.path).out));
}

}  // namespace
}  // namespace tarnwick::pack::test
