#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/SystemEvent.h"
#include "services/delivery/NR.h"
#include "services/routing/LocalMail.h"
#include "services/server/MailSystem.h"
#include "services/server/ServerMain.h"
#include "services/smtp/SMTPSession.h"
#include "tests/foundation/socket_pair.h"
#include "tests/platform/registry/HiveFixture.h"
#include "tests/services/smtp/MemorySmtpBackend.h"
#include "tier3/GenericDatabase.h"

namespace {

// The text with its dates made comparable.
std::string sameDates(const std::string& text) {
    return std::regex_replace(text, std::regex("Date: [^\r\n]*"), "Date: D");
}

// One session over a socket pair, its replies line by line, and the spool files
// it leaves in the mail directory dir_.
class SessionDialogue {
  protected:
    // Starts a session on a fresh connection and reads its greeting.
    std::string openSession(SMTPBackend& backend, uint32_t maxSize) {
        pair_ = std::make_unique<SocketPair>();
        session_.reset(new SMTPSession(backend));
        if (maxSize) session_->setMaxSize(true, maxSize);
        session_->attachSocket(pair_->sock.get());
        EXPECT_NE(session_->start(nullptr), 0u);
        return line();
    }
    void endSession() {
        if (!session_) return;
        session_->requestStop();
        EXPECT_TRUE(session_->waitForEnd(5000));
        session_.reset();
        buffer_.clear();
    }
    void close() {
        endSession();
        pair_.reset();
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
        return sameDates(stored.substr(p));
    }
    static std::string message(size_t bodyBytes) {
        std::string text = "Subject: q\r\n\r\n";
        while (bodyBytes > 0) {
            const size_t n = std::min<size_t>(bodyBytes, 70);
            text += std::string(n, 'q') + "\r\n";
            bodyBytes -= n;
        }
        return text + ".\r\n";
    }

    std::string dir_;
    std::unique_ptr<SocketPair> pair_;
    RefPtr<SMTPSession> session_;
    std::string buffer_;
};

// Sessions of a server held in memory: its domain example.org, loopback clients
// trusted as relays, stored messages recorded by the backend.
class SmtpSessionTest : public ::testing::Test, protected SessionDialogue {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/quillon-smtp.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        dir_ = base_ + "/";
        previous_ = mailDirectory();
        setMailDirectory(dir_);
        backend_.setIdentity("mail.example.org", 0x7F000002);
        backend_.addLocalHost("example.org");
        backend_.trustRelay(0x7F000001);
    }
    void TearDown() override {
        close();
        setMailDirectory(previous_);
        std::error_code ec;
        std::filesystem::remove_all(base_, ec);
    }
    std::string connect(uint32_t maxSize = 0) { return openSession(backend_, maxSize); }

    std::string base_, previous_;
    MemorySmtpBackend backend_;
};

// Sessions of a running system with its tables in a private hive.
class SmtpSystemTest : public HiveTest, protected SessionDialogue {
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
        system_->identity().hostNames = {"mail.example.org"};
        system_->identity().addresses = {0x7F000002};
    }
    void TearDown() override {
        close();
        system_.reset();
        setMailDirectory(previous_);
        HiveTest::TearDown();
    }
    std::string connect(uint32_t maxSize = 0) {
        return openSession(system_->smtpBackend(), maxSize);
    }

    std::string previous_;
    HKEY key_ = nullptr;
    std::unique_ptr<MailSystem> system_;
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
    const auto stored = backend_.stored();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(body(stored[0].text), c.stored);
    EXPECT_EQ(backend_.wakes(), 1); // the dispatcher may send it at once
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
        DataCase{"HeaderOnly", "Subject: s\r\n.\r\n", "Subject: s\r\n.\r\n"},
        // Body lines longer than one receive, their ends and dots in any read.
        DataCase{"LongLinesAcrossReads",
                 kHead + "\r\n" + std::string(700, 'a') + "\n.\n" + std::string(600, 'b') +
                     "\r...\r\n" + std::string(515, 'c') + "\r\n.\r\n",
                 "Date: D\r\nFrom: f\r\n\r\n" + std::string(700, 'a') + "\r\n..\r\n" +
                     std::string(600, 'b') + "\r\n...\r\n" + std::string(515, 'c') + "\r\n.\r\n"}),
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

