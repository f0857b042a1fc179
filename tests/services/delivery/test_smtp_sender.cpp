/*
 * Runs single delivery attempts of the sender over real sockets and a local DNS zone, with a
 * recording double in place of the server services. The tests adjust row and services.config, call
 * deliver() once per attempt, and then read the counters, the reports or the job's history. A
 * routing callback decides whether a host is treated as remote, delivered, changed or failed, so
 * local delivery and forwarding are tested without mailboxes. Retry state lives in row, which
 * deliver() updates after a requeue, while each attempt gets a new job.
 */
#include "services/delivery/SMTPSender.h"

#include <functional>
#include <gtest/gtest.h>

#include "foundation/SystemEvent.h"
#include "platform/kernel/Clock.h"
#include "services/server/MailSystem.h"
#include "services/server/ServerMain.h"
#include "tests/platform/registry/HiveFixture.h"
#include "tests/services/delivery/SmtpPeer.h"

using namespace smtptest;

namespace {

struct StoredReport {
    std::string to;
    std::string subject;
    std::string text;
};

// The sender's view of the server, reduced to counters and lists. An attempt that ends the row
// shows in finished, one put off shows in requeued, and reports are kept as text for comparison.
class TestServices : public SenderServices {
  public:
    SenderSettings settings() override { return config; }
    RouteResult routeRecipient(ResolvedHost& host, SenderJob& job) override {
        routed.push_back(host.firstName());
        // With no callback set, a host counts as remote and the mail goes out over SMTP.
        return route ? route(host, job) : RouteResult::Remote;
    }
    int32_t finishEntry(SenderJob&) override { return ++finished, 0; }
    int32_t requeue(SenderJob& job) override {
        ++requeued;
        requeuedRetries = job.record().retries;
        requeuedAt = job.record().nextSendTime;
        return requeueResult;
    }
    int32_t storeReport(SystemMail& report) override {
        StoredReport s;
        // Expects at least one recipient in the report, and its spool file to be complete by the
        // time it is handed over.
        s.to = report.envelope().recipients()[0]->text();
        s.text = readFile(report.messageId().emlPath());
        size_t at = s.text.find("Subject: ");
        // "Subject: " is 9 characters long, so the slice runs from after it to the line end. A
        // trailing space stays, as in "Returned mail: Host reject action (550) ".
        s.subject = s.text.substr(at + 9, s.text.find("\r\n", at) - at - 9);
        reports.push_back(s);
        return 0;
    }
    void wakeDispatcher() override { ++wakes; }
    int32_t requestUnsubscribe(const std::string& title, const email& member) override {
        unsubscribed.push_back(title + " " + member.text());
        return 1;
    }
    // Dial-up is reported as not ready and queueing for relay fails, so Dialup mode is left with
    // direct attempts.
    bool isDialupReady() override { return false; }
    int32_t queueForRelay(const email&, const MessageId&) override { return -1; }
    // Receipts are only possible in tests that set receiptTo.
    bool receiptAddress(const MessageId&, email& address) override {
        if (receiptTo.isEmpty()) return false;
        address = receiptTo;
        return true;
    }
    bool isLocalName(const std::string& name) override { return name == localName; }
    const HostIdentity& identity() override { return *host; }

    SenderSettings config;
    // Not owned; it must be set before a sender runs, since identity() dereferences it.
    HostIdentity* host = nullptr;
    std::string localName;
    std::function<RouteResult(ResolvedHost&, SenderJob&)> route;
    std::vector<std::string> routed;
    int finished = 0, requeued = 0, wakes = 0;
    uint32_t requeuedRetries = 0;
    int32_t requeueResult = 0;
    SystemTime requeuedAt{};
    std::vector<StoredReport> reports;
    std::vector<std::string> unsubscribed;
    email receiptTo;
};

class SenderTest : public HiveTest {
  protected:
    void SetUp() override {
        HiveTest::SetUp();
        HKEY k = create("SOFTWARE\\Tormac Workshop\\Quillon\\vh1");
        setText(k, "DomainName", "own.test");
        system.loadSettings(k);
        server::setProcessObjects({&system});
        system.identity().setOwnHostName("own.test");
        services.host = &system.identity();
        system.identity().hostNames = {"mail.own.test"};
        system.identity().addresses = {0x7F000001};
        services.config.systemFlags = kSystemFlagUseDnsAddress;
        services.config.dnsAddress = 0x7F000001;
        row.sender = email("alice", "own.test");
        row.recipient = email("bob", "remote.test");
        row.storedRecipient = row.recipient;
        row.messageId = MessageId(7, 8, 9);
        row.wantsNotices = 1;
        mail.spool(row.messageId, kStored);
    }
    void TearDown() override {
        // The flag outlives the fixture; left at 1 it would make the senders of later tests return
        // without delivering.
        stopFlag = 0;
        HiveTest::TearDown();
    }

