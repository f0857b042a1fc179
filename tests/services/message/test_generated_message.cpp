/*
 * Checks the header lines and spool files of messages the server writes itself, and the form of
 * MIME boundaries. The fixture loads an identity from a registry hive, sets a mail directory for
 * the process and puts a manual clock in force, so that the expected text can be written out in
 * full. Header tests mostly write into memory; the spool test goes from startGeneratedMessage
 * through the envelope's file to closeFile, and then reads the headers back by message id.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "foundation/PackedTime.h"
#include "platform/kernel/Clock.h"
#include "services/delivery/NR.h"
#include "services/message/GeneratedMessage.h"
#include "services/message/HeaderAccess.h"
#include "services/message/Mime.h"
#include "services/message/TextFilter.h"
#include "services/server/MailSystem.h"
#include "services/server/ServerMain.h"
#include "tests/platform/registry/HiveFixture.h"

namespace {

class GeneratedTest : public HiveTest {
  protected:
    void SetUp() override {
        HiveTest::SetUp();
        HKEY k = create("SOFTWARE\\Tormac Workshop\\Quillon\\vh1");
        setText(k, "DomainName", "Example.ORG");
        system.loadSettings(k);
        server::setProcessObjects({&system});
        system.identity().hostNames = {"mail.example.org"};
        system.identity().addresses = {0x0A000005};
        dir = base_ + "/mail/";
        std::filesystem::create_directories(dir);
        previous = mailDirectory();
        setMailDirectory(dir);
    }
    void TearDown() override {
        setMailDirectory(previous);
        // system is a member of the fixture, so the process must let go of its address before the
        // fixture dies.
        server::setProcessObjects({});
        HiveTest::TearDown();
    }
    std::string written(const std::function<void(FILE*)>& body) {
        char* data = nullptr;
        size_t size = 0;
        // Pointer and size are settled once the stream is closed, so the text is copied after
        // fclose; the buffer is then the caller's to free.
        FILE* f = open_memstream(&data, &size);
        body(f);
        fclose(f);
        std::string s(data, size);
        free(data);
        return s;
    }

    kernel::ManualClock clock{2026, 3, 4, 5, 6, 7};
    // Members are made in order and destroyed in reverse, so the clock exists for as long as this
    // keeps it in force.
    kernel::ScopedClock scoped{clock};
    MailSystem system;
    std::string dir, previous;
};

TEST_F(GeneratedTest, StandardHeadersExactLines) {
    const MessageId id(0x1, 0xABCDEF, 0x12345678);
    // With the clock standing still, this is the same date the headers get.
    const std::string date = rfc822Date();
    uint32_t flags = 0;
    std::string got = written([&](FILE* f) {
        EXPECT_EQ(writeStandardHeaders(system.identity(), f, flags, id, "Jo Doe", "jo",
                                       "src.example", "ann", "dst.example", "Hi"),
                  0);
    });
    EXPECT_EQ(got, "Received: From src.example by mail.example.org [10.0.0.5]\r\n"
                   "          with Quillon/NT RV0415\r\n"
                   "          msgid 0000000100ABCDEF12345678 ; " +
                       date +
                       "\r\n"
                       "Message-ID: <0000000100ABCDEF12345678@mail.example.org>\r\n"
                       "Date: " +
                       date +
                       "\r\n"
                       "From: Jo Doe <jo@src.example>\r\n"
                       "To: <ann@dst.example>\r\n"
                       "Subject: Hi\r\n");
    // flags works both ways: it comes back naming To and Subject as written, while
    // kHeaderNoMessageId set beforehand, as below, keeps the Message-ID line out.
    EXPECT_EQ(flags, kHeaderTo | kHeaderSubject);

    flags = kHeaderNoMessageId;
    got = written([&](FILE* f) {
        EXPECT_EQ(writeStandardHeaders(system.identity(), f, flags, id, "", "", "", "", "", ""), 0);
    });
    EXPECT_EQ(got, "Received: From  by mail.example.org [10.0.0.5]\r\n"
                   "          with Quillon/NT RV0415\r\n"
                   "          msgid 0000000100ABCDEF12345678 ; " +
                       date +
                       "\r\n"
                       "Date: " +
                       date +
                       "\r\n"
                       "From: Mail Delivery Subsystem <MAILER-DAEMON@example.org>\r\n");
    EXPECT_EQ(flags, kHeaderNoMessageId);
}

TEST_F(GeneratedTest, OutsideTextCannotAddHeaderLines) {
    uint32_t flags = 0;
    std::string got = written([&](FILE* f) {
        // The length 15 takes in the zero and the z after it; without it the string would end at
        // the zero.
        writeStandardHeaders(system.identity(), f, flags, MessageId(1, 1, 1),
                             "Eve\r\nBcc: victim@x", "eve", std::string("evil\nX-Bad: 1\0z", 15),
                             "ann", "h", "Re: hi\r\nContent-Type: text/html");
    });
    std::istringstream lines(got);
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        ++n;
        // getline splits at the line feed alone, so a bare one let through from a field would
        // leave a line without its carriage return.
        EXPECT_EQ(line.back(), '\r');
        EXPECT_EQ(line.find('\0'), std::string::npos);
        EXPECT_NE(line.rfind("Bcc", 0), 0u);
        EXPECT_NE(line.rfind("X-Bad", 0), 0u);
        EXPECT_NE(line.rfind("Content-Type", 0), 0u);
    }
    // Three lines of Received, then Message-ID, Date, From, To and Subject; a break let through
    // would raise the count.
    EXPECT_EQ(n, 8);
}

TEST_F(GeneratedTest, WriteErrorIsReported) {
    FILE* f = fopen("/dev/full", "we");
    ASSERT_NE(f, nullptr);
    // Writes to /dev/full fail for lack of space. Without a buffer the failure shows during the
    // call instead of at fclose.
    setvbuf(f, nullptr, _IONBF, 0);
    uint32_t flags = 0;
    EXPECT_EQ(writeStandardHeaders(system.identity(), f, flags, MessageId(1, 2, 3), "", "a", "b",
                                   "c", "d", "e"),
              -1);
    fclose(f);
    EXPECT_EQ(writeStandardHeaders(system.identity(), nullptr, flags, MessageId(1, 2, 3), "", "",
                                   "", "", "", ""),
              -1);
}

TEST_F(GeneratedTest, StartGeneratedMessageWritesASpoolFile) {
    Envelope env;
    uint32_t flags = 99;
    ASSERT_EQ(startGeneratedMessage(system.identity(), "owner-list", "example.org", "Member", "",
                                    env, flags),
              0);
    EXPECT_EQ(flags, kHeaderTo);
    EXPECT_EQ(env.sender().text(), "owner-list@example.org");
    ASSERT_EQ(env.recipientCount(), 1u);
    // An empty host becomes localhost in the envelope, while the To line keeps the name as it was
    // given: <Member@>.
    EXPECT_EQ(env.recipients()[0]->text(), "member@localhost");
    ASSERT_NE(env.messageFile(), nullptr);
    MessageId id = env.messageFile()->id();
    // The headers are still open here, so Subject joins them; the empty line ends them and the
    // lone dot ends the message.
    env.messageFile()->writeLine("Subject: subscription", true);
    env.messageFile()->writeLine("", true);
    env.messageFile()->writeLine("body", true);
    env.messageFile()->writeLine(".", true);
    ASSERT_EQ(env.closeFile(), 0);

    std::string out;
    EXPECT_EQ(findHeader(id.emlPath(), "To", out, 100), 1);
    EXPECT_EQ(out, "<Member@>");
    EXPECT_EQ(findHeader(id.emlPath(), "message-id", out, 100), 1);
    EXPECT_EQ(out, "<" + id.toHex() + "@mail.example.org>");
    EXPECT_EQ(findHeader(id.emlPath(), "subject", out, 100), 1);
    EXPECT_EQ(out, "subscription");

    // A second message from the same envelope has only its own recipient.
    ASSERT_EQ(startGeneratedMessage(system.identity(), "", "", "bob", "x.example", env, flags), 0);
    EXPECT_TRUE(env.sender().isEmpty());
    ASSERT_EQ(env.recipientCount(), 1u);
    EXPECT_EQ(env.recipients()[0]->text(), "bob@x.example");
    env.closeFile();

    EXPECT_EQ(startGeneratedMessage(system.identity(), "a", "b", "", "", env, flags),
              -1); // no recipient
}

TEST(MimeBoundary, FormAndFreshness) {
    const std::regex form("------===QUILLON===([0-9A-F]{4}\\.){5}[0-9A-F]{4}===QUILLON");
    std::string a = newMimeBoundary(), b = newMimeBoundary();
    EXPECT_TRUE(std::regex_match(a, form)) << a;
    EXPECT_TRUE(std::regex_match(b, form)) << b;
    EXPECT_NE(a, b);
}

} // namespace
