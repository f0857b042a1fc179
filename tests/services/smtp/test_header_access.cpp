#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "services/smtp/HeaderAccess.h"

namespace {

class HeaderAccessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/quillon-hdr.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = std::string(tmpl) + "/";
        previous = mailDirectory();
        ASSERT_TRUE(setMailDirectory(dir));
    }
    void TearDown() override {
        setMailDirectory(previous);
        std::filesystem::remove_all(dir);
    }
    std::string write(const std::string& text, const std::string& name = "m.eml") {
        std::ofstream(dir + name, std::ios::binary) << text;
        return dir + name;
    }
    MessageId store(const std::string& text) {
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
    EXPECT_EQ(out, "Hello there ");
    EXPECT_EQ(findHeader(path, "subject", out, 5), 1);
    EXPECT_EQ(out, "Hello");
    EXPECT_EQ(findHeader(path, "received", out, 2048), 1);
    EXPECT_EQ(out, "from a");
    EXPECT_EQ(findHeader(path, "X-Empty", out, 2048), 0);
    EXPECT_EQ(findHeader(path, "X-Priority", out, 2048), 0); // only in the body
    EXPECT_EQ(findHeader(path, "Subj", out, 2048), 0);
    EXPECT_EQ(findHeader(dir + "missing.eml", "Subject", out, 2048), -1);
}

TEST_F(HeaderAccessTest, FindHeaderStopsAtTheEndLine) {
    std::string path = write("To: a\r\n.\r\nSubject: s\r\n\r\n");
    std::string out;
    EXPECT_EQ(findHeader(path, "Subject", out, 100), 0);
    path = write("Subject: bare\nTo: x\n\n");
    EXPECT_EQ(findHeader(path, "subject", out, 100), 1);
    EXPECT_EQ(out, "bare");
}

TEST(CutHeaderAddress, Table) {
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
    EXPECT_NE(result, kAddressParsed);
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
