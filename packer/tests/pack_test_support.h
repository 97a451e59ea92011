// Helpers for the packer's tests: scratch folders, running the tool, and a
// minimal launcher-like executable around a block.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bin_block.h"
#include "pe/pe_section.h"

namespace tarnwick::pack::test {

namespace fs = std::filesystem;

// A fresh folder, removed with everything in it at the end of the test.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "tarnwick-pack-test-XXXXXX").native();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        path = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

inline void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// The files of `entries` under `root`, each at its stored path.
inline void write_entries(const fs::path& root, const std::vector<fixture::File>& entries) {
    for (const fixture::File& entry : entries) {
        std::string relative = entry.path.substr(2);
        std::replace(relative.begin(), relative.end(), '\\', '/');
        write_file(root / relative, entry.content);
    }
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reproducible bytes that Brotli cannot shrink much.
inline std::string noise(size_t size, uint32_t seed) {
    std::string out(size, '\0');
    for (char& c : out) {
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    return out;
}

// A Windows program as far as pack's main-program check reads it: the DOS
// header, the PE signature and a COFF header marking an executable image
// (x86-64), then `rest`.
inline std::string windows_program(const std::string& rest = "", uint16_t characteristics = 0x22) {
    std::string out(0x40 + 24, '\0');
    out.replace(0, 2, "MZ");
    out[0x3C] = 0x40;
    out.replace(0x40, 4, std::string("PE\0\0", 4));
    out[0x44] = 0x64;
    out[0x45] = static_cast<char>(0x86);
    out[0x40 + 22] = static_cast<char>(characteristics);  // by default an executable image, large address aware
    out[0x40 + 23] = static_cast<char>(characteristics >> 8);
    return out + rest;
}

// What a --json option wrote, parsed; malformed JSON throws.
inline nlohmann::json json_of(const std::string& text) { return nlohmann::json::parse(text); }

// list --json of a bare block as list --json shows the launcher `file` that
// carries it with the folder `folder`.
inline nlohmann::json as_launcher_listing(nlohmann::json listing, const std::string& file, const std::string& folder) {
    listing["file"] = file;
    listing["folder"] = folder;
    return listing;
}

// Marks `path` immutable, so that not even root can rename over it, or
// unmarks it. False when the file system or the user cannot.
inline bool set_immutable(const fs::path& path, bool on) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    close(fd);
    return done;
}

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs `program` with `args` in the folder `cwd`, with the environment
// variables `env` ("NAME=value") set; standard input is empty, standard
// output and error are captured (so neither is a terminal), standard output
// instead goes to `stdout_to` when one is given, or to the descriptor
// `stdout_fd` when that is not -1. A program that has not ended after
// `hang_guard` seconds (0: never) is ended by SIGALRM, so that a test of a
// hang fails instead of hanging. SIGPIPE has its default action, as a shell
// gives it.
inline RunResult run_program(const std::string& program, const std::vector<std::string>& args, const fs::path& cwd,
                             const std::vector<std::string>& env = {}, const fs::path& stdout_to = {},
                             unsigned hang_guard = 0, int stdout_fd = -1) {
    TempDir capture;
    fs::path out_path = capture.path / "out", err_path = capture.path / "err";
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    auto name_of = [](std::string_view variable) { return variable.substr(0, variable.find('=') + 1); };
    for (char** variable = environ; *variable != nullptr; ++variable) {
        bool replaced = false;
        for (const std::string& given : env) replaced = replaced || name_of(given) == name_of(*variable);
        if (!replaced) envp.push_back(*variable);
    }
    for (const std::string& variable : env) envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);
    pid_t child = fork();
    if (child == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = stdout_fd >= 0       ? stdout_fd
                  : stdout_to.empty() ? open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)
                                      : open(stdout_to.c_str(), O_WRONLY);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0 || chdir(cwd.c_str()) != 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (hang_guard != 0) alarm(hang_guard);  // kept across execve
        signal(SIGPIPE, SIG_DFL);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    RunResult result;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (stdout_to.empty() && stdout_fd < 0) result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}

// Running the tool needs its path; the fuzz targets and their seed writer
// use only the images below.
#ifdef TARNWICK_PACK_EXE
// The tool's default stream cache is kept inside `cwd`, away from the user's.
inline RunResult run_tool(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& stdout_to = {},
                          const std::vector<std::string>& env = {}, unsigned hang_guard = 0, int stdout_fd = -1) {
    std::vector<std::string> all = {"XDG_CACHE_HOME=" + (fs::absolute(cwd) / "cache-home").native()};
    all.insert(all.end(), env.begin(), env.end());
    return run_program(TARNWICK_PACK_EXE, args, cwd, all, stdout_to, hang_guard, stdout_fd);
}
#endif

// A PE32+ image reduced to what locate_block reads: DOS header, PE header,
// an optional header of the usual size (the alignments, SizeOfHeaders,
// SizeOfImage and 16 data directories set, as a linker sets them), and two
// sections, ".text" and ".tnwbin" (read-only initialized data), the second
// holding the packer's section header (`folder`) and `block`, its size in
// memory padded with zeros to a 16-byte alignment and its file data to the
// file alignment.
inline std::string launcher_image(const std::string& block, const std::string& folder = "") {
    auto put = [](std::string& image, size_t offset, uint32_t value, int width) {
        for (int i = 0; i < width; ++i) image[offset + i] = static_cast<char>(value >> (8 * i));
    };
    const size_t pe = 0x80, optional_size = 240, table = pe + 24 + optional_size;
    const size_t text_raw = 0x400, bin_raw = 0x600;
    const std::string section = bin_section_content(block, folder);
    const size_t bin_raw_size = (section.size() + 0x1FF) / 0x200 * 0x200;
    std::string image(bin_raw + bin_raw_size, '\0');
    image[0] = 'M';
    image[1] = 'Z';
    put(image, 0x3C, pe, 4);
    image.replace(pe, 4, std::string("PE\0\0", 4));
    put(image, pe + 4, 0x8664, 2);
    put(image, pe + 6, 2, 2);
    put(image, pe + 20, optional_size, 2);
    put(image, pe + 24, 0x20B, 2);
    put(image, pe + 24 + 32, 0x1000, 4);  // section alignment
    put(image, pe + 24 + 36, 0x200, 4);   // file alignment
    put(image, pe + 24 + 60, 0x400, 4);   // SizeOfHeaders
    put(image, pe + 24 + 108, 16, 4);     // data directories
    const uint32_t bin_virtual_size = static_cast<uint32_t>((section.size() + 15) / 16 * 16);  // padded, as ld does
    put(image, pe + 24 + 56, 0x2000 + (bin_virtual_size + 0xFFF) / 0x1000 * 0x1000, 4);  // SizeOfImage
    image.replace(table, 5, ".text");
    put(image, table + 8, 0x10, 4);
    put(image, table + 12, 0x1000, 4);
    put(image, table + 16, 0x200, 4);
    put(image, table + 20, text_raw, 4);
    put(image, table + 36, 0x60000020, 4);  // code, executable, readable
    image.replace(table + 40, 7, ".tnwbin");
    put(image, table + 48, bin_virtual_size, 4);
    put(image, table + 52, 0x2000, 4);
    put(image, table + 56, static_cast<uint32_t>(bin_raw_size), 4);
    put(image, table + 60, bin_raw, 4);
    put(image, table + 76, 0x40000040, 4);  // initialized data, readable
    image.replace(bin_raw, section.size(), section);
    return image;
}

// A launcher stub reduced to what build reads and writes: a PE32+ image
// with ".text", the bin data section ".tnwbin" (its 520-byte header, block
// length 0), ".rsrc" and ".reloc" (eight bytes of base relocations), their
// data directories, and `extra_section` after .tnwbin when it is not empty.
inline std::string stub_image(const std::string& extra_section = "") {
    auto put = [](std::string& image, size_t offset, uint32_t value, int width) {
        for (int i = 0; i < width; ++i) image[offset + i] = static_cast<char>(value >> (8 * i));
    };
    const size_t pe = 0x80, optional = pe + 24, optional_size = 240, table = optional + optional_size;
    struct Section {
        std::string name;
        uint32_t size;
        uint32_t characteristics;
    };
    std::vector<Section> sections = {{".text", 0x30, 0x60000020},
                                     {".tnwbin", 520, 0x40000040},
                                     {".rsrc", 0x40, 0xC0000040},
                                     {".reloc", 8, 0x42000040}};
    if (!extra_section.empty()) sections.insert(sections.begin() + 2, {extra_section, 0x10, 0x40000040});
    std::string image(0x400, '\0');
    image[0] = 'M';
    image[1] = 'Z';
    put(image, 0x3C, pe, 4);
    image.replace(pe, 4, std::string("PE\0\0", 4));
    put(image, pe + 4, 0x8664, 2);
    put(image, pe + 6, static_cast<uint32_t>(sections.size()), 2);
    put(image, pe + 20, optional_size, 2);
    put(image, optional, 0x20B, 2);
    put(image, optional + 8, 0x1000, 4);    // SizeOfInitializedData, as a linker may count it
    put(image, optional + 32, 0x1000, 4);   // section alignment
    put(image, optional + 36, 0x200, 4);    // file alignment
    put(image, optional + 60, 0x400, 4);    // SizeOfHeaders
    put(image, optional + 108, 16, 4);      // data directories
    uint32_t address = 0x1000;
    for (size_t i = 0; i < sections.size(); ++i) {
        const Section& section = sections[i];
        const size_t header = table + 40 * i;
        const uint32_t raw = static_cast<uint32_t>(image.size());
        image.replace(header, section.name.size(), section.name);
        put(image, header + 8, section.size, 4);
        put(image, header + 12, address, 4);
        put(image, header + 16, 0x400, 4);
        put(image, header + 20, raw, 4);
        put(image, header + 36, section.characteristics, 4);
        image.append(0x400, '\0');
        if (section.name == ".text") image.replace(raw, 4, "code");
        if (section.name == ".rsrc") {
            put(image, optional + 112 + 2 * 8, address, 4);
            put(image, optional + 116 + 2 * 8, section.size, 4);
        }
        if (section.name == ".reloc") {
            image.replace(raw, 8, std::string("\0\x10\0\0\x08\0\0\0", 8));  // one empty block for .text
            put(image, optional + 112 + 5 * 8, address, 4);
            put(image, optional + 116 + 5 * 8, section.size, 4);
        }
        address += 0x1000;
    }
    put(image, optional + 56, address, 4);  // SizeOfImage
    return image;
}

// The CRC-32 of a PNG chunk's type and data, bit by bit.
inline uint32_t png_crc(std::string_view bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (char byte : bytes) {
        crc ^= static_cast<unsigned char>(byte);
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

inline std::string be32_bytes(uint32_t value) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(value >> (24 - 8 * i));
    return out;
}

// A PNG chunk: length, type, data, CRC.
inline std::string png_chunk(const std::string& type, const std::string& data) {
    return be32_bytes(static_cast<uint32_t>(data.size())) + type + data + be32_bytes(png_crc(type + data));
}

// A PNG image as the icon check reads it: the signature, the IHDR chunk
// giving its size, an IDAT chunk (`pixels`, a stand-in) and IEND.
inline std::string png_image(uint32_t width = 48, uint32_t height = 48, const std::string& pixels = "the pixels") {
    return std::string("\x89PNG\r\n\x1a\n", 8) +
           png_chunk("IHDR", be32_bytes(width) + be32_bytes(height) + std::string("\x08\x06\0\0\0", 5)) +
           png_chunk("IDAT", pixels) + png_chunk("IEND", "");
}

// A bitmap image as an .ico file holds it: a BITMAPINFOHEADER (its height
// counts the mask too), then a stand-in for the pixels.
inline std::string bitmap_image(uint32_t width, uint32_t height) {
    std::string out(40, '\0');
    auto put = [&](size_t at, uint32_t value) {
        for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(value >> (8 * i));
    };
    put(0, 40);
    put(4, width);
    put(8, 2 * height);
    return out + "the pixels";
}

// A 48 by 48 BMP image as an .ico file holds it: a BITMAPINFOHEADER, the
// colour table, the XOR image (`pixel`: a colour index, or 0xAARRGGBB) and
// the AND mask (`masked`: transparent), rows bottom up, each padded to 4 bytes.
struct DibImage {
    uint16_t bits;
    std::vector<uint32_t> palette;  // 0xRRGGBB; its size is written as the colours used, 0 for all
    std::function<uint32_t(int, int)> pixel;
    std::function<bool(int, int)> masked;
    bool full_palette = true;
};

inline std::string le_bytes(uint64_t value, int width) {
    std::string out(width, '\0');
    for (int i = 0; i < width; ++i) out[i] = static_cast<char>(value >> (8 * i));
    return out;
}

inline std::string dib_image(const DibImage& b) {
    std::string out = le_bytes(40, 4) + le_bytes(48, 4) + le_bytes(96, 4) + le_bytes(1, 2) + le_bytes(b.bits, 2) +
                      le_bytes(0, 4) + le_bytes(0, 4) + le_bytes(0, 4) + le_bytes(0, 4) +
                      le_bytes(b.full_palette ? 0 : b.palette.size(), 4) + le_bytes(0, 4);
    for (uint32_t colour : b.palette) out += le_bytes(colour, 4);
    for (int y = 47; y >= 0; --y) {
        std::string row((48 * b.bits + 31) / 32 * 4, '\0');
        for (int x = 0; x < 48; ++x) {
            const uint32_t value = b.pixel(x, y);
            if (b.bits >= 24) {
                row.replace(x * (b.bits / 8), b.bits / 8, le_bytes(value, b.bits / 8));
            } else {
                const int bit = x * b.bits;
                row[bit / 8] = static_cast<char>(row[bit / 8] | (value << (8 - b.bits - bit % 8)));
            }
        }
        out += row;
    }
    for (int y = 47; y >= 0; --y) {
        std::string row(8, '\0');
        for (int x = 0; x < 48; ++x) {
            if (b.masked(x, y)) row[x / 8] = static_cast<char>(row[x / 8] | (0x80 >> (x % 8)));
        }
        out += row;
    }
    return out;
}

// An .ico file holding the given images, each a 16-byte entry (its size
// taken from the image's own header) and its bytes.
inline std::string ico_file(const std::vector<std::string>& images, uint16_t type = 1) {
    auto le = [](uint32_t value, int width) {
        std::string out(width, '\0');
        for (int i = 0; i < width; ++i) out[i] = static_cast<char>(value >> (8 * i));
        return out;
    };
    auto field = [](const std::string& image, size_t at, bool big_endian) {
        uint32_t value = 0;
        for (int i = 0; i < 4 && at + 4 <= image.size(); ++i) {
            value |= uint32_t{static_cast<unsigned char>(image[at + i])} << (big_endian ? 24 - 8 * i : 8 * i);
        }
        return value;
    };
    std::string out = le(0, 2) + le(type, 2) + le(static_cast<uint32_t>(images.size()), 2);
    uint32_t offset = static_cast<uint32_t>(6 + 16 * images.size());
    for (const std::string& image : images) {
        const bool png = image.rfind("\x89PNG", 0) == 0;
        const uint32_t width = png ? field(image, 16, true) : field(image, 4, false);
        const uint32_t height = png ? field(image, 20, true) : field(image, 8, false) / 2;
        out += le(width >= 256 ? 0 : width, 1) + le(height >= 256 ? 0 : height, 1) + le(0, 2) + le(1, 2) +
               le(32, 2) + le(static_cast<uint32_t>(image.size()), 4) + le(offset, 4);
        offset += static_cast<uint32_t>(image.size());
    }
    for (const std::string& image : images) out += image;
    return out;
}

#ifdef TARNWICK_PACK_EXE
// A test folder with a stub, an icon, a block (app.bin, packed with the
// default cache) and the folder it was packed from (app).
struct BuildDir {
    TempDir dir;
    BuildDir() {
        write_file(dir.path / "stub.exe", stub_image());
        write_file(dir.path / "app.ico", ico_file({png_image()}));
        write_file(dir.path / "app/tarnwick.exe", windows_program(noise(3002 - windows_program().size(), 5)));
        write_file(dir.path / "app/data/a.txt", std::string(2000, 'a'));
        EXPECT_EQ(run_tool({"pack", "app", "--main", "tarnwick.exe", "-o", "app.bin", "-q"}, dir.path).status, 0);
    }
    RunResult build(std::vector<std::string> args) const {
        args.insert(args.begin(), "build");
        return run_tool(args, dir.path);
    }
};

#endif

}  // namespace tarnwick::pack::test
