#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/SystemEvent.h"
#include "services/control/MailSystem.h"
#include "services/control/ServerMain.h"
#include "services/delivery/NR.h"
#include "services/smtp/SMTPSession.h"
#include "tests/foundation/socket_pair.h"
#include "tests/platform/registry/HiveFixture.h"
#include "tier3/GenericDatabase.h"

namespace {

class SmtpSessionTest : public HiveTest {
  protected:
    void SetUp() override {
        HiveTest::SetUp();
        dir_ = base_ + "/mail/";
        std::filesystem::create_directories(dir_);
        previous_ = mailDirectory();
        setMailDirectory(dir_);
        key_ = create("SOFTWARE\\Tormac Workshop\\Quillon\\vh1");
        setText(key_, "DomainName", "example.org");
        system_ = std::make_unique<MailSystem>();
        system_->loadSettings(key_);
        ASSERT_EQ(system_->openTables(), 0);
        localHostNames = {"mail.example.org"};
        localAddresses = {0x7F000002};
    }
    void TearDown() override {
        if (session_) {
            session_->requestStop();
            EXPECT_TRUE(session_->waitForEnd(5000));
            session_.reset();
        }
        pair_.reset();
        system_.reset();
        localHostNames.clear();
        localAddresses.clear();
        setMailDirectory(previous_);
        HiveTest::TearDown();
    }

    // Starts a session on a fresh connection and reads its greeting.
    std::string connect(uint32_t maxSize = 0) {
        pair_ = std::make_unique<SocketPair>();
        session_.reset(new SMTPSession(*system_));
        if (maxSize) session_->setMaxSize(true, maxSize);
        session_->attachSocket(pair_->sock.get());
        EXPECT_NE(session_->start(nullptr), 0u);
        return line();
    }
    // One reply line without its CR LF; "" when nothing came within 5 seconds.
    std::string line() {
        while (buffer_.find("\r\n") == std::string::npos) {
            pollfd p{pair_->raw, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) return "";
            char b[4096];
            ssize_t n = ::recv(pair_->raw, b, sizeof b, 0);
            if (n <= 0) return "";
            buffer_.append(b, static_cast<size_t>(n));
        }
        size_t end = buffer_.find("\r\n");
        std::string l = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return l;
    }
    std::string cmd(const std::string& text) {
        pair_->feed(text + "\r\n");
        return line();
    }
    std::string send(const std::string& text, const std::vector<std::string>& recipients) {
        EXPECT_EQ(cmd("MAIL FROM:<joe@example.net>").substr(0, 3), "250");
        for (const auto& r : recipients)
            EXPECT_EQ(cmd("RCPT TO:<" + r + ">").substr(0, 3), "250") << r;
        EXPECT_EQ(cmd("DATA").substr(0, 3), "354");
        pair_->feed(text);
        return line();
    }
    std::vector<std::string> spoolTexts() {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir_))
            if (e.path().extension() == ".EML") {
                std::ifstream in(e.path(), std::ios::binary);
                std::stringstream s;
                s << in.rdbuf();
                out.push_back(s.str());
            }
        return out;
    }
    // The stored text after the server's own four lines, dates made comparable.
    static std::string body(const std::string& stored) {
        size_t p = 0;
        for (int i = 0; i < 4; ++i)
            p = stored.find("\r\n", p) + 2;
        return std::regex_replace(stored.substr(p), std::regex("Date: [^\r\n]*"), "Date: D");
    }

    std::string dir_, previous_;
    HKEY key_ = nullptr;
    std::unique_ptr<MailSystem> system_;
    std::unique_ptr<SocketPair> pair_;
    RefPtr<SMTPSession> session_;
    std::string buffer_;
};

struct DataCase {
    const char* name;
    std::string wire;
    std::string stored;
};

class SmtpData : public SmtpSessionTest, public ::testing::WithParamInterface<DataCase> {};

TEST_P(SmtpData, StoredForm) {
    const DataCase& c = GetParam();
    connect();
    ASSERT_EQ(send(c.wire, {"a@example.org"}), "250 OK");
    auto texts = spoolTexts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(body(texts[0]), c.stored);
}

