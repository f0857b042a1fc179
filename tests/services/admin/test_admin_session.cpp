// The administration protocol over a loopback connection against real tables in a
// private mail directory: the greeting and the end of a session, every operation
// on users, mailboxes and host lists byte for byte, requests that arrive cut or
// malformed, the administrator login, and ADMZ through the server's POP3 backend.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "foundation/NtAccounts.h"
#include "foundation/PropertyBagCodec.h"
#include "platform/accounts/AccountStore.h"
#include "platform/registry/Registry.h"
#include "services/admin/AdminSession.h"
#include "services/control/ServerSettings.h"
#include "services/pop3/POP3SystemBackend.h"
#include "services/routing/MailBoxSystem.h"
#include "services/server/MailSystem.h"
#include "tests/foundation/TestSupport.h"
#include "tests/services/admin/AdminTestSupport.h"
#include "tests/services/pop3/Pop3TestSupport.h"
#include "tests/services/routing/MailStoreFixture.h"
#include "tier3/MailBox.h"
#include "tier3/UserBase.h"
#include "tier3/alias.h"

namespace {

using namespace admintest;

// Mixed case on purpose: the login test gives it in lower case and must be refused.
const std::string kAdminPassword = "Adm-Secret-9";

// Numbers default to zero and texts to empty, so a test sets only the fields it is about.
struct UserFields {
    std::string user, password, fullName;
    uint32_t nt = 0, forward = 0, maxSize = 0, maxDay = 0, flags = 0, vpop3 = 0;
    std::string fwdUser, fwdHost;
};

// A UserRecord as a client sends it: every value, PASSWD included.
std::string record(const UserFields& f) {
    // The wire order differs from the order of the struct: the nt number stands between the name
    // and the password. The closing number has no field in UserFields and is sent as zero.
    return str(f.user) + u32(f.nt) + str(f.password) + str(f.fullName) + u32(f.forward) +
           str(f.fwdUser) + str(f.fwdHost) + u32(f.maxSize) + u32(f.maxDay) + u32(f.flags) +
           u32(f.vpop3) + u32(0);
}

// Users of an operation-0 reply, read as the client reads them.
std::vector<RefPtr<UserRecord>> users(const std::string& reply, size_t* used = nullptr) {
    // With used given, a caller can check that the records took up the whole reply.
    return records<UserRecord>(reply, used);
}

// The form of a name listing: a 32-bit count, then the texts. An empty list is the zero count
// alone.
std::string names(const std::vector<std::string>& list) {
    std::string out = u32(uint32_t(list.size()));
    for (const auto& n : list)
        out += str(n);
    return out;
}

// Runs one AdminSession over real user, mailbox and host tables and the machine's accounts. Tests
// send bytes through session() or ops(), then look at the tables directly to see what was really
// changed.
class AdminTest : public MailStoreTest {
  protected:
    void SetUp() override {
        // The base prepares dir_ and bag_, which the registry path and the mailbox system below
        // depend on.
        MailStoreTest::SetUp();
        ::setenv(kHiveEnvVar, (dir_ + "hive").c_str(), 1);
        // The casts give the braced list a single element type; without them the loop could not
        // deduce one from four different table classes.
        for (GenericDatabase* t :
             {static_cast<GenericDatabase*>(&users_), static_cast<GenericDatabase*>(&boxes_),
              static_cast<GenericDatabase*>(&localHosts_),
              static_cast<GenericDatabase*>(&refusedHosts_)}) {
            t->buildPath();
            ASSERT_EQ(t->createTable(), 0);
        }
        mailBoxes_ = std::make_unique<MailBoxSystem>(&users_, &boxes_, bag_.get(), &nt_);
        settings_ = makeSettings(1, kAdminPassword);
        // The context is filled by position, so the order of these values must follow its fields.
        // The settings come through a function that reads settings_ when called, which lets a test
        // replace them while the session object lives on.
        admin_ = std::make_unique<AdminSession>(AdminContext{
            mailBoxes_.get(), &localHosts_, &refusedHosts_, &nt_, [this] { return settings_; }});
    }
    void TearDown() override {
        // The session holds a plain pointer to the mailbox system, which in turn uses the tables
        // and bag_, so they are taken down in that order before the base.
        admin_.reset();
        mailBoxes_.reset();
        MailStoreTest::TearDown();
    }
    static std::shared_ptr<const ServerSettings> makeSettings(uint32_t source,
                                                              std::optional<std::string> password) {
        // The settings are reference-counted, so the shared_ptr gives them back with release()
        // instead of deleting them. The cast is needed because the pointer is to const and
        // release() is not a const method. No password at all is passed as nullopt, which differs
        // from an empty one.
        auto* s = new ServerSettings(nullptr);
        s->admPasswdSrc = source;
        s->admPasswd = std::move(password);
        return std::shared_ptr<const ServerSettings>(
            s, [](const ServerSettings* p) { const_cast<ServerSettings*>(p)->release(); });
    }

