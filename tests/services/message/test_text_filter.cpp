/*
 * Checks the byte-at-a-time filters of TextFilter.h, which drop header lines, limit the body,
 * remove or detect the closing dot line and mark header names. A filter that can withhold bytes
 * gets one by reference and may set it to -1 for nothing to write. Its result steers the caller: 0
 * asks for the next input byte, 1 for another call with -1, and -1 says that the text has ended.
 * drive follows this protocol for the table tests, while later tests run their own loops to chain
 * two filters or to pass another rule table.
 */
#include <gtest/gtest.h>

#include <string>

#include "services/message/TextFilter.h"

namespace {

// One state serves one text from its first byte on, so a run starts with a new st. ended stays
// false when the input runs out before the filter reports the end.
struct FilterRun {
    std::string out;
    bool ended = false;
    uint32_t counter = 0;
    TextFilterState st;
};

// Drives a filter the way its callers do: a new byte after result 0, -1 after 1.
template <class F> void drive(FilterRun& r, const std::string& in, F filter) {
    size_t i = 0;
    int last = 0;
    // The bound stops a filter that keeps answering 1 without taking input.
    for (int guard = 0; guard < 100000; ++guard) {
        int b;
        if (last == 1) {
            b = -1;
        } else if (i < in.size()) {
            b = (unsigned char)in[i++];
        } else {
            break;
        }
        last = filter(r.st, b, r.counter);
        // b is now the filter's answer: the byte passed in, an older one that was held back, or -1
        // for none. It is stored before the end test, as the last byte can arrive together with a
        // result of -1.
        if (b != -1) r.out.push_back(char(b));
        if (last == -1) {
            r.ended = true;
            break;
        }
    }
}

FilterRun runHeaders(const std::string& in) {
    FilterRun r;
    drive(r, in, [](TextFilterState& st, int& b, uint32_t& c) { return filterHeaders(st, b, c); });
    return r;
}

FilterRun runLimit(const std::string& in, uint32_t limit) {
    FilterRun r;
    drive(r, in, [limit](TextFilterState& st, int& b, uint32_t& c) {
        return limitBodyLines(st, b, limit, c);
    });
    return r;
}

FilterRun runDotStuff(const std::string& in) {
    FilterRun r;
    drive(r, in, [](TextFilterState& st, int& b, uint32_t&) { return dotStuff(st, b); });
    return r;
}

struct HeaderCase {
    const char* what;
    std::string in;
    std::string out;
    uint32_t received;
    bool ended;
};

class HeaderFilter : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderFilter, Output) {
    const HeaderCase& c = GetParam();
    FilterRun r = runHeaders(c.in);
    EXPECT_EQ(r.out, c.out) << c.what;
    // For this filter the counter holds the Received lines. A continuation such as " c" adds
    // nothing, hence 3 in that case.
    EXPECT_EQ(r.counter, c.received) << c.what;
    EXPECT_EQ(r.ended, c.ended) << c.what;
}

// More blanks than a name may have behind it and still be matched: a Message-ID followed by these
// passes whole instead of being dropped.
const std::string kLong(1500, ' ');

