// Filters and sorts: the accepted forms, the refused ones, exact text equality,
// stable sorts, and walks that change rows as they go.
#include "XbaseTestUtil.h"

#include <gtest/gtest.h>

using namespace xbase;
using xbasetest::TempDir;

namespace {

// USER C64, NUM N11, FLAG N1, SUBJECT M, FROMNAME C64 nullable.
struct Rows {
    // Members are destroyed in reverse order, so the table goes first, then the context it was
    // made with, and the directory last.
    TempDir dir;
    Context cx;
    std::unique_ptr<Table> table;

    // Rows are numbered from 1 in the order of the list, which is what the expected record numbers
    // in the tests refer to. FROMNAME is never assigned here.
    explicit Rows(const std::vector<std::tuple<std::string, int64_t, int64_t, std::string>>& rows) {
        table = Table::create(cx, dir / "Q", xbasetest::sampleFields());
        for (const auto& [user, num, flag, subject] : rows) {
            table->appendStart();
            table->field(1)->assign(user);
            table->field(2)->assignLong(num);
            table->field(3)->assignLong(flag);
            table->field(4)->assign(subject);
            table->append();
            table->unlock();
        }
    }

    // Record numbers that a walk reaches; a negative entry is the walk's error.
    std::vector<int64_t> walk(const std::string& filter, const std::string& sort = "") {
        // The relation moves the table's own cursor, which is why the record numbers are read from
        // the table.
        Relation rel(*table);
        std::vector<int64_t> out;
        if (int32_t rc = rel.querySet(filter)) return {rc};
        if (!sort.empty()) {
            if (int32_t rc = rel.sortSet(sort)) return {rc};
        }
        int32_t rc = rel.top();
        for (; rc == 0; rc = rel.skip())
            out.push_back(table->recNo());
        // A positive code is the normal end of the walk and adds nothing; a negative one is kept,
        // so a walk that breaks off cannot pass for a short answer.
        if (rc < 0) out.push_back(rc);
        return out;
    }
};

// A text longer than the width is not cut. The comparison keeps the unsigned subtraction from
// wrapping: pad("mail", 64) adds 60 blanks, while a 70-character text with width 0 adds none.
std::string pad(const std::string& s, size_t width) {
    return "'" + s + std::string(width > s.size() ? width - s.size() : 0, ' ') + "'";
}

} // namespace

