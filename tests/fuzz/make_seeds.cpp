// Writes the fuzz targets' seed corpora: make_seeds OUT_DIR SOURCE_DIR
// [WINDOWS_BUILD] fills OUT_DIR/<target>/ afresh. Blocks come from the one
// fixture builder, command lines from the splitting cases of the unit tests,
// streams from the host's encoder; PE images and icons from the packer's
// writers, the packer tests' stub and launcher images, the default icon in
// SOURCE_DIR and, when WINDOWS_BUILD holds a Windows build, its stub and a
// few of its launchers.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bin_block.h"
#include "host/byte_fields.h"
#include "host/pack_errors.h"
#include "pack_test_support.h"
#include "pe/pe_image.h"
#include "pe/pe_section.h"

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

    // The file at `path`, when there is one.
    void add_file(const fs::path& path) {
        if (!fs::is_regular_file(path)) return;
        std::ifstream in(path, std::ios::binary);
        add(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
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

// The first byte picks the name (0: m.exe, 2: m.dll), the rest is the file.
void main_program_seeds(const fs::path& root) {
    Seeds seeds(root, "main_program_fuzz");
    std::string program(0x40 + 24, '\0');
    program.replace(0, 2, "MZ");
    program[0x3C] = 0x40;
    program.replace(0x40, 4, std::string("PE\0\0", 4));
    program[0x40 + 22] = 0x22;
    std::string library = program;
    library[0x40 + 23] = 0x20;
    seeds.add('\0' + program + noise(200));
    seeds.add('\0' + library);
    seeds.add('\2' + program);
    seeds.add('\0' + program.substr(0, 0x50));
    seeds.add(std::string("\0MZ", 3));
}

namespace test = tarnwick::pack::test;

const char* const windows_launchers[] = {"tests/e2e/block_good.exe", "tests/e2e/block_empty.exe",
                                         "example/tarnwick-example.exe"};

void pe_reader_seeds(const fs::path& root, const fs::path& windows) {
    Seeds seeds(root, "pe_reader_fuzz");
    const std::string small = block({{".\\a.txt", "alpha"}, {".\\m.exe", "MZ"}}, ".\\m.exe");
    seeds.add(test::launcher_image(small));
    seeds.add(test::launcher_image(small, "My App"));
    const std::string launcher = tarnwick::pack::complete_stub(
        test::stub_image(), "stub.exe", tarnwick::pack::bin_section_content(small, "Caf\xC3\xA9"),
        {test::png_image()});
    seeds.add(launcher);
    // The launcher with the damage the loader reads differently or refuses:
    // the .tnwbin offset off the 512-byte rounding, cut short.
    const tarnwick::pack::PeImage layout =
        tarnwick::pack::read_pe_image(launcher, "launcher", tarnwick::pack::ExecutableRole::launcher);
    std::string unaligned = launcher;
    tarnwick::pack::put_le(unaligned, layout.section_table + 40 * 1 + 20, layout.sections[1].raw_offset + 0x10);
    seeds.add(unaligned);
    seeds.add(launcher.substr(0, launcher.size() - 512));
    // Loader writes aimed just before .tnwbin, from structures in the
    // headers' spare bytes: the TLS slot index, and an import address table.
    const uint32_t spare = 0x300, before_bin = layout.sections[1].virtual_address - 8;
    std::string tls = launcher;
    tarnwick::pack::put_le(tls, spare + 16, before_bin + 4);
    tarnwick::pack::put_le(tls, layout.optional + 112 + 8 * 9, spare);
    tarnwick::pack::put_le(tls, layout.optional + 112 + 8 * 9 + 4, 40);
    // The field adjusted by .reloc's one block, as a linker has it.
    const tarnwick::pack::PeSection& relocations = layout.sections[3];
    tarnwick::pack::put_le(tls, relocations.raw_offset, 0);
    tarnwick::pack::put_le(tls, relocations.raw_offset + 4, 12);
    tarnwick::pack::put_le(tls, relocations.raw_offset + 8, 0xA000 | (spare + 16));
    tarnwick::pack::put_le(tls, layout.section_table + 40 * 3 + 8, 12);
    tarnwick::pack::put_le(tls, layout.optional + 112 + 8 * 5 + 4, 12);
    seeds.add(tls);
    std::string imports = launcher;
    tarnwick::pack::put_le(imports, spare, spare + 0x40);
    tarnwick::pack::put_le(imports, spare + 12, spare + 0x60);
    tarnwick::pack::put_le(imports, spare + 16, before_bin - 8);
    tarnwick::pack::put_le(imports, spare + 0x40, 1);
    tarnwick::pack::put_le(imports, layout.optional + 112 + 8 * 1, spare);
    tarnwick::pack::put_le(imports, layout.optional + 112 + 8 * 1 + 4, 40);
    seeds.add(imports);
    for (const char* name : windows_launchers) seeds.add_file(windows / name);
}

void stub_completion_seeds(const fs::path& root, const fs::path& windows) {
    Seeds seeds(root, "stub_completion_fuzz");
    // The last byte chooses the block's size.
    seeds.add(test::stub_image() + '\x01');
    seeds.add(test::stub_image() + '\x80');
    seeds.add(test::stub_image(".data") + '\x02');
    const fs::path stub = windows / "libs/portable/tarnwick-stub.exe";
    if (fs::is_regular_file(stub)) {
        std::ifstream in(stub, std::ios::binary);
        seeds.add(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) + '\x07');
    }
}

void icon_seeds(const fs::path& root, const fs::path& source) {
    Seeds seeds(root, "icon_fuzz");
    seeds.add_file(source / "libs/portable/res/tarnwick.ico");
    seeds.add(test::png_image());
    seeds.add(test::ico_file({test::png_image()}));
    seeds.add(test::ico_file({test::bitmap_image(16, 16), test::bitmap_image(32, 32), test::png_image(),
                              test::png_image(256, 256)}));
    seeds.add(test::ico_file({test::bitmap_image(16, 16), test::png_image(256, 256)}));
    seeds.add(test::ico_file({test::png_image()}, 2));
    seeds.add(test::ico_file({test::bitmap_image(16, 16),
                              test::dib_image({24, {}, [](int x, int) { return uint32_t(x); },
                                               [](int x, int) { return x < 4; }})}));
}

// 48 by 48 BMP images of every depth the converter takes, with and without
// alpha, one with fewer colours than its depth allows.
void bitmap_seeds(const fs::path& root) {
    Seeds seeds(root, "bitmap_fuzz");
    auto pixel = [](int x, int y) { return uint32_t(x * 7 + y * 3); };
    auto masked = [](int x, int y) { return (x + y) % 5 == 0; };
    seeds.add(test::dib_image({32, {}, [](int x, int y) { return uint32_t(x * y) << 24 | uint32_t(x); }, masked}));
    seeds.add(test::dib_image({32, {}, [](int x, int) { return uint32_t(x); }, masked}));
    seeds.add(test::dib_image({24, {}, pixel, masked}));
    auto column = [](int x, int) { return uint32_t(x); };
    seeds.add(test::dib_image({8, std::vector<uint32_t>(256, 0x336699), column, masked}));
    seeds.add(test::dib_image({8, std::vector<uint32_t>(20, 0x336699), [](int x, int) { return uint32_t(x % 20); },
                               masked, false}));
    seeds.add(test::dib_image({4, std::vector<uint32_t>(16, 0x996633), [](int x, int) { return uint32_t(x % 16); },
                               masked}));
    seeds.add(test::dib_image({1, {0, 0xFFFFFF}, [](int x, int y) { return uint32_t(x ^ y) & 1; }, masked}));
}

void launcher_section_seeds(const fs::path& root) {
    Seeds seeds(root, "launcher_section_fuzz");
    const std::string small = block({{".\\a.txt", "alpha"}}, ".\\a.txt");
    const std::string section = tarnwick::pack::bin_section_content(small, "");
    seeds.add(section);
    seeds.add(tarnwick::pack::bin_section_content(small, "My App") + std::string(12, '\0'));
    seeds.add(tarnwick::pack::bin_section_content("", std::string(255, 'x')));
    seeds.add(section.substr(0, 519));
    seeds.add(section.substr(0, section.size() - 1));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: make_seeds OUT_DIR SOURCE_DIR [WINDOWS_BUILD]\n");
        return 1;
    }
    try {
        const fs::path root = argv[1];
        const fs::path windows = argc == 4 ? fs::path(argv[3]) : fs::path();
        pe_reader_seeds(root, windows);
        stub_completion_seeds(root, windows);
        icon_seeds(root, argv[2]);
        bitmap_seeds(root);
        launcher_section_seeds(root);
        bin_reader_seeds(root);
        command_line_seeds(root);
        stream_seeds(root);
        round_trip_seeds(root);
        stream_cache_seeds(root);
        main_program_seeds(root);
    } catch (const tarnwick::pack::Failure& failure) {
        std::fprintf(stderr, "make_seeds: %s\n", failure.messages.empty() ? "" : failure.messages[0].c_str());
        return 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "make_seeds: %s\n", error.what());
        return 1;
    }
    return 0;
}