    std::string session(const std::string& request) { return admintest::session(*admin_, request); }
    std::string ops(const std::string& requests) { return admintest::ops(*admin_, requests); }
    // Goes through operation 1 as a client would. The assertion ends only this helper, so after a
    // failed add the calling test still runs on.
    void addUser(const std::string& name, const std::string& password) {
        UserFields f;
        f.user = name;
        f.password = password;
        ASSERT_EQ(ops(u16(1) + record(f)), kDone);
    }
    // A message held by its queue row and by the user's mailbox row.
    MessageId deliver(const std::string& user) {
        MessageId id;
        // The first reference to the message comes from its row in the queue; deliver() below adds
        // the second through the mailbox.
        EXPECT_EQ(store("Subject: x\r\n\r\nbody\r\n", {{user, "example.org"}}, 0, &id), 0);
        RefPtr<DeliveryJob> job(new DeliveryJob);
        EXPECT_EQ(mailBoxes_->deliver(user, id, *job, true), 0);
        // Tests rely on this count of 2: when it falls to 1, the mailbox has let go and only the
        // queue row holds the message.
        EXPECT_EQ(messages_->refCount(id), 2);
        return id;
    }
    // Counts rows in the table without using the protocol, so it also works after a session that
    // was closed early.
    int32_t hostRows(AliasSystem& t) {
        StringArray all;
        EXPECT_EQ(t.loadAll(all), 0);
        return all.count();
    }

    UserBase users_;
    MailBox boxes_;
    AliasSystem localHosts_;
    SPAMSystem refusedHosts_;
    NtAccounts nt_;
    std::unique_ptr<MailBoxSystem> mailBoxes_;
    // Replaced by the login test between checks; the session reads the current value through the
    // function given to it in SetUp.
    std::shared_ptr<const ServerSettings> settings_;
    std::unique_ptr<AdminSession> admin_;
};

} // namespace

TEST_F(AdminTest, GreetingAndTheEndOfASession) {
    EXPECT_EQ(session(""), "");
    // 9999 ends with no reply; what follows it is never run.
    EXPECT_EQ(session(u16(9999) + u16(11) + str("after.example")), "");
    // The addition sent after 9999 would have left a row here.
    EXPECT_EQ(hostRows(localHosts_), 0);
    // Codes the server does not serve close the session at once, without a reply.
    for (uint16_t code : {13, 43, 56, 64, 74, 112, 199, 201, 9998, 65535}) {
        // Several codes lie right beside served ones: 13 follows 12, 201 follows 200 and 9998
        // precedes 9999. Each is followed by a valid addition, which would store a host if the
        // server skipped the unknown code and went on.
        EXPECT_EQ(session(u16(code) + u16(11) + str("after.example")), "") << code;
        EXPECT_EQ(hostRows(localHosts_), 0) << code;
    }
    // Replies come in order, one per operation.
    EXPECT_EQ(ops(u16(11) + str("a.example") + u16(11) + str("a.example") + u16(10)),
              kDone + kRefused + names({"a.example"}));
}

