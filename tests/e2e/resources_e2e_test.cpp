// The resources of the built launchers: one group icon named TARNWICK_ICON
// holding one 48 by 48 PNG image, and nothing else (no manifest, no version
// block, which a toolchain may add on its own).
#include <windows.h>

#include <algorithm>
#include <cstring>

#include "harness.h"

namespace tarnwick::e2e {
namespace {

std::wstring resource_id(LPCWSTR id) {
    return IS_INTRESOURCE(id) ? L"#" + std::to_wstring(reinterpret_cast<uintptr_t>(id)) : std::wstring(id);
}

BOOL CALLBACK add_type(HMODULE, LPWSTR type, LONG_PTR list) {
    reinterpret_cast<std::vector<std::wstring>*>(list)->push_back(resource_id(type));
    return TRUE;
}

BOOL CALLBACK add_name(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR list) {
    reinterpret_cast<std::vector<std::wstring>*>(list)->push_back(resource_id(name));
    return TRUE;
}

std::string resource_bytes(HMODULE module, LPCWSTR name, LPCWSTR type) {
    HRSRC found = FindResourceW(module, name, type);
    HGLOBAL loaded = found ? LoadResource(module, found) : nullptr;
    const void* data = loaded ? LockResource(loaded) : nullptr;
    if (!data) return {};
    return std::string(static_cast<const char*>(data), SizeofResource(module, found));
}

uint32_t be32(const std::string& bytes, size_t at) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

uint16_t le16(const std::string& bytes, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8);
}

// Every launcher beside the test programs: the fixture launchers and the
// example launcher (block_example.exe).
std::vector<std::wstring> built_launchers() {
    std::vector<std::wstring> paths;
    const std::wstring dir = test_program_dir();
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((dir + L"\\block_*.exe").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
        do paths.push_back(dir + L"\\" + found.cFileName);
        while (FindNextFileW(find, &found));
        FindClose(find);
    }
    return paths;
}

TEST(LauncherResources, OneGroupIconWithOne48By48PngAndNothingElse) {
    const std::vector<std::wstring> launchers = built_launchers();
    ASSERT_FALSE(launchers.empty()) << "no launcher beside " << utf8(test_program_dir());
    const std::wstring example = test_program_dir() + L"\\block_example.exe";
    EXPECT_NE(std::find(launchers.begin(), launchers.end(), example), launchers.end()) << "no example launcher";
    for (const std::wstring& path : launchers) {
        SCOPED_TRACE(utf8(path));
        HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_NE(module, nullptr) << "LoadLibraryExW failed, error " << GetLastError();

        std::vector<std::wstring> types;
        EnumResourceTypesW(module, add_type, reinterpret_cast<LONG_PTR>(&types));
        std::sort(types.begin(), types.end());
        // RT_ICON is 3, RT_GROUP_ICON 14; RT_VERSION (16) and RT_MANIFEST
        // (24) must not be there.
        EXPECT_EQ(types, (std::vector<std::wstring>{L"#14", L"#3"}));

        std::vector<std::wstring> groups;
        EnumResourceNamesW(module, RT_GROUP_ICON, add_name, reinterpret_cast<LONG_PTR>(&groups));
        EXPECT_EQ(groups, std::vector<std::wstring>{L"TARNWICK_ICON"});

        // GRPICONDIR (reserved, type 1, count) and one 14-byte entry whose
        // last field is the RT_ICON id.
        const std::string group = resource_bytes(module, L"TARNWICK_ICON", RT_GROUP_ICON);
        ASSERT_EQ(group.size(), 6u + 14u);
        EXPECT_EQ(le16(group, 2), 1u);
        EXPECT_EQ(le16(group, 4), 1u);
        EXPECT_EQ(static_cast<unsigned char>(group[6]), 48u);
        EXPECT_EQ(static_cast<unsigned char>(group[7]), 48u);
        const uint16_t icon_id = le16(group, 18);

        std::vector<std::wstring> icons;
        EnumResourceNamesW(module, RT_ICON, add_name, reinterpret_cast<LONG_PTR>(&icons));
        EXPECT_EQ(icons, std::vector<std::wstring>{L"#" + std::to_wstring(icon_id)});

        // The image: the PNG signature, then the IHDR chunk with width and
        // height.
        const std::string png = resource_bytes(module, MAKEINTRESOURCEW(icon_id), RT_ICON);
        ASSERT_GE(png.size(), 24u);
        EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
        EXPECT_EQ(png.substr(12, 4), "IHDR");
        EXPECT_EQ(be32(png, 16), 48u);
        EXPECT_EQ(be32(png, 20), 48u);
        FreeLibrary(module);
    }
}

}  // namespace
}  // namespace tarnwick::e2e
