#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/Clock.h"
#include "services/delivery/NR.h"
#include "services/delivery/QueueDispatcher.h"
#include "services/routing/LocalMail.h"
#include "services/server/ListenerManager.h"
#include "services/server/MailSystem.h"
#include "services/server/ServerMain.h"
#include "tests/platform/registry/HiveFixture.h"
#include "tier3/GenericDatabase.h"

namespace {

constexpr const char* kInstanceKey = "SOFTWARE\\Tormac Workshop\\Quillon\\vh1";

class MailSystemTest : public HiveTest {
  protected:
    void SetUp() override {
        HiveTest::SetUp();
        dir_ = base_ + "/mail/";
        std::filesystem::create_directories(dir_);
        previous_ = mailDirectory();
        setMailDirectory(dir_);
        key_ = create(kInstanceKey);
        setText(key_, "DomainName", "Example.COM");
    }
    void TearDown() override {
        setMailDirectory(previous_);
        HiveTest::TearDown();
    }
    void setBinary(const std::string& name, const std::vector<uint8_t>& bytes) {
        ASSERT_EQ(RegSetValueExA(key_, name.c_str(), 0, REG_BINARY, bytes.data(),
                                 static_cast<DWORD>(bytes.size())),
                  ERROR_SUCCESS);
    }
    static std::vector<uint8_t> range(uint32_t start, uint32_t extent) {
        std::vector<uint8_t> b;
        for (uint32_t v : {start, extent})
            for (int i = 0; i < 4; ++i)
                b.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return b;
    }

    std::string dir_, previous_;
    HKEY key_ = nullptr;
};

TEST_F(MailSystemTest, MatchesTheDomainAndNamesBelowIt) {
    MailSystem ms;
    ms.loadSettings(key_);
    const std::vector<std::pair<std::string, bool>> cases = {{"example.com", true},
                                                             {"mail.example.com", true},
                                                             {"a.b.example.com", true},
                                                             {"badexample.com", false},
                                                             {"com", false},
                                                             {"example.com.evil", false},
                                                             {"", false}};
    for (const auto& [host, expected] : cases)
        EXPECT_EQ(ms.policy().matchesDomain(host), expected) << host;
}

TEST_F(MailSystemTest, LocalHostByDomainOrOwnAddress) {
    MailSystem ms;
    ms.loadSettings(key_);
    bool local = true;
    EXPECT_EQ(ms.policy().isLocalHost("  ", local), 1);
    EXPECT_FALSE(local);
    for (const char* host : {"MAIL.Example.COM", "example.com", "[127.0.0.1]", "localhost"}) {
        EXPECT_EQ(ms.policy().isLocalHost(host, local), 0) << host;
        EXPECT_TRUE(local) << host;
    }
    EXPECT_EQ(ms.policy().isLocalHost("elsewhere.test", local), 0);
    EXPECT_FALSE(local);

    setDword(key_, "SystemFlags", 0x400); // own addresses do not count
    ms.loadSettings(key_);
    EXPECT_EQ(ms.policy().isLocalHost("[127.0.0.1]", local), 0);
    EXPECT_FALSE(local);
    EXPECT_EQ(ms.policy().isLocalHost("mail.example.com", local), 0);
    EXPECT_TRUE(local);
}

TEST_F(MailSystemTest, RelayTrustIsLoopbackUnlessAFilterIsSet) {
    MailSystem ms;
    ms.loadSettings(key_);
    EXPECT_TRUE(ms.policy().isTrustedRelayClient(0x7F000001));
    EXPECT_TRUE(ms.policy().isTrustedRelayClient(0x7F0000FE));
    EXPECT_FALSE(ms.policy().isTrustedRelayClient(0x0A000005));
    ms.saveSettings(key_);
    bool ok = true;
    get(key_, "RelayFilter", nullptr, &ok);
    EXPECT_FALSE(ok) << "an absent filter is never written";

    setBinary("RelayFilter", range(0x0A000000, 255));
    setDword(key_, "RelayFilterExclude", 0);
    ms.loadSettings(key_);
    EXPECT_TRUE(ms.policy().isTrustedRelayClient(0x0A000005));
    EXPECT_FALSE(ms.policy().isTrustedRelayClient(0x0A000105));
    EXPECT_TRUE(ms.policy().isTrustedRelayClient(0x7F000001));
    ms.saveSettings(key_);
    EXPECT_EQ(get(key_, "RelayFilter"), range(0x0A000000, 255));
}

TEST_F(MailSystemTest, ASnapshotNeverChangesUnderItsReader) {
    MailSystem ms;
    ms.loadSettings(key_);
    auto before = ms.settings();
    ServerSettings next;
    next.domainName = std::string("Other.ORG");
    ms.replaceSettings(next);
    EXPECT_EQ(before->domainName.value_or(""), "example.com");
    EXPECT_EQ(ms.currentSettings().domainName(), "other.org");

    // Readers and a replacing administrator at once: every read is whole.
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            while (!done)
                if (auto s = ms.settings()->domainName.value_or("");
                    s != "other.org" && s != std::string(200, 'a') + ".org")
                    ++bad;
        });
    for (int i = 0; i < 2000; ++i) {
        next.domainName = i % 2 ? std::string("other.org") : std::string(200, 'a') + ".org";
        ms.replaceSettings(next);
    }
    done = true;
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST_F(MailSystemTest, SettingsReachTheProcessWidePlaces) {
    RefPtr<QueueDispatcher> dispatcher(new QueueDispatcher);
    ListenerManager lm;
    MailSystem ms;
    server::setProcessObjects({&ms, &lm, dispatcher.get()});
    setDword(key_, "IssueRate", 100);
    setDword(key_, "ReSendInterval", 7);
    ms.loadSettings(key_);
    EXPECT_EQ(dispatcher->senders().limit(), 8);
    EXPECT_EQ(ms.identity().ownHostName(), "example.com");
    EXPECT_EQ(dispatcher->nextWaitMillis(), 7u * 60000);
    setDword(key_, "IssueRate", 11); // 0 by the formula: never below 1
    ms.loadSettings(key_);
    EXPECT_EQ(dispatcher->senders().limit(), 1);
    server::setProcessObjects({});
}

