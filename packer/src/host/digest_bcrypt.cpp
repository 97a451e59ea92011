#include <windows.h>
#include <bcrypt.h>

#include <new>

#include "host/digest.h"
#include "host/text_display.h"

namespace tarnwick::pack {
namespace {

// One hash object and its algorithm provider, released together.
struct Hash {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
};

void release(Hash* hash) {
    if (hash == nullptr) return;
    if (hash->hash != nullptr) BCryptDestroyHash(hash->hash);
    if (hash->algorithm != nullptr) BCryptCloseAlgorithmProvider(hash->algorithm, 0);
    delete hash;
}

Hash* open_hash(const wchar_t* algorithm) {
    Hash* hash = new Hash;
    if (BCryptOpenAlgorithmProvider(&hash->algorithm, algorithm, nullptr, 0) < 0 ||
        BCryptCreateHash(hash->algorithm, &hash->hash, nullptr, 0, nullptr, 0, 0) < 0) {
        release(hash);
        throw std::bad_alloc();
    }
    return hash;
}

// BCryptHashData takes at most 4 GiB - 1 bytes in a call.
void add(Hash* hash, std::string_view piece) {
    while (!piece.empty()) {
        const ULONG step = static_cast<ULONG>(std::min<size_t>(piece.size(), 1u << 30));
        BCryptHashData(hash->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(piece.data())), step, 0);
        piece.remove_prefix(step);
    }
}

std::string finish(Hash* hash, ULONG size) {
    unsigned char digest[64];
    BCryptFinishHash(hash->hash, digest, size, 0);
    release(hash);
    return hex_of(digest, size);
}

std::string digest_hex(std::string_view content, const wchar_t* algorithm, ULONG size) {
    Hash* hash = open_hash(algorithm);
    add(hash, content);
    return finish(hash, size);
}

}  // namespace

std::string md5_hex(std::string_view content) { return digest_hex(content, BCRYPT_MD5_ALGORITHM, 16); }

std::string sha256_hex(std::string_view content) { return digest_hex(content, BCRYPT_SHA256_ALGORITHM, 32); }

Md5Progress md5_start() { return Md5Progress{open_hash(BCRYPT_MD5_ALGORITHM)}; }

void md5_add(Md5Progress& progress, std::string_view piece) { add(static_cast<Hash*>(progress.state), piece); }

std::string md5_finish(Md5Progress& progress) {
    Hash* hash = static_cast<Hash*>(progress.state);
    progress.state = nullptr;
    return finish(hash, 16);
}

void md5_drop(Md5Progress& progress) {
    release(static_cast<Hash*>(progress.state));
    progress.state = nullptr;
}

}  // namespace tarnwick::pack
