// The extractor over memory that is reused as the launcher's pool reuses it:
// a buffer handed out after a larger one was released still holds that one's
// bytes beyond what goes into it, and none of them may count.
#include <gtest/gtest.h>

#include "bin_block.h"
#include "bin_reader.h"
#include "paths.h"
#include "test_support.h"

namespace tarnwick {
namespace {

const NativeString app_dir = u"C:\\Users\\user\\AppData\\Local\\tarnwick";

NativeString at(const std::string& relative) {
    return join_path(app_dir, NativeString(relative.begin(), relative.end()));
}

std::string pattern(size_t size, char first) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(first + i % 23);
    return out;
}

class MemoryReuse : public test::FakeWorldTest {
protected:
    void SetUp() override {
        test::FakeWorldTest::SetUp();
        fake::add_directory(app_dir);
        fake::world().keep_memory = true;
    }

    void extract(const std::vector<fixture::File>& files) {
        block_ = fixture::block(files);
        BinReader reader = open_bin_reader(ByteView{reinterpret_cast<const uint8_t*>(block_.data()), block_.size()});
        entries_ = read_entries(reader);
        extract_entries(entries_, app_dir);
    }

    std::string block_;
    std::vector<BinEntry> entries_;
};

TEST_F(MemoryReuse, AShortFileIsJudgedAndWrittenByItsOwnBytesAfterALongerOne) {
    const std::string long_read = pattern(300000, 'a');
    const std::string long_decoded = pattern(1500000, 'A');
    fake::add_file(at(".\\1-long"), long_read);
    fake::add_file(at(".\\2-short"), "short");
    // Shrunk after its size was taken: the read gets less than it reserved.
    fake::add_file(at(".\\3-shrunk"), "tiny");
    fake::world().nodes[fake::normalise(at(".\\3-shrunk"))].reported_size = 200000;
    fake::add_file(at(".\\5-short"), "five");

    extract({{".\\1-long", long_read},
             {".\\2-short", "short"},
             {".\\3-shrunk", "tiny"},
             {".\\4-long", long_decoded},
             {".\\5-short", "five"},
             {".\\6-short", "six"}});

    EXPECT_EQ(fake::world().stdout_text, "skip .\\1-long\nskip .\\2-short\nskip .\\3-shrunk\nskip .\\5-short\n");
    EXPECT_EQ(fake::file_content(at(".\\4-long")), long_decoded);
    EXPECT_EQ(fake::file_content(at(".\\6-short")), "six");
    EXPECT_TRUE(fake::world().buffers.empty());
    EXPECT_EQ(fake::world().kept, nullptr);  // given back before the main program starts
}

}  // namespace
}  // namespace tarnwick