TEST_F(SmtpSessionTest, ACommandHoldsUpTo4095CharactersWhateverItsLineEnd) {
    connect();
    const struct {
        size_t length;
        const char* end;
        const char* reply;
    } cases[] = {
        {4094, "\r\n", "250 No Operation"}, {4095, "\r\n", "250 No Operation"},
        {4095, "\n", "250 No Operation"},   {4096, "\r\n", "500 Error command"},
        {4096, "\n", "500 Error command"},
    };
    for (const auto& c : cases) {
        const std::string noop = "NOOP " + std::string(c.length - 5, 'x');
        pair_->feed(noop + c.end);
        EXPECT_EQ(line(), c.reply) << c.length << (c.end[0] == '\r' ? " CR LF" : " LF");
        EXPECT_EQ(cmd("NOOP"), "250 No Operation") << c.length; // answered once
    }
}

TEST_F(SmtpSessionTest, ControlBytesFromTheClientGoNowhereAsTheyAre) {
    connect();
    // A CR inside a command is refused; the line after it is a command of its own.
    EXPECT_EQ(cmd("NOOP\rRSET"), "501 Syntax error");
    EXPECT_EQ(cmd("RSET\rx\r"), "501 Syntax error");
    ASSERT_EQ(cmd("MAIL FROM:<joe@example.net>").substr(0, 3), "250");
    // Other control bytes come back escaped in the recipient's echo.
    EXPECT_EQ(cmd(std::string("RCPT TO:<a@example.org> \x1b[2J\x00\x7f", 30)),
              "250  TO:<a@example.org> \\x1B[2J\\x00\\x7F ok");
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

// A client that sends a byte now and then, each well within the socket time-out,
// is cut once its command line, or its whole message text, has taken longer.
class SmtpTrickleTest : public SmtpSessionTest {
  protected:
    static constexpr uint32_t kTimeOutMs = 400;
    static constexpr int kByteEveryMs = 100;
    void SetUp() override {
        SmtpSessionTest::SetUp();
        saved_ = socketTimeout.load();
        socketTimeout.store(kTimeOutMs);
    }
    void TearDown() override {
        socketTimeout.store(saved_);
        SmtpSessionTest::TearDown();
    }
    // Bytes sent, one every kByteEveryMs, until the session gave up on the client.
    int trickleUntilCut(int most) {
        for (int sent = 0; sent < most; ++sent) {
            if (!session_->running()) return sent;
            if (::send(pair_->raw, "x", 1, MSG_NOSIGNAL) != 1) return sent;
            std::this_thread::sleep_for(std::chrono::milliseconds(kByteEveryMs));
        }
        return most;
    }
    uint32_t saved_ = 0;
};

TEST_F(SmtpTrickleTest, ATricklingCommandLineIsCut) {
    connect();
    const int sent = trickleUntilCut(60);
    EXPECT_LT(sent, 60) << "never cut";
    EXPECT_TRUE(session_->waitForEnd(5000));
}

TEST_F(SmtpTrickleTest, ATricklingMessageTextIsCutAndLeavesNoSpoolFile) {
    connect();
    ASSERT_EQ(cmd("MAIL FROM:<joe@example.net>").substr(0, 3), "250");
    ASSERT_EQ(cmd("RCPT TO:<a@example.org>").substr(0, 3), "250");
    ASSERT_EQ(cmd("DATA").substr(0, 3), "354");
    const int sent = trickleUntilCut(100);
    EXPECT_LT(sent, 100) << "never cut";
    // Longer than one command line may take: the text has its own deadline.
    EXPECT_GT(sent, static_cast<int>(kTimeOutMs / kByteEveryMs));
    EXPECT_TRUE(session_->waitForEnd(5000));
    EXPECT_TRUE(spoolTexts().empty());
}

TEST_F(SmtpSessionTest, ACommandRightAfterTheTextIsAnsweredNext) {
    connect();
    ASSERT_EQ(send(message(3000) + "NOOP\r\n", {"a@example.org"}), "250 OK");
    EXPECT_EQ(line(), "250 No Operation");
    ASSERT_EQ(backend_.stored().size(), 1u);
    std::string expected = message(3000);
    expected.insert(expected.find("\r\n") + 2, "Date: D\r\nFrom: joe@example.net\r\n");
    EXPECT_EQ(body(backend_.stored()[0].text), expected);
}

// The stored form of wire taken one byte at a time through the line rules and the
// header filter, dates made comparable; empty when wire's text ends before its
// last byte.
std::string storedOneByOne(const std::string& wire) {
    DataLines lines;
    TextFilterState st;
    uint32_t counted = 0;
    std::string out;
    auto put = [&](int byte) {
        filterHeadersInto(st, byte, ScannedHeaderTable, kHeaderNameWidth, counted,
                          [&out](int b) { out.push_back(static_cast<char>(b)); });
    };
    for (size_t i = 0; i < wire.size(); ++i)
        if (lines.push(static_cast<uint8_t>(wire[i]), put)) {
            if (i + 1 != wire.size()) return "";
            put(-1);
            return sameDates(out);
        }
    return "";
}

TEST_F(SmtpSessionTest, RandomTextsAreStoredAsByteByByte) {
    std::mt19937 random(20261220);
    const char alphabet[] = {'a', 'b', '.', '.', '\r', '\n', ' '};
    connect();
    for (int n = 0; n < 150; ++n) {
        std::string wire, expected;
        while (expected.empty()) {
            wire = kHead + "\r\n";
            const size_t length = random() % 3000;
            for (size_t i = 0; i < length; ++i)
                wire += random() % 4 ? 'x' : alphabet[random() % sizeof alphabet];
            wire += "\r\n.\r\n";
            expected = storedOneByOne(wire);
        }
        ASSERT_EQ(send(wire, {"a@example.org"}), "250 OK") << n;
        EXPECT_EQ(body(backend_.stored().back().text), expected) << n;
    }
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
    EXPECT_TRUE(backend_.stored().empty());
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
    EXPECT_TRUE(backend_.stored().empty());
}

TEST_F(SmtpSessionTest, AFullMailboxIsRefusedAndOnlyAcceptedOnesLimitTheText) {
    backend_.addUser("full", 400);
    backend_.addUser("small", 4000);
    backend_.addUser("ann");
    connect();
    ASSERT_EQ(cmd("MAIL FROM:<joe@example.net>").substr(0, 3), "250");
    EXPECT_EQ(cmd("RCPT TO:<Full@example.org>"), "552 Mailbox <full> disk quota exceed.");
    EXPECT_EQ(cmd("RCPT TO:<small@example.org>"), "250  TO:<small@example.org> ok");
    EXPECT_EQ(cmd("RCPT TO:<ann@example.org>"), "250  TO:<ann@example.org> ok");
    ASSERT_EQ(cmd("DATA").substr(0, 3), "354");
    pair_->feed(message(2000)); // more than the refused mailbox had left
    EXPECT_EQ(line(), "250 OK");
    auto stored = backend_.stored();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].recipients,
              (std::vector<std::string>{"small@example.org", "ann@example.org"}));

    // Over the smallest room of the accepted recipients: read to the end, refused.
    ASSERT_EQ(cmd("MAIL FROM:<joe@example.net>").substr(0, 3), "250");
    EXPECT_EQ(cmd("RCPT TO:<ann@example.org>").substr(0, 3), "250");
    EXPECT_EQ(cmd("RCPT TO:<small@example.org>").substr(0, 3), "250");
    ASSERT_EQ(cmd("DATA").substr(0, 3), "354");
    pair_->feed(message(5000));
    EXPECT_EQ(line(), "552 Mailbox <small> disk quota exceed.");
    EXPECT_TRUE(spoolTexts().empty());
    EXPECT_EQ(backend_.stored().size(), 1u);
    EXPECT_EQ(cmd("NOOP"), "250 No Operation");
    // The next transaction starts without a limit.
    ASSERT_EQ(cmd("MAIL FROM:<joe@example.net>").substr(0, 3), "250");
    EXPECT_EQ(cmd("RCPT TO:<ann@example.org>").substr(0, 3), "250");
    ASSERT_EQ(cmd("DATA").substr(0, 3), "354");
    pair_->feed(message(5000));
    EXPECT_EQ(line(), "250 OK");
}

