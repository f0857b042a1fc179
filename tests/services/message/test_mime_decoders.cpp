/*
 * Checks the MIME decoders and header writers of Mime.h with fixed tables and a round trip through
 * Python's encoders. The tables pin return values and output text, with -1 for a refusal. The
 * round trip writes random byte strings as hex to a temporary file, has a script encode them four
 * ways, and decodes its output line by line in the same order. The writer tests compare exact
 * bytes from a memory stream, then write to a device that is always full.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "services/message/Mime.h"

namespace {

struct WordCase {
    std::string in;
    int result;
    std::string out; // the text after the call
};

TEST(EncodedWord, Table) {
    const WordCase cases[] = {
        {"=?iso-8859-1?Q?Caf=E9_au_lait?=", 12, "Caf\xE9 au lait"},
        {"=?utf-8?B?SGVsbG8=?=", 5, "Hello"},
        {"=?UTF-8?b?SGVsbG8gV29ybGQ=?=", 11, "Hello World"},
        {"=?x?q?a=3Db?=", 3, "a=b"},
        {"=?x?Q?=4G=zz?=", 6, "=4G=zz"},
        {"=?x?Q?=?=", 1, "="},
        {"=?x?Q?"
         "?=",
         0, ""},
        {"=?us-ascii*en?Q?ok?=", 2, "ok"},
        // Refused: the text stays as it was.
        {"=?iso-8859-1?X?abc?=", -1, "=?iso-8859-1?X?abc?="},
        {"=?iso 8859?Q?abc?=", -1, "=?iso 8859?Q?abc?="},
        {"=?iso.8859?Q?abc?=", -1, "=?iso.8859?Q?abc?="},
        {"=?utf-8?B?SGV*bG8=?=", -1, "=?utf-8?B?SGV*bG8=?="},
        {"=?utf-8?B?SGVsbG8=?= more", -1, "=?utf-8?B?SGVsbG8=?= more"},
        {"=?utf-8?Q?abc", -1, "=?utf-8?Q?abc"},
        {"?=utf-8?Q?abc?=", -1, "?=utf-8?Q?abc?="},
        {"=?utf-8", -1, "=?utf-8"},
        {"=?utf-8?Q", -1, "=?utf-8?Q"},
        {"plain", -1, "plain"},
        {"", -1, ""},
    };
    for (const WordCase& c : cases) {
        std::string text = c.in;
        EXPECT_EQ(decodeEncodedWord(text), c.result) << c.in;
        EXPECT_EQ(text, c.out) << c.in;
    }
}

TEST(Base64, Table) {
    // Padding is optional, and the first '=' or '?' ends the data: SGk=SGk= gives 2. A lone S
    // holds six bits, too few for a byte, and gives 0, while '*' refuses the whole input.
    struct {
        std::string in;
        int result;
        std::string out;
    } cases[] = {
        {"SGVsbG8=", 5, "Hello"},
        {"SGk=SGk=", 2, "Hi"},
        {"SGVsbG8", 5, "Hello"},
        {"SGVs?bG8=", 3, "Hel"},
        {"", 0, ""},
        {"S", 0, ""},
        {"SG*s", -1, ""},
        {"////", 3, "\xFF\xFF\xFF"},
    };
    for (const auto& c : cases) {
        // The decoder appends, so the old content must still be in front, also after a refusal:
        // SG*s may leave no partial byte.
        std::string out = "keep";
        EXPECT_EQ(decodeBase64(c.in, out), c.result) << c.in;
        EXPECT_EQ(out, "keep" + c.out) << c.in;
    }
}

TEST(QuotedPrintable, Table) {
    struct {
        std::string in;
        bool word;
        std::string out;
    } cases[] = {
        {"a=3Db=3d", false, "a=b="},
        {"x_y", false, "x_y"},
        {"x_y", true, "x y"},
        {"=G1=", false, "=G1="},
        {"ab=4", false, "ab=4"},
        {"=e9=E9", false, "\xE9\xE9"},
        {"", true, ""},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(decodeQuotedPrintable(c.in, out, c.word), int(c.out.size())) << c.in;
        EXPECT_EQ(out, c.out) << c.in;
    }
}

// Two lower-case digits a byte, high half first: 0xE9 gives e9. The loop variable is unsigned
// because a negative char would index in front of d.
std::string hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string r;
    for (unsigned char c : s) {
        r.push_back(d[c >> 4]);
        r.push_back(d[c & 15]);
    }
    return r;
}

// Python's own encoders make the inputs; our decoders must give the bytes back.
TEST(Decoders, RoundTripWithPythonEncoders) {
    // Prints four blank-separated fields a line, in the order the reading loop expects. quotetabs
    // turns blanks and tabs into escapes, so no field is split, and '-' keeps the place of an
    // empty one.
    const char* script = R"(
import sys, base64, quopri, email.quoprimime, email.base64mime
for line in open(sys.argv[1]):
    b = bytes.fromhex(line.strip())
    print(base64.b64encode(b).decode(),
          quopri.encodestring(b, quotetabs=True).decode() or '-',
          email.quoprimime.header_encode(b, charset='iso-8859-1'),
          email.base64mime.header_encode(b, charset='utf-8') or '-')
)";
    char dir[] = "/tmp/qdecXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string base = dir;
    std::ofstream(base + "/enc.py") << script;

    std::mt19937 rng(7);
    std::vector<std::string> inputs;
    {
        std::ofstream in(base + "/in.txt");
        for (int i = 0; i < 300; ++i) {
            // Lengths run from 1 to 20. Even fully escaped, 20 bytes take 60 characters, so quopri
            // adds no soft line break that would split a record.
            std::string s(rng() % 20 + 1, '\0');
            for (char& c : s)
                c = char(rng() % 3 == 0 ? rng() % 256 : ' ' + rng() % 95);
            for (char& c : s)
                if (c == '\n' || c == '\r') c = 'n'; // quopri keeps line ends as such
            inputs.push_back(s);
            in << hex(s) << "\n";
        }
    }
    std::string cmd = "/usr/bin/python3 " + base + "/enc.py " + base + "/in.txt";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string all;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        all.append(buf, n);
    ASSERT_EQ(pclose(p), 0);
    std::system(("rm -rf " + base).c_str());

    std::istringstream lines(all);
    std::string line;
    size_t i = 0;
    for (; std::getline(lines, line) && i < inputs.size(); ++i) {
        std::istringstream f(line);
        std::string b64, qp, qword, bword;
        f >> b64 >> qp >> qword >> bword;
        const std::string& want = inputs[i];
        std::string out;
        EXPECT_EQ(decodeBase64(b64, out), int(want.size())) << b64;
        EXPECT_EQ(hex(out), hex(want)) << b64;
        out.clear();
        decodeQuotedPrintable(qp, out, false);
        EXPECT_EQ(hex(out), hex(want)) << qp;
        std::string text = qword;
        EXPECT_EQ(decodeEncodedWord(text), int(want.size())) << qword;
        EXPECT_EQ(hex(text), hex(want)) << qword;
        text = bword;
        EXPECT_EQ(decodeEncodedWord(text), int(want.size())) << bword;
        EXPECT_EQ(hex(text), hex(want)) << bword;
    }
    // Fewer output lines than inputs would end the loop early without a failed check.
    EXPECT_EQ(i, inputs.size());
}

TEST(HeaderSafe, ReplacesLineBreaksAndNul) {
    // The length 11 is given because a plain literal would end at the NUL. CR, LF and NUL become
    // one blank each, so no new header line can begin.
    EXPECT_EQ(headerSafe(std::string("a\r\nBcc: x\0y", 11)), std::string("a  Bcc: x y"));
    EXPECT_EQ(headerSafe("plain"), "plain");
}

TEST(MimeWriters, ExactBytes) {
    char* data = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&data, &size);
    ASSERT_NE(f, nullptr);
    const uint16_t v[6] = {0x1, 0xABCD, 0, 0xFFFF, 0x10, 0x2};
    std::string b = formatMimeBoundary(v);
    EXPECT_EQ(b, "------===QUILLON===0001.ABCD.0000.FFFF.0010.0002===QUILLON");
    // An empty content type falls back to multipart/mixed here, while an empty encoding leaves its
    // line out.
    EXPECT_EQ(writeMimeHeader(f, b, "", "8bit"), 0);
    EXPECT_EQ(writeMimeHeader(f, "B", "text/plain", ""), 0);
    EXPECT_EQ(writeMimePartHeader(f, "B", "text/plain", "8bit", "", ""), 0);
    EXPECT_EQ(writeMimePartHeader(f, "B", "", "", "Note\r\nBcc: x", "inline"), 0);
    EXPECT_EQ(writeMimeClosing(f, "B"), 0);
    // fclose brings data and size up to date; the buffer then belongs to the caller, hence the
    // free.
    fclose(f);
    std::string got(data, size);
    free(data);
    EXPECT_EQ(got,
              "MIME-Version: 1.0\r\nContent-Type: multipart/mixed;\r\n     boundary=\"" + b +
                  "\"\r\nContent-Transfer-Encoding: 8bit\r\n"
                  "MIME-Version: 1.0\r\nContent-Type: text/plain;\r\n     boundary=\"B\"\r\n"
                  "\r\n--B\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
                  "\r\n--B\r\nContent-Description: Note  Bcc: x\r\n"
                  "Content-Disposition: inline\r\n\r\n"
                  "\r\n--B--\r\n");
}

TEST(MimeWriters, WriteErrorsAreReported) {
    FILE* f = fopen("/dev/full", "we");
    ASSERT_NE(f, nullptr);
    // Without a buffer the failure shows in the write itself; a buffered stream could hide it
    // until fclose.
    setvbuf(f, nullptr, _IONBF, 0);
    EXPECT_EQ(writeMimeHeader(f, "B", "", ""), -1);
    EXPECT_EQ(writeMimePartHeader(f, "B", "t", "", "", ""), -1);
    EXPECT_EQ(writeMimeClosing(f, "B"), -1);
    fclose(f);
}

} // namespace
