/*
 * Checks how header lines are read from stored messages: finding one by name, cutting an address
 * out of its value, and reading priority and receipt requests. Tests write small messages into a
 * temporary directory and look at both the return code and the output. findHeader gives 1 for a
 * value, 0 for an absent or empty header and -1 for a missing file. The last test compares it with
 * Python's parser on random messages.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "services/message/HeaderAccess.h"

namespace {

class HeaderAccessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/quillon-hdr.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = std::string(tmpl) + "/";
        previous = mailDirectory();
        setMailDirectory(dir);
    }
    void TearDown() override {
        setMailDirectory(previous);
        std::filesystem::remove_all(dir);
    }
    std::string write(const std::string& text, const std::string& name = "m.eml") {
        // The unnamed stream closes at the end of the statement, so the text is in the file before
        // the path is returned.
        std::ofstream(dir + name, std::ios::binary) << text;
        return dir + name;
    }
    MessageId store(const std::string& text) {
        // With one fixed id a later message replaces the earlier one, so a test reads it before
        // storing the next.
        MessageId id(1, 2, 3);
        std::ofstream(id.emlPath(), std::ios::binary) << text;
        return id;
    }
    std::string dir, previous;
};

const std::string kMessage = "Message-ID: <1@x>\r\n"
                             "Received: from a\r\n by b\r\n"
                             "subject  :   Hello there \r\n"
                             "  continued\r\n"
                             "Subject: second\r\n"
                             "X-Empty:\r\n"
                             "Reply-To: joe@Example.ORG (Joe)\r\n"
                             "\r\n"
                             "X-Priority: 1\r\n"
                             ".\r\n";

TEST_F(HeaderAccessTest, FindHeader) {
    std::string path = write(kMessage);
    std::string out;
    EXPECT_EQ(findHeader(path, "SUBJECT", out, 2048), 1);
    // The first of two subjects wins, blanks before the value go but the one after it stays, and
    // the folded line is not joined.
    EXPECT_EQ(out, "Hello there ");
    EXPECT_EQ(findHeader(path, "subject", out, 5), 1);
    EXPECT_EQ(out, "Hello");
    EXPECT_EQ(findHeader(path, "received", out, 2048), 1);
    EXPECT_EQ(out, "from a");
    // A header that is present but empty gives 0, the same as an absent one.
    EXPECT_EQ(findHeader(path, "X-Empty", out, 2048), 0);
    EXPECT_EQ(findHeader(path, "X-Priority", out, 2048), 0); // only in the body
    EXPECT_EQ(findHeader(path, "Subj", out, 2048), 0);
    EXPECT_EQ(findHeader(dir + "missing.eml", "Subject", out, 2048), -1);
}

TEST_F(HeaderAccessTest, FindHeaderStopsAtTheEndLine) {
    // A lone dot ends the search even where no empty line has closed the headers.
    std::string path = write("To: a\r\n.\r\nSubject: s\r\n\r\n");
    std::string out;
    EXPECT_EQ(findHeader(path, "Subject", out, 100), 0);
    path = write("Subject: bare\nTo: x\n\n");
    EXPECT_EQ(findHeader(path, "subject", out, 100), 1);
    EXPECT_EQ(out, "bare");
}

TEST(CutHeaderAddress, Table) {
    // An opening angle bracket sets the start of the address, and a closing one or a blank ends
    // it: "<a@b c>" gives "<a@b>". Without an opening one the word holding the @ is taken, and a
    // lone word without @ is kept whole.
    struct {
        const char* value;
        const char* cut;
    } cases[] = {
        {"John <john@example.com>", "<john@example.com>"},
        {"<a@b> x", "<a@b>"},
        {"<a@b", "<a@b>"},
        {"<a@b c>", "<a@b>"},
        {"joe@example.org (Joe)", "<joe@example.org>"},
        {"(Joe) joe@example.org", "<joe@example.org>"},
        {"x joe@example.org>", "<joe@example.org>"},
        {"postmaster", "<postmaster>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cutHeaderAddress(c.value), c.cut) << c.value;
}

TEST_F(HeaderAccessTest, HeaderAddress) {
    std::string path = write("Reply-To: joe@Example.ORG (Joe)\r\n"
                             "From: =?utf-8?Q?=3Cann=40b=2Ec=3E?=\r\n"
                             "Sender: <@relay:x@y>\r\n"
                             "Return-Path:    \r\n"
                             "\r\n.\r\n");
    email a;
    int32_t result = -7;
    EXPECT_EQ(headerAddress(path, "reply-to", 2048, a, result), 1);
    EXPECT_EQ(result, kAddressParsed);
    EXPECT_EQ(a.text(), "joe@example.org");
    EXPECT_EQ(headerAddress(path, "From", 2048, a, result), 1);
    EXPECT_EQ(result, kAddressParsed);
    EXPECT_EQ(a.text(), "ann@b.c");
    EXPECT_EQ(headerAddress(path, "Sender", 2048, a, result), 1);
    // The header is there, hence the 1, but its source route does not parse; that outcome is in
    // result.
    EXPECT_NE(result, kAddressParsed);
    // Put back to a marker, to show that the calls returning 0 and -1 leave result alone.
    result = -7;
    EXPECT_EQ(headerAddress(path, "Return-Path", 2048, a, result), 0);
    EXPECT_EQ(headerAddress(path, "Resent-From", 2048, a, result), 0);
    EXPECT_EQ(headerAddress(dir + "none", "From", 2048, a, result), -1);
    EXPECT_EQ(result, -7);
}

TEST_F(HeaderAccessTest, PriorityAndReceipt) {
    struct {
        const char* text;
        int found;
        uint8_t priority;
    } cases[] = {
        {"X-Priority:   3 (Normal)\r\n\r\n.\r\n", 1, 3},
        {"x-priority: (High) 1\r\n\r\n.\r\n", 1, 1},
        {"X-Priority: high\r\n\r\n.\r\n", 1, 0},
        {"Subject: x\r\n\r\nX-Priority: 2\r\n.\r\n", 0, 0},
    };
    for (const auto& c : cases) {
        MessageId id = store(c.text);
        // The marker 77 shows that the priority is written even when nothing is found. A digit
        // after words still counts, so "(High) 1" gives 1, while "high" is found but gives 0.
        uint8_t p = 77;
        EXPECT_EQ(messagePriority(id, p), c.found) << c.text;
        EXPECT_EQ(p, c.priority) << c.text;
    }
    uint8_t p = 77;
    EXPECT_EQ(messagePriority(MessageId(9, 9, 9), p), 0);
    EXPECT_EQ(p, 0);

    email a;
    EXPECT_EQ(returnReceiptTo(store("Return-Receipt-To: Boss <Boss@Corp.example>\r\n\r\n.\r\n"), a),
              1);
    EXPECT_EQ(a.text(), "boss@corp.example");
    EXPECT_EQ(returnReceiptTo(store("Return-Receipt-To: <>\r\n\r\n.\r\n"), a), 0);
    EXPECT_EQ(returnReceiptTo(store("To: x\r\n\r\n.\r\n"), a), 0);
}

} // namespace

namespace {

// Python's own message parser reads the same first header line as findHeader.
TEST_F(HeaderAccessTest, AgreesWithPythonsParser) {
    const char* names[] = {"Subject", "From", "To", "X-Priority", "Reply-To", "Received"};
    // The fixed seed gives the same files on each run, so a reported file number can be looked at
    // again.
    std::mt19937 rng(11);
    auto word = [&](size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i)
            s.push_back(char(' ' + rng() % 95));
        return s;
    };
    std::ofstream list(dir + "list.txt");
    constexpr int kFiles = 60;
    for (int f = 0; f < kFiles; ++f) {
        std::string text;
        int headers = 1 + int(rng() % 6);
        for (int h = 0; h < headers; ++h) {
            std::string name = names[rng() % 6];
            for (char& c : name)
                if (rng() % 3 == 0) c = char(std::toupper((unsigned char)c));
            // The v keeps the value from being empty or starting with a blank, so an empty answer
            // below can mean absent.
            text += name + ":" + std::string(rng() % 3, ' ') + "v" + word(rng() % 30) + "\r\n";
            if (rng() % 3 == 0) text += " folded " + word(5) + "\r\n";
        }
        text += "\r\nSubject: in body\r\n.\r\n";
        write(text, "f" + std::to_string(f));
        list << dir << "f" << f << "\n";
    }
    list.close();
    // Takes the first line alone, as findHeader does not join folded lines. Hex keeps unusual
    // characters from upsetting the one-line answers, and a dash stands for an empty or absent
    // value.
    std::ofstream(dir + "get.py") << R"(
import sys, email
from email import policy
for path in open(sys.argv[1]).read().split():
    msg = email.message_from_binary_file(open(path, 'rb'), policy=policy.compat32)
    for name in sys.argv[2:]:
        v = msg.get(name)
        v = '' if v is None else v.splitlines()[0] if v else ''
        print(v.encode().hex() or '-')
)";
    std::string cmd = "/usr/bin/python3 " + dir + "get.py " + dir + "list.txt";
    for (const char* n : names)
        cmd += std::string(" ") + n;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[8192];
    // Files outside and names inside, the same order in which the script prints its lines; another
    // order would pair answers with the wrong header.
    for (int f = 0; f < kFiles; ++f) {
        for (const char* n : names) {
            ASSERT_NE(fgets(line, sizeof line, p), nullptr);
            std::string hexWant = line;
            hexWant.erase(hexWant.find_last_not_of("\r\n") + 1);
            std::string want;
            if (hexWant != "-")
                for (size_t i = 0; i + 1 < hexWant.size(); i += 2)
                    want.push_back(char(std::stoi(hexWant.substr(i, 2), nullptr, 16)));
            std::string got;
            int r = findHeader(dir + "f" + std::to_string(f), n, got, 2048);
            EXPECT_EQ(got, want) << "file " << f << " header " << n;
            EXPECT_EQ(r, want.empty() ? 0 : 1);
        }
    }
    EXPECT_EQ(pclose(p), 0);
}

} // namespace