const std::string kHead = "Date: d\r\nFrom: f\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, SmtpData,
    ::testing::Values(
        DataCase{"Plain", kHead + "\r\nbody\r\n.\r\n", "Date: D\r\nFrom: f\r\n\r\nbody\r\n.\r\n"},
        DataCase{"BareLfBecomesCrLf", "Date: d\nFrom: f\n\nl1\nl2\r\n.\r\n",
                 "Date: D\r\nFrom: f\r\n\r\nl1\r\nl2\r\n.\r\n"},
        DataCase{"BareCrBecomesCrLf", "Date: d\rFrom: f\r\rbody\r\n.\r\n",
                 "Date: D\r\nFrom: f\r\n\r\nbody\r\n.\r\n"},
        DataCase{"DotStuffingKept", kHead + "\r\n..x\r\n...\r\n.\r\n",
                 "Date: D\r\nFrom: f\r\n\r\n..x\r\n...\r\n.\r\n"},
        DataCase{"LoneDotAfterBareLfIsStuffed", kHead + "\r\na\n.\nb\r\n.\r\n",
                 "Date: D\r\nFrom: f\r\n\r\na\r\n..\r\nb\r\n.\r\n"},
        DataCase{"LoneDotEndedByBareLfIsStuffed", kHead + "\r\na\r\n.\nb\r\n.\r\n",
                 "Date: D\r\nFrom: f\r\n\r\na\r\n..\r\nb\r\n.\r\n"},
        DataCase{"LoneDotWithBareCrIsStuffed", kHead + "\r\na\r.\rb\r\n.\r\n",
                 "Date: D\r\nFrom: f\r\n\r\na\r\n..\r\nb\r\n.\r\n"},
        DataCase{"IncomingIdsDroppedWithContinuations",
                 "Message-ID: <x@evil.net>\r\n\tmore\r\nX-UIDL: 1\r\n 2\r\n" + kHead +
                     "\r\nb\r\n.\r\n",
                 "Date: D\r\nFrom: f\r\n\r\nb\r\n.\r\n"},
        DataCase{"MissingDateAndFromBeforeTheEmptyLine", "Subject: s\r\n\r\nb\r\n.\r\n",
                 "Subject: s\r\nDate: D\r\nFrom: joe@example.net\r\n\r\nb\r\n.\r\n"},
        DataCase{"CompletionFollowsNormalisedLineEnds", "Subject: s\n\nb\n.\r\n.\r\n",
                 "Subject: s\r\nDate: D\r\nFrom: joe@example.net\r\n\r\nb\r\n..\r\n.\r\n"},
        DataCase{"TextStartingWithTheEmptyLine", "\r\nbody\r\n.\r\n",
                 "Date: D\r\nFrom: joe@example.net\r\n\r\nbody\r\n.\r\n"},
        DataCase{"HeaderOnly", "Subject: s\r\n.\r\n", "Subject: s\r\n.\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SmtpSessionTest, GreetingAndStateMachine) {
    EXPECT_EQ(connect(), "220 mail.example.org 127.0.0.2 with Quillon/NT RV0415");
    const std::vector<std::pair<std::string, std::string>> dialogue = {
        {"DATA", "503 Improper command sequence"},
        {"RCPT TO:<a@example.org>", "503 Improper command sequence"},
        {"MAIL FROM:<joe@example.net>", "250 <joe@example.net> ok"}, // no HELO needed
        {"HELO x", "503 Improper command sequence"},
        {"MAIL FROM:<joe@example.net>", "503 Improper command sequence"},
        {"DATA", "503 Improper command sequence"},
        {"RCPT TO:<@hop.net:a@example.org>", "501 Relay not supported"},
        {"RCPT TO:<>", "501 Syntax error"},
        {"RCPT TO: a@example.org", "501 Bad or missing parameter"},
        {"rcpt to:<A@Example.org>", "250  to:<A@Example.org> ok"},
        {"RSET", "250 Reset OK"},
        {"helo x", "250 Hello, <norev> 127.0.0.1"},
        {"   ", "500 Error command"},
        {"MADDTOLIST <news> <m@example.net>", "502 Denied"},
        {"MDELFROMLIST <news>", "501 Bad or missing parameter"},
        {"MADDTOLIST <news> <bad", "501 Syntax error"},
        {"QUIT", "221 Goodbye"},
    };
    for (const auto& [command, reply] : dialogue)
        EXPECT_EQ(cmd(command), reply) << command;
    EXPECT_TRUE(session_->waitForEnd(5000));
}

TEST_F(SmtpSessionTest, AnOverLongLineIsReadWholeAndAnsweredOnce) {
    connect();
    pair_->feed(std::string(10000, 'x') + "\r\n");
    EXPECT_EQ(line(), "500 Error command");
    EXPECT_EQ(cmd("NOOP"), "250 No Operation");
}

TEST_F(SmtpSessionTest, TheRecipientEchoIsBoundedAndEndsTheLine) {
    connect();
    ASSERT_EQ(cmd("MAIL FROM:<joe@example.net>").substr(0, 3), "250");
    const std::string tail(SMTPSession::kLineMax - 30, 'x');
    std::string reply = cmd("RCPT TO:<a@example.org> " + tail);
    EXPECT_LE(reply.size() + 2, SMTPSession::kBufferSize);
    EXPECT_EQ(reply.substr(0, 28), "250  TO:<a@example.org> xxxx");
    EXPECT_EQ(reply.substr(reply.size() - 3), " ok");
    EXPECT_EQ(cmd("NOOP"), "250 No Operation");
}

TEST_F(SmtpSessionTest, AtMostAThousandRecipients) {
    connect();
    ASSERT_EQ(cmd("MAIL FROM:<joe@example.net>").substr(0, 3), "250");
    std::string batch;
    for (int i = 0; i < 1001; ++i)
        batch += "RCPT TO:<u" + std::to_string(i) + "@example.org>\r\n";
    pair_->feed(batch);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(line().substr(0, 3), "250") << i;
    EXPECT_EQ(line(), "501 Too many receivers.");
}

TEST_F(SmtpSessionTest, SizeLimitReadsToTheEndAndKeepsNothing) {
    connect(4096);
    std::string big = "Subject: big\r\n\r\n";
    for (int i = 0; i < 60; ++i)
        big += std::string(78, 'x') + "\r\n";
    EXPECT_EQ(send(big + ".\r\n", {"a@example.org"}),
              "552 Requested mail action aborted: exceeded storage allocation. Due to safty "
              "concern, huge messages are rejected.");
    EXPECT_TRUE(spoolTexts().empty());
    EXPECT_EQ(cmd("NOOP"), "250 No Operation");
}

TEST_F(SmtpSessionTest, SizesBelow2048MeanNoLimit) {
    connect(2047);
    std::string big = "Subject: big\r\n\r\n" + std::string(5000, 'x') + "\r\n.\r\n";
    EXPECT_EQ(send(big, {"a@example.org"}), "250 OK");
}

TEST_F(SmtpSessionTest, ACutOffDataPhaseLeavesNoSpoolFile) {
    connect();
    ASSERT_EQ(cmd("MAIL FROM:<joe@example.net>").substr(0, 3), "250");
    ASSERT_EQ(cmd("RCPT TO:<a@example.org>").substr(0, 3), "250");
    ASSERT_EQ(cmd("DATA").substr(0, 3), "354");
    pair_->feed("Subject: cut\r\n\r\nhalf a message");
    for (int i = 0; i < 100 && spoolTexts().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(spoolTexts().size(), 1u);
    pair_->closeRaw();
    EXPECT_TRUE(session_->waitForEnd(5000));
    EXPECT_TRUE(spoolTexts().empty());
    EXPECT_EQ(system_->mailBag().pendingCount(), 0);
}

TEST_F(SmtpSessionTest, NothingIsStoredOrLeftWhileTheServerStops) {
    connect();
    ASSERT_EQ(cmd("MAIL FROM:<joe@example.net>").substr(0, 3), "250");
    ASSERT_EQ(cmd("RCPT TO:<a@example.org>").substr(0, 3), "250");
    ASSERT_EQ(cmd("DATA").substr(0, 3), "354");
    pair_->feed("Subject: late\r\n\r\nbody\r\n");
    stopFlag.store(1);
    pair_->feed(".\r\n");
    EXPECT_EQ(line(), "451 Requested command terminated by internal processing error");
    EXPECT_TRUE(session_->waitForEnd(5000)); // the stop ends the session, quietly
    stopFlag.store(0);
    EXPECT_TRUE(spoolTexts().empty());
    EXPECT_EQ(system_->mailBag().pendingCount(), 0);
}

TEST_F(SmtpSessionTest, StoredMessagesHaveTheirRowsAndHeaderBits) {
    connect();
    ASSERT_EQ(
        send("Subject: s\r\nTo: a@example.org\r\nX-Priority: 1\r\n" + kHead + "\r\nb\r\n.\r\n",
             {"a@example.org", "b@example.org"}),
        "250 OK");
    RefPtr<DeliveryJob> job(new DeliveryJob);
    ASSERT_EQ(system_->mailBag().takeDue(*job), 0);
    EXPECT_EQ(job->headerFlags, 0x10u | 0x20u | 0x40u);
    EXPECT_EQ(job->wantsNotices, 1);
    EXPECT_EQ(system_->messageBag().refCount(job->messageId), 2);
}

} // namespace
