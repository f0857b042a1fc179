// The server's own POP3 commands over loopback against in-memory mailboxes: the
// two steps of CHPW, the forward and copy addresses of CHFW and CHCC, REMAIL and
// DELALL with what a login then commits, VERZ, and ADMZ handing the connection to
// the administration protocol one administrator at a time.
#include <gtest/gtest.h>

#include <atomic>

#include "tests/services/pop3/Pop3TestSupport.h"

using namespace pop3test;

namespace {

// 25 bytes with its end line (14 + 2 + 6 + 3), so the two copies in alice's box make STAT answer
// "+OK 2 50".
const std::string kMessage = "Subject: one\r\n\r\nbody\r\n.\r\n";

// Admits "admin-pw"; a session writes "ADMIN" and lasts until the client sends a byte.
class FakeAdministration : public POP3Administration {
  public:
    // Zero admits and any other value refuses. The call is counted either way, which lets a test
    // tell a password that was checked from one turned away earlier.
    int32_t checkPassword(const std::string& password) override {
        ++checks;
        return password == "admin-pw" ? 0 : 1;
    }
    void run(StreamSocket& socket) override {
        ++runs;
        socket.writeString("ADMIN", true);
        uint8_t b = 0;
        // Blocks until the client sends a byte or the connection ends, so a test decides how long
        // the administrator's place stays taken. The abort() after it is what the client sees as
        // the server closing.
        socket.readU8(b);
        socket.abort();
    }
    // Atomic because the server's threads count while the test thread reads.
    std::atomic<int> checks{0}, runs{0};
};

class Pop3ExtensionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        POP3Session::setFailedLoginDelayForTesting(0);
        server_ = std::make_unique<Server>();
        backend().users["alice"].password = "secret";
        backend().addMessage("alice", kMessage);
        backend().addMessage("alice", kMessage);
        backend().admin = &admin_;
    }
    void TearDown() override {
        // Stops the server before the delay is restored and while admin_, to which the backend
        // holds a plain pointer, still exists.
        server_.reset();
        POP3Session::setFailedLoginDelayForTesting(kPop3FailedLoginDelayMs);
    }
    FakeBackend& backend() { return *server_->backend; }
    uint16_t port() const { return server_->port; }

    // Declared before server_, so it also outlives the server when the fixture is destroyed.
    FakeAdministration admin_;
    std::unique_ptr<Server> server_;
};

struct Exchange {
    std::string command;
    std::string reply;
};

// Sends the commands one at a time over the same connection, so each reply depends on the state
// the earlier ones left. A mismatch is recorded and the script goes on.
void run(Client& c, std::initializer_list<Exchange> script) {
    for (const Exchange& e : script)
        EXPECT_EQ(c.ask(e.command), e.reply) << "after " << e.command;
}

const std::string kConfirm = "+OK Please use CHPW to confirm the new password again.";
const std::string kNotChanged = "-ERR System account or mail server internal error.";

} // namespace

// The first CHPW only remembers the password and the second must repeat it. A mismatch forgets the
// remembered one: after "one" and "two" fail, the next "two" is a first step again and it takes a
// fourth command to change the password.
TEST_F(Pop3ExtensionTest, ChpwTakesThePasswordTwice) {
    Client c(port());
    c.login("alice", "secret");
    run(c, {
               {"CHPW one", kConfirm},
               {"CHPW two", "-ERR Password Mismatch."},
               {"CHPW two", kConfirm}, // a third CHPW starts again
               {"CHPW two", "+OK Password changed."},
               // Longer than the user table holds: refused, never cut.
               {"CHPW " + std::string(33, 'x'), kConfirm},
               {"CHPW " + std::string(33, 'x'), kNotChanged},
           });
    EXPECT_EQ(backend().users["alice"].password, "two");
    // 32 characters are the most that is accepted; the 33 above pass the first step and are
    // refused only at the second, leaving "two" in place.
    run(c, {{"CHPW " + std::string(32, 'y'), kConfirm},
            {"CHPW " + std::string(32, 'y'), "+OK Password changed."}});
    EXPECT_EQ(backend().users["alice"].password, std::string(32, 'y'));
    // Without an argument twice: the empty password.
    run(c, {{"CHPW", kConfirm}, {"CHPW", "+OK Password changed."}});
    EXPECT_EQ(backend().users["alice"].password, "");
    // The confirmation is still asked for; the refusal comes when the change is carried out.
    backend().users["alice"].ntAccount = true;
    run(c, {{"CHPW z", kConfirm}, {"CHPW z", kNotChanged}});
}

TEST_F(Pop3ExtensionTest, ChfwAndChccSetOneForward) {
    Client c(port());
    c.login("alice", "secret");
    run(c, {
               {"CHFW Bob@Remote.Test", "+OK "},
           });
    // The fake records a mode and the address in lower case: 1 for CHFW, 2 for CHCC, 0 for none.
    // There is one entry for each user, so either command replaces what the other has set.
    EXPECT_EQ(backend().forwards["alice"], "1 bob@remote.test");
    run(c, {
               {"CHCC <@relay:x@y>", "-ERR Parameter error. Please try CHCC user@host or CHCC"},
               {"CHFW joe@@x", "-ERR Parameter error. Please try CHFW user@host or CHFW"},
           });
    // The two refused addresses have left the earlier forward as it was.
    EXPECT_EQ(backend().forwards["alice"], "1 bob@remote.test");
    run(c, {{"CHCC carol@remote.test", "+OK "}});
    EXPECT_EQ(backend().forwards["alice"], "2 carol@remote.test");
    // No address, or a source route that parses to none: forwarding off.
    run(c, {{"CHFW", "+OK "}});
    EXPECT_EQ(backend().forwards["alice"], "0 ");
    run(c, {{"CHCC carol@remote.test", "+OK "}, {"CHCC @relay:x@y", "+OK "}});
    EXPECT_EQ(backend().forwards["alice"], "0 ");
    // A positive result means that the account cannot be forwarded, a negative one that the
    // backend failed; the replies differ.
    backend().forwardResult = 1;
    run(c, {{"CHFW a@b.test", "-ERR No such user or this is a NT account"}});
    backend().forwardResult = -1;
    run(c, {{"CHCC a@b.test", "-ERR Internal Error"}});
}