// A dropped line takes its line end and its continuation lines with it, and names match in any
// case, also with a few blanks before the colon. Dropping stops at the empty line, so the same
// names in the body stay. A dot line directly behind a dropped line must survive and still end the
// text.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderFilter,
    ::testing::Values(
        HeaderCase{"message-id removed with its line end",
                   "Subject: hi\r\nMessage-ID: <a@b>\r\n\r\nbody\r\n.\r\n",
                   "Subject: hi\r\n\r\nbody\r\n.\r\n", 0, true},
        HeaderCase{"continuation lines go with the dropped line",
                   "Message-ID:\r\n <a@b>\r\n\t<c@d>\r\nTo: x\r\n\r\nb\r\n.\r\n",
                   "To: x\r\n\r\nb\r\n.\r\n", 0, true},
        HeaderCase{"x-uidl in any case", "x-uidl: 123\r\nFrom: a@b\r\n\r\n.\r\n",
                   "From: a@b\r\n\r\n.\r\n", 0, true},
        HeaderCase{"blanks before the colon", "Message-ID  : <a@b>\r\nTo: x\r\n\r\n.\r\n",
                   "To: x\r\n\r\n.\r\n", 0, true},
        HeaderCase{"dropped line last before the empty line",
                   "To: x\r\nX-UIDL: 1\r\n\r\nbody\r\n.\r\n", "To: x\r\n\r\nbody\r\n.\r\n", 0,
                   true},
        HeaderCase{"received lines counted and kept",
                   "Received: a\r\nReceived: b\r\n c\r\nreceived : d\r\n\r\nx\r\n.\r\n",
                   "Received: a\r\nReceived: b\r\n c\r\nreceived : d\r\n\r\nx\r\n.\r\n", 3, true},
        HeaderCase{"a longer name is not the dropped one",
                   "Message-IDs: 1\r\nX-UIDLX: 2\r\n\r\n.\r\n",
                   "Message-IDs: 1\r\nX-UIDLX: 2\r\n\r\n.\r\n", 0, true},
        HeaderCase{"a name of 19 characters passes unchanged",
                   "Return-Receipt-ToXX: v\r\nRRRRRRRRRRRRRRRRRRRRRRRR: w\r\n\r\n.\r\n",
                   "Return-Receipt-ToXX: v\r\nRRRRRRRRRRRRRRRRRRRRRRRR: w\r\n\r\n.\r\n", 0, true},
        HeaderCase{"a name without colon passes", "Message-ID\r\nMessage-ID;x\r\n\r\n.\r\n",
                   "Message-ID\r\nMessage-ID;x\r\n\r\n.\r\n", 0, true},
        HeaderCase{"bare line feeds", "Message-ID: 1\nSubject: s\n\nMessage-ID: body\n.\n",
                   "Subject: s\n\nMessage-ID: body\n.\n", 0, true},
        HeaderCase{"body headers are not filtered",
                   "To: x\r\n\r\nMessage-ID: 2\r\nReceived: y\r\n.\r\n",
                   "To: x\r\n\r\nMessage-ID: 2\r\nReceived: y\r\n.\r\n", 0, true},
        HeaderCase{"two dots and text stay, the dot line ends",
                   "To: x\r\n\r\n..dots\r\n.\r\nafter\r\n", "To: x\r\n\r\n..dots\r\n.\r\n", 0,
                   true},
        HeaderCase{"a dot line in the header section ends the text",
                   "Message-ID: 1\r\n.\r\nTo: y\r\n", ".\r\n", 0, true},
        HeaderCase{"no end line", "To: x\r\n\r\nbody", "To: x\r\n\r\nbody", 0, false},
        HeaderCase{"many blanks before the colon lose nothing",
                   "Subject" + kLong + ": s\r\n\r\n.\r\n", "Subject" + kLong + ": s\r\n\r\n.\r\n",
                   0, true},
        HeaderCase{"message-id after many blanks still passes whole",
                   "Message-ID" + kLong + ": s\r\n\r\n.\r\n",
                   "Message-ID" + kLong + ": s\r\n\r\n.\r\n", 0, true},
        HeaderCase{"the text starts with the empty line", "\r\nMessage-ID: x\r\n.\r\n",
                   "\r\nMessage-ID: x\r\n.\r\n", 0, true},
        HeaderCase{"8-bit and other names pass", "\xC4rger: 1\r\nXY: 2\r\n\r\n.\r\n",
                   "\xC4rger: 1\r\nXY: 2\r\n\r\n.\r\n", 0, true}));

TEST(HeaderFilterState, SeenNamesAndHeaderCount) {
    FilterRun r =
        runHeaders("Date: d\r\nfrom: f\r\nX-Priority: 3\r\nSubject: s\r\nMessage-ID: m\r\n"
                   "Return-Receipt-To: <a@b>\r\n\r\nTo: in body\r\n.\r\n");
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(r.st.seenNames, kSeenDate | kSeenFrom | kSeenXPriority | kSeenSubject |
                                  kSeenMessageId | kSeenReturnReceiptTo);
    // Six header lines give 2 and a single one gives 1, so headerCount is no plain tally of header
    // lines.
    EXPECT_EQ(r.st.headerCount, 2);
    EXPECT_TRUE(r.st.inBody);

    FilterRun one = runHeaders("Zed: 1\r\n\r\n");
    EXPECT_EQ(one.st.headerCount, 1);
    EXPECT_EQ(one.st.seenNames, 0);
}

