/*
 * Runs remove_app_dir against a fake file system and judges it by what is left, by the order of
 * deletions and by the calls it made. Tests build a tree, may add faults that make chosen
 * operations fail, run the removal once and then read the logs. Tree, faults and logs share one
 * global world, so loops over cases reset it before each case. Together the tests fix the order of
 * removal, the fallback from POSIX-style to plain deletion, the limit on retries and the rule that
 * links are not followed.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "main.h"
#include "test_support.h"

namespace tarnwick {
namespace {

using Paths = std::vector<NativeString>;

const NativeString app = u"C:\\Users\\user\\AppData\\Local\\tarnwick";
const NativeString outside = u"C:\\Users\\user\\Documents\\keep";

NativeString in_app(const NativeString& relative) { return app + u"\\" + relative; }

// The operation must match exactly, so "mark_for_deletion" does not count "mark_for_deletion_ex".
// The path needs only to contain path_part: the empty default matches any path, and u"sub" would
// also match what lies below that folder.
size_t calls_of(const std::string& operation, const std::u16string& path_part = {}) {
    size_t count = 0;
    for (const fake::Call& call : fake::world().calls) {
        if (call.operation == operation && call.path.find(path_part) != NativeString::npos) ++count;
    }
    return count;
}

// With times at -1 the fault never wears off; a positive number lets that many matching calls fail
// and the next one through.
void add_fault(const char* operation, uint32_t error, const std::u16string& path_part = {}, int times = -1) {
    fake::world().faults.push_back(fake::Fault{operation, error, path_part, 0, times});
}

// A folder elsewhere that links may point at; it must survive every removal.
void add_outside_folder() {
    fake::add_file(outside + u"\\x.txt", "x");
    fake::add_file(outside + u"\\sub\\y.txt", "y", true);
}

// Contents alone would not tell the whole story, so the deletion log is searched too: no deleted
// path may contain the outside folder's path.
void expect_outside_folder_intact() {
    EXPECT_EQ(fake::file_content(outside + u"\\x.txt"), "x");
    EXPECT_EQ(fake::file_content(outside + u"\\sub\\y.txt"), "y");
    for (const NativeString& path : fake::world().deleted) {
        EXPECT_EQ(path.find(outside), NativeString::npos) << test::utf8(path);
    }
}

// Wine: opens reach a link's target whatever they ask, and the POSIX-style
// deletion request is refused.
void behave_like_wine() {
    fake::world().opens_follow_links = true;
    // The refusal is one of the errors that send the removal into its second run, so under these
    // conditions plain deletes do the work.
    add_fault("mark_for_deletion_ex", sys::invalid_parameter);
}

// Holds after failed removals as well as complete ones: the removal reports nothing and has to
// close its directory handles on every way out.
void expect_quiet_and_closed() {
    EXPECT_EQ(fake::world().stdout_text, "");
    EXPECT_EQ(fake::world().stderr_text, "");
    EXPECT_TRUE(fake::world().handles.empty()) << "handles left open";
}

using RemoveAppDir = test::FakeWorldTest;

TEST_F(RemoveAppDir, RemovesTheTreeDepthFirstWithAppDirLast) {
    fake::add_file(in_app(u"a.txt"), "a");
    fake::add_file(in_app(u"sub\\b.txt"), "b");
    fake::add_file(in_app(u"sub\\deep\\c.txt"), "c");
    fake::add_directory(in_app(u"sub\\empty"));
    fake::add_file(in_app(u"z.txt"), "z");
    // The name begins with the application folder's own, so a removal that matched by bare prefix
    // would take this file too.
    fake::add_file(u"C:\\Users\\user\\AppData\\Local\\tarnwick2\\other.txt", "o");

    remove_app_dir(app);

    // Each folder comes right after its contents, since a directory can be deleted only once it is
    // empty: sub\deep follows its c.txt, and sub waits for sub\empty.
    EXPECT_EQ(fake::world().deleted,
              (Paths{in_app(u"a.txt"), in_app(u"sub\\b.txt"), in_app(u"sub\\deep\\c.txt"), in_app(u"sub\\deep"),
                     in_app(u"sub\\empty"), in_app(u"sub"), in_app(u"z.txt"), app}));
    EXPECT_FALSE(fake::has_node(app));
    EXPECT_EQ(fake::file_content(u"C:\\Users\\user\\AppData\\Local\\tarnwick2\\other.txt"), "o");
    // One path open, the rest relative to directory handles; one run of
    // POSIX-style requests.
    EXPECT_EQ(calls_of("open_tree_root"), 1u);
    // One for each element below the folder: three directories or files directly in it (a.txt,
    // sub, z.txt) and four deeper ones (b.txt, deep, c.txt, empty). The folder itself is the root
    // open.
    EXPECT_EQ(calls_of("open_relative"), 7u);
    EXPECT_EQ(calls_of("mark_for_deletion"), 0u);
    EXPECT_EQ(calls_of("clear_read_only"), 0u);
    expect_quiet_and_closed();
}

TEST_F(RemoveAppDir, MissingOrNotADirectoryRemovesNothing) {
    remove_app_dir(app);
    EXPECT_TRUE(fake::world().deleted.empty());

    fake::reset();
    fake::add_file(app, "a file where the folder should be");
    remove_app_dir(app);
    EXPECT_TRUE(fake::world().deleted.empty());
    EXPECT_EQ(fake::file_content(app), "a file where the folder should be");
    // The root is found not to be a directory when it is opened, before any listing is tried.
    EXPECT_EQ(calls_of("list_directory"), 0u);
    EXPECT_EQ(calls_of("open_tree_root"), 1u) << "ERROR_DIRECTORY is no reason for a second run";
    expect_quiet_and_closed();
}

TEST_F(RemoveAppDir, RunsOnceMoreWithThePlainDeleteOnlyWhereThePosixOneIsUnsupported) {
    struct Case {
        uint32_t error;
        bool second_run;
    };
    // The first three errors mean that the system does not know the request, so another kind of
    // delete may work. The others would hit a plain delete just as well and end the removal.
    const Case cases[] = {
        {sys::invalid_function, true}, {sys::not_supported, true},    {sys::invalid_parameter, true},
        {sys::access_denied, false},   {sys::file_not_found, false},  {sys::write_fault, false},
        {sys::sharing_violation, false}, {sys::directory, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        fake::reset();
        fake::add_file(in_app(u"a.txt"), "a");
        fake::add_file(in_app(u"sub\\b.txt"), "b");
        add_fault("mark_for_deletion_ex", c.error);

        remove_app_dir(app);

        EXPECT_EQ(calls_of("open_tree_root"), c.second_run ? 2u : 1u);
        if (c.second_run) {
            // The first run stops at a.txt, its first deletion, so the second still finds the
            // whole tree and asks for four plain deletes: two files, sub and the folder.
            EXPECT_EQ(fake::world().deleted, (Paths{in_app(u"a.txt"), in_app(u"sub\\b.txt"), in_app(u"sub"), app}));
            EXPECT_EQ(calls_of("mark_for_deletion"), 4u);
        } else {
            EXPECT_TRUE(fake::has_node(in_app(u"a.txt")));
            EXPECT_EQ(calls_of("mark_for_deletion"), 0u);
        }
        expect_quiet_and_closed();
    }
}

TEST_F(RemoveAppDir, TheSecondRunIsTheLast) {
    fake::add_file(in_app(u"a.txt"), "a");
    add_fault("mark_for_deletion_ex", sys::not_supported);
    // This error would start another run if the first run met it. Coming from the plain delete it
    // must not, or the removal could go round without end.
    add_fault("mark_for_deletion", sys::invalid_parameter);
    remove_app_dir(app);
    EXPECT_EQ(calls_of("open_tree_root"), 2u);
    EXPECT_TRUE(fake::has_node(in_app(u"a.txt")));
    expect_quiet_and_closed();
}

TEST_F(RemoveAppDir, ReadOnlyElementsGoWithEitherKindOfDelete) {
    for (bool plain : {false, true}) {
        SCOPED_TRACE(plain ? "plain" : "posix");
        fake::reset();
        fake::add_file(in_app(u"ro.txt"), "r", true);
        fake::add_file(in_app(u"ro-dir\\inner.txt"), "i", true);
        // add_file marks only the file itself as read-only, so the folder's own flag is set on its
        // node.
        fake::world().nodes[in_app(u"ro-dir")].read_only = true;
        fake::add_file(in_app(u"rw.txt"), "w");
        if (plain) add_fault("mark_for_deletion_ex", sys::invalid_parameter);

        remove_app_dir(app);

        EXPECT_FALSE(fake::has_node(app));
        // Three files, ro-dir and the application folder.
        EXPECT_EQ(fake::world().deleted.size(), 5u);
        // Cleared through each read-only element's own handle, and only there.
        std::vector<NativeString> cleared;
        for (const fake::Call& call : fake::world().calls) {
            if (call.operation == "clear_read_only") cleared.push_back(call.path);
        }
        // A POSIX-style request deletes read-only elements as they are, while a plain one needs
        // the attribute cleared first. The folder is cleared before its contents because its
        // handle is opened before theirs; rw.txt must not appear.
        EXPECT_EQ(cleared, plain ? (Paths{in_app(u"ro-dir"), in_app(u"ro-dir\\inner.txt"), in_app(u"ro.txt")}) : Paths{});
        expect_quiet_and_closed();
    }
}

TEST_F(RemoveAppDir, ALinkIsRemovedAsALinkOrLeftAloneNeverFollowed) {
    struct Case {
        const char* name;
        bool app_dir_is_link;
        bool link_to_file;
        bool wine;
        Paths deleted;
        bool link_left;
    };
    const NativeString inner_link = in_app(u"m-link");
    const Case cases[] = {
        {"directory link inside", false, false, false,
         {in_app(u"a.txt"), inner_link, in_app(u"z\\c.txt"), in_app(u"z"), app}, false},
        {"file link inside", false, true, false,
         {in_app(u"a.txt"), inner_link, in_app(u"z\\c.txt"), in_app(u"z"), app}, false},
        {"app_dir a link", true, false, false, {app}, false},
        // Where the open lands on the target, the link cannot go as a link:
        // it stays and the removal ends there.
        {"directory link inside, wine", false, false, true, {in_app(u"a.txt")}, true},
        {"file link inside, wine", false, true, true, {in_app(u"a.txt")}, true},
        {"app_dir a link, wine", true, false, true, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        add_outside_folder();
        if (c.wine) behave_like_wine();
        if (c.app_dir_is_link) {
            fake::add_link(app, outside);
        } else {
            fake::add_file(in_app(u"a.txt"), "a");
            // The last argument tells whether the link is a directory link, so it is the opposite
            // of link_to_file.
            fake::add_link(inner_link, c.link_to_file ? outside + u"\\x.txt" : outside, !c.link_to_file);
            fake::add_file(in_app(u"z\\c.txt"), "c");
        }

        remove_app_dir(app);

        // The link's name sorts between a.txt and z. On Wine the removal therefore stops with
        // a.txt gone and z still there, which shows that it neither skips the link nor carries on
        // past it.
        EXPECT_EQ(fake::world().deleted, c.deleted);
        const NativeString link = c.app_dir_is_link ? app : inner_link;
        // Looks up the link's own node, not its target, so a link left in place counts even though
        // its target always survives.
        EXPECT_EQ(fake::world().nodes.count(link) == 1, c.link_left);
        expect_outside_folder_intact();
        EXPECT_EQ(calls_of("list_directory", outside), 0u) << "a link was followed";
        expect_quiet_and_closed();
    }
}

TEST_F(RemoveAppDir, APersistentFailureStopsTheRemovalPartWay) {
    fake::add_file(in_app(u"a.txt"), "a");
    fake::add_file(in_app(u"busy.txt"), "b");
    fake::add_file(in_app(u"c.txt"), "c");
    // The fault never wears off, so busy.txt uses up its whole allowance of attempts.
    add_fault("open_relative", sys::sharing_violation, u"busy.txt");

    remove_app_dir(app);

    EXPECT_EQ(fake::world().deleted, Paths{in_app(u"a.txt")});
    EXPECT_TRUE(fake::has_node(in_app(u"busy.txt")));
    EXPECT_TRUE(fake::has_node(in_app(u"c.txt")));
    EXPECT_EQ(calls_of("open_relative", u"busy.txt"), 10u);
    // Ten attempts have nine waits between them; there is none after the last.
    EXPECT_EQ(fake::world().yields, 9u);
    EXPECT_EQ(calls_of("open_relative", u"c.txt"), 0u);
    // A sharing violation is no sign of an unsupported request, so it brings no second run.
    EXPECT_EQ(calls_of("open_tree_root"), 1u);
    expect_quiet_and_closed();
}

TEST_F(RemoveAppDir, PassingFailuresAreRetriedABoundedNumberOfTimes) {
    struct Case {
        const char* operation;
        uint32_t error;
        const char16_t* path_part;
        int times;
        size_t attempts;
        bool removed;
    };
    // The limit is ten attempts for one operation. With 3 failures the 4th attempt succeeds, with
    // 9 the 10th still does, and with 10 the removal gives up after the 10th without trying an
    // 11th.
    const Case cases[] = {
        {"open_relative", sys::sharing_violation, u"b.txt", 3, 4, true},
        {"open_relative", sys::delete_pending, u"b.txt", 9, 10, true},
        {"open_relative", sys::delete_pending, u"b.txt", 10, 10, false},
        {"mark_for_deletion_ex", sys::dir_not_empty, u"sub", 9, 10, true},
        {"mark_for_deletion_ex", sys::sharing_violation, u"b.txt", 10, 10, false},
        {"open_tree_root", sys::sharing_violation, u"", 2, 3, true},
        // Lasting failures get no second attempt.
        {"open_relative", sys::access_denied, u"b.txt", 1, 1, false},
        {"mark_for_deletion_ex", sys::access_denied, u"b.txt", 1, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + " " + std::to_string(c.error) + " x" + std::to_string(c.times));
        fake::reset();
        fake::add_file(in_app(u"b.txt"), "b");
        fake::add_directory(in_app(u"sub"));
        add_fault(c.operation, c.error, c.path_part, c.times);

        remove_app_dir(app);

        EXPECT_EQ(calls_of(c.operation, c.path_part), c.attempts);
        // Also covers the lasting failures: one attempt means no yield at all.
        EXPECT_EQ(fake::world().yields, c.attempts - 1);
        EXPECT_EQ(fake::has_node(app), !c.removed);
        expect_quiet_and_closed();
    }
}

}  // namespace
}  // namespace tarnwick