TEST_F(MailSystemTest, FirstPop3SessionClearsStaleLocks) {
    MailSystem ms;
    ASSERT_NE(ms.pop3().lockTable(), nullptr);
    ms.pop3().lockTable()->tryLock("stale");
    ms.pop3().started();
    EXPECT_FALSE(ms.pop3().lockTable()->find("stale"));
    ms.pop3().lockTable()->tryLock("joe");
    ms.pop3().started();
    EXPECT_TRUE(ms.pop3().lockTable()->find("joe"));
    ms.pop3().ended();
    ms.pop3().ended();
    EXPECT_EQ(ms.pop3().count(), 0);
}

TEST_F(MailSystemTest, OpenTablesCreatesThemAndRenamesOldSpoolNames) {
    MailSystem ms;
    ms.setStoredDatabaseVersion(0);
    ASSERT_EQ(ms.openTables(), 0);
    EXPECT_TRUE(ms.isRunning());
    EXPECT_TRUE(std::filesystem::exists(dir_ + "MessageBag.DBF"));
    EXPECT_TRUE(std::filesystem::exists(dir_ + "SendToList.DBF"));
    ms.closeTables();
    EXPECT_FALSE(ms.isRunning());
}

TEST_F(MailSystemTest, UnusableMailDirectoryFailsTheOpening) {
    std::ofstream(base_ + "/file") << "x";
    setMailDirectory(base_ + "/file/");
    MailSystem ms;
    EXPECT_EQ(ms.openTables(), -1);
    EXPECT_FALSE(ms.isRunning());
}

// The relay queue opens between the external modules and the mailboxes, and its
// rows count as holders of their messages when the start repairs the counts.
TEST_F(MailSystemTest, RelayQueueOpensInOrderAndHoldsItsMessages) {
    {
        std::filesystem::create_directory(dir_ + "OutgoingQueue.DBF");
        MailSystem blocked;
        EXPECT_EQ(blocked.openTables(), -1);
        EXPECT_TRUE(std::filesystem::exists(dir_ + "ExternalModule.DBF"));
        EXPECT_FALSE(std::filesystem::exists(dir_ + "MailBox.DBF"));
        std::filesystem::remove(dir_ + "OutgoingQueue.DBF");
    }

    MailSystem ms;
    ASSERT_EQ(ms.openTables(), 0);
    const MessageId relayed(1, 2, 3), held(4, 5, 6);
    for (const MessageId& id : {relayed, held}) {
        std::ofstream(id.emlPath()) << "Subject: s\r\n\r\nx\r\n";
        ASSERT_EQ(ms.messageBag().add(id, 5, email("joe", "example.net"), false, false, false,
                                      email(), 0),
                  0);
    }
    ASSERT_EQ(ms.outgoingQueue().enqueue(relayed, email("a", "remote.org")), 0);
    ASSERT_EQ(ms.outgoingQueue().enqueue(relayed, email("b", "remote.org")), 0);
    ASSERT_EQ(ms.outgoingQueue().enqueue(held, email("c", "remote.org")), 0);
    ASSERT_EQ(ms.repairStore(), 0);
    EXPECT_EQ(ms.messageBag().refCount(relayed), 2);
    EXPECT_EQ(ms.messageBag().refCount(held), 1);
    EXPECT_GT(held.emlExists(), 0u);
    ms.closeTables();
}