TEST(HeaderFilterState, WithheldBytesComeOutInOrderWhenFedEagerly) {
    // A caller that keeps feeding bytes while some are owed still gets every byte.
    TextFilterState st;
    uint32_t counter = 0;
    std::string in = "Subject: s\r\n\r\n", out;
    for (char c : in) {
        int b = (unsigned char)c;
        filterHeaders(st, b, counter);
        if (b != -1) out.push_back(char(b));
    }
    // Drains what is still owed. A byte is stored just from calls that answer 1, so the call that
    // ends the loop must bring none, or the comparison below would fall short.
    for (int b = -1; filterHeaders(st, b, counter) == 1; b = -1)
        out.push_back(char(b));
    EXPECT_EQ(out, in);
}

// Pins single steps of the state machine by number. Read as a chain, a line feed in state 7 gives
// 8, a dot there gives 11, and another line feed gives kTextEnded, where a further character
// changes nothing.
TEST(TextMachine, Transitions) {
    EXPECT_EQ(textStep(1, 'A'), 2);
    EXPECT_EQ(textStep(1, ' '), 9);
    EXPECT_EQ(textStep(1, '\r'), 13);
    EXPECT_EQ(textStep(2, ':'), 4);
    EXPECT_EQ(textStep(2, '\t'), 5);
    EXPECT_EQ(textStep(2, 1), 6);
    EXPECT_EQ(textStep(5, ':'), 4);
    EXPECT_EQ(textStep(7, '\r'), 13);
    EXPECT_EQ(textStep(7, '\n'), 8);
    EXPECT_EQ(textStep(8, '\n'), 13);
    EXPECT_EQ(textStep(8, '.'), 11);
    EXPECT_EQ(textStep(11, '\n'), kTextEnded);
    EXPECT_EQ(textStep(12, '\r'), 7);
    EXPECT_EQ(textStep(13, '.'), 15);
    EXPECT_EQ(textStep(16, '\n'), kTextEnded);
    EXPECT_EQ(textStep(16, 'x'), 17);
    EXPECT_EQ(textStep(kTextEnded, 'x'), kTextEnded);
}

struct LimitCase {
    const char* what;
    std::string in;
    uint32_t limit;
    std::string out;
};

class BodyLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(BodyLimit, Output) {
    const LimitCase& c = GetParam();
    FilterRun r = runLimit(c.in, c.limit);
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_TRUE(r.ended) << c.what;
}

const std::string kMsg = "Subject: s\r\nTo: t\r\n\r\nline1\r\nline2\r\nline3\r\n.\r\n";

// The empty line after the header counts as the first line, so limit 3 leaves two body lines and
// limit 0 acts like 1. When the limit cuts the text, the limiter supplies the closing dot line
// itself and completes a bare line feed in front of it: x LF becomes x CR LF, while earlier bare
// line feeds stay.
INSTANTIATE_TEST_SUITE_P(
    Cases, BodyLimit,
    ::testing::Values(
        LimitCase{"limit 1 keeps the header and the empty line", kMsg, 1,
                  "Subject: s\r\nTo: t\r\n\r\n.\r\n"},
        LimitCase{"limit 0 does the same", kMsg, 0, "Subject: s\r\nTo: t\r\n\r\n.\r\n"},
        LimitCase{"limit 3 keeps two body lines", kMsg, 3,
                  "Subject: s\r\nTo: t\r\n\r\nline1\r\nline2\r\n.\r\n"},
        LimitCase{"a limit beyond the text ends at its own end line", kMsg, 50, kMsg},
        LimitCase{"bare line feeds are completed", "A: b\n\nx\ny\n.\n", 2, "A: b\n\nx\r\n.\r\n"},
        LimitCase{"an empty body line counts", "A: b\r\n\r\n\r\nz\r\n.\r\n", 2,
                  "A: b\r\n\r\n\r\n.\r\n"},
        LimitCase{"a dot-stuffed body line is a line", "A: b\r\n\r\n..x\r\ny\r\n.\r\n", 2,
                  "A: b\r\n\r\n..x\r\n.\r\n"}));

TEST(EndOfData, DetectsTheDotLine) {
    // Gives the index of the byte that completes the dot line, or -1 for none. In "a\r\n.\r\nb"
    // that is the second line feed, index 5.
    auto endAt = [](const std::string& in) -> long {
        TextFilterState st;
        for (size_t i = 0; i < in.size(); ++i)
            if (detectEndOfData(st, (unsigned char)in[i]) == -1) return long(i);
        return -1;
    };
    EXPECT_EQ(endAt("a\r\n.\r\nb"), 5);
    EXPECT_EQ(endAt(".\r\nx"), -1); // the very first byte is not a line start
    EXPECT_EQ(endAt("a\r\n..\r\nb\n.\n"), 10);
    EXPECT_EQ(endAt("a\r\n.x\r\n"), -1);
}

