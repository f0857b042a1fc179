/*
 * Checks buffered writing and reading over a byte device, the file-backed device and the position
 * arithmetic of the plain buffer. The buffers are a few bytes long in many tests, so that data has
 * to cross block borders. An in-memory device counts calls and injects failures, while a temporary
 * file serves where bytes must survive from a writer to a reader. Written data reaches the device
 * in full blocks or on flush, so the tests flush before they look at the rest.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "TestSupport.h"
#include "foundation/ByteStream.h"

namespace {
// A temporary FILE, closed and removed at the end.
struct TempFile {
    TempFile() : file(std::tmpfile()) {}
    ~TempFile() {
        if (file) std::fclose(file);
    }
    // The flush comes first so that bytes still held by stdio are read back as well. The file is
    // left positioned at its end, so a caller that wants to read it again has to rewind.
    std::string contents() {
        std::fflush(file);
        std::rewind(file);
        std::string s;
        char b[256];
        size_t n;
        while ((n = std::fread(b, 1, sizeof b, file)) > 0)
            s.append(b, n);
        return s;
    }
    FILE* file;
};
} // namespace

TEST(BufferedWriter, WritesFullBlocksAndKeepsTheRestUntilFlush) {
    MemoryStream device;
    BufferedWriter w(4, &device);
    // With a 4-byte buffer, 10 bytes make two full blocks, 8 bytes in two device writes, and the
    // last 2 stay buffered.
    EXPECT_EQ(w.write("0123456789", 10), 10);
    EXPECT_EQ(device.output.size(), 8u);
    EXPECT_EQ(device.writes, 2);
    EXPECT_EQ(w.fill(), 2u);
    EXPECT_EQ(w.flush(), 0);
    EXPECT_EQ(std::string(device.output.begin(), device.output.end()), "0123456789");
    EXPECT_EQ(w.flush(), 0); // nothing buffered
    EXPECT_EQ(w.write("x", 0), 0);
}

TEST(BufferedWriter, ResultCodes) {
    BufferedWriter none(16, nullptr);
    EXPECT_EQ(none.write("a", 1), kStreamNoDevice);
    EXPECT_EQ(none.put4(uint32_t{1}), kStreamNoDevice);

    MemoryStream bad;
    bad.usable = false;
    BufferedWriter unusable(16, &bad);
    EXPECT_EQ(unusable.write("a", 1), kStreamNotUsable);

    MemoryStream failing;
    failing.failAfter = 3;
    BufferedWriter w(4, &failing);
    // The first block of 4 bytes already exceeds the device's limit of 3, so nothing reaches its
    // output.
    EXPECT_EQ(w.write("abcdef", 6), kStreamDeviceError);
    EXPECT_EQ(w.fill(), 0u); // a failed block is dropped

    MemoryStream flushFails;
    flushFails.failFlush = true;
    BufferedWriter f(8, &flushFails);
    // Two bytes fit into the buffer of 8, so the write succeeds and the device's failure comes out
    // only at the flush.
    EXPECT_EQ(f.write("ab", 2), 2);
    EXPECT_EQ(f.flush(), kStreamDeviceError);

    BufferedWriter noBuffer(0, &flushFails);
    EXPECT_EQ(noBuffer.write("ab", 2), kStreamNotUsable); // reports instead of looping
}

TEST(BufferedWriter, FlushOnAFileInErrorWritesNothing) {
    TempFile tmp;
    ASSERT_TRUE(tmp.file);
    FileStream fs(tmp.file);
    BufferedWriter w(16, &fs);
    // These bytes stay in the 16-byte buffer while another file fails below; the flush at the end
    // shows that they were not affected.
    EXPECT_EQ(w.write("abc", 3), 3);
    // Reading a write-only handle sets the error indicator.
    FILE* wo = std::fopen("/dev/null", "w");
    ASSERT_TRUE(wo);
    std::fgetc(wo);
    ASSERT_TRUE(std::ferror(wo));
    FileStream broken(wo);
    BufferedWriter b(16, &broken);
    EXPECT_EQ(b.write("abc", 3), kStreamNotUsable);
    EXPECT_FALSE(broken.good());
    std::fclose(wo);
    EXPECT_EQ(w.flush(), 0);
    EXPECT_EQ(tmp.contents(), "abc");
}

TEST(BufferedReader, ReadsAcrossRefillsInOrder) {
    TempFile tmp;
    std::fwrite("0123456789", 1, 10, tmp.file);
    std::rewind(tmp.file);
    FileStream fs(tmp.file);
    BufferedReader r(4, &fs);
    char out[16] = {};
    // One call spans several refills, since the buffer takes at most 4 of the 10 bytes at a time.
    EXPECT_EQ(r.read(out, 10), 10);
    EXPECT_STREQ(out, "0123456789");
    EXPECT_EQ(r.read(out, 5), 0); // end of the device
    EXPECT_EQ(r.getChar(), -1);
}

TEST(BufferedReader, TypedValuesAndBytesAbove127) {
    TempFile tmp;
    FileStream fs(tmp.file);
    {
        // At 5 bytes the buffer is smaller than the first value, so values are split across
        // blocks. The sizes add up to 8 + 4 + 4 + 2 + 1 + 1 = 20 bytes.
        BufferedWriter w(5, &fs);
        // The typed calls return the number of values written, 1, and not the number of bytes.
        EXPECT_EQ(w.put8(uint64_t{0x0102030405060708}), 1);
        EXPECT_EQ(w.put4(int32_t{-2}), 1);
        EXPECT_EQ(w.put4(1.5f), 1);
        EXPECT_EQ(w.put2(uint16_t{0xBEEF}), 1);
        EXPECT_EQ(w.put1(uint8_t{0x7F}), 1);
        EXPECT_EQ(w.putChar(0xFF), 0xFF);
        EXPECT_EQ(w.flush(), 0);
    }
    std::string bytes = tmp.contents();
    ASSERT_EQ(bytes.size(), 20u);
    EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 0x08); // machine order, little-endian
    std::rewind(tmp.file);
    BufferedReader r(3, &fs);
    uint64_t v8 = 0;
    int32_t v4 = 0;
    float f = 0;
    uint16_t v2 = 0;
    uint8_t v1 = 0;
    EXPECT_EQ(r.get8(v8), 1);
    EXPECT_EQ(v8, 0x0102030405060708u);
    EXPECT_EQ(r.get4(v4), 1);
    EXPECT_EQ(v4, -2);
    EXPECT_EQ(r.get4(f), 1);
    EXPECT_EQ(f, 1.5f);
    EXPECT_EQ(r.get2(v2), 1);
    EXPECT_EQ(v2, 0xBEEF);
    EXPECT_EQ(r.get1(v1), 1);
    // The byte 0xFF must come back as 255; sign extension would turn it into -1, the result that
    // means the end.
    EXPECT_EQ(r.getChar(), 255);
    EXPECT_EQ(r.getChar(), -1);
    EXPECT_EQ(r.get4(v4), 0); // nothing arrived
}

TEST(BufferedReader, ResultCodesAndShortDevices) {
    BufferedReader none(8, nullptr);
    char b[4];
    EXPECT_EQ(none.read(b, 4), kStreamNoDevice);
    EXPECT_EQ(none.refill(), kStreamNoDevice);
    MemoryStream bad(bytesOf({1, 2}));
    bad.usable = false;
    BufferedReader unusable(8, &bad);
    EXPECT_EQ(unusable.read(b, 2), kStreamNotUsable);
    EXPECT_EQ(unusable.getChar(), -1);

    MemoryStream trickle(bytesOf({1, 2, 3, 4, 5}));
    // The read below must keep refilling until it has all 5 bytes and not stop at the first short
    // one.
    trickle.chunk = 1; // a device that gives one byte per read
    BufferedReader r(8, &trickle);
    uint8_t out[5] = {};
    EXPECT_EQ(r.read(out, 5), 5);
    EXPECT_EQ(out[4], 5);
    BufferedReader noBuffer(0, &trickle);
    EXPECT_EQ(noBuffer.read(out, 1), kStreamNotUsable);
}

TEST(FileStream, WithoutAFile) {
    FileStream fs;
    char b[1];
    EXPECT_EQ(fs.read(b, 1), -1);
    EXPECT_EQ(fs.write(b, 1), -1);
    EXPECT_EQ(fs.flush(), -1);
    EXPECT_FALSE(fs.good());
}

TEST(IoBuffer, Positions) {
    IoBuffer b(8);
    EXPECT_EQ(b.capacity(), 8u);
    EXPECT_EQ(b.freeSpace(), 8u);
    std::memcpy(b.writePtr(), "abcdef", 6);
    b.commit(6);
    EXPECT_EQ(b.available(), 6u);
    b.consume(2);
    EXPECT_EQ(*b.readPtr(), 'c');
    EXPECT_EQ(b.available(), 4u);
    // The write position stops at 8 and 2 bytes were already consumed, which gives the 6 available
    // below.
    b.commit(100); // never past the capacity
    EXPECT_TRUE(b.full());
    EXPECT_EQ(b.available(), 6u);
    // Taking the last byte sends both positions back to the start; otherwise the full buffer would
    // have no free space left.
    b.consume(6);
    EXPECT_EQ(b.available(), 0u);
    EXPECT_EQ(b.freeSpace(), 8u); // both positions back at 0
    EXPECT_EQ(b.readPtr(), b.data());
}
