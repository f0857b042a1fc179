/*
 * Checks the record of one mail host: how it is loaded from the registry, compared with other
 * hosts and partly written back. The first tests work on plain values in memory, namely address
 * and port pairs, their binary list form, the name digest and the rules for a clash between hosts.
 * The later ones share a fixture that creates the key of host "vh1" in a test hive; they store
 * values under it, load a record and compare the two. Loading is not purely a read, since it
 * stores a name digest when the key has none.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "foundation/Registry.h"
#include "foundation/VirtualHost.h"
#include "tests/platform/registry/HiveFixture.h"

namespace {

// Puts the first part in the highest byte, so ip(10, 0, 0, 1) is 0x0A000001.
constexpr uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | d;
}

// Gets the expected digest from the system's md5sum, independently of the code under test. printf
// '%s' adds no newline, which would change the digest. The text stands between single quotes in
// the command and so must not contain one. The first 32 characters of the output are the hex
// digest; the file name column after it is not read.
std::string md5sumOf(const std::string& text) {
    std::string cmd = "printf '%s' '" + text + "' | md5sum";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return "";
    char buf[64] = {};
    size_t n = fread(buf, 1, 32, p);
    pclose(p);
    return std::string(buf, n);
}

// Two endpoints clash when the addresses are equal and either port of one equals either port of
// the other. In the first row port 25 is the first port on one side and the second on the other,
// and still counts. Each pair is tried both ways round, as the result must not depend on the
// order.
TEST(HostEndpoint, SameAs) {
    struct {
        HostEndpoint a, b;
        bool same;
    } cases[] = {
        {{ip(10, 0, 0, 1), 25, 110}, {ip(10, 0, 0, 1), 2525, 25}, true},
        {{ip(10, 0, 0, 1), 25, 110}, {ip(10, 0, 0, 2), 25, 110}, false},
        {{ip(10, 0, 0, 1), 25, 110}, {ip(10, 0, 0, 1), 2525, 2110}, false},
        {{0, 0, 0}, {0, 0, 0}, true},
        {{0, 0, 65535}, {0, 1, 65535}, true},
        {{0, 110, 1}, {0, 2, 110}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a.sameAs(c.b), c.same);
        EXPECT_EQ(c.b.sameAs(c.a), c.same);
    }
}

TEST(IpList, EightByteLittleEndianForm) {
    std::vector<HostEndpoint> list = {{ip(10, 0, 0, 1), 2525, 65535}, {0, 0, 0}};
    std::vector<uint8_t> bytes = encodeIpList(list);
    // The address 0x0A000001 is stored lowest byte first as 01 00 00 0A, port 2525 (0x09DD) as DD
    // 09, and 65535 as FF FF.
    const std::vector<uint8_t> want = {0x01, 0x00, 0x00, 0x0A, 0xDD, 0x09, 0xFF, 0xFF,
                                       0,    0,    0,    0,    0,    0,    0,    0};
    EXPECT_EQ(bytes, want);
    auto back = parseIpList(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, list);
    // An empty list is refused, and so is one whose length is not a multiple of eight, such as 12
    // bytes.
    EXPECT_FALSE(parseIpList({}));
    EXPECT_FALSE(parseIpList(std::vector<uint8_t>(12)));
}

TEST(VirtualHostRecord, NameHashIsTheDigestOfTheNameBytes) {
    VirtualHost vh;
    vh.setName("vh1");
    EXPECT_EQ(Md5Digest::toHex(vh.nameHash), md5sumOf("vh1"));
    EXPECT_EQ(vh.name, "vh1");
}

// One shared thing is enough for a clash: the domain or the mail directory, both compared without
// regard to case, or a pair of endpoints. Each step changes one of them and sets the others apart,
// so that the result has a single cause.
TEST(VirtualHostRecord, Conflicts) {
    VirtualHost a, b;
    a.domain = "Example.COM";
    a.mailDirectory = "/srv/a/";
    b.domain = "example.com";
    b.mailDirectory = "/srv/b/";
    EXPECT_TRUE(a.conflictsWith(b));
    b.domain = "other.org";
    EXPECT_FALSE(a.conflictsWith(b));
    b.mailDirectory = "/SRV/A/";
    EXPECT_TRUE(a.conflictsWith(b));
    b.mailDirectory = "/srv/b/";
    a.endpoints = {{ip(10, 0, 0, 1), 25, 110}};
    // The first entry differs in address; the second clashes through port 25. Removing it below
    // ends the conflict.
    b.endpoints = {{ip(10, 0, 0, 2), 25, 110}, {ip(10, 0, 0, 1), 2525, 25}};
    EXPECT_TRUE(a.conflictsWith(b));
    b.endpoints.pop_back();
    EXPECT_FALSE(a.conflictsWith(b));
}

class VirtualHostRegistry : public HiveTest {
  protected:
    void SetUp() override {
        // The base class has to prepare the hive before a key can be created in it.
        HiveTest::SetUp();
        key = create(std::string(kProductKeyPath) + "\\vh1");
    }
    HKEY key = nullptr;
};

TEST_F(VirtualHostRegistry, LoadsTheInstanceValues) {
    // The stored name is cut at the tab and put into lower case, giving "mail.example.com".
    setText(key, "DomainName", "Mail.Example.COM\tjunk");
    setText(key, "MailPath", "/var/mail/vh1/");
    std::vector<uint8_t> list = encodeIpList({{0, 0, 0}, {ip(10, 0, 0, 1), 2525, 65535}});
    ASSERT_EQ(regWriteBinary(key, "IPList", list.data(), DWORD(list.size())), 0);
    setDword(key, "Running", 4);

    VirtualHost vh;
    ASSERT_EQ(vh.load("vh1"), VirtualHost::kLoaded);
    EXPECT_EQ(vh.name, "vh1");
    EXPECT_EQ(vh.domain, "mail.example.com");
    EXPECT_EQ(vh.mailDirectory, "/var/mail/vh1/");
    ASSERT_EQ(vh.endpoints.size(), 2u);
    EXPECT_EQ(vh.endpoints[0], HostEndpoint(0, 0, 0));
    EXPECT_EQ(vh.endpoints[1], HostEndpoint(ip(10, 0, 0, 1), 2525, 65535));
    EXPECT_EQ(vh.running, 4u);

    // The missing NameHash was written: 16 bytes, the digest of the name.
    DWORD type = 0;
    std::vector<uint8_t> hash = get(key, "NameHash", &type);
    EXPECT_EQ(type, REG_BINARY);
    ASSERT_EQ(hash.size(), 16u);
    EXPECT_EQ(Md5Digest::toHex(hash.data()), md5sumOf("vh1"));
}

// Missing values are no error: the record gets an empty domain, a running value of 0 and a single
// endpoint of zeros.
TEST_F(VirtualHostRegistry, MissingOrMalformedValues) {
    VirtualHost vh;
    ASSERT_EQ(vh.load("vh1"), VirtualHost::kLoaded);
    EXPECT_EQ(vh.domain, "");
    EXPECT_EQ(vh.running, 0u);
    ASSERT_EQ(vh.endpoints.size(), 1u);
    EXPECT_EQ(vh.endpoints[0], HostEndpoint(0, 0, 0));

    std::vector<uint8_t> twelve(12, 0x7F);
    ASSERT_EQ(regWriteBinary(key, "IPList", twelve.data(), 12), 0);
    // Loads into the same record again. The 12-byte list can't be parsed, so the default endpoint
    // comes back, and it replaces the earlier entry instead of being added to it.
    ASSERT_EQ(vh.load("vh1"), VirtualHost::kLoaded);
    ASSERT_EQ(vh.endpoints.size(), 1u);
    EXPECT_EQ(vh.endpoints[0], HostEndpoint(0, 0, 0));

    // A host without a key is reported as such, and trying to load it must not create the key.
    EXPECT_EQ(vh.load("vh2"), VirtualHost::kNoKey);
    HKEY missing = nullptr;
    EXPECT_NE(
        RegOpenKeyA(HKEY_LOCAL_MACHINE, (std::string(kProductKeyPath) + "\\vh2").c_str(), &missing),
        ERROR_SUCCESS); // never created
}

TEST_F(VirtualHostRegistry, StoredNameHashIsUsedAsItIs) {
    uint8_t stored[16];
    // The bytes A0 to AF are not the digest of "vh1", so a load that computed the hash afresh
    // would be noticed, both in the record and in the registry.
    for (int i = 0; i < 16; ++i)
        stored[i] = uint8_t(0xA0 + i);
    ASSERT_EQ(regWriteBinary(key, "NameHash", stored, 16), 0);
    VirtualHost vh;
    ASSERT_EQ(vh.load("vh1"), VirtualHost::kLoaded);
    EXPECT_EQ(std::vector<uint8_t>(vh.nameHash.begin(), vh.nameHash.end()),
              std::vector<uint8_t>(stored, stored + 16));
    EXPECT_EQ(get(key, "NameHash"), std::vector<uint8_t>(stored, stored + 16));
}

TEST_F(VirtualHostRegistry, MailPathTooLongIsRefusedNotCut) {
    // The slash makes this one character longer than the limit. The load fails and leaves the
    // directory empty, where a shortened path would name a different directory.
    setText(key, "MailPath", "/" + std::string(kMailDirectoryMax, 'x'));
    VirtualHost vh;
    EXPECT_EQ(vh.load("vh1"), VirtualHost::kPathTooLong);
    EXPECT_EQ(vh.mailDirectory, "");
    setText(key, "MailPath", std::string(kMailDirectoryMax, 'y'));
    EXPECT_EQ(vh.load("vh1"), VirtualHost::kLoaded);
    EXPECT_EQ(vh.mailDirectory.size(), kMailDirectoryMax);
}

// setRunning changes the registry value and the field together; the second record shows that the
// value outlives the first.
TEST_F(VirtualHostRegistry, RunningRoundTrip) {
    VirtualHost vh;
    ASSERT_EQ(vh.load("vh1"), VirtualHost::kLoaded);
    EXPECT_TRUE(vh.setRunning(1));
    EXPECT_EQ(getDword(key, "Running"), 1u);
    EXPECT_EQ(vh.running, 1u);
    EXPECT_TRUE(vh.setRunning(0));
    EXPECT_EQ(getDword(key, "Running"), 0u);
    VirtualHost again;
    ASSERT_EQ(again.load("vh1"), VirtualHost::kLoaded);
    EXPECT_EQ(again.running, 0u);

    // Has a name but no key in the registry, so there is nowhere to store the value and the call
    // reports failure.
    VirtualHost orphan;
    orphan.setName("vh9");
    EXPECT_FALSE(orphan.setRunning(1));
}

} // namespace
