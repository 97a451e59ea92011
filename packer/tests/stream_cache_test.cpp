// The stream cache: a warm pack gives the bytes of a cold one, a changed file
// is the only one encoded, and an entry that does not decode to its content is
// made again; the command line's cache options; use is recorded, and pruning
// (also beside a running pack) removes the least recently used entries only.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "pack_test_support.h"
#include "block/packing.h"
#include "block/stream_cache.h"
#include "host/host_files.h"

namespace tarnwick::pack::test {
namespace {

// Each file has content of its own, so a full pack stores one entry per file, and the tests use
// tree.size() as the number of entries. m.exe must stay first: a later test takes its content as
// tree[0].
const std::vector<std::pair<std::string, std::string>> tree = {
    {"m.exe", windows_program(noise(20000, 1))},
    {"lib/a.dll", noise(150000, 2) + std::string(50000, 'a')},
    {"lib/b.txt", std::string(30000, 'b')},
    {"c.dat", noise(2000, 3)},
};

// A fresh app folder filled from `tree`, with a place for the cache beside it. `dir` must be
// declared first, as the other two paths are initialised from it. The cache folder is not made
// here: the first pack that uses the cache makes it, and one test puts a file there instead.
struct Folder {
    TempDir dir;
    fs::path app = dir.path / "app";
    fs::path cache = dir.path / "cache";
    Folder() {
        for (const auto& [relative, content] : tree) write_file(app / relative, content);
    }
    // The block's bytes and the summary of one pack.
    std::pair<std::string, PackSummary> pack(bool use_cache) const {
        // Everything but the use of the cache is the same in each call, so two results can differ
        // only through the cache or through changes made to the app folder in between.
        PackOptions options;
        options.app_dir = app;
        options.main_program = "m.exe";
        options.output = dir.path / "out.bin";
        options.quality = 9;
        options.jobs = 2;
        options.use_cache = use_cache;
        options.cache_dir = cache;
        PackSummary summary = pack_to_output(options);
        // The bytes are read back at once because the next pack writes to the same out.bin.
        return {read_file(options.output), summary};
    }
    // Throws when the cache folder does not exist, so call it after a pack that used the cache.
    std::vector<fs::path> entries() const {
        std::vector<fs::path> out;
        for (const fs::directory_entry& entry : fs::directory_iterator(cache)) out.push_back(entry.path());
        // A directory is listed in no particular order, and tests pick entries by index. Names
        // begin with a hash of the content, so the sorted order is not the order of `tree`.
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST(StreamCache, AWarmPackGivesTheColdBytesAndAChangedFileIsTheOnlyOneEncoded) {
    Folder folder;
    // The pack without a cache is the reference. The next one finds the cache empty and fills it,
    // and the third should take all its streams from there.
    auto [cold, cold_summary] = folder.pack(false);
    auto [first, first_summary] = folder.pack(true);
    EXPECT_TRUE(first == cold);
    EXPECT_EQ(first_summary.streams_from_cache, 0u);
    EXPECT_EQ(folder.entries().size(), tree.size());

    auto [warm, warm_summary] = folder.pack(true);
    EXPECT_TRUE(warm == cold);
    EXPECT_EQ(warm_summary.streams_from_cache, tree.size());
    EXPECT_EQ(warm_summary.cache_problem, "");

    // New content means a new key, so lib/b.txt misses and the other three of the four files are
    // still taken from the cache.
    write_file(folder.app / "lib/b.txt", std::string(30000, 'b') + "one more line\n");
    auto [changed, changed_summary] = folder.pack(true);
    EXPECT_EQ(changed_summary.streams_from_cache, tree.size() - 1);
    // The reference is a pack of the changed files without the cache. The check after it makes
    // sure the change reached the block at all; otherwise equal bytes would prove little.
    EXPECT_TRUE(changed == folder.pack(false).first);
    EXPECT_FALSE(changed == cold);
}

TEST(StreamCache, AnEntryThatDoesNotDecodeToItsContentIsMadeAgain) {
    // `apply` gets the entry to damage and a second, intact one, which only the last row needs.
    struct Damage {
        const char* name;
        std::function<void(const fs::path& entry, const fs::path& other)> apply;
    } damages[] = {
        {"cut short", [](const fs::path& e, const fs::path&) { fs::resize_file(e, fs::file_size(e) / 2); }},
        {"empty", [](const fs::path& e, const fs::path&) { fs::resize_file(e, 0); }},
        {"one byte changed",
         [](const fs::path& e, const fs::path&) {
             std::string bytes = read_file(e);
             // Flipping a bit always changes the byte and keeps the file's length, so a check of
             // the size alone would not notice.
             bytes[bytes.size() / 2] ^= 0x20;
             write_file(e, bytes);
         }},
        {"bytes after the stream", [](const fs::path& e, const fs::path&) { write_file(e, read_file(e) + "x"); }},
        // A sound stream, of another file's content.
        {"another content", [](const fs::path& e, const fs::path& other) { write_file(e, read_file(other)); }},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.name);
        // A new folder for each kind of damage, so that no row meets what an earlier one left.
        Folder folder;
        const std::string cold = folder.pack(true).first;
        std::vector<fs::path> entries = folder.entries();
        ASSERT_EQ(entries.size(), tree.size());
        // Any two different entries will do; the indexes are valid because the count was just
        // asserted.
        damage.apply(entries[1], entries[2]);

        auto [repacked, summary] = folder.pack(true);
        EXPECT_TRUE(repacked == cold);
        // The damaged entry counts as a miss, which leaves three of four, while the block above
        // still equals the one made before the damage.
        EXPECT_EQ(summary.streams_from_cache, tree.size() - 1);
        EXPECT_EQ(folder.pack(true).second.streams_from_cache, tree.size());  // the entry was replaced
    }
}

// An entry that cannot be replaced (on Windows: one that is open; here:
// one marked immutable) is as good as the new one when it holds the same
// bytes; when it holds others, the store fails. No temporary is left.
TEST(StreamCache, AnEntryThatCannotBeReplacedButHoldsTheSameBytesIsAStoredStream) {
    TempDir dir;
    // The values 9, 22 and "test" come back in the entry's file name below, so streams made with
    // other settings get other names and are not mixed up.
    const StreamCache cache{dir.path, 9, 22, "test"};
    // Shaped like a SHA-256 in hex but not the hash of either stream: store_stream takes the key
    // as given, which lets the test offer two different streams under one name.
    const std::string sha256(64, 'a');
    ASSERT_EQ(store_stream(cache, sha256, "the stream"), "");
    const fs::path entry = dir.path / (sha256 + "-q9-w22-test.br");
    ASSERT_EQ(read_file(entry), "the stream");
    // Setting the flag can fail, depending on the file system and on the user's rights; the case
    // cannot be set up then, so the test is skipped.
    if (!set_immutable(entry, true)) GTEST_SKIP() << "no immutable files here";
    // Both results are kept and checked only after the flag is cleared. An immutable file cannot
    // be deleted, so leaving the test before that would leave the temporary folder behind.
    const std::string same = store_stream(cache, sha256, "the stream");
    const std::string other = store_stream(cache, sha256, "another stream");
    set_immutable(entry, false);
    EXPECT_EQ(same, "");
    EXPECT_EQ(other.rfind("cannot rename ", 0), 0u) << other;
    // The folder must hold the entry and nothing else, which shows that neither the store that
    // succeeded nor the one that failed left its temporary file.
    std::vector<std::string> names;
    for (const fs::directory_entry& file : fs::directory_iterator(dir.path)) names.push_back(file.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{entry.filename()});
}

TEST(StreamCache, ACacheThatCannotBeUsedIsAWarningAndChangesNoByte) {
    Folder folder;
    const std::string cold = folder.pack(false).first;
    // A plain file at the folder's path stops the cache for every user, root included, which
    // taking away permissions would not.
    write_file(folder.cache, "a file, not a folder");
    auto [block, summary] = folder.pack(true);
    EXPECT_TRUE(block == cold);
    // Searched for rather than compared whole, because the path here begins with the temporary
    // folder's name. The run below passes a relative path, so its message can be compared exactly.
    EXPECT_NE(summary.cache_problem.find("cache: Not a directory"), std::string::npos) << summary.cache_problem;

    RunResult run = run_tool({"pack", "app", "--main", "m.exe", "-o", "out.bin", "--cache", "cache", "-q"},
                             folder.dir.path);
    EXPECT_EQ(run.status, 0);
    // The warning appears in spite of -q, and the exit status stays 0.
    EXPECT_EQ(run.err, "tarnwick-pack: warning: stream cache: cache: Not a directory\n");
}

size_t files_under(const fs::path& folder) {
    // The iterator would throw on a missing folder. An empty path does not exist either, so it
    // counts as 0, which the --no-cache row relies on.
    if (!fs::exists(folder)) return 0;
    auto all = fs::recursive_directory_iterator(folder);
    // Only regular files are counted, so folders made on the way to the cache do not disturb the
    // numbers.
    return static_cast<size_t>(std::count_if(begin(all), end(all), [](const auto& e) { return e.is_regular_file(); }));
}

TEST(StreamCache, TheCommandLineKeepsItInTheUsersCacheFolderUnlessToldOtherwise) {
    Folder folder;
    const fs::path& root = folder.dir.path;
    // The first element is the program and the rest are its arguments; the loop splits them again
    // for run_program.
    const std::vector<std::string> pack = {TARNWICK_PACK_EXE, "pack", "app", "--main", "m.exe", "-o", "out.bin", "-q"};
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        std::vector<std::string> env;
        fs::path where;  // "": nowhere
    } cases[] = {
        {"XDG_CACHE_HOME", {}, {"XDG_CACHE_HOME=" + (root / "xdg").native()}, root / "xdg/tarnwick"},
        // The XDG rules ignore a relative path.
        {"HOME", {}, {"XDG_CACHE_HOME=relative", "HOME=" + (root / "home").native()}, root / "home/.cache/tarnwick"},
        {"--cache", {"--cache", "chosen"}, {"XDG_CACHE_HOME=" + (root / "xdg").native()}, root / "chosen"},
        {"--no-cache", {"--no-cache"}, {"XDG_CACHE_HOME=" + (root / "xdg").native(), "HOME=" + (root / "home").native()}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts with none of the three places, so files stored by an earlier row are not
        // counted again.
        for (const char* made : {"xdg", "home", "chosen"}) fs::remove_all(root / made);
        std::vector<std::string> args(pack.begin() + 1, pack.end());
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        RunResult run = run_program(pack[0], args, root, c.env);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        // The sum over all three places equals the count at the expected one, so nothing was
        // stored in a second place. In the --cache row, for example, XDG_CACHE_HOME is set as well
        // and xdg must stay empty.
        EXPECT_EQ(files_under(root / "xdg") + files_under(root / "home") + files_under(root / "chosen"),
                  c.where.empty() ? 0 : tree.size());
        EXPECT_EQ(files_under(c.where), c.where.empty() ? 0 : tree.size());
    }
}

// The output's folder is checked before anything is compressed: nothing
// reaches the cache.
TEST(StreamCache, AMissingOutputFolderStopsThePackBeforeAnyFileIsCompressed) {
    Folder folder;
    RunResult run = run_tool({"pack", "app", "--main", "m.exe", "-o", "nodir/out.bin", "--cache", "cache"},
                             folder.dir.path);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("nodir/out.bin: cannot create the output"), std::string::npos) << run.err;
    // Holds whether the cache folder was never made or was made and left empty.
    EXPECT_EQ(files_under(folder.cache), 0u);
}

// An entry's modification time is its record of last use, so moving it back makes the entry look
// unused for that many days.
void set_used(const fs::path& entry, int days_ago) {
    fs::last_write_time(entry, fs::file_time_type::clock::now() - std::chrono::hours(24 * days_ago));
}

// Looks at the folder itself and not below it, as entries lie directly in the cache folder. Unlike
// files_under, it throws when the folder is missing.
uint64_t bytes_under(const fs::path& folder) {
    uint64_t bytes = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        if (entry.is_regular_file()) bytes += entry.file_size();
    }
    return bytes;
}

TEST(StreamCache, TakingAnEntryCountsAsAUseAndPruningRemovesTheLeastRecentlyUsed) {
    Folder folder;
    folder.pack(true);
    std::vector<fs::path> entries = folder.entries();
    ASSERT_EQ(entries.size(), tree.size());
    // Ten days is past the 5d given to prune below, so whatever is not used again before then is
    // due for removal.
    for (const fs::path& entry : entries) set_used(entry, 10);
    // As old as the entries, so only its name can be what spares it from prune and clear.
    write_file(folder.cache / "notes.txt", "not an entry");
    set_used(folder.cache / "notes.txt", 10);
    // A pack of one of the files takes its entry and so uses it.
    TempDir other;
    // The same bytes as m.exe in the first folder, hence the same key. The quality must be 9 here
    // too, as it is part of an entry's name.
    write_file(other.path / "app/m.exe", tree[0].second);
    PackOptions options;
    options.app_dir = other.path / "app";
    options.main_program = "m.exe";
    options.output = other.path / "out.bin";
    options.quality = 9;
    options.use_cache = true;
    options.cache_dir = folder.cache;
    ASSERT_EQ(pack_to_output(options).streams_from_cache, 1u);

    RunResult prune = run_tool({"cache", "prune", "--older-than", "5d", "--cache", "cache"}, folder.dir.path);
    EXPECT_EQ(prune.status, 0) << prune.err;
    // Four entries, less the one the second pack has just used.
    EXPECT_NE(prune.out.find("removed 3 streams"), std::string::npos) << prune.out;
    std::vector<fs::path> left = folder.entries();
    ASSERT_EQ(left.size(), 2u);  // the used entry and the file that is none
    // Entry names begin with hex digits, which sort before the n of notes.txt, so that file comes
    // last. The pop_back below relies on the same order.
    EXPECT_EQ(left[1], folder.cache / "notes.txt");

    // By size: the oldest go first.
    folder.pack(true);
    entries = folder.entries();
    entries.pop_back();  // notes.txt
    ASSERT_EQ(entries.size(), tree.size());
    // With four entries the ages are 4, 3, 2 and 1 days, so entries[2] and entries[3] are the most
    // recently used.
    for (size_t i = 0; i < entries.size(); ++i) set_used(entries[i], static_cast<int>(entries.size() - i));
    // The limit is exactly the size of the two entries to keep: a cache that just fits its limit
    // loses nothing more.
    const uint64_t newest_two = fs::file_size(entries[2]) + fs::file_size(entries[3]);
    prune = run_tool({"cache", "prune", "--max-size", std::to_string(newest_two), "--cache", "cache"}, folder.dir.path);
    EXPECT_EQ(prune.status, 0) << prune.err;
    EXPECT_EQ(folder.entries(), (std::vector<fs::path>{entries[2], entries[3], folder.cache / "notes.txt"}));

    RunResult shown = run_tool({"cache", "--cache", "cache"}, folder.dir.path);
    EXPECT_EQ(shown.status, 0) << shown.err;
    // The size is shown with one decimal, and 0.05 MiB is 52428.8 bytes, so 52429 is the first
    // whole number of bytes that rounds to 0.1. The count is 2 although notes.txt lies there too,
    // since it is no entry.
    EXPECT_EQ(shown.out, "stream cache: cache\nentries: 2\nsize: " + std::to_string(newest_two) + " bytes (" +
                             (newest_two < 52429 ? "0.0" : "0.1") + " MiB)\nlimit after a pack: 1073741824 bytes (1024.0 MiB)\nremote cache: none\n");
    RunResult clear = run_tool({"cache", "clear", "--cache", "cache"}, folder.dir.path);
    EXPECT_EQ(clear.status, 0) << clear.err;
    EXPECT_EQ(folder.entries(), std::vector<fs::path>{folder.cache / "notes.txt"});
}

// The time of use is set on the entry that was read: a link put in its
// place between the read and the setting of the time (a swap race) leaves
// the file it names as it was.
TEST(StreamCache, TheTimeOfUseIsSetOnTheFileReadNeverThroughALinkPutInItsPlace) {
    TempDir dir;
    const fs::path entry = dir.path / "entry.br", outside = dir.path / "outside.txt";
    write_file(entry, "a stream");
    write_file(outside, "not the cache's");
    const fs::file_time_type long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 10);
    fs::last_write_time(entry, long_ago);
    fs::last_write_time(outside, long_ago);
    // The rename below takes the name entry.br away from this file; without a second name its time
    // could no longer be looked up.
    fs::create_hard_link(entry, dir.path / "read.br");  // the file read, by a name that stays
    std::string content;
    HeldFile held;
    // `held` stands for the file that was read, not for its name, and set_modified_now works
    // through it.
    ASSERT_EQ(read_held_file(entry, 1024, content, held), "");
    EXPECT_EQ(content, "a stream");
    fs::create_symlink(outside, dir.path / "link");
    // Renaming moves the link itself, not the file it points to, and replaces entry.br in one
    // step. From here on the name leads to outside.txt.
    fs::rename(dir.path / "link", entry);
    EXPECT_EQ(set_modified_now(held), "");
    EXPECT_EQ(fs::last_write_time(outside), long_ago);
    // The old time is ten days back and the new one is now, so a margin of one day leaves no
    // doubt, however coarse the file system's times are.
    EXPECT_GT(fs::last_write_time(dir.path / "read.br"), long_ago + std::chrono::hours(24));
    // And a link found at the name is not read at all.
    std::string through_link;
    EXPECT_EQ(read_held_file(entry, 1024, through_link, held), read_not_regular);
}

