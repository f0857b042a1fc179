// Tables written by the engine read back in python3-dbfread and python3-dbf,
// and tables written by python3-dbf read back in the engine.
#include "XbaseTestUtil.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>

using namespace xbase;
using xbasetest::TempDir;

namespace {

// Gives back what the command writes to its standard output; error text is included only when the
// command itself ends in 2>&1. The exit status is dropped, so a caller can tell a failure only
// from the text, and a pipe that could not be opened reads as an empty string.
std::string run(const std::string& cmd) {
    std::string out;
    // pclose as the deleter closes the pipe and waits for the child on every way out; unique_ptr
    // does not call it for a null pointer.
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    if (!p) return out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p.get())) > 0)
        out.append(buf.data(), n);
    return out;
}

std::string helper() {
    return std::string(QUILLON_SOURCE_DIR) + "/tests/platform/xbase/dbf_helper.py";
}

// Python expression that checks the dumped JSON against the expected rows.
std::string checkWith(const std::string& mode, const std::string& dbf,
                      const std::string& expected) {
    // Both lists are sorted by NUM (t[2]), so the order of the dump does not matter, but rows need
    // distinct numbers to pair up surely. A null SUBJECT or FROMNAME counts as empty text. The
    // paths go unescaped between Python quotes, so they must hold no quote or backslash.
    std::string script =
        "import json,subprocess,sys\n"
        "out=json.loads(subprocess.check_output(['/usr/bin/python3','" +
        helper() + "','" + mode + "','" + dbf +
        "']))\n"
        "exp=json.loads(sys.argv[1])\n"
        "got=sorted(((r['deleted'],r['values']['USER'],r['values']['NUM'],"
        "r['values']['FLAG'],r['values']['SUBJECT'] or '',r['values']['FROMNAME'] or '')"
        " for r in out['records']), key=lambda t: t[2])\n"
        "exp=sorted((tuple(e) for e in exp), key=lambda t: t[2])\n"
        "print('OK' if [list(g) for g in got]==[list(e) for e in exp] else "
        "'MISMATCH '+json.dumps(got)+' vs '+json.dumps(exp))\n";
    // A single quote cannot stand inside a single-quoted shell word: the word is closed, an
    // escaped quote added and the word opened again, so it's becomes it'\''s.
    std::string quoted;
    for (char c : expected)
        quoted += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    std::string sq;
    for (char c : script)
        sq += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    // The expected JSON travels as sys.argv[1], apart from the script text. With 2>&1 a Python
    // traceback lands in the result and shows up in the failed comparison with "OK".
    return run("/usr/bin/python3 -c '" + sq + "' '" + quoted + "' 2>&1");
}

std::string jsonText(const std::string& s) {
    std::string o = "\"";
    for (unsigned char c : s) {
        // The comma keeps both appends under the one if: first the backslash, then the character
        // itself.
        if (c == '"' || c == '\\')
            o += '\\', o += char(c);
        else if (c == '\n')
            o += "\\n";
        else if (c == '\r')
            o += "\\r";
        else if (c < 0x20 || c >= 0x80) {
            // The escape takes six characters and its terminator, so eight bytes are enough.
            char b[8];
            snprintf(b, sizeof b, "\\u%04x", c);
            o += b;
        } else
            o += char(c);
    }
    return o + "\"";
}

} // namespace

