/*
 * Checks the DNS message code byte by byte, without a network: names in label form, the bytes of a
 * query and the reading of answers. Answers come from a small builder whose header counts are
 * given up front and not adjusted as records are added, so a test states both and can make them
 * disagree on purpose. Its bytes start at the message ID, while a built query carries a two-byte
 * length first. The builder's names pass through LabelName, which refuses bad ones, so a broken
 * name has to be appended as raw bytes.
 */
#include "services/delivery/DnsMessage.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// DNS numbers go on the wire high byte first: 0x1234 is pushed as 0x12, 0x34.
void put16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
// When a name is refused, ASSERT_TRUE leaves only this helper: the failure is recorded, no name
// bytes are added and the caller goes on.
void putName(Bytes& b, const std::string& dotted) {
    LabelName n;
    ASSERT_TRUE(n.assign(dotted));
    b.insert(b.end(), n.bytes().begin(), n.bytes().end());
}

// Builds answers record by record; names may be compressed by hand.
struct Answer {
    // Open to the tests, which append raw bytes or patch a field after the helpers have run.
    Bytes b;
    // Writes the fixed 12-byte header, so the first question or record starts at offset 12. The
    // low four bits of the flags are the RCODE: 0 in 0x8180, 3 in 0x8183.
    explicit Answer(uint16_t flags = 0x8180, uint16_t qd = 1, uint16_t an = 0, uint16_t ns = 0,
                    uint16_t ar = 0) {
        put16(b, 0x1234);
        put16(b, flags);
        put16(b, qd);
        put16(b, an);
        put16(b, ns);
        put16(b, ar);
    }
    Answer& question(const std::string& name) {
        putName(b, name);
        put16(b, 15);
        put16(b, 1);
        return *this;
    }
    Answer& mx(const std::string& owner, uint16_t pref, const std::string& target) {
        // The RDATA is built apart because its length must stand in front of it: two bytes of
        // preference, then the exchanger's name without compression.
        Bytes rd;
        put16(rd, pref);
        putName(rd, target);
        return record(owner, 15, rd);
    }
    Answer& record(const std::string& owner, uint16_t type, const Bytes& rd) {
        putName(b, owner);
        put16(b, type);
        put16(b, 1);
        put16(b, 0);
        put16(b, 300);
        put16(b, static_cast<uint16_t>(rd.size()));
        b.insert(b.end(), rd.begin(), rd.end());
        return *this;
    }
    int32_t parse(std::vector<DnsRecord>& out) const {
        return parseDnsAnswer(b.data(), b.size(), out);
    }
};

TEST(DnsMessage, LabelFormOfNames) {
    LabelName n;
    ASSERT_TRUE(n.assign("mail.example"));
    EXPECT_EQ(n.bytes(), (Bytes{4, 'm', 'a', 'i', 'l', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0}));
    EXPECT_EQ(n.labelCount(), 2u);
    EXPECT_EQ(n.dotted(), "mail.example");
    // One closing dot is accepted and adds no label, yet the lone dot in the cases below is
    // refused.
    ASSERT_TRUE(n.assign("example.com."));
    EXPECT_EQ(n.labelCount(), 2u);
    ASSERT_TRUE(n.assign(""));
    EXPECT_TRUE(n.empty());

    const std::string label63(63, 'a'), label64(64, 'a');
    struct {
        std::string text;
        bool ok;
    } cases[] = {{label63 + ".com", true},
                 {label64 + ".com", false},
                 {"a..b", false},
                 {".a", false},
                 {".", false}};
    for (auto& c : cases)
        EXPECT_EQ(n.assign(c.text), c.ok) << c.text;

    std::string longest; // 4 * 63-byte labels make 253 characters, 255 bytes in label form
    for (int i = 0; i < 4; ++i)
        longest += (i ? "." : "") + std::string(i < 3 ? 63 : 61, 'x');
    // In label form this is 3 * 64 + 62 + 1 = 255 bytes, the limit. One more letter makes a last
    // label of 62, still legal by itself, so the refusal comes from the total of 256.
    EXPECT_TRUE(n.assign(longest));
    EXPECT_EQ(n.bytes().size(), 255u);
    EXPECT_FALSE(n.assign(longest + "y"));
    EXPECT_TRUE(n.bytes() == Bytes{0}) << "a refused name leaves the empty name";
}