// prune and clear remove nothing from a cache folder that is a link or that
// others can change, and say so; pack does not use such a folder.
TEST(StreamCache, TheCacheCommandsRefuseAFolderThatIsALinkOrNotTheUsersOwn) {
    Folder folder;
    const fs::path& root = folder.dir.path;
    folder.pack(true);
    const std::vector<fs::path> entries = folder.entries();
    ASSERT_EQ(entries.size(), tree.size());
    // A relative target is resolved from the link's own folder, so this points to root/cache.
    fs::create_directory_symlink("cache", root / "linked");
    struct Case {
        const char* name;
        std::string cache;
        std::string problem;
        uid_t owner;  // the cache folder's; only root can give it away
        fs::perms mode;
    } cases[] = {
        {"a link", "linked", "linked: a link, not a folder of its own", geteuid(), fs::perms::owner_all},
        {"writable by the group", "cache", "cache: writable by group or others (mode 0770)", geteuid(),
         fs::perms::owner_all | fs::perms::group_all},
        {"another user's", "cache", "cache: owned by user 12345, not by this user", 12345, fs::perms::owner_all},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Giving a folder to another user needs root; for anyone else only that row is left out
        // and the others still run.
        if (c.owner != geteuid() && geteuid() != 0) continue;
        fs::permissions(folder.cache, c.mode);
        // A group of -1 leaves the group as it is.
        ASSERT_EQ(chown(folder.cache.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        // Either command would empty the cache if it went ahead, prune because its limit is 0, so
        // unchanged entries show that the refusal came before any removal.
        for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
                 {"cache", "clear", "--cache", c.cache}, {"cache", "prune", "--max-size", "0", "--cache", c.cache}}) {
            SCOPED_TRACE(command[1]);
            RunResult run = run_tool(command, root);
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.err, "tarnwick-pack: " + c.problem +
                                   "; nothing is removed from a cache folder that is a link or that others can "
                                   "change\n");
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(folder.entries(), entries);
        }
        // A limit of 0 would clear the cache after the pack. That the entries stay shows the
        // refused folder is neither stored to nor pruned, while the pack itself still succeeds.
        RunResult pack = run_tool({"pack", "app", "--main", "m.exe", "-o", "out.bin", "--cache", c.cache,
                                   "--cache-max-size", "0", "-q"},
                                  root);
        EXPECT_EQ(pack.status, 0);
        EXPECT_EQ(pack.err, "tarnwick-pack: warning: stream cache: " + c.problem +
                                "; its streams go into launchers, so it is not used\n");
        EXPECT_EQ(folder.entries(), entries);
    }
}

