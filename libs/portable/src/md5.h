// The MD5 digest (RFC 1321), for telling whether an existing file matches
// its entry. Pure computation: no system call, no allocation, no failure.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnwick {

// The 16-byte digest of `length` bytes at `bytes` (which may be null when
// length is 0).
void md5_digest(const uint8_t* bytes, size_t length, uint8_t digest[16]);

}  // namespace tarnwick