TEST_F(AdminTest, UsersAreAddedListedWithoutPasswordsAndDeleted) {
    UserFields joe;
    joe.user = "Joe";
    joe.password = "Pw-Of-Joe-1";
    joe.fullName = "Joe Doe";
    joe.maxSize = 5000;
    joe.flags = 4;
    // The limit on a password is 32 bytes: 32 are accepted and 33 refused. blank has no user name
    // at all.
    UserFields blank, tooLong, longest;
    tooLong.user = "long";
    tooLong.password = std::string(33, 'p');
    longest.user = "longest";
    longest.password = std::string(32, 'p');
    // Five additions in one session: joe is stored, his repetition refused, then the blank name
    // and the 33-byte password refused, and the 32-byte one stored. "Joe" is stored as "joe".
    EXPECT_EQ(ops(u16(1) + record(joe) + u16(1) + record(joe) + u16(1) + record(blank) + u16(1) +
                  record(tooLong) + u16(1) + record(longest)),
              kDone + kRefused + kRefused + kRefused + kDone);
    EXPECT_EQ(users_.checkPassword(std::string("joe"), joe.password), 0);
    EXPECT_EQ(users_.checkPassword(std::string("longest"), longest.password), 0);
    // Here 1 is the answer for a user who does not exist: the refused record left no row.
    EXPECT_EQ(users_.checkPassword(std::string("long"), tooLong.password), 1);
    // Two messages for joe and none for the other user, so the counts in the listing can be told
    // apart.
    const MessageId first = deliver("joe"), second = deliver("joe");

    const std::string reply = ops(u16(0));
    // The raw bytes are searched, not just the password field, so a password sent in any other
    // part of the reply would be found too.
    EXPECT_EQ(reply.find(joe.password), std::string::npos);
    EXPECT_EQ(reply.find(longest.password), std::string::npos);
    size_t used = 0;
    auto list = users(reply, &used);
    EXPECT_EQ(used, reply.size());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->user, "joe");
    EXPECT_FALSE(list[0]->password);
    EXPECT_EQ(list[0]->fullName, "Joe Doe");
    EXPECT_EQ(list[0]->maxSize, 5000u);
    EXPECT_EQ(list[0]->userFlag, 4u);
    // The count comes from the mailbox rows, since the record that created joe sent zero in its
    // last number.
    EXPECT_EQ(list[0]->messageCount, 2u);
    EXPECT_EQ(list[1]->messageCount, 0u);

    // Deleting by a name in capitals takes the lower-case user and his mail.
    EXPECT_EQ(ops(u16(2) + str("JOE") + u16(2) + str("") + u16(2) + str("nobody")),
              kDone + kRefused + kDone);
    // The mailbox rows went with the user. The replies above also show that deleting an unknown
    // name counts as done and that only the empty name is refused.
    EXPECT_EQ(boxes_.countEntries("joe"), 0);
    // The mailbox reference is released but the queue's own is kept, so a message still waiting
    // there is not lost when a user is deleted.
    EXPECT_EQ(messages_->refCount(first), 1);
    EXPECT_EQ(messages_->refCount(second), 1);
    list = users(ops(u16(0)));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->user, "longest");
}

TEST_F(AdminTest, ServerWithoutUsersSendsTheCountAlone) {
    EXPECT_EQ(ops(u16(0)), u32(0));
}

