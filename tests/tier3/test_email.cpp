/*
 * Checks how addresses and words are parsed, normalized, compared and carried over a stream.
 * Tables pair each input with its result code and the parts expected afterwards, and a failed
 * parse must leave the object empty. The stream tests run the templates against an in-memory
 * stream that can be told to fail, and compare the exact bytes.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tier3/email.h"

namespace {

// For addresses, result 0 is a parsed one, 1 a malformed one, 2 a source route such as
// "<@relay:joe@mailhost>" and 3 an empty path; user and domain are empty for all but 0.
struct PathCase {
    const char* text;
    int32_t result;
    const char* user;
    const char* domain;
};

// SMTP paths (RFC 5321 "<" Reverse/Forward-path ">") and RFC 822 route-addrs.
const PathCase kPaths[] = {
    {"<Joe.Smith@MailHost>", 0, "joe.smith", "mailhost"},
    {"  <joe@mailhost>", 0, "joe", "mailhost"},
    {"<>", 3, "", ""},
    {"< >", 3, "", ""},
    {"<\t>", 3, "", ""},
    {"<@relay:joe@mailhost>", 2, "", ""},
    {"<@a,@b:joe@mailhost>", 2, "", ""},
    {"<joe>", 0, "joe", "localhost"},
    {"<joe@>", 0, "joe", "localhost"},
    {"<joe @ >", 0, "joe", "localhost"},
    {"<joe@[10.0.0.1]>", 0, "joe", "[10.0.0.1]"},
    {"<joe@[ 10 . 0.0.1 ]>", 1, "", ""},
    {"<joe@[ 10.0.0.1 ]>", 1, "", ""}, // a domain holding blanks normalizes to empty
    {"<joe@[1.2.3.4567]>", 1, "", ""},
    {"<joe@[1.2.3.4] >", 0, "joe", "[1.2.3.4]"},
    {"<joe@[1.2.3.x]>", 1, "", ""},
    {"<joe@[]>", 1, "", ""},
    {"<joe@[1.2.3.4]x>", 1, "", ""},
    {"<joe@mailhost", 1, "", ""},
    {"joe@mailhost", 1, "", ""},
    {"<joe@mailhost> SIZE=100", 0, "joe", "mailhost"},
    {"<joe@mailhost>garbage<>", 0, "joe", "mailhost"},
    {"<jo e@mailhost>", 1, "", ""},
    {"<joe@mail host>", 1, "", ""},
    {"<joe@mail_host>", 1, "", ""},
    {"<joe@-mailhost>", 1, "", ""},
    {"<joe@mail-host.example.COM>", 0, "joe", "mail-host.example.com"},
    {"<joe@@mailhost>", 1, "", ""},
    {"<\"joe\"@mailhost>", 1, "", ""},
    {"<joe.@mailhost>", 0, "joe.", "mailhost"},
    {"<j!o#e$%&'*+/=?^_`{|}~@mailhost>", 0, "j!o#e$%&'*+/=?^_`{|}~", "mailhost"},
    {"<j\xE9o@mailhost>", 0, "j\xE9o", "mailhost"},
    {"<joe@m\xE9il>", 1, "", ""},
    {"<joe\x01@mailhost>", 1, "", ""},
    {"\t<joe@mailhost>", 1, "", ""},
    {"", 1, "", ""},
    {"<", 1, "", ""},
    {"<@", 1, "", ""},
    {"< joe@mailhost >", 0, "joe", "mailhost"},
    {"<JOE@MAILHOST>", 0, "joe", "mailhost"},
};

// Blanks before "<" are skipped but a tab is refused, and text after the closing ">" is ignored. A
// path without a domain, like "<joe>", gets localhost.
TEST(AddressParser, PathTable) {
    for (const PathCase& c : kPaths) {
        // Starts with an address in place, so a failed parse that left the old parts behind would
        // be caught.
        email a("old", "value");
        EXPECT_EQ(a.parsePath(c.text), c.result) << c.text;
        EXPECT_EQ(a.user(), c.user) << c.text;
        EXPECT_EQ(a.domain(), c.domain) << c.text;
        EXPECT_EQ(a.isEmpty(), c.result != 0) << c.text;
    }
}

// parse() takes the text after the opening "<", and the closing ">" may be absent. A lone ">" is
// therefore an empty path, 3, while no text at all is malformed, 1.
TEST(AddressParser, OpenAddressTable) {
    const PathCase cases[] = {
        {"joe@mailhost", 0, "joe", "mailhost"},
        {"joe@mailhost>", 0, "joe", "mailhost"},
        {"joe>", 0, "joe", "localhost"},
        {"joe", 0, "joe", "localhost"},
        {"Joe@Host.Example", 0, "joe", "host.example"},
        {"joe@[1.2.3.4]", 0, "joe", "[1.2.3.4]"},
        {"", 1, "", ""},
        {"   ", 1, "", ""},
        {">", 3, "", ""},
        {"@relay:joe@host", 2, "", ""},
        {"jo e@host", 1, "", ""},
    };
    for (const PathCase& c : cases) {
        email a;
        EXPECT_EQ(a.parse(c.text), c.result) << c.text;
        EXPECT_EQ(a.user(), c.user) << c.text;
        EXPECT_EQ(a.domain(), c.domain) << c.text;
    }
}

// Two limits differ: parsing accepts up to 65 characters in a part, while fits() stops at 64. A
// part of 65 is thus a valid address that the table cannot hold, and 66 is refused.
TEST(AddressParser, PartLengths) {
    const std::string u65(65, 'u'), u66(66, 'u');
    email a;
    EXPECT_EQ(a.parsePath("<" + u65 + "@host>"), 0);
    EXPECT_EQ(a.user(), u65);
    EXPECT_FALSE(a.fits()); // one more than the table field holds
    EXPECT_EQ(a.parsePath("<" + u66 + "@host>"), 1);
    EXPECT_TRUE(a.isEmpty());
    EXPECT_EQ(a.parsePath("<joe@" + std::string(66, 'd') + ">"), 1);
    EXPECT_TRUE(a.isEmpty());
    EXPECT_EQ(a.parsePath("<" + std::string(64, 'u') + "@" + std::string(64, 'd') + ">"), 0);
    EXPECT_TRUE(a.fits());
}

TEST(AddressParser, ParseOrClear) {
    email a("joe", "host");
    EXPECT_EQ(a.parseOrClear("<>"), 3);
    EXPECT_TRUE(a.isEmpty());
    EXPECT_EQ(a.parseOrClear("<ann@host>"), 0);
    EXPECT_EQ(a.text(), "ann@host");
}

TEST(Email, Normalize) {
    // The parts are not treated alike: a blank user empties the whole address, whereas a blank
    // domain becomes localhost.
    EXPECT_TRUE(email("   ", "host").isEmpty());
    EXPECT_EQ(email("Joe", "").domain(), "localhost");
    EXPECT_EQ(email("Joe", " \t").domain(), "localhost");
    EXPECT_TRUE(email("joe", "bad host").isEmpty());
    EXPECT_TRUE(email("joe", "bad\x01host").isEmpty());
    EXPECT_TRUE(email("jo e", "host").isEmpty());
    email keep(std::string(65, 'A'), "HOST");
    EXPECT_EQ(keep.user(), std::string(65, 'a'));
    EXPECT_TRUE(email(std::string(66, 'a'), "host").isEmpty());
    // Only ASCII letters fold; other bytes stay as they are.
    EXPECT_EQ(email("\xC4Z", "h").user(), "\xC4z");
    email nul;
    // The length 4 is given so that the zero byte and the e after it get into the string; without
    // it the user would be a valid "jo".
    nul.assign(std::string("jo\0e", 4), "host");
    EXPECT_TRUE(nul.isEmpty());
}

TEST(Email, EqualsCopyMove) {
    email a, b("joe", "mailhost");
    a.assign("JOE", "MailHost");
    EXPECT_TRUE(a.equals(b));
    EXPECT_FALSE(a.equals(email("joe", "other")));
    EXPECT_TRUE(email().equals(email()));
    email c;
    c = b;
    EXPECT_EQ(c.text(), "joe@mailhost");
    email d("x", "y");
    // Moves c into d: d's former x@y is overwritten and c is left empty.
    c.moveTo(d);
    EXPECT_TRUE(c.isEmpty());
    EXPECT_EQ(d.text(), "joe@mailhost");
    auto parts = d.detach();
    EXPECT_EQ(parts.first, "joe");
    EXPECT_EQ(parts.second, "mailhost");
    EXPECT_TRUE(d.isEmpty());
}

// Result 1 is a malformed word, 2 a text that ends before the stop character and 4 no word at all.
// The cursor stops on the stop character: two blanks and the ten characters of sales.team put it
// at 12. An escaped ">" belongs to the word, so "sa\>les>" stops at 7, and the backslash is kept.
TEST(WordToken, Words) {
    struct Case {
        const char* text;
        int32_t result;
        const char* word;
        size_t cursor; // where the cursor stops on success
    } cases[] = {
        {"  sales.team> <joe@host>", 0, "sales.team", 12},
        {"\"Sales Team\"> rest", 0, "\"Sales Team\"", 12},
        {"sales", 2, "", 0},
        {"\"open", 2, "", 0},
        {"\"name\" >", 1, "", 0},
        {"   ", 4, "", 0},
        {"", 4, "", 0},
        {">", 4, "", 0},
        {".sales>", 1, "", 0},
        {"a..b>", 1, "", 0},
        {"sa\\>les>", 0, "sa\\>les", 7},
        {"sa\\", 2, "", 0},
        {"sa les>", 1, "", 0},
        {"list.>", 0, "list.", 5},
        {"\"a\rb\">", 1, "", 0},
    };
    for (const Case& c : cases) {
        WordToken w;
        size_t pos = 0;
        EXPECT_EQ(w.parseWord(c.text, pos, ">"), c.result) << c.text;
        EXPECT_EQ(w.text(), c.word) << c.text;
        EXPECT_EQ(w.hasWord(), c.result == 0) << c.text;
        // Where the cursor stands after a failure is left open.
        if (c.result == 0) {
            EXPECT_EQ(pos, c.cursor) << c.text;
        }
    }
}

TEST(WordToken, ForgetsPreviousWord) {
    WordToken w;
    size_t pos = 0;
    ASSERT_EQ(w.parseWord("one>", pos, ">"), 0);
    // The first call moved the cursor to the ">", so it is set back to read the second text from
    // its start.
    pos = 0;
    EXPECT_EQ(w.parseWord("two", pos, ">"), 2);
    EXPECT_FALSE(w.hasWord());
    EXPECT_EQ(w.text(), "");
}

} // namespace

namespace {

// The socket's counted-string wire form, in memory.
struct MemoryStream {
    std::string bytes;
    size_t readPos = 0;
    int32_t failAfter = -1; // writes allowed before failing; -1 never

    // failAfter counts down once per put(); at 0 each further write returns -1 and appends
    // nothing, while a negative value never runs out.
    int32_t put(std::string_view b) {
        if (failAfter == 0) return -1;
        if (failAfter > 0) --failAfter;
        bytes.append(b);
        return static_cast<int32_t>(b.size());
    }
    // High byte first: 2 is written as 00 00 00 02.
    int32_t writeU32(uint32_t v) {
        const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
        return put(std::string_view(b, 4));
    }
    // The 16-bit length, high byte first, includes the terminating zero: "joe" becomes 00 04 j o e
    // 00. An empty string is just 00 00, with no terminator.
    int32_t writeCountedString(std::string_view t) {
        if (t.empty()) return put(std::string_view("\0\0", 2));
        const uint16_t n = static_cast<uint16_t>(t.size() + 1);
        std::string b{char(n >> 8), char(n & 0xFF)};
        b.append(t);
        b.push_back('\0');
        // Length and text go out in one put(), so a string uses up one write of failAfter.
        return put(b);
    }
    // A length of 0 succeeds but leaves t without a value. A string cut short gives -1, with its
    // two length bytes already consumed.
    int32_t readCountedString(std::optional<std::string>& t) {
        t.reset();
        if (readPos + 2 > bytes.size()) return -1;
        // The casts matter where char is signed: a byte of 0x80 or more would otherwise extend its
        // sign into the length.
        const size_t n = (uint8_t(bytes[readPos]) << 8) | uint8_t(bytes[readPos + 1]);
        readPos += 2;
        if (n == 0) return 0;
        if (readPos + n > bytes.size()) return -1;
        t = bytes.substr(readPos, n - 1);
        readPos += n;
        return 0;
    }
};

TEST(EmailStream, WriteAndReadBack) {
    MemoryStream s;
    EXPECT_GE(writeEmail(s, email()), 0);
    EXPECT_EQ(s.bytes, std::string(4, '\0'));
    s.bytes.clear();
    EXPECT_GE(writeEmail(s, email("joe", "host")), 0);
    // 2 + 4 bytes for joe and 2 + 5 for host make 13; the length is spelled out because the
    // literal contains zeros.
    EXPECT_EQ(s.bytes, std::string("\0\4joe\0\0\5host\0", 13));
    email back;
    EXPECT_EQ(readEmail(s, back), 0);
    EXPECT_EQ(back.text(), "joe@host");
    // The failed read must leave the target alone, which is why the next line still finds
    // joe@host.
    EXPECT_EQ(readEmail(s, back), -1); // nothing left
    EXPECT_EQ(back.text(), "joe@host");

    MemoryStream mixed;
    // Reading normalizes like assigning does: JOE is folded and the absent domain becomes
    // localhost.
    mixed.writeCountedString("JOE");
    mixed.writeCountedString("");
    EXPECT_EQ(readEmail(mixed, back), 0);
    EXPECT_EQ(back.text(), "joe@localhost");

    MemoryStream failing;
    failing.failAfter = 1;
    EXPECT_EQ(writeEmail(failing, email("joe", "host")), -1);
}

TEST(EmailStream, AddressArrays) {
    MemoryStream s;
    // One host fewer than users: bob's place is filled with an empty string, giving 4 + 6 + 12 + 6
    // + 2 = 30 bytes.
    const std::vector<std::string> users{"ann", "bob"}, hosts{"a.example"};
    EXPECT_GE(writeAddressArrays(s, users, &hosts), 0);
    EXPECT_EQ(s.bytes, std::string("\0\0\0\2"
                                   "\0\4ann\0"
                                   "\0\12a.example\0"
                                   "\0\4bob\0"
                                   "\0\0",
                                   30));
    MemoryStream one;
    // With no host array, no host strings are written at all, not even empty ones: 4 + 6 + 6 = 16
    // bytes.
    EXPECT_GE(writeAddressArrays(one, users, nullptr), 0);
    EXPECT_EQ(one.bytes, std::string("\0\0\0\2"
                                     "\0\4ann\0"
                                     "\0\4bob\0",
                                     16));
    MemoryStream failing;
    // The count and ann go through, and the write of a.example is the one that fails.
    failing.failAfter = 2;
    EXPECT_EQ(writeAddressArrays(failing, users, &hosts), -1);
    EXPECT_EQ(failing.bytes.size(), 4u + 6u); // stopped at the first failure
}

} // namespace
