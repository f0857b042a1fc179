// The filter texts of the query builder, and what the engine makes of them.
#include "tier3/QueryBuffer.h"

#include "platform/xbase/Relation.h"
#include "platform/xbase/Table.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

std::string blanks(size_t n) {
    return std::string(n, ' ');
}

} // namespace

// A literal cannot hold its own quote character. Text is put in single quotes, or in double quotes
// if it holds a single one. If it holds both kinds it is split into pieces joined by +, so a'b"c
// becomes "a'b" followed by '"c'. Quotes that alternate four times need four pieces.
TEST(QueryBuffer, Literals) {
    struct Case {
        std::string text;
        std::string literal;
    } cases[] = {
        {"ab", "'ab'"},     {"a'b", "\"a'b\""},
        {"a\"b", "'a\"b'"}, {"a'b\"c", "\"a'b\"+'\"c'"},
        {"", "''"},         {"'\"'\"", "\"'\"+'\"'+\"'\"+'\"'"},
    };
    for (const Case& c : cases) {
        QueryBuffer q;
        q.format("SUBJECT=%s", c.text);
        EXPECT_EQ(q.text(), "SUBJECT=" + c.literal) << c.text;
    }
}

TEST(QueryBuffer, PaddedTexts) {
    QueryBuffer q;
    // Padding fills up to the given width inside the quotes: 64 less 16 leaves 48 blanks here, and
    // 64 less 3 leaves 61 for joe below.
    std::string host = "mail.example.org"; // 16 characters
    q.format("HOST=%p", padded(host, 64));
    EXPECT_EQ(q.text(), "HOST='mail.example.org" + blanks(48) + "'");
    std::string user = "joe", subject = "It's";
    q.format("USER=%p .AND. SUBJECT=%s", padded(user, 64), subject);
    EXPECT_EQ(q.text(), "USER='joe" + blanks(61) + "' .AND. SUBJECT=\"It's\"");
    // The width is a minimum, so a text of 70 characters is kept whole and gets no blanks.
    std::string longer(70, 'x');
    q.format("USER=%p .AND. X=1", padded(longer, 64));
    EXPECT_EQ(q.text(), "USER='" + longer + "' .AND. X=1");
    // An absent text writes nothing at all, not even quotes, while an empty text gives a pair of
    // quotes.
    std::optional<std::string> none;
    q.format("USER=%p|%s|", padded(none, 64), none);
    EXPECT_EQ(q.text(), "USER=||");
}

TEST(QueryBuffer, NumbersAndOtherConversions) {
    QueryBuffer q;
    // Unsigned values are written as signed 32-bit numbers, so 0x80000000 becomes -2147483648.
    // Message id parts are stored in signed fields and have to be compared in that form.
    q.format("MSGID1=%ld .AND. MSGID2=%ld .AND. MSGID3=%ld", uint32_t(0x80000000u), int32_t(-1),
             uint32_t(2147483647u));
    EXPECT_EQ(q.text(), "MSGID1=-2147483648 .AND. MSGID2=-1 .AND. MSGID3=2147483647");
    // An unknown conversion such as %x is dropped and takes no argument, so 5 and 6 still reach
    // %LD and %D. The text %lx stays as it is, and a lone percent sign at the end disappears.
    q.format("A%%B %x C%lxD %LD %D", int32_t(5), int32_t(6));
    EXPECT_EQ(q.text(), "A%B  C%lxD 5 6");
    q.format("END=1 %");
    EXPECT_EQ(q.text(), "END=1 ");
}

TEST(QueryBuffer, GrowsForLongFormatsAndTexts) {
    QueryBuffer q;
    std::string big(5000, 'z');
    q.format("X=%s .AND. Y=%p", big, padded(big, 6000));
    EXPECT_EQ(q.text(), "X='" + big + "' .AND. Y='" + big + blanks(1000) + "'");
    EXPECT_GT(q.capacity(), q.text().size());
    std::string taken = q.take();
    // The 3 covers X= and the opening quote, the 10 runs from the closing quote through Y=, and
    // the 6002 is the padded text with its own two quotes. take hands the text over and leaves the
    // builder empty.
    EXPECT_EQ(taken.size(), 3 + 5000 + 10 + 6002u);
    EXPECT_EQ(q.text(), "");
}

TEST(FormatQuery, NumbersAndQuotes) {
    char out[256];
    EXPECT_EQ(formatQuery(out, "TITLE_TOKE = %ld", int32_t(42)), 15);
    EXPECT_STREQ(out, "TITLE_TOKE = 42");
    EXPECT_EQ(formatQuery(out, "A=%s", "it's"), 8);
    EXPECT_STREQ(out, "A=\"it's\"");
    // This variant puts text into one quoted literal and does not split it, so a text with both
    // quote kinds gives -1 although the buffer is still filled. Callers have to check the result
    // before using the buffer.
    EXPECT_EQ(formatQuery(out, "A=%s", "a'b\"c"), -1);
    EXPECT_STREQ(out, "A=\"a'b\"c\"");
    EXPECT_EQ(formatQuery(out, "A=%p%d", int32_t(-7)), 4); // %p is dropped, takes nothing
    EXPECT_STREQ(out, "A=-7");
    EXPECT_EQ(formatQuery(nullptr, "A=%d", int32_t(1)), 0);
}

// The builder's texts are exactly what the engine accepts, and a subject with
// both quote kinds is compared whole.
TEST(QueryBuffer, EngineMatchesWhatTheBuilderWrites) {
    std::string dir = std::filesystem::temp_directory_path().string() + "/qb-XXXXXX";
    // mkdtemp replaces the X characters in the string itself, so dir holds the real name
    // afterwards.
    ASSERT_TRUE(mkdtemp(dir.data()));
    xbase::Context cx;
    auto t = xbase::Table::create(cx, dir + "/Rules",
                                  {{"USER", 'C', 64, 0, false}, {"SUBJECT", 'M', 10, 0, false}});
    ASSERT_TRUE(t);
    const std::string subjects[] = {"plain", "It's", "say \"hi\"", "it's \"both\"", "*", ""};
    for (const std::string& s : subjects) {
        t->appendStart();
        t->field(1)->assign("joe");
        t->field(2)->assign(s);
        t->append();
        t->unlock();
    }
    // Records are numbered from 1 in the order they were appended, so rec keeps step with the
    // subjects.
    uint32_t rec = 1;
    for (const std::string& s : subjects) {
        QueryBuffer q;
        std::string user = "joe";
        q.format("USER=%p .AND. SUBJECT=%s", padded(user, 64), s);
        xbase::Relation rel(*t);
        ASSERT_EQ(rel.querySet(q.text()), 0) << q.text();
        ASSERT_EQ(rel.top(), 0) << q.text();
        EXPECT_EQ(t->recNo(), rec++) << q.text();
        // Reaching the end after one match proves that the filter selects a single row. The star
        // is thus plain text to the engine, and the empty subject does not match the others.
        EXPECT_EQ(rel.skip(), xbase::kEof) << q.text();
    }
    // Closes the table before its directory is deleted.
    t.reset();
    std::filesystem::remove_all(dir);
}
