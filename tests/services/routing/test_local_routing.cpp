/*
 * Checks what becomes of queued mail for local addresses: stored in a mailbox, redirected, passed
 * on as remote or failed with a status code. The fixture runs a real mail system, account store
 * and tables in a temporary directory, with a stub for lists, auto-replies and aliases. Most tests
 * store a message, let runQueue play the sender's part, then compare outcomes, mailbox rows and
 * message reference counts. The queue and each mailbox row hold references to one shared message,
 * and the spool file goes with the last of them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/accounts/AccountStore.h"
#include "services/pop3/POP3SystemBackend.h"
#include "services/routing/LocalRouting.h"
#include "services/server/MailSystem.h"
#include "services/server/ServerMain.h"
#include "tests/platform/registry/HiveFixture.h"
#include "tests/services/pop3/Pop3TestSupport.h"
#include "tier3/GenericDatabase.h"

namespace {

constexpr const char* kInstanceKey = "SOFTWARE\\Tormac Workshop\\Quillon\\vh1";

// Answers as a test tells it to; an alias table of its own.
class TestServices : public LocalServices {
  public:
    // In these answers 1 means not handled; both 0 and 2 are used below for a service that took
    // the message.
    int32_t processListMail(DeliveryJob&) override { return lists; }
    int32_t autoReply(DeliveryJob&) override {
        ++autoReplies;
        return autoReplyAnswer;
    }
    bool resolveAlias(const std::string& name, email& target) override {
        auto it = aliases.find(name);
        // A name that is not found leaves target untouched. The lookup is exact, so keys must be
        // given in the spelling the router asks for.
        if (it == aliases.end()) return false;
        target = it->second;
        return true;
    }
    int32_t isAliasHost(const std::string& host) override {
        // As with the other lookups, 0 means yes and 1 means no.
        return host == "alias.example" ? 0 : 1;
    }
    int32_t lists = 1, autoReplyAnswer = 1, autoReplies = 0;
    std::map<std::string, email> aliases;
};

class LocalRoutingTest : public HiveTest {
  protected:
    void SetUp() override {
        HiveTest::SetUp();
        dir_ = base_ + "/mail/";
        std::filesystem::create_directories(dir_);
        setMailDirectory(dir_);
        key_ = create(kInstanceKey);
        // The mixed case is deliberate input: the tests address example.com in lower case and must
        // still match.
        setText(key_, "DomainName", "Example.COM");
        system_.loadSettings(key_);
        server::setProcessObjects({&system_, nullptr, nullptr});
        ASSERT_EQ(system_.openTables(), 0);
        // These are separate table objects on the same files that system_ uses, so mail delivered
        // through one can be counted through the other.
        for (GenericDatabase* t :
             {static_cast<GenericDatabase*>(&users_), static_cast<GenericDatabase*>(&boxes_)}) {
            t->buildPath();
            // The system object has opened or created them already.
            ASSERT_TRUE(t->openAndPack() == 0 || t->createTable() == 0);
        }
        nt_.createGroups();
        // boxSystem_ keeps pointers to the tables and nt_, and router_ works on boxSystem_, so
        // they are built in this order and TearDown releases the router first.
        boxSystem_ = std::make_unique<MailBoxSystem>(&users_, &boxes_, &system_.mailBag(), &nt_);
        router_ = std::make_unique<LocalRouting>(system_.routingContext(), *boxSystem_, services_);
    }
    void TearDown() override {
        router_.reset();
        boxSystem_.reset();
        // Clears the global pointer to system_ before the fixture's members are destroyed.
        server::setProcessObjects({});
        setMailDirectory("./");
        HiveTest::TearDown();
    }
    void settings(uint32_t postMasterFlag, const std::string& pmUser, const std::string& pmHost) {
        ServerSettings next;
        // Changes are made on a full copy and then swapped in, so the settings not named here keep
        // their values. The cast is there because settings() gives const access and copyFrom wants
        // a modifiable reference.
        next.copyFrom(const_cast<ServerSettings&>(*system_.settings()));
        next.postMasterFlag = postMasterFlag;
        // An empty argument means no postmaster at all, not an address with an empty part.
        next.postMasterUser = pmUser.empty() ? std::nullopt : std::optional<std::string>(pmUser);
        next.postMasterHost = pmHost.empty() ? std::nullopt : std::optional<std::string>(pmHost);
        system_.replaceSettings(next);
    }
    // maxSize 0 means no limit. Forward mode 1 sends the mail on and keeps nothing in the mailbox;
    // mode 2 keeps it and queues a copy for the forward address.
    void user(const std::string& name, uint32_t maxSize = 0, int32_t forwardMode = 0,
              const email& forward = email()) {
        UserRecord r;
        r.user = name;
        r.password = "pw";
        r.maxSize = maxSize;
        ASSERT_EQ(boxSystem_->addUser(r), 0);
        email f = forward;
        if (forwardMode) {
            ASSERT_EQ(boxSystem_->setForwardMode(name, forwardMode, f), 0);
        }
    }
    MessageId store(const std::vector<std::string>& recipients, size_t bytes = 200) {
        Envelope env;
        env.setSender("joe", "example.net");
        // addRecipientText is given the address in SMTP form, with angle brackets.
        for (const auto& r : recipients)
            EXPECT_EQ(env.addRecipientText("<" + r + ">"), 0);
        EXPECT_EQ(env.newMessageFile(1), 0);
        EXPECT_EQ(env.messageFile()->open(), 0);
        // bytes counts only the x's. The header and line ends add 16, so 500 writes 516 bytes.
        std::string text = "Subject: t\r\n\r\n" + std::string(bytes, 'x') + "\r\n";
        std::fwrite(text.data(), 1, text.size(), env.messageFile()->stream());
        // The file must be closed before storeMessage, so that the buffered text is on disk when
        // the message is queued.
        EXPECT_EQ(env.closeFile(), 0);
        EXPECT_EQ(system_.mailBag().storeMessage(env, {}), 0);
        return env.messageFile()->id();
    }

    // What the sender does with every due row: route (again after each
    // replacement, at most 20 times), finish local and remote ones, give up failed
    // ones. The outcome per stored recipient: "local", "remote <addr>", or the
    // failing status code.
    std::map<std::string, std::string> runQueue() {
        std::map<std::string, std::string> out;
        for (;;) {
            RefPtr<DeliveryJob> job(new DeliveryJob);
            // A nonzero result means that no row is due, which ends the loop. Rows queued while
            // routing, such as forward copies, are picked up by later rounds.
            if (system_.mailBag().takeDue(*job) != 0) break;
            // Routing records its codes in the current entry, so there must be one before the
            // first hop.
            job->addStatus();
            // This outcome remains if 20 replacements in a row never settle, so a routing loop
            // shows up as "hops" and does not hang the test.
            std::string outcome = "hops";
            for (int hop = 0; hop < 20; ++hop) {
                // Rebuilt on each hop, because a replacement may have moved the recipient to
                // another domain.
                std::vector<std::string> names{job->recipient.domain()};
                int32_t flag = 0;
                const RouteResult r = router_->routeRecipient(names, {}, *job, flag);
                if (r == RouteResult::Changed) continue;
                if (r == RouteResult::Delivered) outcome = "local";
                if (r == RouteResult::Remote) outcome = "remote " + job->recipient.text();
                if (r == RouteResult::Failed)
                    outcome = "failed " + std::to_string(job->principal()->code);
                break;
            }
            // Failed rows are finished as well, so each row gives back its reference and the queue
            // drains.
            EXPECT_EQ(system_.mailBag().finishEntry(*job), 0);
            // The stored recipient is the key, since routing may have replaced the current one:
            // mail for an alias is found under the alias. A second row with the same address would
            // overwrite the first.
            out[job->storedRecipient.text()] = outcome;
        }
        return out;
    }
    int32_t rows(const std::string& name) { return boxes_.countEntries(name); }

    std::string dir_;
    HKEY key_ = nullptr;
    MailSystem system_;
    UserBase users_;
    MailBox boxes_;
    NtAccounts nt_;
    TestServices services_;
    std::unique_ptr<MailBoxSystem> boxSystem_;
    std::unique_ptr<LocalRouting> router_;
};

} // namespace

// Mailbox user, account, alias, both forward modes and an unknown user in one
// message; afterwards the message's count equals its holders.
TEST_F(LocalRoutingTest, EveryKindOfLocalRecipient) {
    // "walt" is a system account without a mailbox user of his own; with no SystemAccountPolicy
    // set here he needs no group to receive mail.
    ASSERT_EQ(accounts::addUser("walt", "pw"), NERR_Success);
    user("ann");
    user("fwd1", 0, 1, email("far", "remote.example"));
    user("fwd2", 0, 2, email("copy", "remote.example"));
    // The alias leads to "ann", who is also addressed directly, so she ends up with two rows for
    // one message.
    services_.aliases["sales"] = email("ann", "example.com");
    const MessageId id = store({"ann@example.com", "Walt@Example.com", "sales@mail.example.com",
                                "fwd1@example.com", "fwd2@example.com", "ghost@example.com"});
    auto out = runQueue();
    EXPECT_EQ(out["ann@example.com"], "local");
    EXPECT_EQ(out["walt@example.com"], "local");
    EXPECT_EQ(out["sales@mail.example.com"], "local");
    EXPECT_EQ(out["fwd1@example.com"], "remote far@remote.example");
    EXPECT_EQ(out["fwd2@example.com"], "local");
    EXPECT_EQ(out["copy@remote.example"], "remote copy@remote.example"); // the queued copy
    EXPECT_EQ(out["ghost@example.com"], "failed 2");
    // One row came from her own address and one through "sales".
    EXPECT_EQ(rows("ann"), 2);
    EXPECT_EQ(rows("walt"), 1);
    EXPECT_EQ(rows("fwd2"), 1);
    EXPECT_EQ(rows("fwd1"), 0);
    // Four mailbox rows hold the message; every queue row is finished.
    EXPECT_EQ(system_.mailBag().pendingCount(), 0);
    // Two rows for ann and one each for walt and fwd2 make 4. The remote, copied and failed
    // recipients have given their references back.
    EXPECT_EQ(system_.messageBag().refCount(id), 4);
    EXPECT_TRUE(id.emlExists());
    ASSERT_EQ(boxSystem_->emptyMailbox("ann"), 0);
    ASSERT_EQ(boxSystem_->emptyMailbox("walt"), 0);
    ASSERT_EQ(boxSystem_->emptyMailbox("fwd2"), 0);
    // refCount gives -1 once the message has no row left, and the spool file is gone with it.
    EXPECT_EQ(system_.messageBag().refCount(id), -1);
    EXPECT_FALSE(id.emlExists());
}

TEST_F(LocalRoutingTest, OverQuotaFailsOnlyThatRecipient) {
    user("small");
    // The limit of 100 is below the 500-byte body. The other two users have limit 0 and accept it.
    user("full", 100);
    user("other");
    store({"small@example.com", "full@example.com", "other@example.com"}, 500);
    auto out = runQueue();
    EXPECT_EQ(out["small@example.com"], "local");
    EXPECT_EQ(out["other@example.com"], "local");
    // Code 8 is the user quota status; the failure must not spread to the other rows of the
    // message.
    EXPECT_EQ(out["full@example.com"], "failed 8");
    EXPECT_EQ(rows("full"), 0);
}

TEST_F(LocalRoutingTest, PostmasterRedirectHappensOnce) {
    user("pm");
    // With flag 1, mail for unknown users goes to the postmaster.
    settings(1, "pm", "example.com");
    store({"ghost@example.com"});
    auto out = runQueue();
    // The outcome is listed under ghost although the mail lies in pm's mailbox.
    EXPECT_EQ(out["ghost@example.com"], "local");
    EXPECT_EQ(rows("pm"), 1);

    // The redirect is tried once. If it were repeated for "nopm" the row would never settle and
    // would end as "hops"; the expected result is user unknown, code 2.
    settings(1, "nopm", "example.com"); // the postmaster itself is unknown
    store({"ghost@example.com"});
    out = runQueue();
    EXPECT_EQ(out["ghost@example.com"], "failed 2");
}

TEST_F(LocalRoutingTest, MailForSystemNamesThatNoOneTakes) {
    // "local" here means settled, not stored: there is no mailbox to count.
    store({"MAILER-DAEMON@example.com", "Postmaster@example.com"});
    auto out = runQueue(); // no postmaster address: dropped quietly
    EXPECT_EQ(out["mailer-daemon@example.com"], "local");
    EXPECT_EQ(out["postmaster@example.com"], "local");

    user("admin");
    settings(0, "admin", "example.com"); // redirected although PostMasterFlag is 0
    store({"postmaster@example.com", "mailer-daemon@example.com"});
    out = runQueue();
    EXPECT_EQ(out["postmaster@example.com"], "local");
    // Two recipients were queued, but admin gets a single row.
    EXPECT_EQ(rows("admin"), 1);
}

TEST_F(LocalRoutingTest, EveryServiceRunsAndAnyTakerCounts) {
    user("ann");
    // Answer 0 means that the auto-reply took the mail.
    services_.autoReplyAnswer = 0;
    store({"ann@example.com", "ghost@example.com"});
    auto out = runQueue();
    // The auto-reply is asked for both recipients, even though ghost has no mailbox.
    EXPECT_EQ(services_.autoReplies, 2);
    EXPECT_EQ(out["ann@example.com"], "local");
    EXPECT_EQ(rows("ann"), 1); // the auto-reply and the mailbox both ran
    // Being taken by a service is enough to count as delivered, so ghost does not fail as unknown.
    EXPECT_EQ(out["ghost@example.com"], "local");

    services_.autoReplyAnswer = 1;
    services_.lists = 2;
    store({"ghost@example.com"});
    out = runQueue();
    EXPECT_EQ(out["ghost@example.com"], "local"); // handled by the lists
}

TEST_F(LocalRoutingTest, LocalHostsAndNot) {
    RefPtr<DeliveryJob> job(new DeliveryJob);
    // checkLocal and deliverLocal are called here without runQueue, so the entry for their status
    // codes is added by hand.
    job->addStatus();
    struct Case {
        const char* host;
        // 0 is local, 1 is not. "badexample.com" ends with the letters of the domain but has no
        // dot before them, so it must not pass as a subdomain.
        int32_t want;
    } cases[] = {{"example.com", 0},
                 {"mail.example.com", 0},
                 {"badexample.com", 1},
                 {"alias.example", 0},
                 {"remote.example", 1}};
    for (auto& c : cases)
        EXPECT_EQ(router_->checkLocal({c.host}, {}, *job), c.want) << c.host;
    job->recipient = email("x", "remote.example");
    // Starting at 9 shows that routeRecipient writes the flag itself.
    int32_t flag = 9;
    EXPECT_EQ(router_->routeRecipient({"remote.example"}, {}, *job, flag), RouteResult::Remote);
    EXPECT_EQ(flag, 0);
    // An empty recipient must fail as an unknown user.
    job->recipient = email();
    bool replaced = true;
    EXPECT_NE(router_->deliverLocal(*job, replaced), 0);
    EXPECT_EQ(job->current()->code, kStatusUserUnknown);
}

TEST_F(LocalRoutingTest, UnknownLocalUsers) {
    user("ann");
    user("off");
    // The user's row still exists, but after this flag is set the name counts as unknown.
    ASSERT_EQ(users_.setUserFlag(std::string("off"), 1, 1), 0);
    ASSERT_EQ(accounts::addUser("walt", "pw"), NERR_Success);
    services_.aliases["sales"] = email("ann", "example.com");
    // want is 1 for an unknown name. Case is ignored, system accounts, aliases and the two system
    // names count as known, and empty or blank names are unknown.
    struct Case {
        const char* name;
        int32_t want;
    } cases[] = {{"ann", 0},           {"ANN", 0}, {"walt", 0},  {"sales", 0}, {"Postmaster", 0},
                 {"MAILER-DAEMON", 0}, {"off", 1}, {"ghost", 1}, {"", 1},      {"  ", 1}};
    for (auto& c : cases)
        EXPECT_EQ(router_->isUnknownLocalUser(c.name), c.want) << c.name;
}

TEST_F(LocalRoutingTest, PostmasterNotices) {
    // No postmaster address is set yet, so the notice is dropped without an error and nothing is
    // queued.
    router_->notifyPostmaster("Subject", "nobody to tell");
    EXPECT_EQ(system_.mailBag().pendingCount(), 0);
    user("pm");
    // The flag stays 0: it governs redirects for unknown users, while notices need only the
    // address.
    settings(0, "pm", "example.com");
    router_->notifyPostmaster("Robot failure", "line one\n.\nline three");
    RefPtr<DeliveryJob> job(new DeliveryJob);
    ASSERT_EQ(system_.mailBag().takeDue(*job), 0);
    EXPECT_EQ(job->recipient.text(), "pm@example.com");
    // The mask tests this bit alone, so other send flags do not matter.
    EXPECT_EQ(job->sendFlags & kSendFlagPostmaster, kSendFlagPostmaster);
    EXPECT_EQ(job->priority, LocalRouting::kNoticePriority);
    EXPECT_TRUE(job->sender.isEmpty());
    std::ifstream in(job->messageId.emlPath(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Subject: Robot failure\r\n"), std::string::npos);
    // The blank line anchors the match at the start of a body. LF becomes CRLF, and the lone "."
    // is stored as ".." so that it cannot end the message early.
    EXPECT_NE(text.find("\r\n\r\nline one\r\n..\r\nline three\r\n"), std::string::npos) << text;
}

// A notice as its reader gets it: MIME, every line whole, through the system's own
// entry, local delivery and the POP3 service, read with Python's poplib and email.
TEST_F(LocalRoutingTest, APostmasterNoticeReadsBackWholeOverPop3) {
    user("pm");
    settings(0, "pm", "example.com");
    // This goes through the system's own router, while delivery below uses the fixture's; both
    // work on the same queue.
    system_.localMail().router().notifyPostmaster("Robot failure",
                                                  "line one\n.foo\n.\n..two\nlast");
    RefPtr<DeliveryJob> job(new DeliveryJob);
    // The row is taken by hand, not by runQueue, so the job's id gives access to the stored file.
    ASSERT_EQ(system_.mailBag().takeDue(*job), 0);
    {
        // Stored dot-stuffed line by line, and ended by its "." line.
        std::ifstream in(job->messageId.emlPath(), std::ios::binary);
        std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(stored.find("\r\n..foo\r\n..\r\n...two\r\nlast"), std::string::npos) << stored;
        EXPECT_EQ(stored.substr(stored.size() - 5), "\r\n.\r\n");
    }
    // Starting at true shows that deliverLocal sets it to false when the recipient stays the same.
    bool replaced = true;
    ASSERT_EQ(router_->deliverLocal(*job, replaced), 0);
    EXPECT_FALSE(replaced);
    // The mailbox row keeps the message after the queue row is finished, so POP3 can still read
    // it.
    ASSERT_EQ(system_.mailBag().finishEntry(*job), 0);

    // The delay is shared by all sessions, so it is set back near the end of the test.
    POP3Session::setFailedLoginDelayForTesting(0);
    POP3SystemBackend backend(system_.pop3(), system_.identity());
    // The service gets the fixture's mailbox system, which the router has just delivered into.
    backend.setMailBoxes(boxSystem_.get());
    RefPtr<ThreadOwner> owner(new ThreadOwner);
    RefPtr<POP3Listener> listener(new POP3Listener(backend));
    const uint16_t port = pop3test::freePort();
    listener->setBinding(INADDR_LOOPBACK, port);
    ASSERT_EQ(listener->listen(owner.get()), 0);
    const std::string script = dir_ + "notice.py", out = dir_ + "notice.out";
    // poplib strips the line ends and one stuffed dot, so the script joins the lines with CRLF
    // again. repr makes the line ends visible, so the comparison below can check them.
    std::ofstream(script) << R"(import email, poplib, sys
p = poplib.POP3('127.0.0.1', int(sys.argv[1]), timeout=10)
p.user('pm')
p.pass_('pw')
m = email.message_from_bytes(b'\r\n'.join(p.retr(1)[1]))
p.quit()
print(m['Subject'])
print(m.get_content_type())
for part in m.walk():
    if part.get_content_type() == 'text/plain':
        print(repr(part.get_payload()))
)";
    // Errors go to the same file as the output, so a Python traceback appears in the message of
    // the ASSERT on rc.
    const int rc = std::system(
        ("/usr/bin/python3 " + script + " " + std::to_string(port) + " > " + out + " 2>&1")
            .c_str());
    // Stopping and waiting come before the ASSERT on rc, which may leave the test early: the
    // sessions must be gone before backend is destroyed.
    owner->stopAll();
    EXPECT_TRUE(owner->waitEmpty(5000));
    EXPECT_TRUE(listener->sessions().waitEmpty(5000));
    POP3Session::setFailedLoginDelayForTesting(kPop3FailedLoginDelayMs);
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(rc, 0) << text;
    EXPECT_EQ(text, "Robot failure\nmultipart/mixed\n"
                    "'line one\\r\\n.foo\\r\\n.\\r\\n..two\\r\\nlast'\n");
}

// The mailbox row takes over the queue row's reference: a mailbox emptied before
// the sender has finished the row leaves neither the message nor a second release.
TEST_F(LocalRoutingTest, MailboxRowTakesOverTheQueueRowsReference) {
    user("ann");
    user("bob");
    const MessageId id = store({"ann@example.com", "bob@example.com"});
    RefPtr<DeliveryJob> first(new DeliveryJob);
    ASSERT_EQ(system_.mailBag().takeDue(*first), 0);
    first->addStatus();
    int32_t flag = 0;
    ASSERT_EQ(router_->routeRecipient({"example.com"}, {}, *first, flag), RouteResult::Delivered);
    EXPECT_EQ(system_.messageBag().refCount(id), 2); // two queue rows, one now a mailbox row's
    // Which of the two rows came first is not assumed, so the mailbox is chosen by the job's
    // recipient.
    ASSERT_EQ(boxSystem_->emptyMailbox(first->recipient.user()), 0);
    EXPECT_EQ(system_.messageBag().refCount(id), 1);
    // The row's reference went with the emptied mailbox. A second release here would drop the
    // count to 0 and lose the other recipient's mail.
    ASSERT_EQ(system_.mailBag().finishEntry(*first), 0);
    EXPECT_EQ(system_.messageBag().refCount(id), 1);
    EXPECT_EQ(runQueue().size(), 1u);
    // The remaining queue row has become a mailbox row, so the count is still 1: the reference
    // moved and none was added.
    EXPECT_EQ(system_.messageBag().refCount(id), 1);
    // Empties the mailbox of whichever user was not handled first; with it the last reference
    // goes.
    ASSERT_EQ(boxSystem_->emptyMailbox(first->recipient.user() == "ann" ? "bob" : "ann"), 0);
    EXPECT_EQ(system_.messageBag().refCount(id), -1);
    EXPECT_FALSE(id.emlExists());
}
