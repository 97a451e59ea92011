// The launcher's own MD5 against RFC 1321's test suite and, for every length
// around the block and padding boundaries, against OpenSSL.
#include "md5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "bin_block.h"

namespace tarnwick {
namespace {

std::string hex_digest(const std::string& bytes) {
    uint8_t digest[16];
    md5_digest(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), digest);
    // 32 digits and a NUL. Each snprintf writes two digits and a NUL that the next one overwrites;
    // the last NUL lands in text[32].
    char text[33];
    for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
    return std::string(text, 32);
}

TEST(Md5, GivesTheDigestsOfTheTestSuite) {
    struct Case {
        std::string input, digest;
    };
    const std::vector<Case> cases = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases) EXPECT_EQ(hex_digest(c.input), c.digest) << c.input;
}

TEST(Md5, AgreesWithOpenSslAtEveryLengthNearTheBoundaries) {
    std::string bytes;
    // Padding needs 9 bytes, so 55 bytes still fit one 64-byte block and 56 need a second. Going
    // up to 300 passes that edge and the full block several times over.
    for (size_t length = 0; length <= 300; ++length) {
        EXPECT_EQ(hex_digest(bytes), fixture::md5_hex(bytes)) << length;
        // Since 131 is odd, the values repeat only after 256 bytes, so neighbouring blocks differ
        // and a mix-up between them would show.
        bytes += static_cast<char>(length * 131 + 7);
    }
    // The shift binds first: 1048576 | 37 is 1048613 bytes, or 16384 full blocks and a tail of 37.
    const std::string large(1 << 20 | 37, '\xA5');
    EXPECT_EQ(hex_digest(large), fixture::md5_hex(large));
}

}  // namespace
}  // namespace tarnwick
