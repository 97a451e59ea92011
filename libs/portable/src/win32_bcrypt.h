// BCrypt's hash entry points from the System32 copy of bcrypt.dll, for the
// launcher and tarnwick-pack.exe alike. bcrypt.dll is no KnownDLL: imported,
// it would be looked for beside the program first. Include after <windows.h>
// and <bcrypt.h>.
#pragma once

namespace tarnwick::win32 {

struct BcryptFunctions {
    decltype(&BCryptOpenAlgorithmProvider) open_algorithm_provider = nullptr;
    decltype(&BCryptCloseAlgorithmProvider) close_algorithm_provider = nullptr;
    decltype(&BCryptCreateHash) create_hash = nullptr;
    decltype(&BCryptHashData) hash_data = nullptr;
    decltype(&BCryptFinishHash) finish_hash = nullptr;
    decltype(&BCryptDestroyHash) destroy_hash = nullptr;
};

template <class Function>
bool look_up(HMODULE module, const char* name, Function& function) {
    // Through the generic function type, which GCC accepts as a cast between
    // unrelated function types.
    function = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
    return function != nullptr;
}

// Loads bcrypt.dll from System32 alone and finds every entry point; the
// module then stays loaded for the rest of the process. Returns 0, or the
// system's error code with `functions` unchanged.
inline DWORD load_bcrypt(BcryptFunctions& functions) {
    HMODULE module = LoadLibraryExW(L"bcrypt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) return GetLastError();
    BcryptFunctions found;
    if (!look_up(module, "BCryptOpenAlgorithmProvider", found.open_algorithm_provider) ||
        !look_up(module, "BCryptCloseAlgorithmProvider", found.close_algorithm_provider) ||
        !look_up(module, "BCryptCreateHash", found.create_hash) ||
        !look_up(module, "BCryptHashData", found.hash_data) ||
        !look_up(module, "BCryptFinishHash", found.finish_hash) ||
        !look_up(module, "BCryptDestroyHash", found.destroy_hash)) {
        const DWORD error = GetLastError();
        FreeLibrary(module);
        return error != 0 ? error : static_cast<DWORD>(ERROR_PROC_NOT_FOUND);
    }
    functions = found;
    return 0;
}

}  // namespace tarnwick::win32
