// The POP3 dialogue over loopback against in-memory mailboxes: replies of every
// command and state, message text with its added lines, TOP line counts, deletion
// marks and when they are carried out, mailbox locks, APOP, and what is traced.
#include <cctype>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>

#include "foundation/Md5Digest.h"
#include "foundation/SystemEvent.h"
#include "foundation/Trace.h"
#include "tests/services/pop3/Pop3TestSupport.h"

using namespace pop3test;
using namespace std::chrono_literals;

namespace {

// 67 bytes as stored, counting the doubled dot and the end line; with the 25 of kMessage2 STAT
// gives "+OK 2 92". The sizes reported leave out the lines that the server adds when sending.
const std::string kMessage1 = "From: a@example.test\r\n"
                              "Subject: one\r\n"
                              "\r\n"
                              "line 1\r\n"
                              "..dotted\r\n"
                              "line 3\r\n"
                              ".\r\n";
const std::string kMessage2 = "Subject: two\r\n\r\nbody\r\n.\r\n";

class Pop3SessionTest : public ::testing::Test {
  protected:
    // alice has two messages, the second flagged to get a To line; bob has an empty password and
    // ntuser is an NT account, both for the APOP refusals.
    void SetUp() override {
        POP3Session::setFailedLoginDelayForTesting(0);
        server_ = std::make_unique<Server>();
        auto& u = server_->backend->users["alice"];
        u.password = "secret";
        id1_ = server_->backend->addMessage("alice", kMessage1);
        id2_ = server_->backend->addMessage("alice", kMessage2, MailboxEntry::kFlagAddTo);
        server_->backend->users["bob"].password = "";
        server_->backend->users["ntuser"].ntAccount = true;
    }
    void TearDown() override {
        // The server ends before the shared delay is restored, so no session of this test sees the
        // change.
        server_.reset();
        POP3Session::setFailedLoginDelayForTesting(kPop3FailedLoginDelayMs);
    }
    FakeBackend& backend() { return *server_->backend; }
    uint16_t port() const { return server_->port; }