// Listeners as the manager starts them: pass order, ports, skipped bindings.
class RecordingListener : public SessionListener {
  public:
    explicit RecordingListener(std::vector<std::string>& log, const char* kind)
        : log_(log), kind_(kind) {}
    SocketSession* createSession() override { return nullptr; }
    int32_t listen(ThreadOwner* owner) override {
        log_.push_back(std::string(kind_) + " " + std::to_string(bindAddress()) + ":" +
                       std::to_string(port()));
        return SessionListener::listen(owner);
    }

  private:
    std::vector<std::string>& log_;
    const char* kind_;
};

TEST_F(MailSystemTest, ListenersStartExplicitBindingsFirst) {
    std::vector<uint8_t> list;
    auto binding = [&](uint32_t a, uint16_t smtp, uint16_t pop3) {
        for (int i = 0; i < 4; ++i)
            list.push_back(static_cast<uint8_t>(a >> (8 * i)));
        for (uint16_t p : {smtp, pop3}) {
            list.push_back(static_cast<uint8_t>(p));
            list.push_back(static_cast<uint8_t>(p >> 8));
        }
    };
    binding(0, 0, 0);
    binding(0x7F000002, 2525, 65535);
    binding(0x7F000003, 65535, 65535);
    setBinary("IPList", list);

    std::vector<std::string> log;
    std::optional<std::vector<uint32_t>> beforeFirstListener;
    HostIdentity identity;
    ListenerManager lm;
    lm.setInstanceName("vh1");
    lm.setIdentity(&identity);
    lm.setSmtpFactory([&] {
        if (!beforeFirstListener) beforeFirstListener = identity.addresses;
        return new RecordingListener(log, "smtp");
    });
    lm.setPop3Factory([&] { return new RecordingListener(log, "pop3"); });
    ASSERT_TRUE(lm.start());
    EXPECT_EQ(log, (std::vector<std::string>{"smtp " + std::to_string(0x7F000002) + ":2525",
                                             "smtp 0:25", "pop3 0:110"}));
    EXPECT_EQ(getDword(key_, "Running"), 1u);
    EXPECT_EQ(get(key_, "NameHash").size(), 16u);
    EXPECT_EQ(lm.smtpListeners().memberCount(), 2);
    // The local list holds the binding addresses before the first session can read
    // it, and is not built again under running sessions.
    const std::vector<uint32_t> bound{0x7F000002, 0x7F000003};
    EXPECT_EQ(beforeFirstListener, bound);
    EXPECT_EQ(identity.addresses, bound);
    // ServerMaxConnections beyond what a listener counts is the most it counts.
    const std::pair<uint32_t, uint32_t> limits[] = {
        {0xFFFFFFFFu, 0x7FFFFFFFu}, {0x80000000u, 0x7FFFFFFFu}, {5, 5}, {0, 1}};
    for (auto [given, kept] : limits) {
        lm.setMaxConnections(given);
        lm.smtpListeners().lock();
        for (ThreadOwnerIterator it(lm.smtpListeners()); !it.atEnd(); it.next())
            EXPECT_EQ(dynamic_cast<SessionListener&>(*it.current()).maxSessions(), kept) << given;
        lm.smtpListeners().unlock();
    }
    lm.stopAll();
    EXPECT_TRUE(lm.waitStopped(5000));
    EXPECT_TRUE(lm.setRunning(0));
    EXPECT_EQ(getDword(key_, "Running"), 0u);
}

TEST_F(MailSystemTest, NoListenerFailsTheStart) {
    std::vector<uint8_t> list = {3, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF};
    setBinary("IPList", list);
    ListenerManager lm;
    lm.setInstanceName("vh1");
    lm.setSmtpFactory([] { return nullptr; });
    EXPECT_FALSE(lm.start());
    EXPECT_EQ(getDword(key_, "Running"), 0u);
    ListenerManager missing;
    missing.setInstanceName("nosuch");
    EXPECT_FALSE(missing.start());
}