TEST(StreamCache, APackKeepsTheCacheWithinItsLimit) {
    Folder folder;
    const std::vector<std::string> pack = {"pack", "app", "--main", "m.exe", "-o", "out.bin", "--cache", "cache",
                                           "--quality", "5", "-q"};
    // The limit comes from the option in two rows and from the environment in one. 60K is 60 *
    // 1024 = 61440 bytes, and the small k of 20k counts the same way, giving 20480.
    struct Case {
        std::vector<std::string> extra;
        std::vector<std::string> env;
        uint64_t limit;
    } cases[] = {
        {{"--cache-max-size", "60K"}, {}, 60 << 10},
        {{}, {"TARNWICK_CACHE_MAX_SIZE=20k"}, 20 << 10},
        {{"--cache-max-size", "0"}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        // Starts each row from nothing, so that what is measured was stored under this row's
        // limit.
        fs::remove_all(folder.cache);
        std::vector<std::string> args = pack;
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        RunResult run = run_tool(args, folder.dir.path, {}, c.env);
        ASSERT_EQ(run.status, 0) << run.err;
        // The total may be anything up to the limit, as whole entries are removed. With a limit of
        // 0 no bytes may remain.
        EXPECT_LE(bytes_under(folder.cache), c.limit);
    }
    RunResult bad = run_tool({"pack", "app", "--main", "m.exe", "-o", "out.bin", "--cache-max-size", "big"},
                             folder.dir.path);
    // A bad option value ends with status 2, unlike the 1 of a pack that fails on its output
    // folder.
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("--cache-max-size must be a size"), std::string::npos) << bad.err;
}

