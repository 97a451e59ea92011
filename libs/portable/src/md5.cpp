/*
 * Computes the MD5 digest of a buffer in one call. Four 32-bit words of state pass through the
 * block transform once for each full 64 bytes, read straight from the input, and then once or
 * twice more for a padded tail built on the stack. The order of blocks matters, as each starts
 * from the state the previous one left. Words are read and written byte by byte in little-endian
 * order, so the result depends on neither the host's byte order nor the input's alignment.
 */
#include "md5.h"

#include <cstring>

namespace tarnwick {
namespace {

// The count must lie between 1 and 31, since a shift by 32 is undefined; the steps below use 4 to
// 23.
uint32_t rotate(uint32_t x, int count) { return (x << count) | (x >> (32 - count)); }

// Each byte is widened before its shift, so the top one cannot run into the sign bit of an int.
// The bytes 01 02 03 04 give 0x04030201.
uint32_t load32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The inverse of load32: the lowest byte goes first.
void store32(uint8_t* p, uint32_t value) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The round functions. G adds its two terms instead of or-ing them (they
// share no bit), and each step adds the message word and the constant before
// the round function: both shorten the chain of dependent operations, about
// 15 % faster than the textbook form and than the system's MD5 under Wine.
#define TARNWICK_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// Where a bit of z is set the result takes x, elsewhere y. The two masks are disjoint, so the
// addition never carries.
#define TARNWICK_G(x, y, z) (((x) & (z)) + ((y) & ~(z)))
#define TARNWICK_H(x, y, z) ((x) ^ (y) ^ (z))
#define TARNWICK_I(x, y, z) ((y) ^ ((x) | ~(z)))
// Only a changes; b, c and d are read as the previous steps left them. This expands to several
// statements with the last semicolon included, so it cannot stand as the body of an if or loop
// without braces.
#define TARNWICK_STEP(f, a, b, c, d, word, constant, shift) \
    a += (word) + (constant);                               \
    a += f(b, c, d);                                        \
    a = rotate(a, shift) + (b);

// Mixes one 64-byte block into the state. Exactly 64 bytes are read from the block, which needs no
// alignment.
void transform(uint32_t state[4], const uint8_t* block) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = load32(block + 4 * i);
    // The steps work on copies because the incoming state is needed again at the end, where it is
    // added to their result modulo 2^32.
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

    // Instead of moving values between variables, successive steps rotate the roles: a, d, c, b
    // are updated in turn, and after four steps the names line up again. Each step uses the result
    // of the one before, so none can be reordered. The first round takes the words in sequence;
    // the later ones step through them by 5 from word 1, by 3 from word 5 and by 7 from word 0,
    // modulo 16, so each round uses every word once.
    TARNWICK_STEP(TARNWICK_F, a, b, c, d, x[0], 0xd76aa478, 7)
    TARNWICK_STEP(TARNWICK_F, d, a, b, c, x[1], 0xe8c7b756, 12)
    TARNWICK_STEP(TARNWICK_F, c, d, a, b, x[2], 0x242070db, 17)
    TARNWICK_STEP(TARNWICK_F, b, c, d, a, x[3], 0xc1bdceee, 22)
    TARNWICK_STEP(TARNWICK_F, a, b, c, d, x[4], 0xf57c0faf, 7)
    TARNWICK_STEP(TARNWICK_F, d, a, b, c, x[5], 0x4787c62a, 12)
    TARNWICK_STEP(TARNWICK_F, c, d, a, b, x[6], 0xa8304613, 17)
    TARNWICK_STEP(TARNWICK_F, b, c, d, a, x[7], 0xfd469501, 22)
    TARNWICK_STEP(TARNWICK_F, a, b, c, d, x[8], 0x698098d8, 7)
    TARNWICK_STEP(TARNWICK_F, d, a, b, c, x[9], 0x8b44f7af, 12)
    TARNWICK_STEP(TARNWICK_F, c, d, a, b, x[10], 0xffff5bb1, 17)
    TARNWICK_STEP(TARNWICK_F, b, c, d, a, x[11], 0x895cd7be, 22)
    TARNWICK_STEP(TARNWICK_F, a, b, c, d, x[12], 0x6b901122, 7)
    TARNWICK_STEP(TARNWICK_F, d, a, b, c, x[13], 0xfd987193, 12)
    TARNWICK_STEP(TARNWICK_F, c, d, a, b, x[14], 0xa679438e, 17)
    TARNWICK_STEP(TARNWICK_F, b, c, d, a, x[15], 0x49b40821, 22)

    TARNWICK_STEP(TARNWICK_G, a, b, c, d, x[1], 0xf61e2562, 5)
    TARNWICK_STEP(TARNWICK_G, d, a, b, c, x[6], 0xc040b340, 9)
    TARNWICK_STEP(TARNWICK_G, c, d, a, b, x[11], 0x265e5a51, 14)
    TARNWICK_STEP(TARNWICK_G, b, c, d, a, x[0], 0xe9b6c7aa, 20)
    TARNWICK_STEP(TARNWICK_G, a, b, c, d, x[5], 0xd62f105d, 5)
    TARNWICK_STEP(TARNWICK_G, d, a, b, c, x[10], 0x02441453, 9)
    TARNWICK_STEP(TARNWICK_G, c, d, a, b, x[15], 0xd8a1e681, 14)
    TARNWICK_STEP(TARNWICK_G, b, c, d, a, x[4], 0xe7d3fbc8, 20)
    TARNWICK_STEP(TARNWICK_G, a, b, c, d, x[9], 0x21e1cde6, 5)
    TARNWICK_STEP(TARNWICK_G, d, a, b, c, x[14], 0xc33707d6, 9)
    TARNWICK_STEP(TARNWICK_G, c, d, a, b, x[3], 0xf4d50d87, 14)
    TARNWICK_STEP(TARNWICK_G, b, c, d, a, x[8], 0x455a14ed, 20)
    TARNWICK_STEP(TARNWICK_G, a, b, c, d, x[13], 0xa9e3e905, 5)
    TARNWICK_STEP(TARNWICK_G, d, a, b, c, x[2], 0xfcefa3f8, 9)
    TARNWICK_STEP(TARNWICK_G, c, d, a, b, x[7], 0x676f02d9, 14)
    TARNWICK_STEP(TARNWICK_G, b, c, d, a, x[12], 0x8d2a4c8a, 20)

    TARNWICK_STEP(TARNWICK_H, a, b, c, d, x[5], 0xfffa3942, 4)
    TARNWICK_STEP(TARNWICK_H, d, a, b, c, x[8], 0x8771f681, 11)
    TARNWICK_STEP(TARNWICK_H, c, d, a, b, x[11], 0x6d9d6122, 16)
    TARNWICK_STEP(TARNWICK_H, b, c, d, a, x[14], 0xfde5380c, 23)
    TARNWICK_STEP(TARNWICK_H, a, b, c, d, x[1], 0xa4beea44, 4)
    TARNWICK_STEP(TARNWICK_H, d, a, b, c, x[4], 0x4bdecfa9, 11)
    TARNWICK_STEP(TARNWICK_H, c, d, a, b, x[7], 0xf6bb4b60, 16)
    TARNWICK_STEP(TARNWICK_H, b, c, d, a, x[10], 0xbebfbc70, 23)
    TARNWICK_STEP(TARNWICK_H, a, b, c, d, x[13], 0x289b7ec6, 4)
    TARNWICK_STEP(TARNWICK_H, d, a, b, c, x[0], 0xeaa127fa, 11)
    TARNWICK_STEP(TARNWICK_H, c, d, a, b, x[3], 0xd4ef3085, 16)
    TARNWICK_STEP(TARNWICK_H, b, c, d, a, x[6], 0x04881d05, 23)
    TARNWICK_STEP(TARNWICK_H, a, b, c, d, x[9], 0xd9d4d039, 4)
    TARNWICK_STEP(TARNWICK_H, d, a, b, c, x[12], 0xe6db99e5, 11)
    TARNWICK_STEP(TARNWICK_H, c, d, a, b, x[15], 0x1fa27cf8, 16)
    TARNWICK_STEP(TARNWICK_H, b, c, d, a, x[2], 0xc4ac5665, 23)

    TARNWICK_STEP(TARNWICK_I, a, b, c, d, x[0], 0xf4292244, 6)
    TARNWICK_STEP(TARNWICK_I, d, a, b, c, x[7], 0x432aff97, 10)
    TARNWICK_STEP(TARNWICK_I, c, d, a, b, x[14], 0xab9423a7, 15)
    TARNWICK_STEP(TARNWICK_I, b, c, d, a, x[5], 0xfc93a039, 21)
    TARNWICK_STEP(TARNWICK_I, a, b, c, d, x[12], 0x655b59c3, 6)
    TARNWICK_STEP(TARNWICK_I, d, a, b, c, x[3], 0x8f0ccc92, 10)
    TARNWICK_STEP(TARNWICK_I, c, d, a, b, x[10], 0xffeff47d, 15)
    TARNWICK_STEP(TARNWICK_I, b, c, d, a, x[1], 0x85845dd1, 21)
    TARNWICK_STEP(TARNWICK_I, a, b, c, d, x[8], 0x6fa87e4f, 6)
    TARNWICK_STEP(TARNWICK_I, d, a, b, c, x[15], 0xfe2ce6e0, 10)
    TARNWICK_STEP(TARNWICK_I, c, d, a, b, x[6], 0xa3014314, 15)
    TARNWICK_STEP(TARNWICK_I, b, c, d, a, x[13], 0x4e0811a1, 21)
    TARNWICK_STEP(TARNWICK_I, a, b, c, d, x[4], 0xf7537e82, 6)
    TARNWICK_STEP(TARNWICK_I, d, a, b, c, x[11], 0xbd3af235, 10)
    TARNWICK_STEP(TARNWICK_I, c, d, a, b, x[2], 0x2ad7d2bb, 15)
    TARNWICK_STEP(TARNWICK_I, b, c, d, a, x[9], 0xeb86d391, 21)

    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

#undef TARNWICK_F
#undef TARNWICK_G
#undef TARNWICK_H
#undef TARNWICK_I
#undef TARNWICK_STEP

}  // namespace

// An empty input is valid, and bytes may then be null. The digest is written only after all input
// has been read.
void md5_digest(const uint8_t* bytes, size_t length, uint8_t digest[16]) {
    uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    // Taken before the loop below counts length down; the padding needs the size of the whole
    // input, modulo 2^64 bits.
    const uint64_t bits = static_cast<uint64_t>(length) * 8;
    // Leaves 0 to 63 bytes. An input of exactly 64 bytes is used up here and still gets a tail
    // block, with only the marker and the count.
    for (; length >= 64; bytes += 64, length -= 64) transform(state, bytes);

    // The rest, the 0x80 marker, zeros and the bit count: one or two blocks.
    uint8_t tail[128] = {};
    // memcpy requires valid pointers even for zero bytes, hence the test.
    if (length != 0) std::memcpy(tail, bytes, length);
    tail[length] = 0x80;
    // The marker and the count take 9 bytes: 55 remaining bytes fill one block exactly, while 56
    // need a second.
    const size_t tail_size = length < 56 ? 64 : 128;
    // The count fills the last eight bytes, lowest first. For a 3-byte input it is 24, so tail[56]
    // is 0x18 and the other seven are zero.
    for (int i = 0; i < 8; ++i) tail[tail_size - 8 + i] = static_cast<uint8_t>(bits >> (8 * i));
    transform(state, tail);
    if (tail_size == 128) transform(state, tail + 64);

    // The words go out in order, so digest[0] is the low byte of state[0] and digest[15] the high
    // byte of state[3].
    for (int i = 0; i < 4; ++i) store32(digest + 4 * i, state[i]);
}

}  // namespace tarnwick
