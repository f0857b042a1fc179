/*
 * Checks the address filter's decision and the two forms in which it is stored or sent. A filter
 * is a list of ranges plus an exclude flag: with the flag set the listed addresses are refused,
 * without it they are the ones let in, and loopback passes in both modes. The registry form keeps
 * the flag in a value of its own, while the stream form puts it in front of the ranges. Stream
 * tests run over a real loopback connection whose raw end the test reads and feeds.
 */
#include "foundation/IPFilter.h"

#include <chrono>
#include <gtest/gtest.h>

#include "socket_pair.h"

namespace {

constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return a << 24 | b << 16 | c << 8 | d;
}

TEST(IPFilter, AllowedFollowsRangesExcludeAndLoopback) {
    struct Case {
        bool exclude;
        std::vector<IPRange> ranges;
        uint32_t address;
        bool allowed;
    } cases[] = {
        {true, {}, ip(192, 0, 2, 1), true},
        {false, {}, ip(192, 0, 2, 1), false},
        {false, {}, ip(127, 0, 0, 1), true},
        {false, {}, ip(127, 255, 255, 255), true},
        {false, {{ip(10, 0, 0, 0), 255}}, ip(10, 0, 0, 0), true},
        {false, {{ip(10, 0, 0, 0), 255}}, ip(10, 0, 0, 255), true},
        {false, {{ip(10, 0, 0, 0), 255}}, ip(10, 0, 1, 0), false},
        {false, {{ip(10, 0, 0, 0), 255}}, ip(127, 0, 0, 1), true},
        {true, {{ip(10, 0, 0, 0), 255}}, ip(10, 0, 0, 7), false},
        {true, {{ip(10, 0, 0, 0), 255}}, ip(10, 0, 1, 0), true},
        {true, {{ip(10, 0, 0, 0), 255}}, ip(127, 0, 0, 1), true},
        {false, {{ip(10, 1, 1, 1), 0}}, ip(10, 1, 1, 1), true},
        {false, {{ip(10, 1, 1, 1), 0}}, ip(10, 1, 1, 2), false},
        // Ranges in descending order are still exact.
        {false, {{ip(20, 0, 0, 0), 10}, {ip(10, 0, 0, 0), 10}}, ip(10, 0, 0, 5), true},
        {false, {{ip(20, 0, 0, 0), 10}, {ip(10, 0, 0, 0), 10}}, ip(15, 0, 0, 0), false},
        // A range at the top of the address space does not wrap around.
        {false, {{ip(255, 255, 255, 0), 0x1000}}, ip(255, 255, 255, 255), true},
        {false, {{ip(255, 255, 255, 0), 0x1000}}, ip(0, 0, 0, 5), false},
        {false, {{0, 0xFFFFFFFF}}, ip(200, 1, 1, 1), true},
    };
    for (const Case& c : cases) {
        IPFilter f;
        f.setExclude(c.exclude);
        for (auto& r : c.ranges)
            f.add(r.start, r.extent);
        EXPECT_EQ(f.allowed(c.address), c.allowed)
            << std::hex << c.address << " exclude " << c.exclude;
    }
}

TEST(IPFilter, RegistryFormLoadsWholeRangesAndTheFlag) {
    IPFilter f;
    std::vector<uint8_t> value = {0, 0, 0, 10, 255, 0, 0, 0, 5, 0, 0, 192, 0, 0, 0, 0, 9, 9, 9, 9};
    f.loadValues(value, std::nullopt);
    ASSERT_EQ(f.count(), 2u);
    EXPECT_EQ(f.exclude(), 1) << "a missing flag leaves exclude set";
    IPRange r;
    ASSERT_TRUE(f.get(0, r));
    EXPECT_EQ(r.start, ip(10, 0, 0, 0));
    EXPECT_EQ(r.extent, 255u);
    ASSERT_TRUE(f.get(1, r));
    EXPECT_EQ(r.start, ip(192, 0, 0, 5));
    EXPECT_FALSE(f.get(2, r));
    value.resize(16);
    EXPECT_EQ(f.binaryValue(), value);
    f.loadValues(std::nullopt, 0x100);
    EXPECT_EQ(f.count(), 0u);
    EXPECT_EQ(f.exclude(), 0) << "the low byte is the flag";
    EXPECT_TRUE(f.binaryValue().empty());
    EXPECT_EQ(IPFilter::flagValueName("SMTPFilter"), "SMTPFilterExclude");
}