TEST_F(SmtpSystemTest, StoredMessagesHaveTheirRowsAndHeaderBits) {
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

// Sessions of a system that knows its users and mailboxes.
class SmtpLocalTest : public SmtpSystemTest {
  protected:
    void SetUp() override {
        SmtpSystemTest::SetUp();
        local_ = &system_->localMail();
    }
    void addUser(const std::string& name, uint32_t maxSize = 0, uint32_t flags = 0) {
        UserRecord r;
        r.user = name;
        r.maxSize = maxSize;
        r.userFlag = flags;
        ASSERT_EQ(local_->mailBoxes().addUser(r), 0);
    }
    LocalMail* local_ = nullptr;
};

TEST_F(SmtpLocalTest, ASpamListedSenderIsRefusedAndTheSessionEnds) {
    ASSERT_EQ(system_->policy().spamHosts().addHost("spam.example"), 0);
    connect();
    EXPECT_EQ(cmd("MAIL FROM:<joe@spam.example>"), "451 Denied due to spam list!");
    EXPECT_EQ(line(), ""); // closed
    EXPECT_TRUE(session_->waitForEnd(5000));
    endSession();
    connect();
    EXPECT_EQ(cmd("MAIL FROM:<joe@sub.spam.example>"), "250 <joe@sub.spam.example> ok");
    EXPECT_EQ(cmd("RSET"), "250 Reset OK");
    EXPECT_EQ(cmd("MAIL FROM:<>"), "250 No originator ok");
}

TEST_F(SmtpLocalTest, UnknownLocalUsersAreNotLocal) {
    addUser("ann");
    // Only local senders may send to other hosts; unknown users are not local.
    setDword(key_, "SenderRecvTest", 0x8);
    system_->loadSettings(key_);
    connect();
    ASSERT_EQ(cmd("MAIL FROM:<joe@example.net>").substr(0, 3), "250");
    EXPECT_EQ(cmd("RCPT TO:<ann@example.org>"), "250  TO:<ann@example.org> ok");
    EXPECT_EQ(cmd("RCPT TO:<nobody@example.org>"), "551 Mailbox unavailable");
    EXPECT_EQ(cmd("DATA"), "503 Improper command sequence"); // the transaction was reset
    ASSERT_EQ(cmd("MAIL FROM:<joe@example.net>").substr(0, 3), "250");
    EXPECT_EQ(cmd("RCPT TO:<postmaster@example.org>").substr(0, 3), "250");
    EXPECT_EQ(cmd("RCPT TO:<MAILER-DAEMON@example.org>").substr(0, 3), "250");

    // A local sender (a known user) may.
    ASSERT_EQ(cmd("RSET"), "250 Reset OK");
    ASSERT_EQ(cmd("MAIL FROM:<ann@example.org>").substr(0, 3), "250");
    EXPECT_EQ(cmd("RCPT TO:<nobody@example.org>").substr(0, 3), "250");
}

TEST_F(SmtpLocalTest, EveryStoredMessageIsCopiedToTheSecretMailbox) {
    addUser("boss");
    addUser("ann");
    setDword(key_, "SystemFlags", 0x4);
    setText(key_, "SecretCCAccount", "boss");
    system_->loadSettings(key_);
    connect();
    ASSERT_EQ(send(message(100), {"ann@example.org", "far@elsewhere.test"}), "250 OK");
    std::vector<MailBoxRow> rows;
    ASSERT_EQ(local_->boxes().listEntries("boss", rows), 0);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(system_->messageBag().refCount(rows[0].id), 3); // two rows and the copy
    EXPECT_GT(rows[0].size, 100u);

    // A copy that cannot be delivered gives its reserved holder back.
    ASSERT_EQ(local_->users().setMaxSize("boss", 10), 0);
    ASSERT_EQ(send(message(100), {"ann@example.org"}), "250 OK");
    const MessageId copied = rows[0].id;
    ASSERT_EQ(local_->boxes().listEntries("boss", rows), 0);
    EXPECT_EQ(rows.size(), 1u);
    int others = 0;
    for (RefPtr<DeliveryJob> job(new DeliveryJob); system_->mailBag().takeAny(*job) == 0;
         job = RefPtr<DeliveryJob>(new DeliveryJob)) {
        if (job->messageId == copied) continue;
        ++others;
        EXPECT_EQ(system_->messageBag().refCount(job->messageId), 1);
    }
    EXPECT_EQ(others, 1);
}

} // namespace
