/*
 * Checks the client side of SMTP at two levels: single replies fed through a socket pair, and
 * whole deliveries to a scripted or an aiosmtpd peer on a loopback address. The dialogue tests
 * share a fixture whose SetUp spools a message and fills a job. Its deliver() opens the
 * connection, runs the transaction and ends the session. The tests then compare the return values
 * and reply code with what the peer received and what the job recorded.
 */
#include "services/delivery/SmtpClient.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "services/server/ServerMain.h"
#include "tests/services/delivery/SmtpPeer.h"

using namespace smtptest;

namespace {

// A reply fed to readSmtpReply through one end of a socket pair.
struct ReplyCase {
    const char* name;
    std::string bytes;
    int32_t code;
    std::string text; // expected kept text; unchecked when the result is negative
};

// Returns the result of one readSmtpReply call. With closeAfter the reader meets the end of the
// stream after the bytes; without it the stream stays open, so only the reader's own limit can end
// an unfinished reply.
int32_t readFrom(const std::string& bytes, std::string& text, bool closeAfter = true) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    std::thread writer([&] {
        size_t off = 0;
        while (off < bytes.size()) {
            // MSG_NOSIGNAL turns a write to a closed end into an error instead of a SIGPIPE that
            // would kill the test process.
            ssize_t n = send(sv[1], bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        if (closeAfter) shutdown(sv[1], SHUT_WR);
    });
    StreamSocket s;
    s.attach(sv[0], 0);
    int32_t r = readSmtpReply(s, &text);
    // The reader may have stopped early, with the writer still blocked in send(); the shutdown
    // wakes it, so join() can return.
    shutdown(sv[1], SHUT_RDWR);
    writer.join();
    close(sv[1]);
    return r;
}

TEST(SmtpReply, CodesTextsAndMalformedReplies) {
    // 4 bytes of code and 4996 of filler make 5000 before the line end. The code is still read as
    // 250, but the kept text is cut at kSmtpReplyTextMax.
    const std::string longLine = "250 " + std::string(4996, 'x') + "\r\n";
    const std::vector<ReplyCase> cases = {
        {"one line", "250 OK\r\n", 250, "250 OK\r\n"},
        {"bare code", "221\r\n", 221, "221\r\n"},
        {"continued greeting", "220-first\r\n220 second\r\n", 220, "220-first\r\n220 second\r\n"},
        {"last line decides", "250-a\r\n250-b\r\n451 later\r\n", 451,
         "250-a\r\n250-b\r\n451 later\r\n"},
        {"tab after code", "354\tgo\r\n", 354, "354\tgo\r\n"},
        {"letter in code", "2x0 no\r\n", kReplyMalformed, ""},
        {"short code", "25\r\n", kReplyMalformed, ""},
        {"fourth digit", "2500 no\r\n", kReplyMalformed, ""},
        {"code zero", "000 zero\r\n", kReplyMalformed, ""},
        {"empty line", "\r\n", kReplyMalformed, ""},
        {"5000-byte line", longLine, 250, longLine.substr(0, kSmtpReplyTextMax)},
        {"10001 bytes without end", "250-" + std::string(9997, 'y'), kReplyMalformed, ""},
        {"peer closes mid-reply", "250-more to come\r\n", kReplySocketError, ""},
        {"peer closes at once", "", kReplySocketError, ""},
    };
    for (const auto& c : cases) {
        std::string text;
        bool close = c.name != std::string("10001 bytes without end");
        std::string bytes = c.bytes;
        if (!close) bytes += "zz"; // more follows: the limit, not the close, ends it
        EXPECT_EQ(readFrom(bytes, text, close), c.code) << c.name;
        if (c.code > 0) {
            EXPECT_EQ(text, c.text) << c.name;
        }
    }
}

// A negative result is connection trouble even with a code at hand, as in -2 with 354. For result
// 1 the code decides: 550 and 554 are permanent, while 221, 354 and 451 are temporary.
TEST(SmtpReply, OutcomeClasses) {
    struct {
        int32_t result, code, outcome;
    } const cases[] = {
        {0, 250, SmtpOutcome::Sent},
        {-1, 0, SmtpOutcome::ConnectionTrouble},
        {-2, 354, SmtpOutcome::ConnectionTrouble},
        {1, 451, SmtpOutcome::Temporary},
        {1, 550, SmtpOutcome::Permanent},
        {1, 554, SmtpOutcome::Permanent},
        {1, 221, SmtpOutcome::Temporary},
        {1, 354, SmtpOutcome::Temporary},
    };
    for (const auto& c : cases)
        EXPECT_EQ(classifySmtpResult(c.result, c.code), c.outcome) << c.result << " " << c.code;
}

class SmtpDialogue : public ::testing::Test {
  protected:
    static constexpr const char* kPeer = "127.0.0.3";
    static constexpr uint16_t kPort = 2525;

    HostIdentity identity;

    void SetUp() override {
        identity.setOwnHostName("mail.own.test");
        job.record.sender = email("alice", "own.test");
        job.record.recipient = email("bob", "remote.test");
        job.record.storedRecipient = job.record.recipient;
        job.record.messageId = MessageId(1, 2, 3);
        mail.spool(job.record.messageId, kStored);
    }

    // Opens to the peer and runs one transaction; the open and transaction results.
    std::pair<int32_t, int32_t> deliver(int32_t& code) {
        ClientSocket socket;
        int32_t open = smtpOpen(identity, socket, &job, netAddress(kPeer), kPort, false, code);
        // The transaction never ran, so its half of the pair is 0 and only the first value counts.
        if (open != 0) return {open, 0};
        int32_t r = smtpTransaction(identity, socket, job, false, code);
        // After connection trouble the session is in an unknown state, so no QUIT is sent. The
        // QUIT gets its own code variable and no job, which keeps the caller's code and the job's
        // record as the transaction left them.
        if (classifySmtpResult(r, code) != SmtpOutcome::ConnectionTrouble) {
            int32_t quit = 0;
            smtpCommand(socket, nullptr, "QUIT\r\n", 221, quit);
        }
        socket.abort();
        return {open, r};
    }

    // A stored message as the receiver keeps it: dot-stuffed, with its end line.
    const std::string kStored =
        "Subject: test\r\n\r\nline one\r\n..leading dot\r\n100% done %s %n\r\n.\r\n";
    MailDirectory mail;
    FakeJob job;
};

TEST_F(SmtpDialogue, TransactionSendsCommandsAndTheStoredTextExactly) {
    ScriptedPeer peer(kPeer, kPort, {});
    int32_t code = 0;
    EXPECT_EQ(deliver(code), std::make_pair(0, 0));
    // The RSET comes from the end of the transaction, the QUIT from deliver().
    std::vector<std::string> expected = {"HELO mail.own.test\r\n",
                                         "MAIL FROM:<alice@own.test>\r\n",
                                         "RCPT TO:<bob@remote.test>\r\n",
                                         "DATA\r\n",
                                         "RSET\r\n",
                                         "QUIT\r\n"};
    EXPECT_EQ(peer.lines(), expected);
    EXPECT_EQ(peer.data(), kStored);
    EXPECT_TRUE(job.codes.empty());
}

TEST_F(SmtpDialogue, EmptySenderToLineAndMissingEndLine) {
    job.record.sender = email();
    job.record.sendFlags = DeliveryRecord::kSendFlagToLine;
    // The text lacks the final line break and the dot line, so both must be added on sending or
    // the peer would wait for more data.
    const std::string unterminated = "Subject: x\r\n\r\nno end line";
    mail.spool(job.record.messageId, unterminated);
    ScriptedPeer peer(kPeer, kPort, {});
    int32_t code = 0;
    EXPECT_EQ(deliver(code), std::make_pair(0, 0));
    ASSERT_GE(peer.lines().size(), 2u);
    EXPECT_EQ(peer.lines()[1], "MAIL FROM:<>\r\n");
    EXPECT_EQ(peer.data(), "TO: <bob@remote.test>\r\n" + unterminated + "\r\n.\r\n");
}

TEST_F(SmtpDialogue, RepliesThatRefuse) {
    // A refused greeting or HELO shows as open 1 with result 0, since the transaction is not
    // reached; a later refusal shows as open 0 with result 1.
    struct Case {
        const char* name;
        ScriptedPeer::Script script;
        int32_t open, result, code, outcome;
    };
    auto with = [](std::string word, std::string reply) {
        ScriptedPeer::Script s;
        s.replies[word] = reply;
        return s;
    };
    ScriptedPeer::Script badGreeting;
    badGreeting.greeting = "554 no service here\r\n";
    // This reply follows the message text, unlike the "DATA" reply, which refuses the command
    // before text is sent.
    ScriptedPeer::Script dataRefused;
    dataRefused.dataReply = "552 too big\r\n";
    std::vector<Case> cases = {
        {"greeting 554", badGreeting, 1, 0, 554, SmtpOutcome::Permanent},
        {"HELO refused", with("HELO", "501 bad name\r\n"), 1, 0, 501, SmtpOutcome::Permanent},
        {"sender refused", with("MAIL", "451 try later\r\n"), 0, 1, 451, SmtpOutcome::Temporary},
        {"user unknown", with("RCPT", "550 5.1.1 no such user\r\n"), 0, 1, 550,
         SmtpOutcome::Permanent},
        {"DATA refused", with("DATA", "503 bad sequence\r\n"), 0, 1, 503, SmtpOutcome::Permanent},
        {"data refused", dataRefused, 0, 1, 552, SmtpOutcome::Permanent},
        {"unexpected class", with("RCPT", "354 what\r\n"), 0, 1, 354, SmtpOutcome::Temporary},
    };
    for (auto& c : cases) {
        // The cases share one job, so the traces of the previous case are cleared first.
        job.codes.clear();
        job.rejectedCode = 0;
        ScriptedPeer peer(kPeer, kPort, c.script);
        int32_t code = 0;
        auto [open, result] = deliver(code);
        EXPECT_EQ(open, c.open) << c.name;
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(code, c.code) << c.name;
        EXPECT_EQ(classifySmtpResult(open ? open : result, code), c.outcome) << c.name;
        EXPECT_EQ(job.codes, std::vector<uint32_t>{kStatusHostRejected}) << c.name;
        EXPECT_EQ(job.rejectedCode, c.code) << c.name;
        EXPECT_EQ(job.rejectedText.substr(0, 3), std::to_string(c.code)) << c.name;
        EXPECT_EQ(job.rejectedText.substr(job.rejectedText.size() - 2), "\r\n") << c.name;
        peer.lines(); // QUIT was sent and the peer is done before the next case
    }
}

TEST_F(SmtpDialogue, WillForwardAcceptsTheRecipient) {
    ScriptedPeer peer(kPeer, kPort, [] {
        ScriptedPeer::Script s;
        // 251 is accepted for RCPT just as 250 is, so the text still goes out.
        s.replies["RCPT"] = "251 User not local; will forward\r\n";
        return s;
    }());
    int32_t code = 0;
    EXPECT_EQ(deliver(code), std::make_pair(0, 0));
    EXPECT_EQ(peer.data(), kStored);
    EXPECT_TRUE(job.codes.empty());
}

TEST_F(SmtpDialogue, DeliveredWhenThePeerDropsAfterTakingTheData) {
    ScriptedPeer::Script s;
    // Losing the peer at this point must not count as trouble: a retry would give the recipient a
    // second copy.
    s.closeAfterData = true;
    ScriptedPeer peer(kPeer, kPort, s);
    int32_t code = 0;
    auto [open, result] = deliver(code);
    EXPECT_EQ(open, 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(classifySmtpResult(result, code), SmtpOutcome::Sent);
    EXPECT_EQ(peer.data(), kStored);
}

TEST_F(SmtpDialogue, ClosingRsetRefusedStillDelivered) {
    ScriptedPeer peer(kPeer, kPort, [] {
        ScriptedPeer::Script s;
        // The message was already accepted when RSET is sent, so its refusal neither changes the
        // result nor is recorded in the job.
        s.replies["RSET"] = "421 closing\r\n";
        return s;
    }());
    int32_t code = 0;
    EXPECT_EQ(deliver(code), std::make_pair(0, 0));
    EXPECT_TRUE(job.codes.empty());
}

TEST_F(SmtpDialogue, MissingMessageFileNeverEndsTheData) {
    std::filesystem::remove(job.record.messageId.emlPath());
    ScriptedPeer peer(kPeer, kPort, {});
    int32_t code = 0;
    auto [open, result] = deliver(code);
    EXPECT_EQ(open, 0);
    EXPECT_EQ(result, kBodyFileError);
    EXPECT_EQ(classifySmtpResult(result, code), SmtpOutcome::ConnectionTrouble);
    EXPECT_EQ(job.codes, std::vector<uint32_t>{kStatusNetworkError});
    // An end line here would make the peer take an incomplete message as complete.
    EXPECT_FALSE(peer.dataEnded());
}

TEST_F(SmtpDialogue, GreetingLostOrConnectionRefused) {
    {
        ScriptedPeer::Script s;
        // The hyphen promises another line, so the reply is unfinished when the peer closes.
        s.greeting = "220-starting\r\n";
        s.closeAfterGreeting = true;
        ScriptedPeer peer(kPeer, kPort, s);
        int32_t code = 0;
        EXPECT_EQ(deliver(code).first, kReplySocketError);
        EXPECT_EQ(job.codes, std::vector<uint32_t>{kStatusNetworkError});
    }
    // The block above has ended its peer, so the port has no listener and connecting itself fails,
    // with a different status than a lost greeting.
    job.codes.clear();
    int32_t code = 0;
    EXPECT_EQ(deliver(code).first, -1); // nobody listens
    EXPECT_EQ(job.codes, std::vector<uint32_t>{kStatusConnectionFailed});
    EXPECT_EQ(classifySmtpResult(-1, code), SmtpOutcome::ConnectionTrouble);
}

TEST_F(SmtpDialogue, NoJobRecordsNothing) {
    ScriptedPeer::Script s;
    s.greeting = "421 busy\r\n";
    ScriptedPeer peer(kPeer, kPort, s);
    ClientSocket socket;
    int32_t code = 0;
    // With a null job the refusal is still reported through the return value and the code.
    EXPECT_EQ(smtpOpen(identity, socket, nullptr, netAddress(kPeer), kPort, false, code), 1);
    EXPECT_EQ(code, 421);
}

TEST_F(SmtpDialogue, AiosmtpdReceivesTheMessageByteForByte) {
    AiosmtpdPeer peer(kPeer, kPort, {{"nobody", "550 5.1.1 No such user"}});
    int32_t code = 0;
    EXPECT_EQ(deliver(code), std::make_pair(0, 0));
    ASSERT_EQ(peer.count(), 1);
    // The peer undoes the dot-stuffing and drops the end line.
    EXPECT_EQ(peer.message(1),
              "Subject: test\r\n\r\nline one\r\n.leading dot\r\n100% done %s %n\r\n");
    EXPECT_NE(peer.envelope(1).find("\"mail_from\": \"alice@own.test\""), std::string::npos);
    EXPECT_NE(peer.envelope(1).find("\"helo\": \"mail.own.test\""), std::string::npos);

    // The second delivery uses the same running peer. The refusal comes at RCPT, so opening gives
    // 0 and the transaction 1, and the count stays at the one message from before.
    job.record.recipient = email("nobody", "remote.test");
    EXPECT_EQ(deliver(code), std::make_pair(0, 1));
    EXPECT_EQ(code, 550);
    EXPECT_EQ(classifySmtpResult(1, code), SmtpOutcome::Permanent);
    EXPECT_EQ(job.rejectedText, "550 5.1.1 No such user\r\n");
    EXPECT_EQ(peer.count(), 1);
}

} // namespace