TEST_F(MailSystemTest, TablesOpenInTheDesignedOrder) {
    MailSystem ms;
    ASSERT_EQ(ms.openTables(), 0);
    for (const char* t : {"UserBase", "MessageBag", "AliasSystem", "MailBox", "SendToList",
                          "SPAMSystem", "POP3AgentBase"})
        EXPECT_TRUE(std::filesystem::exists(dir_ + t + ".DBF")) << t;
    ms.closeTables();

    // A table that can be neither opened nor created stops the opening there.
    for (const auto& e : std::filesystem::directory_iterator(dir_))
        std::filesystem::remove(e.path());
    std::filesystem::create_directory(dir_ + "SendToList.DBF");
    MailSystem blocked;
    EXPECT_EQ(blocked.openTables(), -1);
    EXPECT_FALSE(blocked.isRunning());
    EXPECT_TRUE(std::filesystem::exists(dir_ + "AliasSystem.DBF"));
    EXPECT_FALSE(std::filesystem::exists(dir_ + "SPAMSystem.DBF"));
    EXPECT_FALSE(std::filesystem::exists(dir_ + "POP3AgentBase.DBF"));
}

TEST_F(MailSystemTest, RobotSessionBoundAndPassPeriodFollowTheSettings) {
    MailSystem ms;
    EXPECT_EQ(ms.robot().sessions().limit(), ServerSettings::threadLimit(200));
    ms.setRobotSessionLimit(7);
    EXPECT_EQ(ms.robot().sessions().limit(), 7);
    ServerSettings s(nullptr);
    // Outside dial-up mode the scheduler waits POP3FetchDuration minutes (below 3: 30).
    for (auto [minutes, seconds] : {std::pair<uint32_t, uint64_t>{0, 1800},
                                    {3, 180},
                                    {60, 3600},
                                    {0xFFFFFFFFu, 0xFFFFFFFFull * 60}}) {
        s.pop3FetchDuration = minutes;
        ms.replaceSettings(s);
        EXPECT_EQ(ms.dialup().secondsUntilNextSession(), seconds) << minutes;
    }
}

TEST_F(MailSystemTest, AHostInTheAliasTableIsLocal) {
    MailSystem ms;
    ms.loadSettings(key_);
    ASSERT_EQ(ms.openTables(), 0);
    bool local = true;
    EXPECT_EQ(ms.policy().isLocalHost("other.test", local), 0);
    EXPECT_FALSE(local);
    EXPECT_EQ(ms.policy().isAliasHost("other.test"), 1);
    ASSERT_EQ(ms.policy().aliasHosts().addHost("other.test"), 0);
    EXPECT_EQ(ms.policy().isAliasHost("other.test"), 0);
    // The host is lower-cased before the table is asked; names below it are not listed.
    for (const auto& [host, expected] : std::vector<std::pair<std::string, bool>>{
             {"other.test", true}, {"OTHER.Test", true}, {"mail.other.test", false}}) {
        EXPECT_EQ(ms.policy().isLocalHost(host, local), 0) << host;
        EXPECT_EQ(local, expected) << host;
    }
    // The spam list is another table.
    EXPECT_EQ(ms.policy().spamHosts().contains("other.test"), 0);

    // Local routing asks the same table.
    RefPtr<DeliveryJob> job(new DeliveryJob);
    EXPECT_EQ(ms.localMail().router().checkLocal({"other.test"}, {}, *job), 0);
    EXPECT_EQ(ms.localMail().router().checkLocal({"far.test"}, {}, *job), 1);
}