TEST(XbaseInterop, EngineTablesReadBackInIndependentReaders) {
    TempDir dir;
    Context cx;
    auto t = Table::create(cx, dir / "Sample", xbasetest::sampleFields());
    ASSERT_TRUE(t);
    struct R {
        std::string user;
        int64_t num, flag;
        std::string subject, from;
        bool deleted;
    };
    // 300 lines of 7 bytes plus their digits make 2890 bytes, and the CR LF pairs in them must
    // come back unchanged.
    std::string longMemo;
    for (int i = 0; i < 300; ++i)
        longMemo += "line " + std::to_string(i) + "\r\n";
    // The numbers include both ends of the 32-bit range and are all different, which the sort in
    // checkWith relies on.
    std::vector<R> rows = {{"joe", 0, 0, "", "", false},
                           {"it's \"quoted\"", -2147483648LL, 9, "It's a memo", "sender", false},
                           {"deleted", 77, 1, "gone but kept", "", true},
                           {"long", 2147483647, 5, longMemo, "x", false},
                           {"latin", 12, 3, "caf\xe9 \xfc", "\xe9t\xe9", false}};
    for (const R& r : rows) {
        ASSERT_EQ(t->appendStart(), 0);
        t->field(1)->assign(r.user);
        t->field(2)->assignLong(r.num);
        t->field(3)->assignLong(r.flag);
        t->field(4)->assign(r.subject);
        // Without a sender FROMNAME is left as appendStart() made it; checkWith takes null and
        // empty text as equal, so either form passes.
        if (!r.from.empty()) t->field(5)->assign(r.from);
        ASSERT_EQ(t->append(), 0);
        // The mark goes on the row just appended, which is still the current one. It must stay in
        // the dump with its values and its deleted flag.
        if (r.deleted) {
            ASSERT_EQ(t->markDeleted(), 0);
        }
        ASSERT_EQ(t->unlock(), 0);
    }
    // Changed memos and a compression must keep every reader happy too.
    ASSERT_EQ(t->go(1), 0);
    t->field(4)->assign("changed memo");
    // The expected rows follow the change, since the comparison below is built from them.
    rows[0].subject = "changed memo";
    ASSERT_EQ(t->unlock(), 0);
    ASSERT_EQ(t->memoCompress(), 0);
    ASSERT_EQ(t->unlock(), 0);
    ASSERT_EQ(t->flush(), 0);
    // The table is closed before other processes open its files.
    t.reset();

    std::string expected = "[";
    for (const R& r : rows) {
        // A size above 1 means that a row already follows the opening bracket, so a comma is due.
        if (expected.size() > 1) expected += ",";
        expected += std::string("[") + (r.deleted ? "true" : "false") + "," + jsonText(r.user) +
                    "," + std::to_string(r.num) + "," + std::to_string(r.flag) + "," +
                    jsonText(r.subject) + "," + jsonText(r.from) + "]";
    }
    expected += "]";
    EXPECT_EQ(checkWith("dump-dbfread", dir / "Sample.DBF", expected), "OK\n");
    EXPECT_EQ(checkWith("dump-dbf", dir / "Sample.DBF", expected), "OK\n");
}

// The "deleted" list of the spec counts from 0: its 2 is the third record, "gone", which the walk
// below still reaches and finds deleted.
TEST(XbaseInterop, TablesWrittenByPythonDbfReadBackInTheEngine) {
    TempDir dir;
    std::string spec =
        R"({"fields": "USER C(64); NUM N(11,0); FLAG N(1,0); SUBJECT M; FROMNAME C(64) NULL",)"
        R"( "records": [["joe", 1, 0, "memo one", "a"], ["it's", -42, 9, "It's \"two\"", null],)"
        R"( ["gone", 3, 1, "deleted memo", "c"], ["last", 2147483647, 2, "", "d"]], "deleted": [2]})";
    std::string sq;
    for (char c : spec)
        sq += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    std::string out =
        run("/usr/bin/python3 " + helper() + " write " + (dir / "Py.dbf") + " '" + sq + "' 2>&1");
    // The helper prints nothing when it succeeds, and its errors are merged into the output, so
    // any text here is a failure.
    ASSERT_EQ(out, "");
    Context cx;
    auto t = Table::open(cx, dir / "Py");
    ASSERT_TRUE(t) << cx.errorCode;
    EXPECT_EQ(t->fieldCount(), 5);
    EXPECT_EQ(t->recordCount(), 4u);
    struct Expect {
        std::string user;
        int64_t num, flag;
        std::string subject;
        bool deleted;
    } expect[] = {{"joe", 1, 0, "memo one", false},
                  {"it's", -42, 9, "It's \"two\"", false},
                  {"gone", 3, 1, "deleted memo", true},
                  {"last", 2147483647, 2, "", false}};
    int i = 0;
    for (int rc = t->top(); rc == 0; rc = t->skip(1), ++i) {
        const Expect& e = expect[i];
        std::string user = t->field(1)->text();
        // Cuts the blanks that fill the field: for "joe" the last non-blank is at 2, so 3
        // characters stay. For an all-blank text npos + 1 wraps to 0, which gives the empty
        // string.
        EXPECT_EQ(user.substr(0, user.find_last_not_of(' ') + 1), e.user);
        EXPECT_EQ(t->field(2)->number(), e.num);
        EXPECT_EQ(t->field(3)->number(), e.flag);
        std::string subject = t->field(4)->text();
        EXPECT_EQ(subject.substr(0, subject.find_last_not_of(' ') + 1), e.subject);
        EXPECT_EQ(t->deleted(), e.deleted);
    }
    EXPECT_EQ(i, 4);
    EXPECT_EQ(cx.errorCode, 0);
    // The engine can go on writing the file, and python still reads it.
    Relation rel(*t);
    // A doubled quote is no escape: 'It' ends the literal, and a second literal without a +
    // between them is a syntax error. Text holding both kinds of quote is joined from segments, as
    // the next filter does.
    ASSERT_EQ(rel.querySet("SUBJECT='It''s'"), kErrSyntax);
    cx.errorCode = 0;
    Relation rel2(*t);
    ASSERT_EQ(rel2.querySet("SUBJECT=\"It's \"+'\"two\"'"), 0);
    ASSERT_EQ(rel2.top(), 0);
    EXPECT_EQ(t->recNo(), 2u);
    ASSERT_EQ(t->appendStart(), 0);
    t->field(1)->assign("added");
    t->field(4)->assign("added memo");
    ASSERT_EQ(t->append(), 0);
    ASSERT_EQ(t->unlock(), 0);
    t.reset();
    // The searches below include the JSON quotes, so they find a whole value and not a part of a
    // longer one.
    std::string dump = run("/usr/bin/python3 " + helper() + " dump-dbf " + (dir / "Py.dbf"));
    EXPECT_NE(dump.find("\"added memo\""), std::string::npos) << dump;
    EXPECT_NE(dump.find("\"memo one\""), std::string::npos) << dump;
}

