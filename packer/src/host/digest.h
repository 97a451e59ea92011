// The digests the packer needs, from the host's cryptographic library
// (digest_openssl.cpp: OpenSSL; digest_bcrypt.cpp: BCrypt), chosen at link time.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::pack {

// Makes the library ready; call once, before any digest. On Windows it
// loads BCrypt from System32 alone, never from beside the packer or the
// current directory; elsewhere the library is linked and nothing is done.
// Throws std::runtime_error naming the library when it cannot be had.
void load_digest_library();

// Lowercase hex MD5 and SHA-256 of `content`. Every digest function below
// throws std::bad_alloc when the library cannot allocate a digest, and
// std::runtime_error naming the call when the library reports any other
// failure: a digest is only ever returned complete.
std::string md5_hex(std::string_view content);
std::string sha256_hex(std::string_view content);

// An MD5 over pieces given one after the other. `state` is the library's;
// md5_finish releases it.
struct Md5Progress {
    void* state = nullptr;
};
Md5Progress md5_start();
void md5_add(Md5Progress& progress, std::string_view piece);
std::string md5_finish(Md5Progress& progress);

// Releases an unfinished digest; nothing when there is none.
void md5_drop(Md5Progress& progress);

// An MD5 in progress that is released when an exception passes.
struct Md5InProgress {
    Md5Progress progress = md5_start();
    Md5InProgress() = default;
    Md5InProgress(const Md5InProgress&) = delete;
    Md5InProgress& operator=(const Md5InProgress&) = delete;
    ~Md5InProgress() { md5_drop(progress); }
};

}  // namespace tarnwick::pack