    std::unique_ptr<Server> server_;
    MessageId id1_, id2_;
};

// Holds plain pointers. Replies built with c_str() in a script are temporaries that live until the
// whole run() call has finished, so such a script must be written inside the call and not stored
// beforehand.
struct Exchange {
    const char* command;
    const char* reply;
};

void run(Client& c, std::initializer_list<Exchange> script) {
    for (const Exchange& e : script)
        EXPECT_EQ(c.ask(e.command), e.reply) << "after " << e.command;
}

TEST_F(Pop3SessionTest, GreetingCarriesTheApopTimeStamp) {
    Client c(port());
    // At least eleven digits must follow the dot within the stamp. The whole greeting has to
    // match, so nothing may stand after the closing bracket, which clients look for when they
    // compute the digest.
    EXPECT_TRUE(std::regex_match(
        c.greeting, std::regex(R"(\+OK Quillon/NT RV0415 <\d+\.\d{10}\d+@mail\.example\.test>)")))
        << c.greeting;
}

TEST_F(Pop3SessionTest, RepliesBeforeLogin) {
    Client c(port());
    // Commands that need a mailbox share one refusal, while NOOP, RSET and VERZ work without a
    // login. PASS has its own reply, since it lacks only the name. None of these ends the
    // connection.
    run(c, {
               {"STAT", "-ERR Use USER/PASS first."},
               {"stat", "-ERR Use USER/PASS first."},
               {"LIST", "-ERR Use USER/PASS first."},
               {"RETR 1", "-ERR Use USER/PASS first."},
               {"PASS secret", "-ERR User USER first."},
               {"HELO", "-ERR Wrong command"},
               {"ADMZ secret", "-ERR Wrong Password"},
               {"CHPW a b", "-ERR Use USER/PASS first."},
               {"VERZ", "+OK 0220"},
               {"DELALL", "-ERR Use USER/PASS first."},
               {"CHFW a@b", "-ERR Use USER/PASS first."},
               {"CHCC", "-ERR Use USER/PASS first."},
               {"REMAIL a@b", "-ERR Use USER/PASS first."},
               {"NOOP", "+OK "},
               {"USER", "-ERR Require user name"},
               {"RSET", "+OK "},
           });
    // An empty line gets no reply: the next reply is NOOP's.
    c.send("");
    // Blanks alone count as an empty line, so the next reply belongs to NOOP here too.
    c.send("   ");
    EXPECT_EQ(c.ask("NOOP"), "+OK ");
    // 64 characters are the longest name accepted. At 65 the name is not kept, so the PASS that
    // follows is told to send USER first.
    EXPECT_EQ(c.ask("USER " + std::string(65, 'a')), "-ERR Illegal user name");
    EXPECT_EQ(c.ask("PASS x"), "-ERR User USER first.");
    EXPECT_EQ(c.ask("USER " + std::string(64, 'a')), "+OK Send password");
    // A password over 32 characters is refused before any check and the name stays, unlike a wrong
    // password, which is checked and ends the attempt.
    EXPECT_EQ(c.ask("PASS " + std::string(33, 'p')), "-ERR Illegal password");
    // Still waiting for the password.
    EXPECT_EQ(c.ask("PASS " + std::string(32, 'p')), "-ERR Wrong password or no such user");
    EXPECT_EQ(c.ask("QUIT"), "+OK ");
    EXPECT_TRUE(c.closedByServer());
}

TEST_F(Pop3SessionTest, LoginListsAndNumbers) {
    Client c(port());
    // The name is taken without regard to case and reported in lower case. Arguments that are no
    // number get another reply than numbers outside 1 to 2, and 99999999999, too large for 32
    // bits, counts as merely out of range. The stray PASS is refused without ending the login, as
    // the listings below show.
    run(c, {
               {"USER ALICE", "+OK Send password"},
               {"PASS secret", "+OK alice has 2 messages."},
               {"STAT", ("+OK 2 " + std::to_string(kMessage1.size() + kMessage2.size())).c_str()},
               {"LIST 1", ("+OK 1 " + std::to_string(kMessage1.size())).c_str()},
               {"UIDL 2", ("+OK 2 " + id2_.toHex()).c_str()},
               {"LIST x", "-ERR Require message number or blank"},
               {"UIDL 3", "-ERR Incorrect number"},
               {"RETR 0", "-ERR Incorrect number"},
               {"RETR 3", "-ERR Incorrect number"},
               {"RETR 99999999999", "-ERR Incorrect number"},
               {"RETR", "-ERR Require message number"},
               {"DELE abc", "-ERR Require message number"},
               {"TOP 1", "-ERR Require number of line to be shown"},
               {"PASS secret", "-ERR User USER first."},
               {"NOOP", "+OK "},
           });
    EXPECT_EQ(c.askMulti("LIST"), "+OK\r\n1 " + std::to_string(kMessage1.size()) + "\r\n2 " +
                                      std::to_string(kMessage2.size()) + "\r\n.\r\n");
    // The command word is accepted in lower case as well.
    EXPECT_EQ(c.askMulti("uidl"),
              "+OK\r\n1 " + id1_.toHex() + "\r\n2 " + id2_.toHex() + "\r\n.\r\n");
    // 24 hex digits stand for an id of 12 bytes; the length is the same for every message.
    EXPECT_EQ(id1_.toHex().size(), 24u);
}

TEST_F(Pop3SessionTest, RetrAddsTheUidlAndToLinesAndKeepsTheStoredText) {
    Client c(port());
    c.login("alice", "secret");
    // The X-UIDL line goes before the stored header and the stored text follows unchanged. Its
    // dots are already doubled and its end line is present, so neither is added again.
    EXPECT_EQ(c.askMulti("RETR 1"), "+OK \r\nX-UIDL: " + id1_.toHex() + "\r\n" + kMessage1);
    // The flag set in SetUp() adds the To line between X-UIDL and the stored text.
    EXPECT_EQ(c.askMulti("RETR 2"), "+OK \r\nX-UIDL: " + id2_.toHex() +
                                        "\r\nTo: alice@mail.example.test\r\n" + kMessage2);
}

TEST_F(Pop3SessionTest, TopSendsTheHeaderAndExactlyTheAskedBodyLines) {
    // The added X-UIDL line and the blank line after the header are sent whatever the count and do
    // not use up any of it.
    const std::string header =
        "+OK \r\nX-UIDL: " + id1_.toHex() + "\r\nFrom: a@example.test\r\nSubject: one\r\n\r\n";
    // The message has three body lines. A line with a doubled dot counts as one, the end line is
    // not counted, and a count beyond the body, even one too large for 32 bits, sends what there
    // is.
    struct Case {
        const char* command;
        std::string body;
    } cases[] = {
        {"TOP 1 0", ""},
        {"TOP 1 1", "line 1\r\n"},
        {"TOP 1 2", "line 1\r\n..dotted\r\n"},
        {"TOP 1 3", "line 1\r\n..dotted\r\nline 3\r\n"},
        {"TOP 1 50", "line 1\r\n..dotted\r\nline 3\r\n"},
        {"TOP 1 99999999999", "line 1\r\n..dotted\r\nline 3\r\n"},
    };
    Client c(port());
    c.login("alice", "secret");
    for (const Case& k : cases)
        EXPECT_EQ(c.askMulti(k.command), header + k.body + ".\r\n") << k.command;
}

TEST_F(Pop3SessionTest, SpoolTextWithoutItsEndLineIsClosedOnce) {
    // The first text ends its last line but lacks the end line, so only ".\r\n" is added. The
    // second also lacks the line break, which must be added first, or the dot would become part of
    // the text and the client would wait for an end that does not come.
    MessageId bare = backend().addMessage("carol", "Subject: x\r\n\r\nno end line\r\n");
    MessageId cut = backend().addMessage("carol", "Subject: y\r\n\r\nno line end");
    backend().users["carol"].password = "pw";
    Client c(port());
    c.login("carol", "pw");
    EXPECT_EQ(c.askMulti("RETR 1"),
              "+OK \r\nX-UIDL: " + bare.toHex() + "\r\nSubject: x\r\n\r\nno end line\r\n.\r\n");
    EXPECT_EQ(c.askMulti("RETR 2"),
              "+OK \r\nX-UIDL: " + cut.toHex() + "\r\nSubject: y\r\n\r\nno line end\r\n.\r\n");
}

TEST_F(Pop3SessionTest, DeletionMarksAndQuit) {
    {
        Client c(port());
        c.login("alice", "secret");
        // RETR, TOP and DELE word the refusal differently from LIST and UIDL. STAT counts only
        // what is unmarked, here one message of 67 bytes.
        run(c, {
                   {"DELE 2", "+OK "},
                   {"RETR 2", "-ERR The message is marked as deleted"},
                   {"TOP 2 1", "-ERR The message is marked as deleted"},
                   {"DELE 2", "-ERR The message is marked as deleted"},
                   {"LIST 2", "-ERR The message is deleted"},
                   {"UIDL 2", "-ERR The message is deleted"},
                   {"STAT", ("+OK 1 " + std::to_string(kMessage1.size())).c_str()},
               });
        // The marked message is left out of both full listings.
        EXPECT_EQ(c.askMulti("LIST"), "+OK\r\n1 " + std::to_string(kMessage1.size()) + "\r\n.\r\n");
        EXPECT_EQ(c.askMulti("UIDL"), "+OK\r\n1 " + id1_.toHex() + "\r\n.\r\n");
        EXPECT_EQ(backend().boxSize("alice"), 2u) << "nothing goes before QUIT";
        EXPECT_EQ(c.ask("QUIT"), "+OK ");
        EXPECT_TRUE(c.closedByServer());
    }
    // Waits for the session to end before reading the list of deletions, which the server's thread
    // writes.
    ASSERT_TRUE(server_->idle());
    EXPECT_EQ(backend().deletions, std::vector<std::string>{id2_.toHex()});
    Client again(port());
    EXPECT_EQ(again.ask("USER alice"), "+OK Send password");
    EXPECT_EQ(again.ask("PASS secret"), "+OK alice has 1 messages.");
}

TEST_F(Pop3SessionTest, QuitReportsDeletionsThatFailedAndUnlocksFirst) {
    {
        Client c(port());
        c.login("alice", "secret");
        EXPECT_EQ(c.ask("DELE 1"), "+OK ");
        // Set after DELE has succeeded: the mark is only a note in the session, and the backend is
        // first asked to delete at QUIT.
        backend().failDeletes = true;
        EXPECT_EQ(c.ask("QUIT"), "-ERR Some deleted messages not removed");
        EXPECT_TRUE(c.closedByServer());
    }
    backend().failDeletes = false;
    // The reply comes after the unlock: a client that logs in again at once gets in.
    Client c(port());
    // This login also shows that a failed commit does not leave the mailbox locked.
    c.login("alice", "secret");
    EXPECT_EQ(c.ask("DELE 2"), "+OK ");
    EXPECT_EQ(c.ask("QUIT"), "+OK ");
    Client again(port());
    EXPECT_EQ(again.ask("USER alice"), "+OK Send password");
    // One of two messages is left: the failed attempt kept message 1, and the later DELE 2 removed
    // the other.
    EXPECT_EQ(again.ask("PASS secret"), "+OK alice has 1 messages.");
}

TEST_F(Pop3SessionTest, RsetClearsTheMarks) {
    Client c(port());
    c.login("alice", "secret");
    // The second STAT must give the full 2 messages and 92 bytes again, and QUIT then has nothing
    // to commit.
    run(c, {{"DELE 1", "+OK "},
            {"DELE 2", "+OK "},
            {"STAT", "+OK 0 0"},
            {"RSET", "+OK "},
            {"STAT", ("+OK 2 " + std::to_string(kMessage1.size() + kMessage2.size())).c_str()},
            {"QUIT", "+OK "}});
    ASSERT_TRUE(server_->idle());
    EXPECT_TRUE(backend().deletions.empty());
    EXPECT_EQ(backend().boxSize("alice"), 2u);
}

TEST_F(Pop3SessionTest, LoginsThatEndWithoutQuitKeepTheirMail) {
    {
        Client c(port());
        c.login("alice", "secret");
        EXPECT_EQ(c.ask("DELE 1"), "+OK ");
        c.close(); // dropped connection
    }
    // The mailbox stays locked until the server has noticed the closed connection; a login before
    // that could be refused.
    ASSERT_TRUE(server_->idle());
    {
        Client c(port());
        c.login("alice", "secret"); // the lock went with the connection
        EXPECT_EQ(c.ask("DELE 1"), "+OK ");
        // A new login on the same connection drops the marks.
        EXPECT_EQ(c.ask("USER alice"), "+OK Send password");
        EXPECT_EQ(c.ask("PASS secret"), "+OK alice has 2 messages.");
        EXPECT_EQ(c.ask("DELE 2"), "+OK ");
        // Clears the mark on message 2, so the clean QUIT has nothing to delete either.
        EXPECT_EQ(c.ask("RSET"), "+OK ");
        EXPECT_EQ(c.ask("QUIT"), "+OK ");
    }
    ASSERT_TRUE(server_->idle());
    EXPECT_TRUE(backend().deletions.empty());
    EXPECT_EQ(backend().boxSize("alice"), 2u);
}

TEST_F(Pop3SessionTest, AMailboxIsOpenInOneSessionAtATime) {
    Client first(port());
    first.login("alice", "secret");
    Client second(port());
    EXPECT_EQ(second.ask("USER alice"), "+OK Send password");
    std::string r = second.ask("PASS secret");
    // The reply ends with a time in the form (2026.12.18 10:30:15); the pattern checks the shape
    // only, since the real clock is running.
    EXPECT_TRUE(std::regex_match(
        r, std::regex(R"(-ERR Mailbox locked! You cannot login more than once at a time\. )"
                      R"(\(\d{4}\.\d\d\.\d\d \d\d:\d\d:\d\d\))")))
        << r;
    // The state stays 1 with the name forgotten: the next PASS names nobody.
    EXPECT_EQ(second.ask("PASS secret"), "-ERR Wrong password or no such user");
    EXPECT_EQ(first.ask("QUIT"), "+OK ");
    // Polls until the lock is gone, so the second client's next attempt cannot meet the old one.
    ASSERT_TRUE(eventually([&] { return !backend().locks->find("alice"); }));
    // The same connection may try again after a locked mailbox, but must give the name anew.
    EXPECT_EQ(second.ask("USER alice"), "+OK Send password");
    EXPECT_EQ(second.ask("PASS secret"), "+OK alice has 2 messages.");
}

TEST_F(Pop3SessionTest, RefusedPasswordWaitsAndLeavesNoLogin) {
    POP3Session::setFailedLoginDelayForTesting(200);
    Client c(port());
    EXPECT_EQ(c.ask("USER alice"), "+OK Send password");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c.ask("PASS wrong"), "-ERR Wrong password or no such user");
    // Ten milliseconds less than the delay, to leave room for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 190ms);
    // The right password does not help now: the refusal has dropped the name. A locked mailbox, in
    // contrast, leaves the session waiting for a password.
    EXPECT_EQ(c.ask("PASS secret"), "-ERR User USER first.");
    EXPECT_FALSE(backend().locks->find("alice"));
    // An unknown name is accepted by USER and refused at PASS with the same words as a wrong
    // password, so the replies do not tell which names exist.
    EXPECT_EQ(c.ask("USER nobody"), "+OK Send password");
    EXPECT_EQ(c.ask("PASS x"), "-ERR Wrong password or no such user");
    // A negative result is a failure of the check itself and gets its own reply, even with the
    // right password.
    backend().authResult = -1;
    EXPECT_EQ(c.ask("USER alice"), "+OK Send password");
    EXPECT_EQ(c.ask("PASS secret"), "-ERR System Internal Error");
}