TEST(DnsMessage, CandidatesJoinTailsAndRefuseOverlongNames) {
    LabelName name, own;
    ASSERT_TRUE(name.assign("foo"));
    ASSERT_TRUE(own.assign("mail.example.com"));
    std::vector<std::string> got;
    // k = 0 is the bare name; k = 1 to 3 join tail(0) to tail(2), where each step drops one more
    // leading label of the own name.
    for (uint32_t k = 0; k <= own.labelCount(); ++k) {
        auto c = k == 0 ? std::optional<LabelName>(name) : name.join(own.tail(k - 1));
        ASSERT_TRUE(c);
        got.push_back(c->dotted());
    }
    EXPECT_EQ(got, (std::vector<std::string>{"foo", "foo.mail.example.com", "foo.example.com",
                                             "foo.com"}));
    LabelName big;
    ASSERT_TRUE(
        big.assign(std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c')));
    LabelName suffix;
    ASSERT_TRUE(suffix.assign(std::string(63, 'd') + ".com"));
    // The three labels take 192 bytes and the suffix 64 + 4 + 1 = 69, so 261 is too long. tail(1)
    // leaves com with 5 bytes, and 197 fits.
    EXPECT_FALSE(big.join(suffix));
    EXPECT_TRUE(big.join(suffix.tail(1)));
}

TEST(DnsMessage, MxQueryForExampleCom) {
    LabelName n;
    ASSERT_TRUE(n.assign("example.com"));
    Bytes q = buildDnsQuery(n, kDnsTypeMX);
    // The first two bytes give the length of what follows: 12 for the header, 13 for the name, 4
    // for type and class, 29 in all.
    Bytes want{0, 29,  0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0,   0,   0,
               0, 0,   0,    7,    'e',  'x',  'a',  'm',  'p', 'l', 'e',
               3, 'c', 'o',  'm',  0,    0x00, 0x0F, 0x00, 0x01};
    EXPECT_EQ(q, want);
    EXPECT_TRUE(buildDnsQuery(LabelName{}, kDnsTypeMX).empty());
}

TEST(DnsMessage, RecordsComeSortedByPreference) {
    // Three answers and one additional record: all four must come back, the exchangers first and
    // by preference, although 20 is written before 10.
    Answer a(0x8180, 1, 3, 0, 1);
    a.question("example.test")
        .mx("example.test", 20, "MX2.Example.Test")
        .mx("example.test", 10, "mx1.example.test");
    Bytes cname;
    putName(cname, "alias.example.test");
    a.record("example.test", 5, cname);
    a.record("mx1.example.test", 1, Bytes{10, 1, 2, 3});
    std::vector<DnsRecord> r;
    ASSERT_EQ(a.parse(r), kDnsFound);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].preference, 10);
    EXPECT_EQ(r[0].target, "mx1.example.test");
    EXPECT_EQ(r[1].preference, 20);
    EXPECT_EQ(r[1].target, "mx2.example.test");
    EXPECT_EQ(r[1].ttl, 300u);
    EXPECT_EQ(r[2].type, kDnsTypeCNAME);
    EXPECT_EQ(r[2].target, "alias.example.test");
    EXPECT_EQ(r[3].type, kDnsTypeA);
    EXPECT_EQ(r[3].address, 0x0302010Au) << "the bytes as they stand in the message";
    EXPECT_FALSE(r[3].target);
}

TEST(DnsMessage, CompressedNamesAreFollowed) {
    Answer a(0x8180, 1, 1);
    a.question("example.test"); // name at offset 12
    a.b.insert(a.b.end(), {0xC0, 12});
    put16(a.b, 15);
    put16(a.b, 1);
    put16(a.b, 0);
    put16(a.b, 60);
    // RDLENGTH counts the bytes as written, not the expanded name: 2 of preference, 3 for the
    // label mx and 2 of pointer make 7.
    put16(a.b, 7);
    put16(a.b, 5);
    a.b.insert(a.b.end(), {2, 'm', 'x', 0xC0, 12});
    std::vector<DnsRecord> r;
    ASSERT_EQ(a.parse(r), kDnsFound);
    EXPECT_EQ(r[0].owner, "example.test");
    EXPECT_EQ(r[0].target, "mx.example.test");
}