TEST_F(AdminTest, ChangesOfOneUser) {
    addUser("joe", "old-pw");
    // All cases act on joe in order and are checked together afterwards. Operation 4 puts the mode
    // before the name. Operation 8 takes the mask and then the value, and a zero mask, which could
    // change nothing, is refused.
    struct Case {
        const char* what;
        std::string request;
        std::string reply;
    } cases[] = {
        {"password", u16(3) + str("JOE") + str("new-pw"), kDone},
        {"password too long", u16(3) + str("joe") + str(std::string(33, 'x')), kRefused},
        {"password of nobody", u16(3) + str("nobody") + str("x"), kRefused},
        {"forward", u16(4) + u32(1) + str("Joe") + addr("Far", "Remote.Test"), kDone},
        {"forward of no user", u16(4) + u32(2) + str("") + addr("x", "y.test"), kRefused},
        {"quota", u16(7) + str("joe") + u32(1234), kDone},
        {"quota of nobody", u16(7) + str("nobody") + u32(1), kRefused},
        {"flags without mask", u16(8) + str("joe") + u32(0) + u32(1), kRefused},
        {"flags", u16(8) + str("joe") + u32(6) + u32(2), kDone},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ops(c.request), c.reply) << c.what;
    // The 33-byte password came after "new-pw" and was refused without disturbing it.
    EXPECT_EQ(users_.checkPassword(std::string("joe"), "new-pw"), 0);
    int32_t mode = 0;
    email forward;
    uint32_t flags = 0;
    ASSERT_EQ(users_.GetForward(std::string("joe"), mode, forward, flags), 0);
    EXPECT_EQ(mode, 1);
    // The address was sent as "Far" and "Remote.Test" and is stored in lower case.
    EXPECT_EQ(forward.text(), "far@remote.test");
    // Mask 6 with value 2 sets bit 2 and leaves bit 4 clear.
    EXPECT_EQ(flags, 2u);
    EXPECT_EQ(users_.getMaxSize(std::string("joe")), 1234);

    // Any other mode switches forwarding off.
    EXPECT_EQ(ops(u16(4) + u32(7) + str("joe") + addr("far", "remote.test")), kDone);
    // Mode 7 is accepted but stored as 0, and the address sent with it is dropped along with the
    // old one.
    ASSERT_EQ(users_.GetForward(std::string("joe"), mode, forward, flags), 0);
    EXPECT_EQ(mode, 0);
    EXPECT_TRUE(forward.isEmpty());

    // An update rewrites everything but the name and the password.
    UserFields update;
    // Fields not set here go out as zero or empty and overwrite what was stored.
    update.user = "JOE";
    update.password = "ignored";
    update.fullName = "Joe Again";
    update.forward = 2;
    update.fwdUser = "copy";
    update.fwdHost = "remote.test";
    update.maxDay = 9;
    EXPECT_EQ(ops(u16(9) + record(update)), kDone);
    auto list = users(ops(u16(0)));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->fullName, "Joe Again");
    EXPECT_EQ(list[0]->forward, 2u);
    EXPECT_EQ(list[0]->maxDay, 9u);
    // The earlier quota of 1234 is gone because the update carried zero; a client must send back
    // the values it wants to keep.
    EXPECT_EQ(list[0]->maxSize, 0u);
    // The record's password "ignored" was not taken.
    EXPECT_EQ(users_.checkPassword(std::string("joe"), "new-pw"), 0);

    // The account flag: on, the password goes; off again.
    EXPECT_EQ(ops(u16(6) + str("joe")), kDone);
    // Result 3 is neither a match nor the 1 given for an unknown user: with the account flag on,
    // the stored password no longer answers.
    EXPECT_EQ(users_.checkPassword(std::string("joe"), "new-pw"), 3);
    // The same request switches the flag back, as operation 6 carries no value of its own. An
    // unknown user is refused.
    EXPECT_EQ(ops(u16(6) + str("joe") + u16(6) + str("nobody")), kDone + kRefused);
}

TEST_F(AdminTest, MailboxesAreEmptiedAndSentOn) {
    addUser("joe", "pw");
    MessageId id = deliver("joe");
    EXPECT_EQ(ops(u16(5) + str("JOE")), kDone);
    EXPECT_EQ(boxes_.countEntries("joe"), 0);
    // Emptying the mailbox drops one reference of two; the queue row still holds the message.
    EXPECT_EQ(messages_->refCount(id), 1);
    EXPECT_EQ(ops(u16(5) + str("joe")), kRefused); // nothing left to release

    // A new message is needed, because the first has already left the mailbox.
    id = deliver("joe");
    // No target and no forward: nothing goes anywhere.
    EXPECT_EQ(ops(u16(200) + str("joe") + addr("", "")), kRefused);
    // The refused request must not empty the mailbox, or the mail would be gone without having
    // been sent anywhere.
    EXPECT_EQ(boxes_.countEntries("joe"), 1);
    // deliver() has already put rows in the queue, so the sending is measured as a difference and
    // not as a fixed number.
    const int32_t queued = bag_->pendingCount();
    EXPECT_EQ(ops(u16(200) + str("Joe") + addr("Far", "Remote.Test")), kDone);
    EXPECT_EQ(boxes_.countEntries("joe"), 0);
    EXPECT_EQ(bag_->pendingCount(), queued + 1);
    EXPECT_EQ(messages_->refCount(id), 2); // its first queue row and the copy
    EXPECT_EQ(ops(u16(200) + str("") + addr("far", "remote.test")), kRefused);
}

