// The sender over the real mail store and local routing: the queue is run the way
// the dispatcher runs it, one sender per due row, until nothing is due.
#include <filesystem>
#include <gtest/gtest.h>

#include "foundation/NtAccounts.h"
#include "services/delivery/SMTPSender.h"
#include "services/routing/LocalMail.h"
#include "services/server/MailSystem.h"
#include "services/server/ServerMain.h"
#include "tests/platform/registry/HiveFixture.h"
#include "tests/services/delivery/SmtpPeer.h"

using namespace smtptest;

namespace {

// Each test gets its own settings key and open tables, with mailboxes for alice and bob. Alice is
// the sender in store(), so her mailbox is where a report about a failed recipient lands.
class SenderLocalTest : public HiveTest {
  protected:
    void SetUp() override {
        HiveTest::SetUp();
        dir_ = base_ + "/mail/";
        std::filesystem::create_directories(dir_);
        // The directory is set before the tables are opened and messages are spooled. The setting
        // outlives the fixture, so TearDown puts it back to "./".
        setMailDirectory(dir_);
        HKEY key = create("SOFTWARE\\Tormac Workshop\\Quillon\\vh1");
        setText(key, "DomainName", "own.test");
        setDword(key, "SystemFlags", HostPolicy::kSystemFlagNoOwnAddresses);
        system_.loadSettings(key);
        server::setProcessObjects({&system_, nullptr, nullptr});
        system_.identity().setOwnHostName("own.test");
        system_.identity().hostNames = {"own.test"};
        system_.identity().addresses = {0x7F000001};
        ASSERT_EQ(system_.openTables(), 0);
        ntAccounts().createGroups();
        services_ = std::make_unique<SystemSenderServices>(system_.senderParts(), nullptr);
        // Without a router the sender cannot hand mail for own.test to a mailbox; one test empties
        // it to show that.
        services_->setLocalRouter(localRouter(system_.localMail().router()));
        for (const char* name : {"alice", "bob"}) {
            UserRecord r;
            r.user = name;
            r.password = "pw";
            ASSERT_EQ(system_.localMail().mailBoxes().addUser(r), 0);
        }
    }
    void TearDown() override {
        // The services were built from parts of system_, so they go before its tables are closed.
        services_.reset();
        system_.closeTables();
        server::setProcessObjects({});
        setMailDirectory("./");
        HiveTest::TearDown();
    }

    void store(const std::vector<std::string>& recipients) {
        Envelope env;
        env.setSender("alice", "own.test");
        for (const auto& r : recipients)
            ASSERT_EQ(env.addRecipientText("<" + r + ">"), 0);
        ASSERT_EQ(env.newMessageFile(1), 0);
        ASSERT_EQ(env.messageFile()->open(), 0);
        // The text is written in its stored form, ending with the lone dot line.
        const std::string text = "Subject: hello\r\n\r\nfor bob and carol\r\n.\r\n";
        std::fwrite(text.data(), 1, text.size(), env.messageFile()->stream());
        ASSERT_EQ(env.closeFile(), 0);
        // Notices must be asked for here, or the refusal of carol would produce no report to
        // alice.
        ASSERT_EQ(system_.mailBag().storeMessage(env, {.notices = true}), 0);
    }
    // One sender per due row, as the dispatcher starts them.
    int runQueue() {
        // The limit of 20 ends the loop if a row keeps coming due. The result counts sender runs,
        // not delivered messages, and includes runs for reports queued by earlier ones.
        int jobs = 0;
        for (; jobs < 20; ++jobs) {
            RefPtr<DeliveryJob> job(new DeliveryJob);
            if (system_.mailBag().takeDue(*job) != 0) break;
            auto* view = new DeliveryJobView(job.get());
            SMTPSender* sender = new SMTPSender(*services_);
            sender->setEntry(view);
            // This gives up the creator's reference, so view is not used below this point.
            view->release();
            sender->run();
            sender->release();
        }
        return jobs;
    }
    // The texts of the spool files whose subject starts the given way.
    std::vector<std::string> spoolsWithSubject(const std::string& subject) {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir_)) {
            if (e.path().extension() != ".EML") continue;
            std::string text = readFile(e.path());
            // The leading line break skips a Subject on the very first line of a file, as in the
            // message written by store().
            if (text.find("\r\nSubject: " + subject) != std::string::npos) out.push_back(text);
        }
        return out;
    }

    std::string dir_;
    int32_t entries(const std::string& user) {
        return system_.localMail().boxes().countEntries(user);
    }

    MailSystem system_;
    std::unique_ptr<SystemSenderServices> services_;
};

TEST_F(SenderLocalTest, LocalMailboxAndAReportOfTheRemoteRefusalForTheSender) {
    DnsZone zone(
        {"--mx-host=remote.test,mx1.remote.test,10", "--host-record=mx1.remote.test,127.0.0.11"});
    AiosmtpdPeer mx1("127.0.0.11", 25, {{"carol", "550 5.1.1 no such user here"}});
    store({"bob@own.test", "carol@remote.test"});
    EXPECT_EQ(runQueue(), 3); // bob, carol, then the report for alice
    EXPECT_EQ(system_.mailBag().pendingCount(), 0);
    EXPECT_EQ(entries("bob"), 1);
    EXPECT_EQ(entries("alice"), 1);
    // The exchanger refused its only recipient, so it kept no message.
    EXPECT_EQ(mx1.count(), 0);
    auto reports = spoolsWithSubject("Returned mail: ");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("Subject: Returned mail: Host reject action (550) \r\n"),
              std::string::npos);
    EXPECT_NE(reports[0].find("To: <alice@own.test>\r\n"), std::string::npos);
    EXPECT_NE(reports[0].find("RECEIVER SAID: 550 5.1.1 no such user here\r\n"), std::string::npos);
    EXPECT_NE(reports[0].find("\r\n\r\nSubject: hello\r\n\r\nfor bob and carol\r\n"),
              std::string::npos);
}

TEST_F(SenderLocalTest, WithoutLocalDeliveryTheRecipientWaits) {
    services_->setLocalRouter({});
    store({"bob@own.test"});
    // A count of 1 also shows that the row was put off: had it still been due, the loop would have
    // taken it again.
    EXPECT_EQ(runQueue(), 1);
    EXPECT_EQ(system_.mailBag().pendingCount(), 1);
    EXPECT_EQ(entries("bob"), 0);
    EXPECT_TRUE(spoolsWithSubject("Returned mail: ").empty());
}

} // namespace
