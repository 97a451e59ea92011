// The digests the packer needs, from the host's cryptographic library
// (digest_openssl.cpp: OpenSSL; digest_bcrypt.cpp: BCrypt), chosen at link time.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::pack {

// Lowercase hex MD5 and SHA-256 of `content`. Throw std::bad_alloc when the
// library cannot set up a digest.
std::string md5_hex(std::string_view content);
std::string sha256_hex(std::string_view content);

// An MD5 over pieces given one after the other. `state` is the library's;
// md5_finish releases it.
struct Md5Progress {
    void* state = nullptr;
};
Md5Progress md5_start();  // throws std::bad_alloc
void md5_add(Md5Progress& progress, std::string_view piece);
std::string md5_finish(Md5Progress& progress);

// Releases an unfinished digest; nothing when there is none.
void md5_drop(Md5Progress& progress);

}  // namespace tarnwick::pack