TEST(XbaseInterop, NullFlagsOfAForeignTableReadAsBlank) {
    TempDir dir;
    std::string out = run("/usr/bin/python3 " + helper() + " write " + (dir / "N.dbf") +
                          " '{\"fields\": \"USER C(4); FROMNAME C(4) NULL; NUM N(5,0) NULL\","
                          " \"records\": [[\"joe\", \"abc\", 12]]}' 2>&1");
    ASSERT_EQ(out, "");
    {
        // Mark FROMNAME (bit 0) and NUM (bit 1) null in the only row, as FoxPro does.
        FILE* f = fopen((dir / "N.dbf").c_str(), "r+b");
        ASSERT_TRUE(f);
        uint8_t head[12];
        ASSERT_EQ(fread(head, 1, 12, f), 12u);
        // The header holds its own length in bytes 8 and 9 and the record length in bytes 10 and
        // 11, low byte first.
        uint32_t hl = head[8] | head[9] << 8, rl = head[10] | head[11] << 8;
        // The first record starts right after the header, and its last byte holds the null flags.
        // The value 3 sets bits 0 and 1.
        fseek(f, long(hl + rl - 1), SEEK_SET);
        fputc(3, f);
        fclose(f);
    }
    Context cx;
    auto t = Table::open(cx, dir / "N");
    ASSERT_TRUE(t);
    ASSERT_EQ(t->top(), 0);
    EXPECT_FALSE(t->field(1)->isNull());
    EXPECT_TRUE(t->field(2)->isNull());
    // The mark alone decides: the row was written with "abc" and 12 and only the flag byte was
    // changed, yet the fields read as four blanks and 0.
    EXPECT_EQ(t->field(2)->text(), "    ");
    EXPECT_EQ(t->field(3)->number(), 0);
    Relation rel(*t);
    ASSERT_EQ(rel.querySet("FROMNAME='' .AND. NUM=0"), 0);
    EXPECT_EQ(rel.top(), 0);
    // Writing a value clears its null mark.
    ASSERT_EQ(t->lockAll(), 0);
    ASSERT_EQ(t->field(2)->assign("xy"), 0);
    ASSERT_EQ(t->unlock(), 0);
    EXPECT_FALSE(t->field(2)->isNull());
    // Only the bit of the assigned field is cleared; NUM keeps its own.
    EXPECT_TRUE(t->field(3)->isNull());
}