TEST_F(Pop3ExtensionTest, RemailSendsTheMailboxOnAndCommitsNoMarks) {
    Client c(port());
    c.login("alice", "secret");
    // After REMAIL the session lists no messages at all: "LIST 1" is answered as an unknown
    // number, not as a deleted message. The mark set by DELE 1 goes with the list, so the QUIT
    // below has nothing to commit.
    run(c, {
               {"REMAIL", "-ERR Parameter error. Please try REMAIL user@host."},
               {"REMAIL <@relay:x@y>", "-ERR Parameter error. Please try REMAIL user@host."},
               {"DELE 1", "+OK "},
               {"REMAIL Carol@Remote.Test", "+OK "},
               {"STAT", "+OK 0 0"},
               {"LIST 1", "-ERR Incorrect number"},
           });
    EXPECT_EQ(backend().redelivered, std::vector<std::string>{"alice carol@remote.test"});
    // Redelivery that fails is reported.
    backend().redeliverResult = -1;
    // The list is already empty, yet the command still reaches the backend and reports its
    // failure.
    run(c, {{"REMAIL carol@remote.test", "-ERR Internal Error"}, {"QUIT", "+OK "}});
    EXPECT_TRUE(backend().deletions.empty());
}

TEST_F(Pop3ExtensionTest, DelallMarksEveryMessage) {
    Client c(port());
    c.login("alice", "secret");
    // RSET takes back what DELALL marked, so this QUIT deletes nothing; the second login leaves
    // the marks in place and loses both messages.
    run(c, {
               {"DELALL", "+OK "},
               {"STAT", "+OK 0 0"},
               {"RSET", "+OK "},
               {"STAT", "+OK 2 " + std::to_string(2 * kMessage.size())},
               {"QUIT", "+OK "},
           });
    EXPECT_TRUE(backend().deletions.empty());
    Client d(port());
    d.login("alice", "secret");
    run(d, {{"DELALL", "+OK "}, {"QUIT", "+OK "}});
    EXPECT_EQ(backend().deletions.size(), 2u);
    EXPECT_EQ(backend().boxSize("alice"), 0u);
}

TEST_F(Pop3ExtensionTest, VerzInEveryState) {
    Client c(port());
    // VERZ between USER and PASS must not disturb the login: the name given before it is still
    // there when PASS comes.
    run(c, {{"VERZ", "+OK 0220"}, {"USER alice", "+OK Send password"}, {"verz", "+OK 0220"}});
    // rfind() with position 0 is a prefix test, since the rest of the reply does not matter here.
    EXPECT_EQ(c.ask("PASS secret").rfind("+OK", 0), 0u);
    run(c, {{"VERZ extra", "+OK 0220"}});
}

TEST_F(Pop3ExtensionTest, AdmzRefusalsEndTheLoginWithoutDeleting) {
    Client c(port());
    c.login("alice", "secret");
    // The refused ADMZ has already ended alice's login, so STAT asks for a new one and QUIT finds
    // no marks to carry out.
    run(c, {
               {"DELE 1", "+OK "},
               {"ADMZ wrong", "-ERR Wrong Password"},
               {"STAT", "-ERR Use USER/PASS first."},
               {"ADMZ", "-ERR Wrong Password"},
               {"QUIT", "+OK "},
           });
    EXPECT_TRUE(backend().deletions.empty());
    EXPECT_FALSE(backend().locks->find("alice"));
    // The empty password never reaches the check.
    EXPECT_EQ(admin_.checks.load(), 1);
    // Without an administration service even the right password gets the ordinary refusal.
    backend().admin = nullptr;
    Client d(port());
    run(d, {{"ADMZ admin-pw", "-ERR Wrong Password"}});
    EXPECT_EQ(admin_.runs.load(), 0);
}

TEST_F(Pop3ExtensionTest, OneAdministratorAtATime) {
    Client first(port());
    first.login("alice", "secret");
    first.send("ADMZ admin-pw");
    EXPECT_EQ(first.line(), "+OK ");
    EXPECT_TRUE(eventually([&] { return POP3Session::administratorConnected(); }));
    // The login ended when the administrator took the connection.
    EXPECT_FALSE(backend().locks->find("alice"));
    Client second(port());
    // The refusal costs the second client only this command; its connection goes on and answers
    // NOOP.
    run(second, {{"ADMZ admin-pw", "-ERR Another administrator is connecting."}, {"NOOP", "+OK "}});
    first.sendRaw("x");
    EXPECT_TRUE(first.closedByServer());
    // The place must be free before the second client asks again, or it could be refused once
    // more.
    EXPECT_TRUE(eventually([&] { return !POP3Session::administratorConnected(); }));
    second.send("ADMZ admin-pw");
    EXPECT_EQ(second.line(), "+OK ");
    second.sendRaw("x");
    EXPECT_TRUE(second.closedByServer());
    // Only the two admitted requests reached run(); the refused one did not.
    EXPECT_EQ(admin_.runs.load(), 2);
    EXPECT_TRUE(server_->idle());
    EXPECT_TRUE(backend().deletions.empty());
}