TEST_F(Pop3SessionTest, StorageFailureAtLoginLeavesNoLock) {
    // The password is right, but the mailbox cannot be read. The lock must be gone afterwards, or
    // the retry below would be refused as a second login.
    backend().failRecords = true;
    Client c(port());
    EXPECT_EQ(c.ask("USER alice"), "+OK Send password");
    EXPECT_EQ(c.ask("PASS secret"), "-ERR System Internal Error");
    EXPECT_FALSE(backend().locks->find("alice"));
    backend().failRecords = false;
    EXPECT_EQ(c.ask("USER alice"), "+OK Send password");
    EXPECT_EQ(c.ask("PASS secret"), "+OK alice has 2 messages.");
}

// Computes what an APOP client sends: MD5 over the greeting stamp, brackets included, directly
// followed by the password, in lower case hex.
std::string apopDigest(const std::string& stamp, const std::string& password) {
    return Md5Digest::toHex(Md5Digest::of(stamp + password));
}

TEST_F(Pop3SessionTest, ApopLogins) {
    Client c(port());
    const std::string good = apopDigest(c.stamp(), "secret");
    std::string upper = good;
    for (char& ch : upper)
        ch = char(std::toupper(uint8_t(ch)));
    // bob's digest is computed correctly from his empty password and is still refused, so an
    // account without a password cannot log in this way. The digest is compared with regard to
    // case, the user name is not. Refused attempts do not use up the stamp: the right digest still
    // works after them.
    run(c, {
               {"APOP", "-ERR Require user name"},
               {"APOP alice", "-ERR Require signature digest"},
               {"APOP nobody 0123", "-ERR Account not found or NT user cannot use APOP login."},
               {"APOP ntuser 0123", "-ERR NT user cannot use APOP login."},
               {("APOP bob " + apopDigest(c.stamp(), "")).c_str(), "-ERR Wrong signature."},
               {("APOP alice " + apopDigest(c.stamp(), "wrong")).c_str(), "-ERR Wrong signature."},
               {("APOP alice " + upper).c_str(), "-ERR Wrong signature."},
               {"STAT", "-ERR Use USER/PASS first."},
               {("APOP Alice " + good).c_str(), "+OK alice has 2 messages."},
               {"STAT", ("+OK 2 " + std::to_string(kMessage1.size() + kMessage2.size())).c_str()},
           });
    // A second APOP ends the first login and its lock before it checks.
    EXPECT_EQ(c.ask("APOP alice " + good), "+OK alice has 2 messages.");
    Client other(port());
    // Each connection has its own stamp, so a digest seen on one does not fit another.
    EXPECT_NE(c.stamp(), other.stamp());
    // The digest is right for this connection; the refusal comes from the lock that the first
    // client still holds.
    EXPECT_EQ(other.ask("APOP alice " + apopDigest(other.stamp(), "secret"))
                  .rfind("-ERR Mailbox locked!", 0),
              0u);
}