TEST_F(MailSystemTest, LocalUsersQuotaAndExpiryGoThroughTheLocalHalf) {
    kernel::ManualClock clock{2026, 3, 1, 12};
    kernel::ScopedClock scoped{clock};
    setDword(key_, "MaxExpiryDay", 30);
    MailSystem ms;
    ms.loadSettings(key_);
    uint32_t remaining = 0, flags = 0;
    LocalMail& local = ms.localMail();
    ASSERT_EQ(ms.openTables(), 0);
    UserRecord r;
    r.user = "ann";
    r.maxSize = 5000;
    ASSERT_EQ(local.mailBoxes().addUser(r), 0);
    EXPECT_EQ(ms.localMail().router().isUnknownLocalUser("ANN"), 0);
    EXPECT_EQ(ms.localMail().router().isUnknownLocalUser("bob"), 1);
    EXPECT_EQ(ms.localMail().router().isUnknownLocalUser("Postmaster"), 0);
    EXPECT_EQ(ms.localMail().router().isUnknownLocalUser(" "), 1);
    EXPECT_TRUE(ms.isLocalUser("ann"));
    EXPECT_FALSE(ms.isLocalUser("bob"));

    MessageId id;
    id.generate(1);
    std::ofstream(id.emlPath(), std::ios::binary) << std::string(1200, 'x');
    ASSERT_EQ(ms.messageBag().add(id, 1, email("a", "b"), false, false, false, email(), 0), 0);
    ASSERT_EQ(local.boxes().addEntry("ann", id, 1200, 0), 0);
    EXPECT_EQ(ms.localMail().mailBoxes().remainingQuota("ann", remaining, flags), 0);
    EXPECT_EQ(remaining, 3800u);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(ms.localMail().mailBoxes().remainingQuota("bob", remaining, flags), 0);
    EXPECT_EQ(remaining, 0x7FFFFFFFu);
    EXPECT_EQ(flags, kUnknownUserFlag);

    // Each dispatcher pass ends with the expiry of mail older than MaxExpiryDay.
    clock.set(2026, 5, 1);
    RefPtr<QueueDispatcher> dispatcher(new QueueDispatcher);
    server::setProcessObjects({&ms, nullptr, dispatcher.get()});
    ASSERT_NE(dispatcher->start(nullptr), 0u);
    for (int i = 0; i < 500 && dispatcher->passes() == 0; ++i) {
        dispatcher->wake();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(dispatcher->passes(), 1u);
    EXPECT_TRUE(dispatcher->stopAndJoin(5000));
    server::setProcessObjects({});
    EXPECT_EQ(local.boxes().countEntries("ann"), 0);
    EXPECT_FALSE(id.emlExists());
}

// Documents are replaced only by the postmaster and the server's own enabled users;
// the postmaster's mail gets no auto-reply.
TEST_F(MailSystemTest, DocumentAndAutoReplySenderChecks) {
    setText(key_, "PostMasterUser", "boss");
    setText(key_, "PostMasterHost", "far.test");
    MailSystem ms;
    ms.loadSettings(key_);
    ASSERT_EQ(ms.openTables(), 0);
    for (const char* name : {"ann", "off"}) {
        UserRecord r;
        r.user = name;
        ASSERT_EQ(ms.localMail().mailBoxes().addUser(r), 0);
    }
    ASSERT_EQ(ms.localMail().users().setUserFlag(std::string("off"), kUserFlagDisabled,
                                                 kUserFlagDisabled),
              0);
    ASSERT_EQ(ms.documents().setPrefix("doc-"), 0);
    ASSERT_EQ(ms.documents().addDocument(std::string("price"), {}), 0);
    AutoMailBackRecord rule;
    rule.user = "ann";
    rule.docName = "price";
    ASSERT_EQ(ms.autoReply().addRule(rule), 0);
    auto mail = [](const std::string& user, const email& sender) {
        RefPtr<DeliveryJob> job(new DeliveryJob);
        job->messageId.generate(1);
        std::ofstream(job->messageId.emlPath(), std::ios::binary)
            << "Subject: prices\r\n\r\nApples\r\n.\r\n";
        job->sender = sender;
        job->recipient = email(user, "example.com");
        job->headerFlags = 0x10;
        return job;
    };
    struct Case {
        email sender;
        int32_t replaced;
    } cases[] = {
        {email("joe", "far.test"), 1},
        {email("ann", "far.test"), 1},
        {email("off", "example.com"), 1},
        {email("nobody", "example.com"), 1},
        {email(), 1},
        {email("ann", "EXAMPLE.com"), 0},
        {email("Boss", "far.test"), 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ms.documents().onMessage(*mail("doc-price", c.sender)), c.replaced)
            << c.sender.text();

    for (const auto& [sender, answers] : std::vector<std::pair<email, int32_t>>{
             {email("boss", "far.test"), 0}, {email("joe", "far.test"), 1}}) {
        EXPECT_EQ(ms.autoReply().onMessage(*mail("ann", sender)), 0) << sender.text();
        EXPECT_EQ(ms.mailBag().pendingCount(), answers) << sender.text();
    }
    ms.closeTables();
}

} // namespace
