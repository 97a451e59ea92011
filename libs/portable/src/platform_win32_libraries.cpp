// Win32 implementation of the library loading and the digest of platform.h.
// The launcher imports only KnownDLLs, which Windows never looks for beside
// the program; BCrypt is none, so it comes from System32 at run time, and
// the digest calls it through the entry points found there.
#include <windows.h>
#include <bcrypt.h>

#include "platform.h"
#include "win32_bcrypt.h"
#include "win32_util.h"

namespace tarnwick {
namespace {

using win32::last_error;

// BCryptHashData counts its input in a ULONG.
constexpr size_t max_hash_step = 0x40000000;

win32::BcryptFunctions bcrypt;  // all null until load_system_libraries succeeded

// One reusable hash object per process: the provider is costly to open, and
// finishing a reusable hash starts it over, so that a file costs no create
// and destroy. A hash that failed midway is dropped and made anew.
BCRYPT_ALG_HANDLE md5_provider = nullptr;
BCRYPT_HASH_HANDLE md5_state = nullptr;

BCRYPT_HASH_HANDLE md5_hash() {
    if (md5_state != nullptr || bcrypt.create_hash == nullptr) return md5_state;
    if (md5_provider == nullptr && !BCRYPT_SUCCESS(bcrypt.open_algorithm_provider(
                                       &md5_provider, BCRYPT_MD5_ALGORITHM, nullptr, BCRYPT_HASH_REUSABLE_FLAG))) {
        md5_provider = nullptr;
        return nullptr;
    }
    if (!BCRYPT_SUCCESS(
            bcrypt.create_hash(md5_provider, &md5_state, nullptr, 0, nullptr, 0, BCRYPT_HASH_REUSABLE_FLAG))) {
        md5_state = nullptr;
    }
    return md5_state;
}

}  // namespace

SysError load_system_libraries() {
    // Before any load: whatever the runtime or a system library loads later
    // on the launcher's behalf is then looked for in System32 alone.
    if (!SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)) return last_error();
    if (const DWORD error = win32::load_bcrypt(bcrypt)) return SysError{error};
    return SysError{};
}

bool md5(const uint8_t* bytes, size_t length, uint8_t digest[16]) {
    BCRYPT_HASH_HANDLE hash = md5_hash();
    if (hash == nullptr) return false;
    bool ok = true;
    while (ok && length > 0) {
        ULONG chunk = static_cast<ULONG>(length < max_hash_step ? length : max_hash_step);
        ok = BCRYPT_SUCCESS(bcrypt.hash_data(hash, const_cast<PUCHAR>(bytes), chunk, 0));
        bytes += chunk;
        length -= chunk;
    }
    ok = ok && BCRYPT_SUCCESS(bcrypt.finish_hash(hash, digest, 16, 0));
    if (!ok) {
        bcrypt.destroy_hash(hash);
        md5_state = nullptr;
    }
    return ok;
}

}  // namespace tarnwick