TEST_F(AdminTest, HostLists) {
    // The second addition repeats the first in lower case and is refused. The last one, with an
    // empty name, is answered as done.
    EXPECT_EQ(ops(u16(11) + str("Mail.Example.NET") + u16(11) + str("mail.example.net") + u16(21) +
                  str("Spam.Test") + u16(11) + str("")),
              kDone + kRefused + kDone + kDone);
    // One row after three additions to this list: the duplicate and the empty name stored nothing,
    // although the empty one was reported as done.
    EXPECT_EQ(hostRows(localHosts_), 1);
    EXPECT_EQ(localHosts_.contains("mail.example.net"), 1);
    EXPECT_EQ(refusedHosts_.contains("spam.test"), 1);
    EXPECT_EQ(ops(u16(10) + u16(20)), names({"mail.example.net"}) + names({"spam.test"}));
    // Removal ignores case and, unlike addition of a duplicate, does not refuse when there is
    // nothing to do: the absent host is reported as done.
    EXPECT_EQ(ops(u16(12) + str("MAIL.example.net") + u16(22) + str("spam.test") + u16(12) +
                  str("absent.example")),
              kDone + kDone + kDone);
    EXPECT_EQ(ops(u16(10) + u16(20)), u32(0) + u32(0));
}

// These are the accounts of the machine, not the rows of the user table, and their names keep
// their capitals.
TEST_F(AdminTest, MachineAccounts) {
    EXPECT_EQ(ops(u16(70)), u32(0));
    ASSERT_EQ(accounts::addUser("Ann", "x"), NERR_Success);
    ASSERT_EQ(accounts::addUser("bob", "y"), NERR_Success);
    std::string reply = ops(u16(70));
    // The order of the accounts is not fixed, so both are accepted; the count and the bytes of
    // each name must still match.
    EXPECT_TRUE(reply == names({"Ann", "bob"}) || reply == names({"bob", "Ann"})) << reply;
}

// A request that is not read whole is not carried out, and the session ends.
TEST_F(AdminTest, CutAndMalformedRequestsChangeNothing) {
    addUser("joe", "old-pw");
    UserFields ann;
    ann.user = "ann";
    ann.password = "pw";
    const std::string annRecord = record(ann);
    // A valid addition placed behind a malformed text. If the server reported the error and read
    // on, a host would be stored.
    const std::string after = u16(11) + str("after.example");
    // Some cases run out of bytes. Others are complete but wrong: length 3 with "new" has all its
    // bytes, yet the last one is not the zero that must close a text. Cutting three bytes from
    // ann's record leaves a single byte of its last number.
    struct Case {
        const char* what;
        std::string request;
    } cases[] = {
        {"password never comes", u16(3) + str("joe")},
        {"half a password", u16(3) + str("joe") + u16(7) + "new"},
        {"text without its zero", u16(3) + str("joe") + u16(3) + "new" + after},
        {"length beyond the bytes", u16(3) + str("joe") + u16(0xFFFF) + "12345678"},
        {"half a record", u16(1) + annRecord.substr(0, annRecord.size() - 3)},
        {"record with a text without its zero", u16(1) + u16(3) + "ann" + after},
        {"forward without its address", u16(4) + u32(1) + str("joe") + str("far")},
        {"quota without its size", u16(7) + str("joe") + u16(1)},
        {"half a code", std::string(1, '\0')},
    };
    for (const Case& c : cases) {
        // Nothing is answered, not even a refusal.
        EXPECT_EQ(session(c.request), "") << c.what;
        EXPECT_EQ(users_.checkPassword(std::string("joe"), "old-pw"), 0) << c.what;
        // Result 1 means that ann does not exist, so neither form of her broken record created a
        // user.
        EXPECT_EQ(users_.checkPassword(std::string("ann"), "pw"), 1) << c.what;
        EXPECT_EQ(users_.getMaxSize(std::string("joe")), 0) << c.what;
        EXPECT_EQ(hostRows(localHosts_), 0) << c.what;
    }
}