TEST(IPFilter, SavedAndLoadedThroughTheRegistry) {
    char dir[] = "/tmp/quillon-ipf.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // Has to be set before the key is opened, so that the registry calls work in the fresh
    // directory.
    setenv("QUILLON_REGISTRY", dir, 1);
    HKEY key;
    ASSERT_EQ(regOpenOrCreate(HKEY_LOCAL_MACHINE, "SOFTWARE\\Test\\vh1", &key), 0);
    IPFilter f;
    f.setExclude(false);
    f.add(ip(10, 0, 0, 0), 255);
    f.add(ip(192, 0, 2, 7), 0);
    f.save(key, "SMTPFilter");
    auto bin = regReadBinary(key, "SMTPFilter");
    ASSERT_TRUE(bin);
    EXPECT_EQ(bin->size(), 16u);
    // Starts at a value other than the expected 0, so a read that stores nothing is noticed.
    DWORD d = 9;
    EXPECT_EQ(regReadDword(key, "SMTPFilterExclude", &d), 0);
    EXPECT_EQ(d, 0u);
    IPFilter back;
    back.load(key, "smtpfilter"); // value names are case-blind
    EXPECT_EQ(back.count(), 2u);
    EXPECT_EQ(back.exclude(), 0);
    EXPECT_TRUE(back.allowed(ip(192, 0, 2, 7)));
    EXPECT_FALSE(back.allowed(ip(192, 0, 2, 8)));

    IPFilter empty;
    // A filter without ranges still writes its value, with no bytes in it, so the read below finds
    // an empty value and not a missing one.
    empty.save(key, "POP3Filter");
    bin = regReadBinary(key, "POP3Filter");
    ASSERT_TRUE(bin);
    EXPECT_TRUE(bin->empty());
    back.load(key, "POP3Filter");
    EXPECT_EQ(back.count(), 0u);
    EXPECT_EQ(back.exclude(), 1);
    back.load(key, "NoSuchFilter");
    EXPECT_EQ(back.count(), 0u);
    EXPECT_EQ(back.exclude(), 1);
    RegCloseKey(key);
}

TEST(IPFilter, AssignCopiesRangesAndFlag) {
    IPFilter a, b;
    a.setExclude(false);
    a.add(ip(10, 0, 0, 0), 3);
    // Gives the target a range of its own, so the count of 1 below shows that assign replaces the
    // list and does not append.
    b.add(1, 1);
    b.assign(a);
    EXPECT_EQ(b.count(), 1u);
    EXPECT_EQ(b.exclude(), 0);
    EXPECT_TRUE(b.allowed(ip(10, 0, 0, 3)));
    EXPECT_EQ(b.remove(0), 0);
    EXPECT_EQ(b.remove(0), -1);
    // Clearing also sets the exclude flag again, which assign had copied as 0.
    b.clear();
    EXPECT_EQ(b.exclude(), 1);
}

TEST(IPFilter, StreamFormRoundTrips) {
    SocketPair p;
    IPFilter empty;
    empty.setExclude(false);
    EXPECT_EQ(empty.write(p.sock.get()), 0);
    // Bytes may still wait in the socket's buffer, and take would block on them.
    p.sock->flush();
    EXPECT_EQ(p.take(5), std::string(5, '\0'));

    IPFilter f;
    f.add(ip(10, 0, 0, 0), 255);
    f.add(ip(192, 168, 1, 1), 0);
    EXPECT_EQ(f.write(p.sock.get()), 0);
    p.sock->flush();
    std::string wire = p.take(21);
    // One flag byte, a 4-byte count and two ranges of 8 bytes make 21. Numbers are big-endian
    // here, unlike in the registry form. The explicit length is needed because the text contains
    // zero bytes.
    EXPECT_EQ(wire, std::string("\x01\0\0\0\x02\x0a\0\0\0\0\0\0\xff\xc0\xa8\x01\x01\0\0\0\0", 21));

    p.feed(wire);
    IPFilter back;
    EXPECT_EQ(back.read(p.sock.get()), 0);
    EXPECT_EQ(back.count(), 2u);
    EXPECT_EQ(back.exclude(), 1);
    EXPECT_FALSE(back.allowed(ip(10, 0, 0, 9)));
    EXPECT_EQ(empty.write(nullptr), -1);
    EXPECT_EQ(back.read(nullptr), -1);
}

TEST(IPFilter, StreamCountIsCappedAndShortStreamsFail) {
    SocketPair p;
    IPFilter f;
    f.add(1, 1);
    // Announces 0xFFFFFFFF ranges and sends none, while the connection stays open. The read must
    // refuse the count itself; waiting for the ranges would break the time limit below.
    p.feed(std::string("\x00\xff\xff\xff\xff", 5));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(f.read(p.sock.get()), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(f.count(), 0u);

    // Announces two ranges but carries only one, 5 + 8 = 13 bytes. Closing the raw end makes the
    // read meet the end of the stream and not wait for more.
    p.feed(std::string("\x00\x00\x00\x00\x02\x0a\x00\x00\x00\x00\x00\x00\x01", 13));
    p.closeRaw();
    EXPECT_EQ(f.read(p.sock.get()), -1);
    // The range that did arrive whole is not kept, and the flag is back at 1 although the stream
    // carried 0.
    EXPECT_EQ(f.count(), 0u);
    EXPECT_EQ(f.exclude(), 1);
}

} // namespace