TEST_F(Pop3SessionTest, MissingSpoolFileIsReportedAndItsRowGoesAtQuit) {
    // Removes the spool file behind the server's back while the mailbox entry stays.
    std::filesystem::remove(server_->dir + id1_.toHex() + ".EML");
    Client c(port());
    c.login("alice", "secret");
    // The file is opened before anything is sent, so the failure can still be reported as -ERR. It
    // also marks the message, as the second RETR shows, and QUIT then removes the entry without
    // any DELE.
    EXPECT_EQ(c.ask("RETR 1"), "-ERR Mail Server Internal Error, cannot open message file");
    EXPECT_EQ(c.ask("RETR 1"), "-ERR The message is marked as deleted");
    EXPECT_EQ(c.ask("QUIT"), "+OK ");
    ASSERT_TRUE(server_->idle());
    EXPECT_EQ(backend().deletions, std::vector<std::string>{id1_.toHex()});
}

TEST_F(Pop3SessionTest, SpoolFileThatFailsWhileSentKeepsItsMail) {
    // A directory opens but fails its first read.
    const std::string path = server_->dir + id1_.toHex() + ".EML";
    // Opening must succeed here for the failure to come later than in the missing file test.
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    {
        Client c(port());
        c.login("alice", "secret");
        // "+OK" has already gone out when the read fails, so an error reply is no longer possible.
        // The server closes the connection without the end line, which tells the client that the
        // message is incomplete.
        std::string got = c.askMulti("RETR 1");
        EXPECT_EQ(got.rfind("+OK \r\n", 0), 0u) << got;
        EXPECT_NE(got.find("<closed>"), std::string::npos) << "the message must not look whole";
    }
    ASSERT_TRUE(server_->idle());
    // A failed read, unlike a missing file, sets no mark, and a connection that ends this way
    // commits nothing.
    EXPECT_TRUE(backend().deletions.empty());
    Client c(port());
    EXPECT_EQ(c.ask("USER alice"), "+OK Send password");
    EXPECT_EQ(c.ask("PASS secret"), "+OK alice has 2 messages.");
    // The rest of the mailbox must remain usable: message 2 can be deleted although message 1
    // cannot be read.
    EXPECT_EQ(c.ask("DELE 2"), "+OK ");
    EXPECT_EQ(c.ask("QUIT"), "+OK ");
    ASSERT_TRUE(server_->idle());
    EXPECT_EQ(backend().deletions, std::vector<std::string>{id2_.toHex()});
}