TEST_F(AdminTest, AdministratorLogin) {
    // The account that the cases with source 2 log in against.
    ASSERT_EQ(accounts::addUser("operator", "op-pw"), NERR_Success);
    // With source 1 the stored text is the password itself; with source 2 it names a machine
    // account, whose own password is asked for. A missing or blank stored password lets nobody in,
    // even when the same blanks are given. The comparison is exact in case and length.
    struct Case {
        uint32_t source;
        std::optional<std::string> stored;
        std::string given;
        int32_t result;
    } cases[] = {
        {1, std::nullopt, "", 1},
        {1, std::nullopt, "anything", 1},
        {1, "   ", "   ", 1},
        {1, kAdminPassword, kAdminPassword, 0},
        {1, kAdminPassword, "", 1},
        {1, kAdminPassword, "adm-secret-9", 1},
        {1, kAdminPassword, kAdminPassword + "x", 1},
        {2, "operator", "op-pw", 0},
        {2, "operator", "wrong", 1},
        {2, "operator", "operator", 1},
        {2, "nobody", "op-pw", 1},
    };
    for (const Case& c : cases) {
        // The running session sees the new settings at its next check, with no need to build it
        // again.
        settings_ = makeSettings(c.source, c.stored);
        EXPECT_EQ(admin_->checkPassword(c.given), c.result)
            << c.source << " " << c.stored.value_or("(none)") << " " << c.given;
    }
}

// ADMZ on the server's POP3 backend hands the connection to the protocol; a user
// added there logs in over POP3 at once.
TEST_F(AdminTest, AdmzThroughThePop3Service) {
    // The first login below fails on purpose and would otherwise be held up by the delay. The
    // setting is static and so shared by all sessions, which is why it is put back at the end.
    POP3Session::setFailedLoginDelayForTesting(0);
    MailSystem system;
    POP3SystemBackend backend(system.pop3(), system.identity());
    // The backend serves the fixture's mailboxes, the same ones the administration changes, so a
    // user added through one is seen by the other.
    backend.setMailBoxes(mailBoxes_.get());
    RefPtr<ThreadOwner> owner(new ThreadOwner);
    RefPtr<POP3Listener> listener(new POP3Listener(backend));
    const uint16_t port = pop3test::freePort();
    listener->setBinding(INADDR_LOOPBACK, port);
    ASSERT_EQ(listener->listen(owner.get()), 0);
    {
        // The inner blocks close each client's connection before the next step begins.
        pop3test::Client c(port);
        EXPECT_EQ(c.ask("ADMZ " + kAdminPassword), "-ERR Wrong Password"); // none installed
    }
    // Until this call even the right password is refused. The backend gets a plain pointer; admin_
    // lives until TearDown, after the local backend is gone.
    backend.setAdministration(admin_.get());
    {
        pop3test::Client c(port);
        EXPECT_EQ(c.ask("ADMZ " + kAdminPassword), "+OK ");
        UserFields dave;
        dave.user = "Dave";
        dave.password = "dave-pw";
        // After "+OK " the connection no longer carries POP3 lines but the binary operations: one
        // addition, then 9999 to end it.
        c.sendRaw(u16(1) + record(dave) + u16(9999));
        EXPECT_TRUE(c.closedByServer());
    }
    // The server's thread may still be finishing after the client sees the connection close, so
    // the state is polled instead of read once.
    EXPECT_TRUE(pop3test::eventually([] { return !POP3Session::administratorConnected(); }));
    {
        pop3test::Client c(port);
        // Added as "Dave", the user logs in as "dave".
        c.login("dave", "dave-pw");
        EXPECT_EQ(c.ask("QUIT"), "+OK ");
    }
    // The threads are told to stop and then waited for, the owner's first and the sessions next,
    // because they use the backend and the mail system, which are destroyed when this function
    // returns.
    owner->stopAll();
    EXPECT_TRUE(owner->waitEmpty(5000));
    EXPECT_TRUE(listener->sessions().waitEmpty(5000));
    POP3Session::setFailedLoginDelayForTesting(kPop3FailedLoginDelayMs);
}