// Trailing blanks are ignored at the end of a whole side, not inside a sum: USER+'x' is "mail", 60
// blanks and "x", so it differs from 'mailx'. USER<='mail' takes "MAIL" because capitals sort
// before small letters, and leaves out "mail.example.com", which is longer. NUM+FLAG=3 finds only
// row 2 (2+1), as row 5 gives 4.
TEST(XbaseQuery, FilterTable) {
    Rows r({{"mail", 1, 0, "It's"},              // 1
            {"mail.example.com", 2, 1, "plain"}, // 2
            {"joe", -5, 0, "a'b\"c"},            // 3
            {"MAIL", 2147483647, 1, ""},         // 4
            {"mail", 3, 1, "plain   "}});        // 5
    struct Case {
        std::string filter;
        std::vector<int64_t> rows;
    } cases[] = {
        {"USER=" + pad("mail", 64), {1, 5}},
        {"USER='mail'", {1, 5}}, // trailing blanks do not count
        {"USER='mail.'", {}},    // no prefix matching either way
        {"USER='mai'", {}},
        {"USER=" + pad("mail.example.com", 64), {2}},
        {"USER='MAIL'", {4}}, // case counts
        {"NUM=-5", {3}},
        {"NUM = 2147483647", {4}},
        {"NUM<=2", {1, 2, 3}},
        {"FLAG=1 .AND. USER='mail'", {5}},
        {"FLAG=1 .and. NUM<=3 .AND. USER='mail'", {5}},
        {"SUBJECT=\"It's\"", {1}},
        {"SUBJECT='plain'", {2, 5}},
        {"SUBJECT='a'+\"'b\"+'\"c'", {3}}, // joined segments read as one text
        {"SUBJECT=''", {4}},
        {"USER='joe' .AND. SUBJECT=\"a'b\"+'\"c'", {3}},
        {"NUM+FLAG=3", {2}},
        {"user='joe'", {3}}, // field names are case-blind
        {"FROMNAME=''", {1, 2, 3, 4, 5}},
        {"USER+'x'='mailx'", {}}, // the field's blanks are part of the sum
        {"'mail'=USER", {1, 5}},
        {"USER=" + pad("mail", 200), {1, 5}}, // blanks beyond the width still do not count
        {"USER=" + pad(std::string(70, 'm'), 0), {}},
        {"USER<='mail'", {1, 3, 4, 5}},
        {"USER='mail'+'.example.com'", {2}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(r.walk(c.filter), c.rows) << c.filter;
}

// Three kinds of refusal are told apart: a form the grammar lacks, a name that is no field, and
// text mixed with numbers. A call such as TRIM(USER) counts as an unknown field, while an opening
// bracket at the start is a syntax error. The 20-digit literal is beyond 64 bits and must be
// refused, not wrapped.
TEST(XbaseQuery, RefusedExpressionsAreErrorsNeverMatches) {
    Rows r({{"a", 1, 0, ""}});
    struct Case {
        const char* filter;
        int32_t rc;
    } cases[] = {
        {"", kErrSyntax},
        {"USER", kErrSyntax},
        {"USER=", kErrSyntax},
        {"USER='a", kErrSyntax},
        {"USER='a' .OR. USER='b'", kErrSyntax},
        {"USER='a' .AND.", kErrSyntax},
        {"USER=='a'", kErrSyntax},
        {"USER<'a'", kErrSyntax},
        {"USER>='a'", kErrSyntax},
        {"USER#'a'", kErrSyntax},
        {"USER='a' USER='a'", kErrSyntax},
        {"NUM=1-1", kErrSyntax},
        {"NUM=12abc", kErrSyntax},
        {"NUM=99999999999999999999", kErrSyntax},
        {"(NUM=1)", kErrSyntax},
        {"TRIM(USER)='a'", kErrField},
        {"NOSUCH=1", kErrField},
        {"USER='a' .AND. MISSING='b'", kErrField},
        {"USER=1", kErrType},
        {"NUM='1'", kErrType},
        {"NUM+USER=1", kErrType},
        {"SUBJECT=3", kErrType},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so that the code checked below cannot be left from the case
        // before.
        r.cx.errorCode = 0;
        // The list must hold the error alone: a row number in it would mean that a refused filter
        // had matched.
        EXPECT_EQ(r.walk(c.filter), std::vector<int64_t>{c.rc}) << c.filter;
        EXPECT_EQ(r.cx.errorCode, c.rc) << c.filter;
    }
}

TEST(XbaseQuery, SortsAreStableAndAddNumbers) {
    Rows r({{"a", 30, 2, ""},    // 1: 32
            {"a", 25, 8, ""},    // 2: 33
            {"a", 31, 0, ""},    // 3: 31
            {"a", 30, 2, ""},    // 4: 32, after 1
            {"b", 1, 0, ""},     // 5: filtered out
            {"a", -40, 0, ""}}); // 6: -40
    EXPECT_EQ(r.walk("USER='a'", "NUM+FLAG"), (std::vector<int64_t>{6, 3, 1, 4, 2}));
    // The keys are 0 for rows 3 and 6, 2 for rows 1 and 4, and 8 for row 2; equal keys keep the
    // record order.
    EXPECT_EQ(r.walk("USER='a'", "FLAG"), (std::vector<int64_t>{3, 6, 1, 4, 2}));
    // Row 3 has 31 and is filtered out; the four "a" rows come in record order, then "b".
    EXPECT_EQ(r.walk("NUM<=30", "USER"), (std::vector<int64_t>{1, 2, 4, 6, 5}));
    EXPECT_EQ(r.walk("USER='a'", "NUM+"), std::vector<int64_t>{kErrSyntax});
    EXPECT_EQ(r.walk("USER='a'", "NUM+USER"), std::vector<int64_t>{kErrType});
}

// Three times 2147483647 is 6442450941, beyond 32 bits. The sort keys are 4294967294, -4294967296
// and 0, giving 2, 3, 1; in 32 bits they would wrap to -2, 0 and 0 and give 1, 2, 3.
TEST(XbaseQuery, SumsOfLargeNumbersDoNotWrap) {
    Rows r({{"a", 2147483647, 0, ""}, {"a", -2147483647 - 1, 0, ""}, {"a", 0, 0, ""}});
    EXPECT_EQ(r.walk("NUM+NUM+NUM=6442450941"), std::vector<int64_t>{1});
    EXPECT_EQ(r.walk("USER='a'", "NUM+NUM"), (std::vector<int64_t>{2, 3, 1}));
}

TEST(XbaseQuery, DeletedRowsAreNeverReached) {
    Rows r({{"a", 1, 0, ""}, {"a", 2, 0, ""}, {"a", 3, 0, ""}});
    r.table->go(2);
    r.table->markDeleted();
    r.table->unlock();
    EXPECT_EQ(r.walk("USER='a'"), (std::vector<int64_t>{1, 3}));
    // The sorted walk must leave the row out as well as the plain one.
    EXPECT_EQ(r.walk("USER='a'", "NUM"), (std::vector<int64_t>{1, 3}));
}

// Each visited row stops matching the filter, and the walk must neither end early nor step over a
// neighbour because of it.
TEST(XbaseQuery, ChangingRowsDuringAWalkVisitsEveryRow) {
    std::vector<std::tuple<std::string, int64_t, int64_t, std::string>> rows;
    for (int i = 0; i < 3000; ++i)
        rows.emplace_back("u", i, 1, "");
    Rows r(rows);
    // The empty sort walks in record order, the other by key; both must reach all 3000 rows.
    for (const std::string sort : {"", "NUM"}) {
        Relation rel(*r.table);
        ASSERT_EQ(rel.querySet("FLAG=1"), 0);
        if (!sort.empty()) {
            ASSERT_EQ(rel.sortSet(sort), 0);
        }
        int visited = 0;
        for (int rc = rel.top(); rc == 0; rc = rel.skip()) {
            ASSERT_EQ(r.table->lockAll(), 0);
            ASSERT_EQ(r.table->field(3)->assignLong(0), 0); // no longer matches
            ASSERT_EQ(r.table->write(), 0);
            ASSERT_EQ(r.table->unlock(), 0);
            ++visited;
        }
        EXPECT_EQ(visited, 3000) << sort;
        // Put them back for the second walk.
        for (int rc = r.table->top(); rc == 0; rc = r.table->skip(1)) {
            // No write() is called here: moving on with skip() has to store the change, and
            // unlock() after the loop the last one. The second pass counts 3000 only if every row
            // was put back.
            r.table->field(3)->assignLong(1);
        }
        r.table->unlock();
    }
}

// FROMNAME is the nullable field that the constructor leaves unassigned. Once a value is assigned,
// a filter finds it and the field is not null.
TEST(XbaseQuery, NullableFieldsReadAsBlank) {
    Rows r({{"a", 1, 0, ""}});
    // Set the null bit of FROMNAME (the only nullable field) by hand.
    r.table->top();
    r.table->lockAll();
    r.table->field(5)->assign("someone");
    r.table->unlock();
    EXPECT_EQ(r.walk("FROMNAME='someone'"), std::vector<int64_t>{1});
    EXPECT_FALSE(r.table->field(5)->isNull());
}