    // Runs one sender in this thread over a new job made from the row, as the
    // dispatcher makes one per attempt; a requeue writes the retries back.
    void deliver() {
        job.reset(new DeliveryJob);
        // Only the record part is copied, so the job's history starts empty and holds just this
        // attempt. The job stays in the fixture after the run for the tests to inspect.
        static_cast<DeliveryRecord&>(*job) = row;
        auto* view = new DeliveryJobView(job.get());
        SMTPSender* sender = new SMTPSender(services);
        sender->setEntry(view);
        view->release();
        int before = services.requeued;
        sender->run();
        sender->release();
        // A run that finishes the row leaves the retries alone; only a new requeue carries them
        // into the next attempt.
        if (services.requeued != before) row.retries = services.requeuedRetries;
    }
    std::vector<std::string> actors() const {
        std::vector<std::string> out;
        for (const auto& e : job->history())
            out.push_back(e->actor + ":" + std::to_string(e->code));
        return out;
    }

    const std::string kStored = "Subject: to remote\r\n\r\nbody line\r\n..dot\r\n.\r\n";
    // mx2 is listed before mx1 although its preference is 20 against 10, so a sender that took the
    // listed order would be caught. nowhere.deadmx.test has no address, and the exchanger of
    // own-mx.test is this server's own host name.
    const std::vector<std::string> kZone = {
        "--mx-host=remote.test,mx2.remote.test,20", "--mx-host=remote.test,mx1.remote.test,10",
        "--host-record=mx1.remote.test,127.0.0.11", "--host-record=mx2.remote.test,127.0.0.12",
        "--host-record=direct.test,127.0.0.14",     "--mx-host=deadmx.test,nowhere.deadmx.test,10",
        "--host-record=deadmx.test,127.0.0.15",     "--mx-host=own-mx.test,mail.own.test,10",
        "--host-record=mail.own.test,127.0.0.1"};
    MailSystem system;
    MailDirectory mail;
    TestServices services;
    DeliveryRecord row;
    RefPtr<DeliveryJob> job;
};

TEST_F(SenderTest, SecondExchangerTakesTheMailWhenTheFirstRefuses) {
    DnsZone zone(kZone);
    AiosmtpdPeer mx2("127.0.0.12", 25); // nothing listens on mx1
    deliver();
    EXPECT_EQ(services.finished, 1);
    EXPECT_EQ(services.requeued, 0);
    EXPECT_TRUE(services.reports.empty());
    ASSERT_EQ(mx2.count(), 1);
    EXPECT_EQ(mx2.message(1), "Subject: to remote\r\n\r\nbody line\r\n.dot\r\n");
    // The history keeps the hosts in the order tried; the 0 belongs to the exchanger that took the
    // mail.
    EXPECT_EQ(actors(), (std::vector<std::string>{"remote.test:1", "mx1.remote.test:3",
                                                  "mx2.remote.test:0"}));
    EXPECT_EQ(services.routed,
              (std::vector<std::string>{"remote.test", "mx1.remote.test", "mx2.remote.test"}));
}

TEST_F(SenderTest, DomainAddressesWhenNoExchangerResolves) {
    DnsZone zone(kZone);
    row.recipient = email("bob", "deadmx.test");
    AiosmtpdPeer direct("127.0.0.15", 25);
    deliver();
    EXPECT_EQ(services.finished, 1);
    EXPECT_EQ(direct.count(), 1);

    // No exchanger at all: the domain's own address.
    row.recipient = email("carl", "direct.test");
    AiosmtpdPeer own("127.0.0.14", 25);
    deliver();
    EXPECT_EQ(services.finished, 2);
    EXPECT_EQ(own.count(), 1);
}

TEST_F(SenderTest, TemporaryRepliesRescheduleWarnAtHalfAndGiveUpAtTheEnd) {
    DnsZone zone(kZone);
    ScriptedPeer::Script busy;
    busy.replies["RCPT"] = "451 4.3.0 try again later\r\n";
    // The clock stands still, so each requeue gives the same time: 10:00 + 6 for the priority + 30
    // - 4 is 10:32.
    kernel::ManualClock clock(2026, 12, 18, 10, 0, 0);
    kernel::ScopedClock installed(clock);
    struct Case {
        uint32_t maxSendRetry;
        std::vector<std::string> subjects; // the reports, in order
    } const cases[] = {
        {4, {"Returned mail: Warning", "Returned mail: Host reject action (451) "}},
        {1, {"Returned mail: Host reject action (451) "}}, // half of 1 is 0: no warning
    };
    for (const auto& c : cases) {
        // Fresh services clear the counters and reports of the previous case, but also the host
        // pointer and the DNS settings, which is why these are set again.
        services = TestServices();
        services.host = &system.identity();
        services.config.systemFlags = kSystemFlagUseDnsAddress;
        services.config.dnsAddress = 0x7F000001;
        services.config.maxSendRetry = c.maxSendRetry;
        services.config.reSendInterval = 30;
        row.priority = 6;
        row.retries = 0;
        // The row is requeued maxSendRetry times and the attempt after that gives up. For 4 that
        // means a requeue after attempts 1 to 4, with a warning at 2, half of 4, and the final
        // report at attempt 5.
        for (uint32_t attempt = 1; attempt <= c.maxSendRetry + 1; ++attempt) {
            ScriptedPeer mx1("127.0.0.11", 25, busy);
            ScriptedPeer mx2("127.0.0.12", 25, busy);
            deliver();
            EXPECT_EQ(job->retries, attempt);
            if (attempt <= c.maxSendRetry) {
                EXPECT_EQ(services.requeued, int(attempt));
                EXPECT_EQ(services.finished, 0);
                // now + priority + ReSendInterval - 4 minutes
                EXPECT_EQ(services.requeuedAt.hour, 10);
                EXPECT_EQ(services.requeuedAt.minute, 32);
            }
        }
        EXPECT_EQ(services.finished, 1) << c.maxSendRetry;
        std::vector<std::string> subjects;
        for (const auto& r : services.reports)
            subjects.push_back(r.subject);
        EXPECT_EQ(subjects, c.subjects);
        EXPECT_EQ(services.reports.back().to, "alice@own.test");
        EXPECT_NE(services.reports.back().text.find("RECEIVER SAID: 451 4.3.0 try again later\r\n"),
                  std::string::npos);
        if (c.maxSendRetry == 4) {
            EXPECT_NE(services.reports[0].text.find("Failed to send this message for 2 times.\r\n"
                                                    "The mail server will try to resend it for 4 "
                                                    "times"),
                      std::string::npos);
        }
    }
}

TEST_F(SenderTest, PermanentRefusalIsReportedAtOnce) {
    DnsZone zone(kZone);
    AiosmtpdPeer mx1("127.0.0.11", 25, {{"bob", "550 5.1.1 <bob@remote.test>: no such user"}});
    AiosmtpdPeer mx2("127.0.0.12", 25, {{"bob", "550 5.1.1 <bob@remote.test>: no such user"}});
    deliver();
    EXPECT_EQ(services.requeued, 0);
    EXPECT_EQ(services.finished, 1);
    EXPECT_EQ(services.wakes, 1);
    ASSERT_EQ(services.reports.size(), 1u);
    EXPECT_EQ(services.reports[0].subject, "Returned mail: Host reject action (550) ");
    EXPECT_NE(services.reports[0].text.find("Subject: to remote"), std::string::npos);
    EXPECT_EQ(mx1.count() + mx2.count(), 0);
}

TEST_F(SenderTest, DroppedAfterTheDataIsDeliveredOnce) {
    DnsZone zone(kZone);
    ScriptedPeer::Script drop;
    drop.closeAfterData = true;
    ScriptedPeer mx1("127.0.0.11", 25, drop);
    deliver();
    EXPECT_EQ(services.finished, 1);
    // A requeue here would send the recipient a second copy, as mx1 already has the whole text.
    EXPECT_EQ(services.requeued, 0);
    EXPECT_EQ(mx1.data(), kStored);
}

TEST_F(SenderTest, SmarthostAfterDirectAttemptsAndUnknownModes) {
    DnsZone zone(kZone);
    // The zone has no entry for nothing.test, so direct delivery finds no host and the smarthost
    // gets the mail.
    row.recipient = email("dan", "nothing.test");
    services.config.operatingMode = OperatingMode::Smarthost;
    services.config.outgoingSmtp = "127.0.0.13";
    services.config.outgoingSmtpPort = 2526;
    {
        // The peer lives only in this block, so the next run finds the smarthost gone.
        AiosmtpdPeer smarthost("127.0.0.13", 2526);
        deliver();
        EXPECT_EQ(services.finished, 1);
        EXPECT_EQ(smarthost.count(), 1);
        EXPECT_TRUE(services.reports.empty());
    }
    // Every smarthost address failed: given up, never rescheduled.
    deliver();
    EXPECT_EQ(services.finished, 2);
    EXPECT_EQ(services.requeued, 0);
    EXPECT_EQ(services.reports.size(), 1u);

    // Relay over dial-up without a dial-up connection: direct attempts, then given up.
    services.config.operatingMode = OperatingMode::Dialup;
    deliver();
    EXPECT_EQ(services.finished, 3);
    EXPECT_EQ(services.requeued, 0);
    ASSERT_EQ(services.reports.size(), 2u);
    // The heavier "host unknown" of the direct attempt names the report.
    EXPECT_EQ(services.reports[1].subject, "Returned mail: Host unknown");
    EXPECT_NE(services.reports[1].text.find("REASON: Host unknown\r\n"), std::string::npos);

    // An unknown mode delivers directly and never through the smarthost.
    services.config.operatingMode = 7;
    row.recipient = email("bob", "remote.test");
    AiosmtpdPeer smarthost("127.0.0.13", 2526);
    AiosmtpdPeer mx1("127.0.0.11", 25);
    deliver();
    EXPECT_EQ(mx1.count(), 1);
    EXPECT_EQ(smarthost.count(), 0);
}

TEST_F(SenderTest, ForwardingLoopIsReportedAndEndsTheRow) {
    // Changed asks the sender to route again. This callback never settles, so the first pass plus
    // kMaxHops further ones give kMaxHops + 1 calls before the sender gives up.
    services.route = [](ResolvedHost&, SenderJob&) { return RouteResult::Changed; };
    deliver();
    EXPECT_EQ(services.routed.size(), size_t(kMaxHops + 1));
    EXPECT_EQ(services.finished, 1);
    ASSERT_EQ(services.reports.size(), 1u);
    EXPECT_EQ(services.reports[0].subject, "Returned mail: Forwarding error");
    EXPECT_NE(services.reports[0].text.find("the forwarding chain constitute a loop."),
              std::string::npos);
}

TEST_F(SenderTest, ExceptionRetriesLaterAndShortestDelayIsOneMinute) {
    kernel::ManualClock clock(2026, 12, 18, 23, 59, 30);
    kernel::ScopedClock installed(clock);
    // 0 + 3 - 4 gives -1 minute, which is raised to 1. From 23:59:30 that leads to 00:00:30 on the
    // next day, so the date has to roll over too.
    services.config.reSendInterval = 3;
    row.priority = 0;
    services.route = [](ResolvedHost&, SenderJob&) -> RouteResult {
        throw std::runtime_error("x");
    };
    deliver();
    EXPECT_EQ(services.requeued, 1);
    EXPECT_EQ(services.finished, 0);
    EXPECT_EQ(services.requeuedAt.day, 19);
    EXPECT_EQ(services.requeuedAt.hour, 0);
    EXPECT_EQ(services.requeuedAt.minute, 0);
    // An attempt that ended in an exception still counts as a retry, as one with a temporary
    // refusal does.
    EXPECT_EQ(job->retries, 1u);
}

TEST_F(SenderTest, LocalDeliveryReceiptAndListMembers) {
    DnsZone zone(kZone);
    row.recipient = row.storedRecipient = email("bob", "direct.test");
    services.route = [](ResolvedHost&, SenderJob& j) {
        j.clearCurrentCode(); // as local delivery does once it took the message
        j.setDeliveredLocally(true);
        return RouteResult::Delivered;
    };
    services.receiptTo = email("alice", "own.test");
    row.sendFlags = 0x2;
    row.listTitle = "team";
    deliver();
    EXPECT_EQ(services.finished, 1);
    ASSERT_EQ(services.reports.size(), 1u);
    EXPECT_EQ(services.reports[0].subject, "Returned mail: Receipt");
    EXPECT_TRUE(services.unsubscribed.empty()); // delivered: the member stays

    services.config.systemFlags |= kSystemFlagNoReceipts;
    deliver();
    EXPECT_EQ(services.reports.size(), 1u);

    // A list copy that fails for good drops its member before the report.
    services.route = [](ResolvedHost&, SenderJob& j) {
        // The status recorded here names the report, "User unknown" below, and the failure ends
        // the row.
        j.recordStatus(kStatusUserUnknown);
        return RouteResult::Failed;
    };
    deliver();
    EXPECT_EQ(services.unsubscribed, std::vector<std::string>{"team bob@direct.test"});
    EXPECT_EQ(services.reports.back().subject, "Returned mail: User unknown");
    EXPECT_EQ(services.finished, 3);

    // Mail that wants no notices is never reported on.
    row.wantsNotices = 0;
    // The failing callback is still in place, so with notices wanted this run would add another
    // report.
    size_t before = services.reports.size();
    deliver();
    EXPECT_EQ(services.reports.size(), before);
}

TEST_F(SenderTest, ExchangerThatIsThisServerDeliversLocally) {
    DnsZone zone(kZone);
    row.recipient = email("bob", "own-mx.test");
    services.route = [](ResolvedHost& host, SenderJob& j) {
        // The domain itself is remote; only the exchanger's name ends the delivery, so no peer is
        // needed on 127.0.0.1.
        if (host.firstName() != "mail.own.test") return RouteResult::Remote;
        j.setDeliveredLocally(false);
        return RouteResult::Delivered;
    };
    deliver();
    EXPECT_EQ(services.finished, 1);
    EXPECT_EQ(services.routed, (std::vector<std::string>{"own-mx.test", "mail.own.test"}));
}

TEST_F(SenderTest, OwnDomainIsRoutedOnItsNameWithoutALookUp) {
    // The zone gives the domain an address: a look-up would have found it.
    DnsZone zone({"--host-record=own.test,127.0.0.21", "--host-record=other.test,127.0.0.22"});
    std::vector<size_t> addressesSeen;
    services.route = [&](ResolvedHost& host, SenderJob& j) {
        // The number of addresses tells whether a look-up was made: 0 for own.test, which
        // isLocalName() accepts, and 1 for other.test, which goes through the zone.
        addressesSeen.push_back(host.addresses.size());
        j.setDeliveredLocally(true);
        return RouteResult::Delivered;
    };
    services.localName = "own.test";
    row.recipient = row.storedRecipient = email("bob", "own.test");
    deliver();
    row.recipient = row.storedRecipient = email("bob", "other.test");
    deliver();
    EXPECT_EQ(services.routed, (std::vector<std::string>{"own.test", "other.test"}));
    EXPECT_EQ(addressesSeen, (std::vector<size_t>{0, 1}));
    EXPECT_EQ(services.finished, 2);
}

TEST_F(SenderTest, StopLeavesTheRowAsItIs) {
    // Set before the run, the flag stops the sender ahead of routing. The row is neither finished
    // nor requeued, so its retries and send time stay as they were.
    stopFlag = 1;
    deliver();
    EXPECT_EQ(services.finished + services.requeued, 0);
    EXPECT_TRUE(services.routed.empty());
}

} // namespace
