// Writes the fuzz targets' seed corpora: make_seeds OUT_DIR fills
// OUT_DIR/<target>/ afresh. Blocks come from the one fixture builder, command
// lines from the splitting cases of the unit tests, streams from the host's
// encoder.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bin_block.h"

namespace fs = std::filesystem;
using namespace tarnwick::fixture;

namespace {

struct Seeds {
    fs::path dir;
    int count = 0;

    Seeds(const fs::path& root, const char* target) : dir(root / target) {
        fs::remove_all(dir);
        fs::create_directories(dir);
    }

    void add(const std::string& bytes) {
        char name[32];
        std::snprintf(name, sizeof name, "seed-%03d", count++);
        std::ofstream out(dir / name, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) throw std::runtime_error("cannot write " + (dir / name).string());
    }
};

std::string utf16le(std::u16string_view text) {
    std::string out;
    for (char16_t c : text) {
        out += static_cast<char>(c & 0xFF);
        out += static_cast<char>(c >> 8);
    }
    return out;
}

// A literal with NULs inside, whole.
template <size_t N>
std::u16string whole(const char16_t (&literal)[N]) {
    return std::u16string(literal, N - 1);
}

// Incompressible bytes, the same on every run.
std::string noise(size_t size) {
    std::string out;
    uint32_t state = 12345;
    for (size_t i = 0; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        out += static_cast<char>(state >> 24);
    }
    return out;
}

void bin_reader_seeds(const fs::path& root) {
    Seeds seeds(root, "bin_reader_fuzz");
    const std::string two = block({{".\\a.txt", "alpha"}, {".\\sub\\dir\\b.bin", std::string(1000, 'b')}});
    seeds.add(two);
    seeds.add(block({}));
    seeds.add(block({}, ""));
    seeds.add(block({{".\\readme.txt", "The fixture application.\r\n"},
                     {".\\data\\empty.dat", ""},
                     {".\\data\\levels\\deep\\nested\\level 2.txt", "level 2\n#S.#.E#\n"}}));
    seeds.add(block({{".\\a\xFF\xE2\x82.txt", "x"}}, "\xC3(\xF0\x9F\x98\x80"));
    // Empty path and stream; the tag letters inside a path and a digest.
    seeds.add("tarnwick" + be32(0) + be32(0) + std::string(32, 'x') + be32(8) + "tarnwick" + be32(3) + "abc" +
              "tarnwick" + std::string(24, '0') + "tarnwick" + ".\\m.exe");
    // Cut off at the places the reader tells apart.
    seeds.add(two.substr(0, 10));
    seeds.add(two.substr(0, 12 + 7));
    seeds.add(two.substr(0, 12 + 7 + 2));
    seeds.add(two.substr(0, two.size() - 40));
    seeds.add("TARNWICK" + two.substr(8));
    seeds.add("tarnwick" + be32(0xFFFFFFFF) + "tarnwick");
}

void command_line_seeds(const fs::path& root) {
    Seeds seeds(root, "command_line_fuzz");
    const std::u16string rests[] = {
        u"a \"b c\" d", u"a\\\\b", u"a\\\\\"b c\"", u"a\\\"b", u"\"a\"\"b\"", u"x \"\" y", u"\"abc", u"",
        u"a\t\t b  ", u"\"\"", u"\"", u"\"a b\"c d", u"\\\\\\\"", u"\\\\\\\\\"a b\"", u"a\\", u"\"a\"\"\"",
        u"\u00e9t\u00e9 \U0001F600",
    };
    for (const std::u16string& rest : rests) seeds.add(utf16le(u"prog.exe " + rest));
    const std::u16string lines[] = {
        u"\"C:\\Program Files\\app\\setup.exe\" x", u"C:\\dir\\\"a b\"\\t.exe", u"a\\\"b c", u" leading", u"\t",
    };
    for (const std::u16string& line : lines) seeds.add(utf16le(line));
    // NUL-separated lists: a program, then arguments.
    seeds.add(utf16le(whole(u"C:\\app\\m.exe\0a b\0\0c\\\"d\0e\\\\\0--silent-install")));
    seeds.add(utf16le(whole(u"C:\\my dir\\\0C:\\my dir\\\0say \"hi\"\0\t")));
    std::u16string surrogate = u"x ";
    surrogate += static_cast<char16_t>(0xD800);
    seeds.add(utf16le(surrogate));
}

void stream_seeds(const fs::path& root) {
    Seeds seeds(root, "decompress_fuzz");
    std::string pattern;
    for (int i = 0; i < 3000; ++i) pattern += static_cast<char>(i * 7 % 251);
    const std::string contents[] = {"", "hello", std::string(1000, 'b'), pattern,
                                    "The fixture application.\r\nIt has a readme and a few data files.\r\n"};
    for (const std::string& content : contents) {
        for (int quality : {0, 5, 11}) seeds.add(brotli(content, quality));
    }
    const std::string stream = brotli(pattern, 9);
    seeds.add(stream.substr(0, stream.size() / 2));  // truncated
    seeds.add(stream + "x");                         // more after the end
    // Streams longer than the decoder's 4096-byte input buffer, some cut at
    // and around its refills.
    const std::string noisy = brotli(noise(10000), 0);
    seeds.add(noisy);
    for (size_t cut : {4096, 4097, 8192}) seeds.add(noisy.substr(0, cut));
}

// Entries as the packer's cache holds them: the stream of the packer's
// encoder call (one shot, generic mode, a 22-bit window) at its qualities,
// after the two-byte length and the content; and a few it must refuse.
void stream_cache_seeds(const fs::path& root) {
    Seeds seeds(root, "stream_cache_fuzz");
    auto with_content = [](const std::string& content, const std::string& entry) {
        return std::string{static_cast<char>(content.size() >> 8), static_cast<char>(content.size() & 0xFF)} +
               content + entry;
    };
    const std::string text = "The fixture application.\r\nIt has a readme and a few data files.\r\n";
    for (const std::string& content : {std::string(), text, std::string(3000, 'c'), noise(2000)}) {
        for (int quality : {1, 9, 11}) seeds.add(with_content(content, brotli(content, quality)));
    }
    const std::string good = brotli(text, 11);
    seeds.add(with_content(text, good + "x"));                          // more after the stream
    seeds.add(with_content(text, good.substr(0, good.size() - 1)));     // cut short
    seeds.add(with_content(text, brotli(text + "more", 11)));          // another content
    seeds.add(with_content("", brotli(std::string(1 << 20, '\0'), 11)));  // decodes to far more
}

void round_trip_seeds(const fs::path& root) {
    Seeds seeds(root, "decompress_roundtrip_fuzz");
    seeds.add("");
    seeds.add(std::string("hello") + '\x05');
    seeds.add(std::string(1000, 'b') + '\xBB');
    seeds.add(std::string("level 2\n#S.#.E#\n") + '\x5A');
    seeds.add(noise(6000) + '\x00');
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds OUT_DIR\n");
        return 1;
    }
    try {
        const fs::path root = argv[1];
        bin_reader_seeds(root);
        command_line_seeds(root);
        stream_seeds(root);
        round_trip_seeds(root);
        stream_cache_seeds(root);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "make_seeds: %s\n", error.what());
        return 1;
    }
    return 0;
}