TEST_F(Pop3SessionTest, OverlongLineIsTakenAsTwoLines) {
    Client c(port());
    // NOOP and the blanks fill exactly the kPop3LineBuffer - 1 characters that one line can take,
    // so QUIT starts the next piece and runs as a command of its own. Two replies and the closed
    // connection prove it; one joined line would give a single reply.
    c.send("NOOP" + std::string(kPop3LineBuffer - 1 - 4, ' ') + "QUIT");
    EXPECT_EQ(c.line(), "+OK ");
    EXPECT_EQ(c.line(), "+OK ");
    EXPECT_TRUE(c.closedByServer());
}

TEST_F(Pop3SessionTest, BusyListenerRefusesWithItsReply) {
    server_.reset();
    // Replaces the fixture's server by one that admits a single session.
    server_ = std::make_unique<Server>(1);
    Client first(port());
    // Reading the first greeting makes sure that the only place is taken before the second client
    // connects.
    ASSERT_EQ(first.greeting.rfind("+OK ", 0), 0u);
    Client second(port());
    EXPECT_EQ(second.greeting, "-ERR System too busy! Please try again later.");
    EXPECT_TRUE(second.closedByServer());
}

TEST_F(Pop3SessionTest, SessionsAreCountedAndStaleLocksClearedByTheFirst) {
    // Taken directly in the table, with no session behind it that could ever release it.
    backend().locks->tryLock("alice"); // left over by a session that did not end cleanly
    {
        Client a(port());
        // Waits until a is counted, so that b is certainly not the first session.
        ASSERT_TRUE(eventually([&] { return backend().sessions.load() == 1; }));
        Client b(port());
        ASSERT_TRUE(eventually([&] { return backend().sessions.load() == 2; }));
        // Succeeds only if the lock left over was cleared when the first session began.
        b.login("alice", "secret");
    }
    EXPECT_TRUE(server_->idle());
}

