/*
 * Computes MD5 digests over data fed in pieces of any size, and draws pseudo-random numbers by
 * hashing a state over and over. update gathers bytes in buffer_ and hands full 64-byte blocks to
 * transform, which folds them into state_; final pads the message, writes the digest and wipes the
 * context. One context therefore runs init, updates, final, and needs init again before reuse.
 * RandomSource follows that cycle at each draw and keeps the digest as its next state, under its
 * own mutex.
 */
#include "foundation/Md5Digest.h"

#include <cstring>

#include "platform/kernel/Clock.h"

namespace {
constexpr uint32_t kInit[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// n must stay within 1 to 31, as a shift by 32 is undefined; kShift holds 4 to 23.
uint32_t rotl(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

uint32_t le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void putLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
} // namespace

void Md5Digest::init() {
    std::memcpy(state_, kInit, sizeof state_);
    count_[0] = count_[1] = 0;
    std::memset(buffer_, 0, sizeof buffer_);
}

// Each of the 64 steps mixes in one message word. g picks the word, and each group of 16 steps
// uses all 16 words in a different order: step 17 takes word (5 * 17 + 1) % 16 = 6.
void Md5Digest::transform(const uint8_t block[64]) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = le32(block + 4 * i);
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (b & d) | (c & ~d);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        // The four words change roles at each step; the old d is saved because c overwrites it
        // before it becomes a.
        uint32_t t = d;
        d = c;
        c = b;
        b = b + rotl(a + f + kSine[i] + x[g], kShift[i]);
        a = t;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
}

void Md5Digest::update(const void* bytes, size_t length) {
    const auto* in = static_cast<const uint8_t*>(bytes);
    // count_ is in bits, so this is the number of bytes already waiting in buffer_.
    size_t index = (count_[0] >> 3) & 0x3f;
    // Joining both words lets a carry out of the low one reach the high one.
    uint64_t bits = (uint64_t{count_[1]} << 32 | count_[0]) + uint64_t{length} * 8;
    count_[0] = static_cast<uint32_t>(bits);
    count_[1] = static_cast<uint32_t>(bits >> 32);
    size_t room = 64 - index;
    size_t i = 0;
    // With 60 bytes waiting and 10 arriving, room is 4: those complete a block, and the other 6
    // start the buffer afresh.
    if (length >= room) {
        std::memcpy(buffer_ + index, in, room);
        transform(buffer_);
        for (i = room; i + 64 <= length; i += 64)
            transform(in + i);
        index = 0;
    }
    if (i < length) std::memcpy(buffer_ + index, in + i, length - i);
}

void Md5Digest::final(uint8_t out[kMd5Size]) {
    // The length is taken before padding, because update counts the padding bytes too.
    uint8_t bits[8];
    putLe32(bits, count_[0]);
    putLe32(bits + 4, count_[1]);
    size_t index = (count_[0] >> 3) & 0x3f;
    // Pads to 56 bytes modulo 64, so the 8 length bytes end a block exactly. Index 55 needs 1
    // byte, index 56 needs 64, the most kPad supplies.
    size_t padLen = index < 56 ? 56 - index : 120 - index;
    static const uint8_t kPad[64] = {0x80};
    update(kPad, padLen);
    update(bits, 8);
    for (int i = 0; i < 4; ++i)
        putLe32(out + 4 * i, state_[i]);
    // Zeros are not the starting values that init sets, so updating without init would not give an
    // MD5 digest.
    std::memset(state_, 0, sizeof state_);
    std::memset(count_, 0, sizeof count_);
    std::memset(buffer_, 0, sizeof buffer_);
}

Md5Bytes Md5Digest::final() {
    Md5Bytes out{};
    final(out.data());
    return out;
}

std::string Md5Digest::toHex(const uint8_t digest[kMd5Size]) {
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * kMd5Size);
    for (size_t i = 0; i < kMd5Size; ++i) {
        text.push_back(kHex[digest[i] >> 4]);
        text.push_back(kHex[digest[i] & 15]);
    }
    return text;
}

Md5Bytes Md5Digest::of(std::string_view bytes) {
    Md5Digest md5;
    md5.update(bytes);
    return md5.final();
}

void RandomSource::seed(uint32_t value) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        putLe32(state_, value);
    }
    // Drawn after the inner scope frees the mutex: next locks it again, and std::mutex is not
    // re-entrant. Only the first 4 state bytes were replaced; the other 12 carry over.
    next();
}

uint32_t RandomSource::next() {
    std::lock_guard<std::mutex> guard(mutex_);
    uint8_t tick[4];
    putLe32(tick, kernel::tickCount());
    md5_.init();
    md5_.update(state_, sizeof state_);
    md5_.update(tick, sizeof tick);
    // The digest may overwrite state_ because its old bytes were already hashed. The number
    // returned is its first 4 bytes.
    md5_.final(state_);
    return le32(state_);
}

RandomSource& messageIdSource() {
    static RandomSource source;
    return source;
}
