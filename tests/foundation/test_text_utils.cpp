/*
 * Feeds fixed inputs to the text helpers and compares exact results, with most weight on the
 * edges: blank, truncated, overflowing and non-ASCII input. The token and number readers walk a
 * string by a position that the caller keeps and passes back in, so one call goes on where the
 * last one stopped. Two tests reach beyond plain strings: one writes a temporary file, and one
 * puts a manual clock in place so that the time inside a stamp is known.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "foundation/TextUtils.h"
#include "platform/kernel/Clock.h"

TEST(TextUtils, BlanksAndTrimming) {
    EXPECT_TRUE(isBlank(""));
    EXPECT_TRUE(isBlank(" \t\r\n\v\f"));
    EXPECT_TRUE(isBlank(std::optional<std::string>()));
    EXPECT_FALSE(isBlank(" x "));
    // Blank text yields no value, but text that is kept is kept whole, with its outer blanks.
    EXPECT_EQ(dupNonBlank("   "), std::nullopt);
    EXPECT_EQ(dupNonBlank(" a "), std::optional<std::string>(" a "));
    // Only leading blanks are skipped; the trailing one stays.
    EXPECT_EQ(skipChars("  \tab "), "ab ");
    EXPECT_EQ(skipChars("   "), "");
    std::string t = "text \r\n";
    rtrim(t);
    EXPECT_EQ(t, "text");
    std::string c = "line\r\nmore";
    cutAtControl(c);
    EXPECT_EQ(c, "line");
    std::string u = "MiXeD\xC4";
    EXPECT_EQ(lowerCase(u), "mixed\xC4"); // ASCII only
    // Two blank strings count as the same whatever their length; other text is compared with
    // regard to case.
    EXPECT_TRUE(sameText("  ", ""));
    EXPECT_TRUE(sameText("a", "a"));
    EXPECT_FALSE(sameText("a", "A"));
}

TEST(TextUtils, AddBackslashKeepsOneSeparator) {
    // An empty path stays empty, since a lone separator would turn it into the root directory.
    for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
             {"", ""}, {"/var/mail", "/var/mail/"}, {"/var/mail/", "/var/mail/"}}) {
        std::string p = in;
        addBackslash(p);
        EXPECT_EQ(p, out) << in;
    }
}

TEST(TextUtils, CopyStringRefusesWhatDoesNotFit) {
    // Room for four characters and the zero. "abcde" needs six bytes, so it is refused and the
    // buffer is emptied, not left with a cut-off text.
    char buf[5] = "xxxx";
    EXPECT_TRUE(copyString(buf, sizeof buf, "abcd"));
    EXPECT_STREQ(buf, "abcd");
    EXPECT_FALSE(copyString(buf, sizeof buf, "abcde"));
    EXPECT_STREQ(buf, "");
    EXPECT_TRUE(copyString(buf, sizeof buf, ""));
    EXPECT_FALSE(copyString(nullptr, 10, "a"));
    EXPECT_FALSE(copyString(buf, 0, ""));
}

TEST(TextUtils, InSortedChars) {
    EXPECT_TRUE(inSortedChars(',', kTokenDelimiters));
    EXPECT_TRUE(inSortedChars('\t', kTokenDelimiters));
    EXPECT_FALSE(inSortedChars('a', kTokenDelimiters));
    // This miss sorts below the tab, whereas 'a' above sorts after the comma.
    EXPECT_FALSE(inSortedChars('\x01', kTokenDelimiters));
}

TEST(TextUtils, ReadToken) {
    std::string out;
    // The last argument counts the closing zero as well: 5 leaves room for all of "USER", 3 cuts
    // it to "US", and 1 leaves none, which gives no value. The result is the position just past
    // what was read.
    EXPECT_EQ(readToken("USER bob", out, 5), std::optional<size_t>(4));
    EXPECT_EQ(out, "USER");
    EXPECT_EQ(readToken("USER bob", out, 3), std::optional<size_t>(2));
    EXPECT_EQ(out, "US");
    EXPECT_EQ(readToken("   ", out, 10), std::nullopt);
    EXPECT_EQ(readToken("abc", out, 1), std::nullopt);
    // The literal is split because a hex escape takes in all hex digits that follow, and c and d
    // are hex digits.
    EXPECT_EQ(readToken("ab\xE9"
                        "cd",
                        out, 10),
              std::optional<size_t>(2)); // high bytes end it
    EXPECT_EQ(out, "ab");
}

TEST(TextUtils, NextToken) {
    std::string out;
    size_t pos = 0;
    EXPECT_EQ(nextToken("  one two", pos, out, 64), 0);
    EXPECT_EQ(out, "one");
    EXPECT_EQ(nextToken("  one two", pos, out, 64), 0);
    EXPECT_EQ(out, "two");
    // -1 means no token is left, and -2 below that the size leaves no room for even one character.
    EXPECT_EQ(nextToken("  one two", pos, out, 64), -1);
    pos = 0;
    EXPECT_EQ(nextToken("abc", pos, out, 1), -2);
}

TEST(TextUtils, NextNumber) {
    // The results are 0 for a number, -1 for nothing left, -2 for no digit and -3 for a value
    // beyond 32 bits. Failures set the value to 0, and an overflowing number is still consumed to
    // its last digit. Kept in 32 bits, 4294967297 would wrap round to 1.
    struct Case {
        std::string text;
        int32_t result;
        uint32_t value;
        size_t position;
    };
    const Case cases[] = {
        {"  12x", 0, 12, 4},
        {"x", -2, 0, 0},
        {"   ", -1, 0, 3},
        {"4294967295", 0, 4294967295u, 10},
        {"4294967296", -3, 0, 10},
        {"4294967297", -3, 0, 10}, // must never reach message 1
        {"99999999999999999999999", -3, 0, 23},
        {"0007", 0, 7, 4},
    };
    for (const Case& c : cases) {
        size_t pos = 0;
        // A value that no case expects, so a call that leaves it untouched is noticed.
        uint32_t v = 123;
        EXPECT_EQ(nextNumber(c.text, pos, v), c.result) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
        EXPECT_EQ(pos, c.position) << c.text;
    }
}

TEST(TextUtils, LookupKeyword) {
    // With 1 the case must match, so "quit" skips "QUIT" and finds the third entry. With 0 the
    // lower-case word also finds an upper-case entry.
    const Keyword table[] = {{"USER", 1}, {"QUIT", 2}, {"quit", 3}};
    EXPECT_EQ(lookupKeyword(table, "quit", 1), 3);
    const Keyword upperOnly[] = {{"USER", 1}, {"QUIT", 2}};
    EXPECT_EQ(lookupKeyword(upperOnly, "quit", 1), -1);
    EXPECT_EQ(lookupKeyword(upperOnly, "quit", 0), 2);
    EXPECT_EQ(lookupKeyword(upperOnly, "  ", 0), -1);
    EXPECT_EQ(lookupKeyword(std::span<const Keyword>(), "USER", 0), -1);
}

TEST(TextUtils, Tokenize) {
    // A run of delimiters makes no empty tokens. With a delimiter set of one's own, outer blanks
    // are still trimmed while inner ones stay.
    EXPECT_EQ(tokenize("  a,,b  \r\n"), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(tokenize("   ").empty());
    EXPECT_EQ(tokenize(" x y ", ","), (std::vector<std::string>{"x y"}));
    EXPECT_EQ(tokenize("a\tb\vc\fd e,f"), (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
}

TEST(TextUtils, NormalizeUserHost) {
    // The result is 0 without a user, 1 when the host was filled in as localhost and 2 when one
    // was given. A blank user clears the host too, even if it had a value.
    std::optional<std::string> user = "Bob", host = "";
    EXPECT_EQ(normalizeUserHost(user, host), 1);
    EXPECT_EQ(user, "bob");
    EXPECT_EQ(host, "localhost");
    user = "Ann", host = "Example.ORG";
    EXPECT_EQ(normalizeUserHost(user, host), 2);
    EXPECT_EQ(host, "example.org");
    user = " ", host = "x";
    EXPECT_EQ(normalizeUserHost(user, host), 0);
    EXPECT_FALSE(user);
    EXPECT_FALSE(host);
}

TEST(TextUtils, FileSize) {
    // The process id keeps runs that go on at the same time off each other's file.
    std::string path = "/tmp/quillon-filesize-" + std::to_string(::getpid());
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite("12345", 1, 5, f);
    std::fclose(f);
    EXPECT_EQ(fileSize(path), 5u);
    std::filesystem::remove(path);
    EXPECT_EQ(fileSize(path), 0u);
}

TEST(TextUtils, CodePageConversion) {
    EXPECT_EQ(dbcsToWide(""), u"");
    EXPECT_EQ(dbcsToWide("ab"), u"ab");
    // A lead byte joins the byte after it, which lands in the high half: 0x81 0x40 becomes 0x4081.
    // A lead byte at the very end has no partner and stays a unit of its own.
    EXPECT_EQ(dbcsToWide("a\x81\x40z"), (std::u16string{u'a', char16_t(0x4081), u'z'}));
    EXPECT_EQ(dbcsToWide("a\x81"), (std::u16string{u'a', char16_t(0x81)}));
    std::string latin = "caf\xE9";
    EXPECT_EQ(toNarrowString(toWideString(latin)), latin);
    // 0x263A does not fit in one byte and becomes a question mark.
    EXPECT_EQ(toNarrowString(std::u16string{u'a', char16_t(0x263A)}), "a?");
}

TEST(TextUtils, UniqueStamp) {
    // Counts seconds from the start of 1980: one minute and two seconds make 62, and the first of
    // February is 31 full days on.
    EXPECT_EQ(uniqueStampSeconds(1980, 1, 1, 0, 0, 0), 0u);
    EXPECT_EQ(uniqueStampSeconds(1980, 1, 1, 0, 1, 2), 62u);
    EXPECT_EQ(uniqueStampSeconds(1980, 2, 1, 0, 0, 0), 31u * 86400u);
    kernel::ManualClock clock(1980, 1, 1, 0, 0, 0, 7);
    kernel::ScopedClock use(clock);
    std::string a = makeUniqueStamp("mail.example.org");
    std::string b = makeUniqueStamp("mail.example.org");
    // The clock stands still between the two calls, so something other than the time must keep the
    // stamps apart.
    EXPECT_NE(a, b);
    ASSERT_EQ(a.front(), '<');
    EXPECT_TRUE(a.ends_with("@mail.example.org>")) << a;
    EXPECT_NE(a.find(".00000000007"), std::string::npos) << a; // T ten zeros, then ms 7
}

TEST(TextUtils, DbfErrorText) {
    EXPECT_EQ(dbfErrorText(-340), "DBF Error [-340]");
}
