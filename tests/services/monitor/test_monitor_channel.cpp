/*
 * Checks how the mail server reports its session counts to a monitor program over mailslots. The
 * Monitor helper plays that program: it owns the client slot, reads what the channel writes and
 * sends hellos to the server's slot. A channel that opens while a monitor is there greets it;
 * otherwise it takes one up after reading its hello. Sending statistics ends a counting period,
 * with or without a monitor, so the order in which a test creates monitor, sessions and channel
 * decides what arrives.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "foundation/Md5Digest.h"
#include "services/delivery/SMTPSender.h"
#include "services/monitor/MonitorChannel.h"
#include "services/server/MailSystem.h"
#include "services/smtp/SMTPSession.h"
#include "tests/platform/registry/HiveFixture.h"

namespace {

constexpr uint32_t kReadWaitMs = 5000; // a message must come well within this
using Bytes = std::vector<uint8_t>;

// A hello is the id followed by one type byte. Statistics start the same way, hence the type
// parameter.
Bytes hello(const MonitorChannel::MonitorId& id, uint8_t type = MonitorChannel::kTypeHello) {
    Bytes b(id.begin(), id.end());
    b.push_back(type);
    return b;
}

// Appends each count as four bytes, lowest first: 3 becomes 03 00 00 00.
Bytes statistics(const MonitorChannel::MonitorId& id, std::vector<uint32_t> counts) {
    Bytes b = hello(id, MonitorChannel::kTypeStatistics);
    for (uint32_t c : counts)
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<uint8_t>(c >> (8 * i)));
    return b;
}

// The monitor program's side: its own mailslot, and what it sends to the server.
class Monitor {
  public:
    Monitor() {
        EXPECT_TRUE(slot_.create(MonitorChannel::kClientSlotName, true)) << slot_.lastError();
        slot_.setReadTimeout(kReadWaitMs);
    }
    // The next message, or nothing when none came in time.
    Bytes next() {
        Bytes b(mailslot::kMaxMessageSize);
        // read takes the room in b through length and puts the size of the message there.
        uint32_t length = static_cast<uint32_t>(b.size());
        if (!slot_.read(b.data(), length)) return {};
        b.resize(length);
        return b;
    }
    uint32_t waiting() {
        uint32_t count = 0, size = 0;
        slot_.limitInfo(count, size);
        return count;
    }
    // Returns void because the ASSERT macros leave the function with a plain return.
    static void send(const std::string& instance, const Bytes& message) {
        MailslotClient c;
        ASSERT_TRUE(c.open(MonitorChannel::serverSlotName(instance))) << c.lastError();
        uint32_t length = static_cast<uint32_t>(message.size());
        ASSERT_TRUE(c.write(message.data(), length));
    }
    void close() { slot_.close(); }

  private:
    MailslotServer slot_;
};

class MonitorChannelTest : public HiveTest {
  protected:
    void SetUp() override {
        HiveTest::SetUp();
        ::setenv(mailslot::kRunDirEnvVar, (base_ + "/run").c_str(), 1);
        id_ = Md5Digest::of("vh1");
        channel_.reset(new MonitorChannel);
        channel_->setInstance("vh1", id_);
    }
    // The channel stops and is released before the variable is unset, so its slots are still found
    // under base_ while it closes. The stop must also succeed when the thread never ran or was
    // already joined.
    void TearDown() override {
        EXPECT_TRUE(channel_->stopAndJoin(kReadWaitMs));
        channel_.reset();
        ::unsetenv(mailslot::kRunDirEnvVar);
        HiveTest::TearDown();
    }
    // The backslashes of the slot name become directories below the run directory.
    std::string ownSocket() const {
        return base_ + "/run/mailslot/Tormac/QuillonMonitor/Server/vh1";
    }

    MonitorChannel::MonitorId id_{};
    RefPtr<MonitorChannel> channel_;
};

} // namespace

// A report counts the sessions that were open at any moment of the period. Two that started and
// ended give 2, then 0; one that stays open is counted again in the next period, and once more in
// the period of its end.
TEST(ConnectionCounter, ReportsEverySessionOfAPeriodAndTheOpenOnesAgain) {
    ConnectionCounter c;
    c.sessionStarted();
    c.sessionStarted();
    c.sessionEnded();
    c.sessionEnded();
    EXPECT_EQ(c.takeReport(), 2);
    EXPECT_EQ(c.takeReport(), 0);

    c.sessionStarted();
    EXPECT_EQ(c.takeReport(), 1);
    EXPECT_EQ(c.takeReport(), 1); // still open
    c.sessionEnded();
    EXPECT_EQ(c.takeReport(), 1); // open for part of the period
    EXPECT_EQ(c.takeReport(), 0);
    EXPECT_EQ(c.open(), 0);

    // reset also forgets a session that is still open.
    c.sessionStarted();
    c.reset();
    EXPECT_EQ(c.recent(), 0);
    EXPECT_EQ(c.open(), 0);
}

TEST(MonitorChannelNames, TheOwnMailslotIsNamedAfterTheInstanceWithoutDots) {
    EXPECT_EQ(MonitorChannel::serverSlotName("mail.example"),
              "Tormac\\QuillonMonitor\\Server\\mail_example");
    EXPECT_EQ(MonitorChannel::serverSlotName("vh1"), "Tormac\\QuillonMonitor\\Server\\vh1");
}

TEST_F(MonitorChannelTest, HelloAndStatisticsAreWrittenByteForByte) {
    Monitor monitor;
    ASSERT_TRUE(channel_->openChannel());
    struct stat st {};
    ASSERT_EQ(::lstat(ownSocket().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(monitor.next(), hello(id_));

    // Each kind in its own field, in the designed order.
    ConnectionCounter* kinds[] = {&channel_->smtpReceiver(), &channel_->smtpSender(),
                                  &channel_->pop3(), &channel_->robot()};
    // Kind k gets k + 1 sessions, so the counts are 1, 2, 3, 4 and a swapped pair of fields would
    // show.
    for (int k = 0; k < 4; ++k)
        for (int n = 0; n <= k; ++n)
            kinds[k]->sessionStarted();
    // The ended receiver session still counts in the first report and is gone from the second.
    channel_->smtpReceiver().sessionEnded();
    ASSERT_TRUE(channel_->sendStatistics());
    Bytes first = monitor.next();
    EXPECT_EQ(first.size(), MonitorChannel::kStatisticsSize);
    EXPECT_EQ(first, statistics(id_, {1, 2, 3, 4}));
    ASSERT_TRUE(channel_->sendStatistics());
    EXPECT_EQ(monitor.next(), statistics(id_, {0, 2, 3, 4}));
}

TEST_F(MonitorChannelTest, AMonitorThatStartsLaterIsHeardOnlyThroughItsHello) {
    ASSERT_TRUE(channel_->openChannel());
    EXPECT_FALSE(channel_->monitorSlot().isOpen());
    // Without a monitor the periods still end.
    channel_->pop3().sessionStarted();
    channel_->pop3().sessionEnded();
    ASSERT_TRUE(channel_->sendStatistics());
    EXPECT_EQ(channel_->pop3().recent(), 0);

    Monitor monitor;
    const MonitorChannel::MonitorId foreign = Md5Digest::of("vh2");
    // One message without a type byte, one for another instance's id, and one with the wrong type.
    // Reading them succeeds, yet the monitor slot stays closed.
    for (const Bytes& ignored : {Bytes(MonitorChannel::kIdSize, 0), hello(foreign),
                                 hello({}, MonitorChannel::kTypeStatistics)}) {
        Monitor::send("vh1", ignored);
        ASSERT_TRUE(channel_->readClientMessages());
        EXPECT_FALSE(channel_->monitorSlot().isOpen()) << ignored.size();
    }
    for (const MonitorChannel::MonitorId& addressed : {MonitorChannel::MonitorId{}, id_}) {
        Monitor::send("vh1", hello(addressed));
        ASSERT_TRUE(channel_->readClientMessages());
        EXPECT_TRUE(channel_->monitorSlot().isOpen());
        ASSERT_TRUE(channel_->sendStatistics());
        // The next message is already the statistics: the channel answers a hello with no hello of
        // its own.
        EXPECT_EQ(monitor.next(), statistics(id_, {0, 0, 0, 0}));
        // Closed by hand so that the second id has to open the slot again.
        channel_->monitorSlot().close();
    }
}

TEST_F(MonitorChannelTest, AMonitorThatWentAwayIsDroppedUntilItSaysHelloAgain) {
    auto monitor = std::make_unique<Monitor>();
    ASSERT_TRUE(channel_->openChannel());
    EXPECT_EQ(monitor->next(), hello(id_));
    monitor.reset();
    // Sending still succeeds when the monitor is gone; the loss shows just in the closed slot.
    ASSERT_TRUE(channel_->sendStatistics());
    EXPECT_FALSE(channel_->monitorSlot().isOpen());

    monitor = std::make_unique<Monitor>();
    ASSERT_TRUE(channel_->sendStatistics());
    EXPECT_EQ(monitor->waiting(), 0u);
    Monitor::send("vh1", hello({}));
    ASSERT_TRUE(channel_->readClientMessages());
    ASSERT_TRUE(channel_->sendStatistics());
    EXPECT_EQ(monitor->next(), statistics(id_, {0, 0, 0, 0}));
}

TEST_F(MonitorChannelTest, WithoutItsOwnMailslotTheChannelDoesNotOpen) {
    MailslotServer other;
    // Occupies the name first, so the channel cannot create its slot. It must then give up without
    // greeting the monitor.
    ASSERT_TRUE(other.create(MonitorChannel::serverSlotName("vh1"), true));
    Monitor monitor;
    EXPECT_FALSE(channel_->openChannel());
    EXPECT_FALSE(channel_->ownSlot().isOpen());
    EXPECT_FALSE(channel_->monitorSlot().isOpen());
    EXPECT_EQ(monitor.waiting(), 0u);
}

TEST_F(MonitorChannelTest, TheThreadReportsAtOnceAndItsStopRemovesTheMailslot) {
    Monitor monitor;
    ASSERT_TRUE(channel_->openChannel());
    // The session starts before the thread does, so the first statistics must already show it.
    channel_->smtpReceiver().sessionStarted();
    ASSERT_NE(channel_->start(nullptr), 0u);
    EXPECT_EQ(monitor.next(), hello(id_));
    EXPECT_EQ(monitor.next(), statistics(id_, {1, 0, 0, 0}));
    EXPECT_TRUE(channel_->stopAndJoin(kReadWaitMs));
    struct stat st {};
    EXPECT_NE(::lstat(ownSocket().c_str(), &st), 0);
}

TEST_F(MonitorChannelTest, SessionsOfTheServerCountInTheirOwnCounters) {
    MailSystem system;
    MonitorChannel& m = system.monitor();
    RefPtr<SMTPSession> receiver(new SMTPSession(system.smtpBackend()));
    SystemSenderServices sender(system.senderParts(), nullptr);

    receiver->preRun();
    sender.sessionStarted();
    system.pop3().started();
    system.pop3().started();
    EXPECT_EQ(m.smtpReceiver().open(), 1);
    EXPECT_EQ(m.smtpSender().open(), 1);
    EXPECT_EQ(m.pop3().open(), 2);
    EXPECT_EQ(m.robot().open(), 0);

    receiver->postRun();
    sender.sessionEnded();
    system.pop3().ended();
    system.pop3().ended();
    for (ConnectionCounter* c : {&m.smtpReceiver(), &m.smtpSender(), &m.pop3()})
        EXPECT_EQ(c->open(), 0);
    // No report was taken, so the two ended sessions are still recent although none is open.
    EXPECT_EQ(m.pop3().recent(), 2);
}