TEST(DnsMessage, HeaderCodes) {
    std::vector<DnsRecord> r;
    Answer rcode(0x8183, 1, 1);
    rcode.question("example.test").mx("example.test", 10, "mx.example.test");
    EXPECT_EQ(rcode.parse(r), kDnsRcode) << "RCODE wins even with records";
    Answer empty(0x8180, 1, 0);
    empty.question("example.test");
    EXPECT_EQ(empty.parse(r), kDnsEmpty);
    // Eleven bytes already include the flags with RCODE 3, so this result shows that a header
    // short of 12 bytes is refused before its RCODE counts.
    EXPECT_EQ(parseDnsAnswer(rcode.b.data(), 11, r), kDnsMalformed);
    EXPECT_EQ(parseDnsAnswer(nullptr, 0, r), kDnsMalformed);
}

TEST(DnsMessage, ControlCharactersDropTheTargetNotTheRecord) {
    Answer a(0x8180, 1, 1);
    a.question("example.test");
    Bytes rd;
    put16(rd, 5);
    rd.insert(rd.end(), {3, 'm', '\t', 'x', 4, 't', 'e', 's', 't', 0});
    a.record("example.test", 15, rd);
    std::vector<DnsRecord> r;
    ASSERT_EQ(a.parse(r), kDnsFound);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_FALSE(r[0].target);
    EXPECT_EQ(r[0].preference, 5);
}

// Hostile answers: each must fail as malformed, never read outside the message.
TEST(DnsMessage, HostileAnswersFail) {
    std::vector<std::pair<const char*, Bytes>> cases;
    {
        Answer a(0x8180, 1, 1);
        a.question("example.test");
        // The size is read before the insert: 12 + 14 + 4 = 30, the offset at which the pointer
        // itself begins.
        a.b.insert(a.b.end(), {0xC0, static_cast<uint8_t>(a.b.size())}); // points to itself
        a.b.insert(a.b.end(), {0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 1, 2, 3, 4});
        cases.push_back({"self pointer", a.b});
    }
    {
        Answer a(0x8180, 0, 1);
        a.b.insert(a.b.end(), {0xC0, 14, 0xC0, 12}); // 12 -> 14 -> 12
        a.b.insert(a.b.end(), {0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 1, 2, 3, 4});
        cases.push_back({"pointer loop", a.b});
    }
    {
        Answer a(0x8180, 1, 1);
        a.question("example.test");
        a.record("example.test", 1, Bytes{1, 2, 3, 4});
        // The four address bytes end the message, so size - 5 is the low byte of RDLENGTH.
        a.b[a.b.size() - 5] = 40; // RDLENGTH beyond the message
        cases.push_back({"record past the end", a.b});
    }
    {
        // One whole record precedes the shortage, and the loop below still expects an empty
        // result: records already read must not be handed out.
        Answer a(0x8180, 1, 0xFFFF, 0xFFFF, 0xFFFF);
        a.question("example.test").mx("example.test", 10, "mx.example.test");
        cases.push_back({"counts beyond the message", a.b});
    }
    {
        Answer a(0x8180, 1, 1);
        a.question("example.test");
        // 64 is 0x40, whose top bits 01 mark neither a plain label (00) nor a pointer (11).
        a.b.push_back(64);
        a.b.insert(a.b.end(), 64, 'a');
        a.b.push_back(0);
        put16(a.b, 1);
        put16(a.b, 1);
        put16(a.b, 0);
        put16(a.b, 0);
        put16(a.b, 0);
        cases.push_back({"label of 64", a.b});
    }
    {
        Answer a(0x8180, 1, 1);
        a.question("example.test");
        Bytes rd;
        put16(rd, 10);
        // Each label is legal, but together they take 5 * 61 + 1 = 306 bytes, over the 255 a name
        // may have.
        for (int i = 0; i < 5; ++i) {
            rd.push_back(60);
            rd.insert(rd.end(), 60, 'q');
        }
        rd.push_back(0);
        a.record("example.test", 15, rd);
        cases.push_back({"target over 255 characters", a.b});
    }
    {
        Answer a(0x8180, 1, 1);
        a.question("example.test");
        a.record("example.test", 1, Bytes{1, 2});
        cases.push_back({"short address", a.b});
    }
    {
        Answer a(0x8180, 3, 1);
        a.question("example.test");
        cases.push_back({"questions past the end", a.b});
    }
    {
        Answer a(0x8180, 1, 1);
        a.question("example.test");
        a.b.insert(a.b.end(), {0xC0});
        cases.push_back({"half a pointer", a.b});
    }
    for (auto& [what, bytes] : cases) {
        std::vector<DnsRecord> r;
        EXPECT_EQ(parseDnsAnswer(bytes.data(), bytes.size(), r), kDnsMalformed) << what;
        EXPECT_TRUE(r.empty()) << what;
    }
}

} // namespace