TEST(DotStuff, RemovesOnlyTheEndLine) {
    // The dot line is swallowed, but leading dots elsewhere stay: "..x" is not shortened to ".x".
    // In the third case the dot and CR still come out, since z shows that the line goes on, and in
    // the fifth nothing behind the end is copied.
    struct {
        std::string in, out;
        bool ended;
    } cases[] = {
        {"A: b\r\n\r\nx\r\n.\r\n", "A: b\r\n\r\nx\r\n", true},
        {"A: b\r\n\r\n..x\r\n.y\r\n.\r\n", "A: b\r\n\r\n..x\r\n.y\r\n", true},
        {"a\r\n.\rz\r\n.\n", "a\r\n.\rz\r\n", true},
        {"a\r\nb", "a\r\nb", false},
        {"a\r\n.\r\nrest", "a\r\n", true},
    };
    for (const auto& c : cases) {
        FilterRun r = runDotStuff(c.in);
        EXPECT_EQ(r.out, c.out) << c.in;
        EXPECT_EQ(r.ended, c.ended) << c.in;
    }
}

TEST(DotStuff, AfterTheLimiterCopiesOnlyTheHeader) {
    // How a report quotes the header of an original message.
    TextFilterState lim, dot;
    uint32_t counter = 0;
    std::string out;
    std::string in = kMsg;
    size_t i = 0;
    int last = 0;
    while (true) {
        // -2 marks exhausted input, since -1 already means a call for owed bytes.
        int b = last == 1 ? -1 : (i < in.size() ? (unsigned char)in[i++] : -2);
        if (b == -2) break;
        last = limitBodyLines(lim, b, 0, counter);
        if (b != -1) {
            int d = b;
            // One byte from the limiter can release several from dotStuff, so it is asked again
            // with -1 until it stops answering 1. The dot line that the limiter adds is swallowed
            // here, which leaves the header and its empty line.
            for (int r = dotStuff(dot, d);; r = dotStuff(dot, d)) {
                if (d != -1) out.push_back(char(d));
                if (r != 1) break;
                d = -1;
            }
        }
        if (last == -1) break;
    }
    EXPECT_EQ(out, "Subject: s\r\nTo: t\r\n\r\n");
}

TEST(ScanHeaderNames, MarksNameStarts) {
    TextFilterState st;
    std::string in = "Ab: c\r\n d\r\nEf : g\r\n\r\n.\r\n";
    std::string collected;
    int r = 0;
    for (char c : in) {
        int b = (unsigned char)c;
        r = scanHeaderNames(st, b);
        EXPECT_EQ(b, (unsigned char)c);
        if (st.collecting) collected.push_back(c);
        if (r == -1) break;
    }
    EXPECT_EQ(r, -1);
    // A name runs up to the colon, so the blank in "Ef :" is collected, while the continuation
    // line adds nothing.
    EXPECT_EQ(collected, "AbEf ");
}

} // namespace

namespace {

TEST(HeaderFilterTable, CallersOwnTableAndWidth) {
    // The table is static so that the lambda can use it without a capture. Its names are in upper
    // case and still match the lower-case cc of the input.
    static constexpr HeaderRule table[] = {
        {"CC", HeaderAction::Drop},
        {"RETURN-RECEIPT-TO", HeaderAction::Drop},
        {"TO", HeaderAction::Drop},
    };
    auto run = [](const std::string& in, size_t width) {
        TextFilterState st;
        uint32_t counter = 0;
        std::string out;
        size_t i = 0;
        for (int last = 0;;) {
            int b = last == 1 ? -1 : (i < in.size() ? (unsigned char)in[i++] : -2);
            if (b == -2) break;
            last = filterHeaders(st, b, table, width, counter);
            if (b != -1) out.push_back(char(b));
            if (last == -1) break;
        }
        return out;
    };
    const std::string in =
        "To: a\r\ncc: b\r\n c\r\nSubject: s\r\nReturn-Receipt-To: r\r\n\r\n.\r\n";
    // RETURN-RECEIPT-TO has 17 characters, so it fits a width of 19 but not one of 8. To and cc
    // are short enough for both.
    EXPECT_EQ(run(in, 19), "Subject: s\r\n\r\n.\r\n");
    // A narrower buffer cannot hold the long name, which then passes.
    EXPECT_EQ(run(in, 8), "Subject: s\r\nReturn-Receipt-To: r\r\n\r\n.\r\n");
}

} // namespace
