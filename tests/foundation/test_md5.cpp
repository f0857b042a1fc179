/*
 * Checks MD5 digests against published answers and the system's md5sum tool, and then the random
 * source built on the digest. The same bytes go through the class and, by way of a temporary file,
 * through md5sum, so an error in either the expected text or the code shows up. Further tests
 * cover input fed in pieces, reuse of a context after it is finished, and draws under a fixed
 * clock.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "TestSupport.h"
#include "foundation/Md5Digest.h"
#include "platform/kernel/Clock.h"

namespace {
const std::pair<std::string, std::string> kRfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

// The tool prints the digest first and the file name after it, so the first 32 characters are the
// hex form.
std::string md5sumOf(const std::string& path) {
    std::string out = runCommand("md5sum " + path);
    return out.substr(0, 32);
}
} // namespace

TEST(Md5Digest, Rfc1321SuiteAgreesWithMd5sum) {
    std::string path = "/tmp/quillon-md5-" + std::to_string(::getpid());
    for (const auto& [text, hex] : kRfc1321) {
        EXPECT_EQ(Md5Digest::toHex(Md5Digest::of(text)), hex) << text;
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        EXPECT_EQ(md5sumOf(path), hex) << text;
    }
    std::remove(path.c_str());
}

TEST(Md5Digest, LargeFileInOddPiecesAgreesWithMd5sum) {
    std::string path = "/tmp/quillon-md5-large-" + std::to_string(::getpid());
    // 5 MiB is a multiple of the 64-byte MD5 block. The extra 37 bytes make the input end inside a
    // block.
    std::string data(5 * 1024 * 1024 + 37, '\0');
    uint32_t x = 12345;
    for (char& c : data) {
        // A generator with a fixed start and unsigned wraparound, so every run hashes the same
        // bytes.
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 23);
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
    Md5Digest md5;
    size_t pos = 0, step = 1;
    while (pos < data.size()) {
        size_t n = std::min(step, data.size() - pos);
        md5.update(data.data() + pos, n);
        pos += n;
        // Runs 1, 4, 13, 40, 121 and so on. The added 1 keeps the step above zero, so the loop
        // always moves forward.
        step = step * 3 % 9973 + 1; // piece sizes across every block boundary
    }
    uint8_t digest[kMd5Size];
    md5.final(digest);
    EXPECT_EQ(Md5Digest::toHex(digest), md5sumOf(path));
    std::remove(path.c_str());
}

TEST(Md5Digest, HexFormAndFinalClearsTheContext) {
    Md5Bytes d{};
    for (size_t i = 0; i < d.size(); ++i)
        d[i] = static_cast<uint8_t>(0xF0 + i);
    std::string hex = Md5Digest::toHex(d);
    EXPECT_EQ(hex.size(), 32u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    Md5Digest md5;
    md5.update("abc");
    md5.final();
    // Without init the context is not in its starting state, so the same text must give another
    // digest.
    md5.update("abc");
    EXPECT_NE(Md5Digest::toHex(md5.final()), "900150983cd24fb0d6963f7d28e17f72");
    md5.init();
    md5.update("abc");
    EXPECT_EQ(Md5Digest::toHex(md5.final()), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(RandomSource, StateIsMd5OfStateAndTicks) {
    // The tick count stands still during the test, so differing draws can come only from the
    // changing state.
    kernel::ManualClock clock(2026, 1, 1);
    clock.setTickCount(0x01020304);
    kernel::ScopedClock use(clock);
    RandomSource r;
    // First draw from the zero state: MD5 of 16 zero bytes and the tick, low byte first.
    std::string input(16, '\0');
    input += std::string("\x04\x03\x02\x01", 4);
    Md5Bytes expect = Md5Digest::of(input);
    uint32_t first = r.next();
    EXPECT_EQ(first, uint32_t(expect[0]) | uint32_t(expect[1]) << 8 | uint32_t(expect[2]) << 16 |
                         uint32_t(expect[3]) << 24);
    // Draws within one tick still differ, since the state moves each time.
    std::set<uint32_t> seen{first};
    for (int i = 0; i < 100; ++i)
        seen.insert(r.next());
    EXPECT_EQ(seen.size(), 101u);
    // Seeding is repeatable for the same tick.
    RandomSource a, b;
    a.seed(42);
    b.seed(42);
    EXPECT_EQ(a.next(), b.next());
    b.seed(43);
    EXPECT_NE(a.next(), b.next());
}
