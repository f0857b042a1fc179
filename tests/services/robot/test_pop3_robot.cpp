/*
 * Runs the POP3 robot against a scripted server on loopback and checks what it asked for, what it
 * stored and what it left behind. The RobotSession tests run one dialogue at a time on the test's
 * own thread; the RobotInvoker tests put accounts in a table and let an invoker run the robots.
 * Server and backend write to one event log, which is how the order of storing and deleting can be
 * checked. A test fills in the server first, publishes it, runs the robot, and then compares
 * commands, stored messages, the remaining mailbox and leftover spool files.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "foundation/SettingsStore.h"
#include "services/robot/POP3Robot.h"
#include "services/robot/POP3RobotInvoker.h"
#include "tests/services/robot/StandInPop3.h"
#include "tests/tier3/MailDirectoryFixture.h"

namespace {

using robottest::EventLog;
using robottest::MemoryRobotBackend;
using robottest::RemoteMessage;
using robottest::StandInPop3;

// Each header line must bring its own CR LF; the one added here is the blank line that ends the
// headers. Headers without a final CR LF would run into the body.
std::string message(const std::string& headers, const std::string& body = "Hello.\r\n") {
    return headers + "\r\n" + body;
}

std::string received(int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += "Received: from hop" + std::to_string(i) + " by there; Mon, 2 Mar 2026\r\n";
    return out;
}

class RobotSession : public MailDirectoryTest {
  protected:
    // The base fixture comes first, then the check that the server got a port. The account's name
    // and password match the server's defaults, so a test that changes neither logs in.
    void SetUp() override {
        MailDirectoryTest::SetUp();
        ASSERT_NE(server_.port(), 0);
        account_ = AgentPtr(new POP3AgentRecord);
        account_->account.assign("remote", "127.0.0.1");
        account_->password = "pw";
        account_->localRecipient.assign("joe", "example.com");
    }
    // One dialogue on the test's thread: fetch's result.
    int32_t fetchOnce() {
        // Has to come before fetch() connects, or the server's thread might not see the test's
        // latest changes. Each call makes a new robot, so nothing carries over from the dialogue
        // before except what the log, backend and mailbox hold.
        server_.publish();
        RefPtr<POP3Robot> robot(new POP3Robot(backend_));
        robot->setPort(server_.port());
        robot->setAccount(account_.get());
        const int32_t r = robot->fetch();
        robot->requestStop();
        return r;
    }
    // Looks only at the top level of dir_ and at the exact extension ".EML". The backend deletes
    // the file of each message it stores, so a count of 0 after a failure shows that the robot
    // removed its own.
    size_t spoolFiles() {
        size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(dir_))
            if (e.path().extension() == ".EML") ++n;
        return n;
    }

    // Declared first because the server and the backend keep references to it. Members are
    // destroyed in reverse order, so the log outlives the server's thread.
    EventLog log_;
    StandInPop3 server_{log_};
    MemoryRobotBackend backend_{log_};
    AgentPtr account_;
};

TEST_F(RobotSession, FetchesStoresThenDeletesInProtocolOrder) {
    server_.box = {{message("From: Ann <ann@remote.test>\r\nSubject: one\r\nMessage-ID: <x@y>\r\n"
                            "X-UIDL: abc\r\n"),
                    {}},
                   {message("Reply-To: bob@remote.test\r\nTo: joe\r\n", ".hidden dot\r\n"), {}}};
    ASSERT_EQ(fetchOnce(), 0);
    // All messages are fetched before the first DELE, and the DELEs go out together before QUIT.
    // Deleting right after each RETR would fail this comparison.
    EXPECT_EQ(log_.commands(),
              (std::vector<std::string>{"USER remote", "PASS pw", "STAT", "LIST 1", "RETR 1",
                                        "LIST 2", "RETR 2", "DELE 1", "DELE 2", "QUIT"}));
    EXPECT_TRUE(server_.mailbox().empty());

    const auto stored = backend_.stored();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].sender, "ann@remote.test");
    // The recipient comes from the account's localRecipient, not from the message: this one has no
    // To line at all.
    EXPECT_EQ(stored[0].recipients, std::vector<std::string>{"joe@example.com"});
    EXPECT_TRUE(stored[0].wantNotices);
    EXPECT_EQ(stored[0].headerFlags, 0x1u | 0x10u);
    EXPECT_EQ(stored[1].sender, "bob@remote.test");
    EXPECT_EQ(stored[1].headerFlags, 0x1u | 0x2u | 0x20u);

    // Our own Message-ID and Received lines first; the incoming Message-ID and X-UIDL gone;
    // the text kept in its stored (dot-stuffed) form.
    const std::string& t = stored[0].text;
    EXPECT_EQ(t.rfind("Message-ID: <", 0), 0u);
    EXPECT_NE(t.find("@mail.local.test>\r\nReceived: From 127.0.0.1 [127.0.0.1] by "
                     "mail.local.test [127.0.0.1]\r\n"),
              std::string::npos);
    EXPECT_EQ(t.find("<x@y>"), std::string::npos);
    EXPECT_EQ(t.find("X-UIDL"), std::string::npos);
    EXPECT_NE(t.find("From: Ann <ann@remote.test>\r\nSubject: one\r\n\r\nHello.\r\n.\r\n"),
              std::string::npos);
    // The server doubled the leading dot of ".hidden dot" on the wire, and both the extra dot and
    // the closing "." line are expected in the stored text.
    EXPECT_NE(stored[1].text.find("\r\n\r\n..hidden dot\r\n.\r\n"), std::string::npos);
    EXPECT_EQ(spoolFiles(), 0u);

    // Every store came before the first DELE.
    const auto events = log_.events();
    const auto firstDele = std::find(events.begin(), events.end(), "C:DELE 1");
    // Counts stored entries from the first DELE to the end of the log. If no DELE were there the
    // count would be 0 too, but the command list above already requires one.
    EXPECT_EQ(std::count_if(firstDele, events.end(),
                            [](const std::string& e) { return e.rfind("S:", 0) == 0; }),
              0);
}

TEST_F(RobotSession, NothingIsDeletedThatWasNotStored) {
    server_.box = {{message("From: a@remote.test\r\n"), {}},
                   {message("From: b@remote.test\r\n"), {}}};
    backend_.failStores = true;
    // A failed store does not fail the dialogue: fetch() still gives 0 and says QUIT, and the
    // messages stay for a later attempt.
    ASSERT_EQ(fetchOnce(), 0);
    const auto commands = log_.commands();
    EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                            [](const std::string& c) { return c.rfind("DELE", 0) == 0; }),
              0);
    EXPECT_EQ(commands.back(), "QUIT");
    EXPECT_EQ(server_.mailbox().size(), 2u);
    EXPECT_EQ(spoolFiles(), 0u);
}

TEST_F(RobotSession, ConnectionLostMidwayDeletesNothingEvenWhatWasStored) {
    server_.box = {{message("From: a@remote.test\r\n"), {}},
                   {message("From: b@remote.test\r\n"), {}}};
    // Cut off at the second message: the first is stored, yet stays on the server.
    server_.dropOn = "RETR 2";
    // The result is negative here, unlike the 1 that other tests expect for a refused login. No
    // DELE had been sent yet, because those wait until all messages are fetched.
    EXPECT_LT(fetchOnce(), 0);
    EXPECT_EQ(backend_.stored().size(), 1u);
    EXPECT_EQ(server_.mailbox().size(), 2u);
    EXPECT_EQ(spoolFiles(), 0u);
}

TEST_F(RobotSession, TooManyReceivedLinesIsNotStoredAndStaysOnTheServer) {
    // The two messages sit on either side of the limit: 21 Received lines are too many, 20 are
    // still accepted. The refused one comes first, which also shows that the session carries on
    // after it.
    server_.box = {{message(received(21) + "From: loop@remote.test\r\n"), {}},
                   {message(received(20) + "From: ok@remote.test\r\n"), {}}};
    ASSERT_EQ(fetchOnce(), 0);
    const auto stored = backend_.stored();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].sender, "ok@remote.test");
    const auto commands = log_.commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "DELE 1"), 0);
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "DELE 2"), 1);
    const auto left = server_.mailbox();
    ASSERT_EQ(left.size(), 1u);
    // The server drops deleted messages at QUIT, so the one left must be the refused one, not
    // merely some message.
    EXPECT_NE(left[0].text.find("loop@remote.test"), std::string::npos);
    EXPECT_EQ(spoolFiles(), 0u);
}

TEST_F(RobotSession, SizeLimitsSkipOrRefuseAndTheSessionGoesOn) {
    // 25 bytes of headers and blank line plus a body of 9002 make 9027 bytes. That is above the
    // 2048 limit and far above a listed 100, but only 200 more than the last case lists.
    const std::string big = message("From: big@remote.test\r\n", std::string(9000, 'x') + "\r\n");
    const int32_t bigSize = static_cast<int32_t>(big.size());
    const std::string small = message("From: small@remote.test\r\n");
    struct Case {
        uint32_t maxMailSize;
        std::optional<int32_t> listedBig;
        bool retrBig;   // the big message is asked for at all
        bool storedBig; // and stored
    } cases[] = {
        {2048, std::nullopt, false, false}, // listed above MaxMailSize: not fetched
        {0, std::nullopt, true, true},      // no limit
        {2147483647u, std::nullopt, true, true},
        {0, 100, true, false}, // far more than LIST said: read, not kept
        // A little more than LIST said (a server's own lines, line ends counted apart).
        {0, bigSize - 200, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.maxMailSize);
        server_.box = {{big, c.listedBig}, {small, {}}};
        backend_.editSettings().maxMailSize = c.maxMailSize;
        // The backend and the log keep growing from case to case, so each case compares only what
        // was added since these two counts.
        const size_t before = backend_.stored().size();
        const size_t commandsBefore = log_.commands().size();
        ASSERT_EQ(fetchOnce(), 0);
        const auto stored = backend_.stored();
        ASSERT_EQ(stored.size() - before, c.storedBig ? 2u : 1u);
        // The small message comes second in the box, so finding it last proves that the session
        // went on after the big one was skipped or refused.
        EXPECT_EQ(stored.back().sender, "small@remote.test");
        const auto all = log_.commands();
        const std::vector<std::string> commands(all.begin() + long(commandsBefore), all.end());
        EXPECT_EQ(std::count(commands.begin(), commands.end(), "RETR 1"), c.retrBig ? 1 : 0);
        EXPECT_EQ(std::count(commands.begin(), commands.end(), "DELE 1"), c.storedBig ? 1 : 0);
        // mailbox() also waits for the server to finish its QUIT, so the next round can replace
        // the box without a session still working on it.
        EXPECT_EQ(server_.mailbox().size(), c.storedBig ? 0u : 1u);
    }
    // A size of exactly what LIST said is kept.
    server_.box = {{small, static_cast<int32_t>(small.size())}};
    ASSERT_EQ(fetchOnce(), 0);
    EXPECT_TRUE(server_.mailbox().empty());
    EXPECT_EQ(spoolFiles(), 0u);
}

TEST_F(RobotSession, CredentialsWithLineBreaksAreNeverSent) {
    // A line break inside the password would let the rest pass as a command of its own:
    // "pw\r\nDELE 1" would reach the server as two lines. A lone CR or a lone LF is refused too.
    for (const char* password : {"pw\r\nDELE 1", "pw\nQUIT", "p\rw"}) {
        account_->password = password;
        EXPECT_EQ(fetchOnce(), 1);
    }
    // The length is given because a plain C string would stop at the zero byte and leave "pw",
    // which is the right password and would log in.
    account_->password = std::string("pw\0x", 4);
    EXPECT_EQ(fetchOnce(), 1);
    account_->password = std::string(3000, 'p');
    EXPECT_EQ(fetchOnce(), 1);
    // Not even USER was sent, although the user name itself is fine: both credentials are checked
    // before the first command.
    EXPECT_TRUE(log_.commands().empty());
}

TEST_F(RobotSession, SenderChoiceMissingSenderAndLocalSenders) {
    backend_.aliasHosts = {"example.com"};
    server_.box = {
        {message("Subject: no sender\r\n"), {}},
        {message("Reply-To: joe@example.com\r\nFrom: x@remote.test\r\n"), {}},
        {message("From: <>\r\nSender: s@remote.test\r\n"), {}},
    };
    ASSERT_EQ(fetchOnce(), 0);
    const auto stored = backend_.stored();
    // The second message is the one left out: its local Reply-To decides, even though its From is
    // remote. In the third, the empty From is passed over and Sender is used.
    ASSERT_EQ(stored.size(), 2u);
    // A message that names no sender is stored under this substitute address, and no notices are
    // wanted for it.
    EXPECT_EQ(stored[0].sender, "mailer-daemon@localhost");
    EXPECT_FALSE(stored[0].wantNotices);
    EXPECT_EQ(stored[1].sender, "s@remote.test");
    const auto commands = log_.commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "DELE 2"), 0);
    EXPECT_EQ(server_.mailbox().size(), 1u);
}

TEST_F(RobotSession, RefusedLoginAndGreetingAndEmptyMailbox) {
    // An empty mailbox: QUIT right after STAT.
    ASSERT_EQ(fetchOnce(), 0);
    EXPECT_EQ(log_.commands(),
              (std::vector<std::string>{"USER remote", "PASS pw", "STAT", "QUIT"}));

    // A refused PASS: a notice only with PostMasterFlag 0x4, never holding the password.
    account_->password = "wrong-secret";
    EXPECT_EQ(fetchOnce(), 1);
    EXPECT_TRUE(backend_.notices().empty());
    // The same refused login is repeated with only this flag changed, so the single notice must
    // come from the second attempt.
    backend_.editSettings().postMasterFlag = 0x4;
    EXPECT_EQ(fetchOnce(), 1);
    const auto notices = backend_.notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].first, "Error: POP3 Robot");
    EXPECT_NE(notices[0].second.find(
                  "Cannot login to POP3 server <127.0.0.1:" + std::to_string(server_.port()) +
                  ">\r\n    with login name <remote>."),
              std::string::npos);
    // The notice quotes the server's own reply and ends with a "." line, the same form the stored
    // messages have.
    EXPECT_NE(notices[0].second.find("-ERR [AUTH] bad login\r\n\r\n.\r\n"), std::string::npos);
    EXPECT_EQ(notices[0].second.find("wrong-secret"), std::string::npos);

    // A refused greeting: no command and no notice.
    server_.greeting = "-ERR go away";
    const size_t before = log_.commands().size();
    EXPECT_EQ(fetchOnce(), 1);
    // The flag is still set at this point, so the unchanged notice count below shows that a
    // refused greeting is treated differently from a refused login.
    EXPECT_EQ(log_.commands().size(), before);
    EXPECT_EQ(backend_.notices().size(), 1u);

    // No remote user at all.
    account_->account.clear();
    EXPECT_EQ(fetchOnce(), POP3Robot::kNoRemoteUser);
}

TEST_F(RobotSession, LongReplyLinesAreCutAndTerminated) {
    server_.passReply = "+OK " + std::string(3000, 'p');
    server_.quitReply = "+OK " + std::string(5000, 'q');
    server_.publish();
    // Built by hand instead of through fetchOnce(), because the robot has to stay alive for
    // lastReply() to be read.
    RefPtr<POP3Robot> robot(new POP3Robot(backend_));
    robot->setPort(server_.port());
    robot->setAccount(account_.get());
    EXPECT_EQ(robot->fetch(), 0);
    // "+OK " is 4 characters, so the kept text is kLineBufferSize - 1 long, which leaves one place
    // in the buffer for the terminator.
    EXPECT_EQ(robot->lastReply(), "+OK " + std::string(POP3Robot::kLineBufferSize - 5, 'q'));
    // The long PASS reply did not run into the next one.
    EXPECT_EQ(log_.commands(),
              (std::vector<std::string>{"USER remote", "PASS pw", "STAT", "QUIT"}));
    robot->requestStop();
}

class RobotInvoker : public RobotSession {
  protected:
    void SetUp() override {
        RobotSession::SetUp();
        ByteBuffer key;
        deriveSettingsKey(key, "/windows/system32", defaultSettingsConstant());
        // The table has to exist before add() and start() use it, and its path is built before the
        // table is created. The base SetUp runs first because it prepares the server and the mail
        // directory.
        table_ = std::make_unique<POP3AgentBase>(key);
        table_->buildPath();
        ASSERT_EQ(table_->createTable(), 0);
    }
    void TearDown() override {
        // The invoker holds a reference to *table_, and its factory reaches server_ and backend_
        // through this, so it is stopped and joined before any of them go away. It is null if a
        // test ended before start().
        if (invoker_) {
            EXPECT_TRUE(invoker_->stopAndJoin(5000));
        }
        invoker_.reset();
        table_.reset();
        RobotSession::TearDown();
    }
    // Every account gets the password "pw", so whether a login works depends on the name alone:
    // the server accepts just "remote". A failed ASSERT here leaves only this helper, not the
    // test.
    void add(const char* user, uint32_t flag, const char* to = "joe") {
        POP3AgentRecord r;
        r.account.assign(user, "127.0.0.1");
        r.password = "pw";
        r.localRecipient.assign(to, "example.com");
        r.flag = flag;
        ASSERT_EQ(table_->addAgent(r), 0);
    }
    void start() {
        server_.publish();
        // The factory makes each robot with the server's port, since that port is picked anew for
        // each test. Accounts are added before this call in both tests.
        invoker_ = RefPtr<POP3RobotInvoker>(new POP3RobotInvoker(*table_, [this] {
            auto* robot = new POP3Robot(backend_);
            robot->setPort(server_.port());
            return robot;
        }));
        ASSERT_NE(invoker_->start(nullptr), 0u);
    }
    std::unique_ptr<POP3AgentBase> table_;
    RefPtr<POP3RobotInvoker> invoker_;
};

TEST_F(RobotInvoker, PassFetchesEveryUsableAccountAndSkipsTheOthers) {
    add("remote", 0);
    add("skipped", kAgentSkip);
    add("other", 0);
    server_.box = {{message("From: a@remote.test\r\n"), {}}};
    start();
    invoker_->setMaxSessions(1);
    invoker_->triggerAll();
    // The event is awaited before anything is compared, since the robots work on other threads. A
    // result of 0 means it was signalled within 20 seconds.
    ASSERT_EQ(invoker_->doneEvent().wait(20000), 0u);
    // "remote" fetched and deleted its message; "other" was refused at PASS.
    EXPECT_EQ(backend_.stored().size(), 1u);
    EXPECT_TRUE(server_.mailbox().empty());
    const auto commands = log_.commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "USER remote"), 1);
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "USER other"), 1);
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "USER skipped"), 0);
    // "other" counts as a started and ended session although its login was refused; "skipped"
    // never got as far as a session.
    EXPECT_EQ(backend_.started(), 2);
    EXPECT_EQ(backend_.ended(), 2);
    EXPECT_EQ(invoker_->passes(), 1u);
}

TEST_F(RobotInvoker, PlainTriggerTakesOnlyDueAccountsAndBusyMarksClearBeforeTheNextWait) {
    add("remote", 0);
    start();
    invoker_->trigger();
    ASSERT_EQ(invoker_->doneEvent().wait(20000), 0u);
    // Triggered only after the first pass is done, so the two passes cannot merge into one. With a
    // single account in the table, the second "USER remote" can come only from the second pass.
    invoker_->trigger();
    ASSERT_EQ(invoker_->doneEvent().wait(20000), 0u);
    const auto commands = log_.commands();
    // Taken again on the second pass: its busy mark was cleared in between.
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "USER remote"), 2);
}

} // namespace
