// The POP3 service over the real mail store: users in the user table, messages
// stored once and delivered into the mailbox table, fetched with poplib and the
// raw dialogue, and deleted at QUIT down to the spool file.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "services/pop3/POP3SystemBackend.h"
#include "services/routing/MailBoxSystem.h"
#include "services/server/MailSystem.h"
#include "tests/services/pop3/Pop3TestSupport.h"
#include "tests/services/routing/MailStoreFixture.h"
#include "tier3/MailBox.h"
#include "tier3/UserBase.h"

using namespace pop3test;

namespace {

// Stored with its dot doubled and its end line, so RETR can be compared with it byte for byte.
const std::string kText = "From: joe@example.net\r\nSubject: stored\r\n\r\nhello\r\n..dot\r\n.\r\n";

class Pop3MailStoreTest : public MailStoreTest {
  protected:
    void SetUp() override {
        MailStoreTest::SetUp();
        POP3Session::setFailedLoginDelayForTesting(0);
        users_ = std::make_unique<UserBase>();
        boxes_ = std::make_unique<MailBox>();
        ASSERT_EQ(users_->createTable(), 0);
        ASSERT_EQ(boxes_->createTable(), 0);
        // The facade, and the backend above it, work through plain pointers to the tables, so the
        // tables must be made first and released last.
        facade_ = std::make_unique<MailBoxSystem>(users_.get(), boxes_.get(), bag_.get(), nullptr);
        UserRecord alice;
        alice.user = "alice";
        alice.password = "secret";
        ASSERT_EQ(users_->addUser(alice), 0);
        UserRecord bob;
        // bob gets no password on purpose: a test checks that such an account cannot log in.
        bob.user = "bob";
        ASSERT_EQ(users_->addUser(bob), 0);
        backend_ = std::make_unique<POP3SystemBackend>(system_.pop3(), system_.identity());
        backend_->setMailBoxes(facade_.get());
        listener_.reset(new POP3Listener(*backend_));
        port_ = freePort();
        // Loopback only, on a port picked just before, so that the clients know where to connect.
        listener_->setBinding(INADDR_LOOPBACK, port_);
        ASSERT_EQ(listener_->listen(owner_.get()), 0);
    }
    void TearDown() override {
        // Stop first, then wait for the owner's threads and for the sessions; both may still use
        // the listener, the backend and the tables. Only then are the objects released, from the
        // listener down to the tables, and the base fixture last.
        owner_->stopAll();
        EXPECT_TRUE(owner_->waitEmpty(5000));
        EXPECT_TRUE(listener_->sessions().waitEmpty(5000));
        listener_.reset();
        backend_.reset();
        facade_.reset();
        boxes_.reset();
        users_.reset();
        POP3Session::setFailedLoginDelayForTesting(kPop3FailedLoginDelayMs);
        MailStoreTest::TearDown();
    }
    // Takes the two steps of a real delivery: the text is stored once under a new id, then a
    // mailbox entry for that id is added. The returned id gives the UIDL and the spool file's
    // name. sendFlags travels in the job and can ask for the added To line.
    MessageId deliver(const std::string& user, uint32_t sendFlags = 0) {
        MessageId id;
        EXPECT_EQ(store(kText, {{user, "example.org"}}, 0, &id), 0);
        RefPtr<DeliveryJob> job(new DeliveryJob);
        job->sendFlags = sendFlags;
        EXPECT_EQ(facade_->deliver(user, id, *job, false), 0);
        return id;
    }
    bool idle() {
        // A session ends on its own thread after the client has gone, so its count is polled
        // before the tables are looked at.
        return eventually([&] { return system_.pop3().count() == 0; });
    }

