#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "host/digest.h"
#include "text/text_display.h"
#include "win32_bcrypt.h"

namespace tarnwick::pack {
namespace {

win32::BcryptFunctions bcrypt;  // all null until load_digest_library succeeded

// A digest whose call failed must never come out as a digest.
void check(NTSTATUS status, const char* call) {
    if (BCRYPT_SUCCESS(status)) return;
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(status));
    throw std::runtime_error(std::string("digest failed: ") + call + " returned " + code);
}

// One hash object and its algorithm provider, released together.
struct Hash {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
};

// Accepts null and a half-filled Hash, so open_hash can call it after either step fails. The hash
// object goes before the provider it was made from.
void release(Hash* hash) {
    if (hash == nullptr) return;
    if (hash->hash != nullptr) bcrypt.destroy_hash(hash->hash);
    if (hash->algorithm != nullptr) bcrypt.close_algorithm_provider(hash->algorithm, 0);
    delete hash;
}

Hash* open_hash(const wchar_t* algorithm) {
    // create_hash stands for the whole table: null means nothing is loaded yet.
    if (bcrypt.create_hash == nullptr) throw std::logic_error("digest used before load_digest_library");
    Hash* hash = new Hash;
    try {
        check(bcrypt.open_algorithm_provider(&hash->algorithm, algorithm, nullptr, 0), "BCryptOpenAlgorithmProvider");
        check(bcrypt.create_hash(hash->algorithm, &hash->hash, nullptr, 0, nullptr, 0, 0), "BCryptCreateHash");
    } catch (...) {
        release(hash);
        throw;
    }
    return hash;
}

// BCryptHashData takes at most 4 GiB - 1 bytes in a call.
void add(Hash* hash, std::string_view piece) {
    while (!piece.empty()) {
        // Steps of 1 GiB keep the size within a ULONG: 2.5 GiB goes in as 1, 1 and 0.5 GiB. An
        // empty piece makes no call.
        const ULONG step = static_cast<ULONG>(std::min<size_t>(piece.size(), 1u << 30));
        check(bcrypt.hash_data(hash->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(piece.data())), step, 0),
              "BCryptHashData");
        piece.remove_prefix(step);
    }
}

// Releases the hash whether or not the digest came out.
std::string finish(Hash* hash, ULONG size) {
    // `size` must be the digest length of the algorithm, here 16 or 32, and must not exceed this
    // buffer.
    unsigned char digest[64];
    const NTSTATUS status = bcrypt.finish_hash(hash->hash, digest, size, 0);
    // Released before the status is checked, because check may throw.
    release(hash);
    check(status, "BCryptFinishHash");
    return hex_of(digest, size);
}

std::string digest_hex(std::string_view content, const wchar_t* algorithm, ULONG size) {
    Hash* hash = open_hash(algorithm);
    try {
        add(hash, content);
    } catch (...) {
        release(hash);
        throw;
    }
    // Outside the try block, since finish releases the hash itself and a catch around it would
    // release it twice.
    return finish(hash, size);
}

}  // namespace

void load_digest_library() {
    // A repeated call after success does nothing.
    if (bcrypt.create_hash != nullptr) return;
    if (const DWORD error = win32::load_bcrypt(bcrypt)) {
        throw std::runtime_error("cannot load bcrypt.dll from System32 (error " + std::to_string(error) + ")");
    }
}

std::string md5_hex(std::string_view content) { return digest_hex(content, BCRYPT_MD5_ALGORITHM, 16); }

std::string sha256_hex(std::string_view content) { return digest_hex(content, BCRYPT_SHA256_ALGORITHM, 32); }

Md5Progress md5_start() { return Md5Progress{open_hash(BCRYPT_MD5_ALGORITHM)}; }

void md5_add(Md5Progress& progress, std::string_view piece) { add(static_cast<Hash*>(progress.state), piece); }

std::string md5_finish(Md5Progress& progress) {
    Hash* hash = static_cast<Hash*>(progress.state);
    // Cleared before finish, which releases the hash even on failure; otherwise the md5_drop in
    // the destructor of Md5InProgress would release it again.
    progress.state = nullptr;
    return finish(hash, 16);
}

void md5_drop(Md5Progress& progress) {
    release(static_cast<Hash*>(progress.state));
    progress.state = nullptr;
}

}  // namespace tarnwick::pack