// A prune that runs again and again beside a pack that takes and stores
// entries: the pack neither fails nor writes other bytes.
TEST(StreamCache, PruningWhileAPackRunsLosesNothing) {
    TempDir dir;
    for (int i = 0; i < 60; ++i) {
        write_file(dir.path / "app" / ("f" + std::to_string(i) + ".dat"), noise(60000, i) + std::string(40000, 'x'));
    }
    write_file(dir.path / "app/m.exe", windows_program());
    const std::vector<std::string> pack = {"pack", "app", "--main", "m.exe", "-o", "out.bin", "--quality", "7",
                                           "-j", "2", "-q"};
    std::vector<std::string> no_cache = pack;
    no_cache.push_back("--no-cache");
    std::vector<std::string> cached = pack;
    // -o is now given twice and the later one counts, so this command writes cached.bin and leaves
    // out.bin to the pack without a cache.
    cached.insert(cached.end(), {"--cache", "cache", "-o", "cached.bin"});
    ASSERT_EQ(run_tool(cached, dir.path).status, 0);  // warm: half of what follows is taken from the cache
    for (int i = 0; i < 30; ++i) {
        // Other seeds and another filler give f0 to f29 new content, so these 30 must be encoded
        // and stored, while f30 to f59 and m.exe have entries from the warm pack.
        write_file(dir.path / "app" / ("f" + std::to_string(i) + ".dat"), noise(60000, 100 + i) + std::string(40000, 'y'));
    }
    // The reference for the changed files, made before the two programs run side by side.
    ASSERT_EQ(run_tool(no_cache, dir.path).status, 0);
    const std::string changed = read_file(dir.path / "out.bin");

    // Atomic because one thread sets it while the other polls it. `packed` needs no such care: it
    // is read only after join.
    std::atomic<bool> done{false};
    RunResult packed;
    std::thread packing([&] {
        packed = run_tool(cached, dir.path);
        done = true;
    });
    int prunes = 0;
    while (!done) {
        RunResult prune = run_tool({"cache", "prune", "--max-size", "1M", "--cache", "cache"}, dir.path);
        // EXPECT and not ASSERT: returning from the test here would destroy a thread that was not
        // joined, which ends the whole program.
        EXPECT_EQ(prune.status, 0) << prune.err;
        ++prunes;
    }
    packing.join();
    EXPECT_EQ(packed.status, 0) << packed.err;
    // Warnings are printed even with -q, so empty output means that the pack met no trouble with
    // the cache while entries vanished under it.
    EXPECT_EQ(packed.err, "");
    EXPECT_TRUE(read_file(dir.path / "cached.bin") == changed);
    // Shows that pruning was in fact repeated while the pack ran; with fewer runs the test would
    // have tried little.
    EXPECT_GT(prunes, 1);
    // The pack may have stored entries after the last prune of the loop, so the limit can be
    // checked only after one more prune with nothing running beside it.
    ASSERT_EQ(run_tool({"cache", "prune", "--max-size", "1M", "--cache", "cache"}, dir.path).status, 0);
    EXPECT_LE(bytes_under(dir.path / "cache"), 1u << 20);
}

}  // namespace
}  // namespace tarnwick::pack::test