    MailSystem system_;
    std::unique_ptr<UserBase> users_;
    std::unique_ptr<MailBox> boxes_;
    std::unique_ptr<MailBoxSystem> facade_;
    std::unique_ptr<POP3SystemBackend> backend_;
    RefPtr<ThreadOwner> owner_{new ThreadOwner};
    RefPtr<POP3Listener> listener_;
    uint16_t port_ = 0;
};

TEST_F(Pop3MailStoreTest, DeliveredMailIsFetchedAndDeletedAtQuit) {
    MessageId first = deliver("alice");
    // Only the second message asks for a To line, so RETR 1 must come without one and TOP 2 with
    // one.
    MessageId second = deliver("alice", MailBoxSystem::kSendFlagAddTo);
    {
        Client c(port_);
        EXPECT_EQ(c.ask("USER Alice"), "+OK Send password");
        EXPECT_EQ(c.ask("PASS wrong"), "-ERR Wrong password or no such user");
        // A refused password also drops the name, so USER is needed again.
        EXPECT_EQ(c.ask("USER alice"), "+OK Send password");
        EXPECT_EQ(c.ask("PASS secret"), "+OK alice has 2 messages.");
        // Messages are numbered in the order of delivery, and each UIDL is the message id in hex.
        EXPECT_EQ(c.askMulti("UIDL"),
                  "+OK\r\n1 " + first.toHex() + "\r\n2 " + second.toHex() + "\r\n.\r\n");
        EXPECT_EQ(c.askMulti("RETR 1"), "+OK \r\nX-UIDL: " + first.toHex() + "\r\n" + kText);
        std::string top = c.askMulti("TOP 2 0");
        EXPECT_NE(top.find("\r\nTo: alice@"), std::string::npos) << top;
        // The last seven bytes are the end of the last header line, the blank line and the end
        // line: with a count of 0 no body line may stand between them.
        EXPECT_EQ(top.substr(top.size() - 7), "\r\n\r\n.\r\n") << top;
        EXPECT_EQ(c.ask("DELE 1"), "+OK ");
        EXPECT_EQ(c.ask("QUIT"), "+OK ");
        EXPECT_TRUE(c.closedByServer());
    }
    ASSERT_TRUE(idle());
    EXPECT_EQ(boxes_->countEntries("alice"), 1);
    // The file goes in the background once its last reference has.
    EXPECT_TRUE(eventually([&] { return !first.emlExists(); }))
        << "the last reference took the spool file";
    // Deleting message 1 must leave the file of the message that was not marked.
    EXPECT_TRUE(second.emlExists());
}

TEST_F(Pop3MailStoreTest, DroppedConnectionKeepsTheMailAndAnEmptyBoxLogsIn) {
    MessageId id = deliver("alice");
    {
        Client c(port_);
        c.login("alice", "secret");
        // The client goes out of scope without QUIT, so the mark is dropped with the connection
        // and both row and file stay.
        EXPECT_EQ(c.ask("DELE 1"), "+OK ");
    }
    ASSERT_TRUE(idle());
    EXPECT_TRUE(id.emlExists());
    EXPECT_EQ(boxes_->countEntries("alice"), 1);
    Client c(port_);
    // bob has no password: every password and every APOP digest is refused.
    EXPECT_EQ(c.ask("USER bob"), "+OK Send password");
    EXPECT_EQ(c.ask("PASS "), "-ERR Wrong password or no such user");
    EXPECT_EQ(c.ask("APOP bob d41d8cd98f00b204e9800998ecf8427e"), "-ERR Wrong signature.");
    EXPECT_EQ(c.ask("APOP nobody d41d8cd98f00b204e9800998ecf8427e"),
              "-ERR Account not found or NT user cannot use APOP login.");
    // The digest is MD5 over this connection's greeting stamp followed by the password. It
    // succeeds after three refusals on the same connection, and the count of 1 confirms that the
    // dropped DELE removed nothing.
    EXPECT_EQ(c.ask("APOP alice " + Md5Digest::toHex(Md5Digest::of(c.stamp() + "secret"))),
              "+OK alice has 1 messages.");
}

TEST_F(Pop3MailStoreTest, EmptyMailboxLogsInWithNoMessages) {
    UserRecord carol;
    carol.user = "carol";
    carol.password = "pw";
    ASSERT_EQ(users_->addUser(carol), 0);
    Client c(port_);
    EXPECT_EQ(c.ask("USER carol"), "+OK Send password");
    EXPECT_EQ(c.ask("PASS pw"), "+OK carol has 0 messages.");
    EXPECT_EQ(c.ask("STAT"), "+OK 0 0");
    // An empty list is still a complete multi-line reply: the opening line and the end line.
    EXPECT_EQ(c.askMulti("LIST"), "+OK\r\n.\r\n");
}

} // namespace