TEST_F(Pop3SessionTest, StoppingServerEndsSessionsWithoutDeleting) {
    Client c(port());
    c.login("alice", "secret");
    EXPECT_EQ(c.ask("DELE 1"), "+OK ");
    // Set while the session waits for a command. QUIT then gets no reply and is not carried out,
    // so the mark on message 1 is lost and the message stays.
    stopFlag = 1;
    EXPECT_EQ(c.ask("QUIT"), "<closed>");
    // The flag is global and must be cleared again for the tests that follow.
    stopFlag = 0;
    ASSERT_TRUE(server_->idle());
    EXPECT_TRUE(backend().deletions.empty());
}

// Equal means the same length and the same bytes: case counts, a common prefix is not enough, and
// two empty strings match.
TEST(Pop3Secrets, ConstantTimeEquals) {
    EXPECT_TRUE(constantTimeEquals("", ""));
    EXPECT_TRUE(constantTimeEquals("abc", "abc"));
    EXPECT_FALSE(constantTimeEquals("abc", "abd"));
    EXPECT_FALSE(constantTimeEquals("abc", "ABC"));
    EXPECT_FALSE(constantTimeEquals("abc", "abcd"));
}

// The process trace log can start once per process; each case runs in its own.
TEST(Pop3Secrets, PasswordsAndDigestsNeverReachTheTrace) {
    POP3Session::setFailedLoginDelayForTesting(0);
    // mkdtemp() writes the final name into this array, so it must be writable and not a pointer to
    // a literal.
    char pattern[] = "/tmp/quillon-pop3-trace-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string logDir = std::string(pattern) + "/";
    ASSERT_TRUE(startTraceLog());
    ASSERT_TRUE(setTraceLogPath(logDir));
    traceLogControl(1);
    // The log becomes active some time after it is switched on; sessions started earlier might
    // leave no lines to search.
    ASSERT_TRUE(eventually([] { return traceLog().state() == TraceLog::Active; }));
    // Declared outside the block because it is searched for after the server and its connection
    // are gone.
    std::string digest;
    {
        Server server;
        server.backend->users["alice"].password = "Sesame42";
        Client c(server.port);
        EXPECT_EQ(c.ask("USER alice"), "+OK Send password");
        EXPECT_EQ(c.ask("PASS WrongGuess7"), "-ERR Wrong password or no such user");
        EXPECT_EQ(c.ask("USER alice"), "+OK Send password");
        EXPECT_EQ(c.ask("PASS Sesame42"), "+OK alice has 0 messages.");
        digest = apopDigest(c.stamp(), "Sesame42");
        EXPECT_EQ(c.ask("APOP alice " + digest), "+OK alice has 0 messages.");
        // A wrong digest is a secret too: it may be a near miss of the right one.
        EXPECT_EQ(c.ask("APOP alice 0badc0ffee0badc0ffee"), "-ERR Wrong signature.");
        // An over-long secret line: its rest is neither traced nor run.
        c.send("PASS " + std::string(kPop3LineBuffer - 1 - 5, 'x') + "TailOfTheSecret QUIT");
        // The failed APOP above has ended the login, so PASS is told to send USER first. That a
        // single reply comes and the connection still answers ADMZ shows that the QUIT in the tail
        // was not run.
        EXPECT_EQ(c.line(), "-ERR User USER first.");
        EXPECT_EQ(c.ask("ADMZ AdminSecret9"), "-ERR Wrong Password");
        EXPECT_EQ(c.ask("USER alice"), "+OK Send password");
        EXPECT_EQ(c.ask("PASS Sesame42"), "+OK alice has 0 messages.");
        EXPECT_EQ(c.ask("CHPW NewSecret3"),
                  "+OK Please use CHPW to confirm the new password again.");
        EXPECT_EQ(c.ask("CHPW NewSecret3"), "+OK Password changed.");
        EXPECT_EQ(c.ask("NOOP"), "+OK ");
        EXPECT_EQ(c.ask("QUIT"), "+OK ");
        EXPECT_TRUE(server.idle());
    }
    // The log is stopped before its files are read, and all of them are joined so that the search
    // covers the whole run.
    ASSERT_TRUE(stopTraceLog());
    std::string all;
    for (auto& f : std::filesystem::directory_iterator(logDir)) {
        std::ifstream in(f.path());
        std::stringstream s;
        s << in.rdbuf();
        all += s.str();
    }
    std::filesystem::remove_all(logDir);
    // These lines must be present: in an empty log the searches for secrets below would succeed
    // without proving anything. They also show that the command and the client's address are kept
    // while the argument is masked.
    EXPECT_NE(all.find("[USER alice]"), std::string::npos) << all;
    EXPECT_NE(all.find("[PASS ****]"), std::string::npos);
    EXPECT_NE(all.find("P> alice login failed from 127.0.0.1"), std::string::npos);
    EXPECT_NE(all.find("[ADMZ ****]"), std::string::npos);
    EXPECT_NE(all.find("P> administrator login failed from 127.0.0.1"), std::string::npos);
    // "0badc0ffee" also finds a shortened copy of the false digest, and the run of x finds any
    // part of the filler in the long line.
    for (const char* secret : {"Sesame42", "WrongGuess7", "0badc0ffee", "TailOfTheSecret",
                               "AdminSecret9", "NewSecret3", "xxxxxxxxxx"})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    EXPECT_EQ(all.find(digest), std::string::npos);
}

} // namespace
