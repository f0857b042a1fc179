/*
 * Tests when the dial-up scheduler starts a session and what that session does. The schedule is
 * first checked alone, with a table of settings and times. For the running thread, a subclass
 * replaces the waiting step: within a budget a wait only moves a manual clock, beyond it the
 * thread parks. A test therefore prepares settings, phone book and queue, starts the scheduler,
 * waits until it is parked and then reads its waits, sessions and dial log at rest. Settings come
 * before the start, because the relay address is taken from them at that point.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/Clock.h"
#include "services/dialup/DialupScheduler.h"
#include "services/server/MailSystem.h"
#include "tests/platform/ras/PhonebookFixture.h"
#include "tests/services/delivery/SmtpPeer.h"
#include "tier3/Envelope.h"
#include "tier3/GenericDatabase.h"

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kTimetable = DialupSchedule::kTimetableBit;

// Only the time of day is filled in, since no expected value here depends on a date.
kernel::SystemTime at(uint16_t hour, uint16_t minute, uint16_t second = 0) {
    kernel::SystemTime t;
    t.hour = hour;
    t.minute = minute;
    t.second = second;
    return t;
}

// Durations are minutes, results are seconds and timetable entries are minutes after midnight. At
// 12:30:15 with entries 480 and 1080 the next one is 18:00, 330 minutes less 15 seconds away, so
// 19785. When no later entry is left today, the earliest of the next day counts: 19:00 to 08:00 is
// 780 minutes. Without a usable entry the interval applies, 7 minutes or 420 seconds.
TEST(DialupScheduleTest, TheNextWaitFollowsModeIntervalAndTimetable) {
    struct Case {
        const char* what;
        uint32_t mode;
        uint32_t workingHour;
        uint32_t duration;
        // A 0 reaches the schedule unchanged here and counts as 5 minutes. The fetch period test
        // further down publishes the same 0 through the mail system and gets 30 minutes.
        uint32_t fetch;
        std::optional<std::vector<uint16_t>> table;
        kernel::SystemTime now;
        uint64_t seconds;
    };
    const std::vector<Case> cases = {
        {"robot passes only, 0 counts as 5", 0, 0, 0, 0, {}, at(3, 0), 300},
        {"robot passes in smarthost mode", 2, kTimetable, 9, 60, {{480}}, at(3, 0), 3600},
        {"interval mode, 0 counts as 1", 1, 0xFFFFFF, 0, 60, {}, at(3, 0), 60},
        {"interval mode", 1, 0xFFFFFF, 15, 60, {{480}}, at(3, 0), 900},
        {"timetable without entries", 1, kTimetable, 7, 60, {}, at(3, 0), 420},
        {"timetable before the first entry",
         1,
         kTimetable,
         7,
         60,
         {{480, 1080}},
         at(12, 30, 15),
         330 * 60 - 15},
        {"timetable over midnight", 1, kTimetable, 7, 60, {{480, 1080}}, at(19, 0), 780 * 60},
        {"an entry equal to now is not taken",
         1,
         kTimetable,
         7,
         60,
         {{750, 800}},
         at(12, 30),
         50 * 60},
        // Stored out of order: the nearest later time, never a later one first.
        {"unsorted entries", 1, kTimetable, 7, 60, {{1080, 480}}, at(7, 0), 60 * 60},
        {"unsorted entries over midnight",
         1,
         kTimetable,
         7,
         60,
         {{1080, 480, 600}},
         at(20, 0, 30),
         720 * 60 - 30},
        {"entries that are no minute of a day",
         1,
         kTimetable,
         7,
         60,
         {{1440, 9999}},
         at(3, 0),
         420},
    };
    for (const Case& c : cases) {
        ServerSettings s(nullptr);
        s.operatingMode = c.mode;
        s.dialupWorkingHour = c.workingHour;
        s.dialupDuration = c.duration;
        s.pop3FetchDuration = c.fetch;
        s.dialupAt = c.table;
        EXPECT_EQ(DialupSchedule(s).secondsUntilNext(c.now), c.seconds) << c.what;
    }
}

TEST(DialupScheduleTest, WorkingHoursLimitOnlyIntervalDialup) {
    ServerSettings s(nullptr);
    s.operatingMode = OperatingMode::Dialup;
    // Bit n stands for hour n, so 12:30 looks at bit 12, which is clear, and 11:30 at bit 11,
    // which is set.
    s.dialupWorkingHour = 0xF00; // 08:00 to 11:59
    // Built once while s keeps changing below: the later expectations hold only because the
    // schedule looks at s on each call and keeps no copy of the mode or hours.
    DialupSchedule schedule(s);
    for (auto [hour, working] :
         {std::pair{7, false}, {8, true}, {11, true}, {12, false}, {0, false}})
        EXPECT_EQ(schedule.isWorkingHour(at(uint16_t(hour), 30)), working) << hour;
    // With the timetable bit set the hour bits no longer matter: 03:00 is accepted although bit 3
    // is clear.
    s.dialupWorkingHour = kTimetable | 0xF00;
    EXPECT_TRUE(schedule.isWorkingHour(at(3, 0)));
    // No hour bit is set, yet 03:00 is accepted, because outside dial-up mode the hours are not
    // applied.
    s.dialupWorkingHour = 0;
    s.operatingMode = 0;
    EXPECT_TRUE(schedule.isWorkingHour(at(3, 0)));
}

// A scheduler whose waits take no time: each one moves the clock on by its length,
// until the budget is spent; then it really waits (for a start request or the stop).
class SteppedScheduler : public DialupScheduler {
  public:
    SteppedScheduler(const DialupParts& parts, kernel::ManualClock& clock, size_t budget)
        : DialupScheduler(parts), clock_(clock), budget_(budget) {}

    std::vector<uint32_t> pauses() {
        std::lock_guard g(lock_);
        return pauses_;
    }
    // Waits until the scheduler waits beyond its budget the n-th time.
    bool parked(size_t n = 1) {
        // The count runs over the scheduler's whole life and is never reset, so after a first
        // parked() the next stop is parked(2). A false result means 20 seconds passed without it.
        // Once it returns true, the sessions before that wait are over and their results can be
        // compared.
        std::unique_lock g(lock_);
        return changed_.wait_for(g, 20s, [&] { return parked_ >= n; });
    }
    void addBudget(size_t n) {
        std::lock_guard g(lock_);
        budget_ += n;
    }

  protected:
    // Called on the scheduler's thread, while the test reads the same fields from its own. The
    // length is recorded before the budget is looked at, so the wait that parks is in the list
    // too: a budget of n gives n + 1 entries at the first parked().
    uint32_t pause(Event& event, uint32_t ms) override {
        {
            std::lock_guard g(lock_);
            pauses_.push_back(ms);
            if (budget_ > 0) {
                --budget_;
                // A request that is already set wins over the simulated time-out, and the clock
                // then stays where it is.
                if (event.wait(0) == WAIT_OBJECT_0) return WAIT_OBJECT_0;
                clock_.advance(ms);
                return WAIT_TIMEOUT;
            }
            ++parked_;
        }
        // The lock is released before the real wait, otherwise parked() and pauses() would block
        // for as long as the scheduler is parked.
        changed_.notify_all();
        return event.wait(30000);
    }

  private:
    kernel::ManualClock& clock_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<uint32_t> pauses_;
    size_t budget_;
    size_t parked_ = 0;
};

class DialupSchedulerTest : public PhonebookTest {
  protected:
    // The RAS functions are loaded before any entry is used. The mail directory is process-wide,
    // so its old value is kept for TearDown, and it is switched before the mail system is made and
    // opens its tables.
    void SetUp() override {
        PhonebookTest::SetUp();
        ASSERT_TRUE(loadRasApi());
        dir_ = base_ + "/mail/";
        std::filesystem::create_directories(dir_);
        previous_ = mailDirectory();
        setMailDirectory(dir_);
        system_ = std::make_unique<MailSystem>();
        ASSERT_EQ(system_->openTables(), 0);
    }
    void TearDown() override {
        // The thread works on the queue, bags and robot of system_, so it has to be joined before
        // system_ is destroyed.
        if (scheduler_) EXPECT_TRUE(scheduler_->stopAndJoin());
        scheduler_.reset();
        system_.reset();
        setMailDirectory(previous_);
        PhonebookTest::TearDown();
    }

    void use(ServerSettings& s) { system_->replaceSettings(s); }
    // The phone book's "Provider" (its dial and hang-up logged, failing with dialError
    // unless 0), dial-up mode on it with tweak's changes, and one relay row when queued.
    void dialup(const std::function<void(ServerSettings&)>& tweak, bool queued = true,
                DWORD dialError = 0) {
        addEntry("Provider", logs("up"), logs("down"), dialError);
        ServerSettings s(nullptr);
        s.operatingMode = OperatingMode::Dialup;
        s.dialupEntry = "Provider";
        tweak(s);
        use(s);
        if (queued) {
            // The row goes straight into the queue and names a message that was never stored. That
            // is enough to give a session something to dial for; queueForRelay would refuse it.
            ASSERT_EQ(
                system_->outgoingQueue().enqueue(MessageId(1, 2, 3), email("far", "remote.test")),
                0);
        }
    }
    // The budget is the number of waits that pass at once. The fixture keeps the owning pointer,
    // so the returned reference is valid until TearDown.
    SteppedScheduler& start(size_t budget) {
        MailSystem& ms = *system_;
        scheduler_ = RefPtr<SteppedScheduler>(new SteppedScheduler(
            {ms.currentSettings(), ms.mailBag(), ms.outgoingQueue(), &ms.robot(),
             RelayParts{ms.currentSettings(), ms.identity(), ms.outgoingQueue(), ms.messageBag(),
                        ms.mailBag()}},
            clock_, budget));
        // The relay is handed over separately and before the thread runs. Changing the settings
        // after this does not pass a new address through this helper.
        auto s = ms.settings();
        scheduler_->setRelay(s->outgoingSmtp.value_or(""), uint16_t(s->outgoingSmtpPort));
        EXPECT_NE(scheduler_->start(nullptr), 0u);
        return *scheduler_;
    }
    // A stored message for recipients, as the receiver leaves it; its id.
    MessageId storeMessage(const std::string& text, const std::vector<std::string>& recipients) {
        // The file is written and closed before the envelope is stored. Storing takes one
        // reference per recipient, so one recipient gives a count of 1 and three give 3.
        Envelope env;
        env.setSender("joe", "own.test");
        for (const std::string& r : recipients)
            env.addRecipient(r.substr(0, r.find('@')), r.substr(r.find('@') + 1));
        EXPECT_EQ(env.newMessageFile(1), 0);
        EXPECT_EQ(env.messageFile()->open(), 0);
        std::fwrite(text.data(), 1, text.size(), env.messageFile()->stream());
        EXPECT_EQ(env.closeFile(), 0);
        MessageId id = env.messageFile()->id();
        EXPECT_EQ(system_->mailBag().storeMessage(env, {.notices = true}), 0);
        return id;
    }

    // Declared before the objects that use it, so it is destroyed after them. The start time of
    // 12:30:15 is what the expected timetable waits are counted from.
    kernel::ManualClock clock_{2026, 12, 19, 12, 30, 15};
    kernel::ScopedClock useClock_{clock_};
    std::string dir_, previous_;
    std::unique_ptr<MailSystem> system_;
    RefPtr<SteppedScheduler> scheduler_;
};

TEST_F(DialupSchedulerTest, QueueForRelayTakesAReferenceAndGivesItBackOnFailure) {
    MessageId id = storeMessage("Subject: x\r\n\r\nbody\r\n", {"far@remote.test"});
    ASSERT_EQ(system_->messageBag().refCount(id), 1);
    MailSystem& ms = *system_;
    DialupScheduler& d = ms.dialup();
    // Storing gave the message one reference for its mailbox or send row, and the relay row adds a
    // second.
    EXPECT_EQ(d.queueForRelay(id, email("far", "remote.test")), 0);
    EXPECT_EQ(ms.messageBag().refCount(id), 2);
    EXPECT_EQ(ms.outgoingQueue().countWaiting(), 1);
    // An empty recipient cannot be queued: the reference goes again.
    EXPECT_EQ(d.queueForRelay(id, email()), OutgoingQueueBase::kNoRecipient);
    EXPECT_EQ(ms.messageBag().refCount(id), 2);
    EXPECT_EQ(ms.outgoingQueue().countWaiting(), 1);
    // A message that is not stored is not queued.
    EXPECT_NE(d.queueForRelay(MessageId(1, 2, 3), email("far", "remote.test")), 0);
    EXPECT_EQ(ms.outgoingQueue().countWaiting(), 1);
}

TEST_F(DialupSchedulerTest, DialupIsReadyOnlyInDialupModeWithAnEntry) {
    ServerSettings s(nullptr);
    DialupScheduler& d = system_->dialup();
    // The same scheduler object is asked after each change of settings, so the answer has to
    // follow the published ones. Mode 1 and a non-empty entry are both needed; the autodial name
    // counts as an entry.
    for (auto [mode, entry, ready] : {std::tuple<uint32_t, const char*, bool>{1, "Provider", true},
                                      {1, "", false},
                                      {0, "Provider", false},
                                      {2, "Provider", false},
                                      {1, ".AutoDial", true}}) {
        s.operatingMode = mode;
        s.dialupEntry = entry;
        use(s);
        EXPECT_EQ(d.isDialupReady(), ready) << mode << " " << entry;
    }
}

TEST_F(DialupSchedulerTest, AFailingEntryIsTriedRetryPlusOneTimesThenTheRowsWait) {
    dialup(
        [](ServerSettings& s) {
            s.dialupUser = "walter";
            s.dialupPassword = "line-secret";
            s.dialupDuration = 10;
            s.dialupWorkingHour = 0xFFFFFF;
            s.dialupFailedRetry = 2;
            s.dialupFailedWait = 30;
        },
        true, 678);
    // Four waits pass at once: the 10 minutes before the session and the 30 seconds after each of
    // the three attempts. The fifth, again 10 minutes, is where the scheduler parks, so the whole
    // session lies between.
    SteppedScheduler& d = start(4);
    ASSERT_TRUE(d.parked());
    // The session's wait, then three attempts each followed by 30 seconds.
    EXPECT_EQ(d.pauses(), (std::vector<uint32_t>{600000, 30000, 30000, 30000, 600000}));
    EXPECT_EQ(d.lastDialResult(), 678u);
    EXPECT_EQ(d.sessions(), 1u);
    EXPECT_EQ(log(), ""); // a failing entry runs nothing, and nothing is hung up
    EXPECT_EQ(system_->outgoingQueue().countWaiting(), 1);
}

TEST_F(DialupSchedulerTest, AtTheTimetablesTimeTheQueueGoesToTheRelayInOneConnection) {
    smtptest::AiosmtpdPeer relay("127.0.0.13", 2627);
    dialup(
        [](ServerSettings& s) {
            s.dialupWorkingHour = kTimetable;
            s.dialupAt = std::vector<uint16_t>{1080, 480}; // 18:00 and 08:00, out of order
            s.outgoingSmtp = "127.0.0.13";
            s.outgoingSmtpPort = 2627;
        },
        false);
    MessageId id = storeMessage("Subject: relayed\r\n\r\nover the line\r\n",
                                {"far1@remote.test", "far2@remote.test", "far3@remote.test"});
    for (const char* user : {"far1", "far2", "far3"})
        ASSERT_EQ(system_->dialup().queueForRelay(id, email(user, "remote.test")), 0);
    ASSERT_EQ(system_->messageBag().refCount(id), 6);

    // One wait passes at once, from 12:30:15 to 18:00, which is 19785 seconds. The session takes
    // no time on the manual clock, so the next wait is counted from exactly 18:00: 840 minutes to
    // 08:00.
    SteppedScheduler& d = start(1);
    ASSERT_TRUE(d.parked());
    // 12:30:15 to 18:00, then 18:00 to 08:00 the next day.
    EXPECT_EQ(d.pauses(), (std::vector<uint32_t>{(330 * 60 - 15) * 1000, 840 * 60 * 1000}));
    EXPECT_EQ(d.sessions(), 1u);
    EXPECT_EQ(log(), "up\ndown\n");
    ASSERT_EQ(relay.count(), 3);
    std::string first = relay.envelope(1);
    // The text from the peer's port onwards is compared. A second connection would come from
    // another port, so finding the same text in all three envelopes shows that one connection
    // carried them.
    const std::string port = first.substr(first.find("peer_port"));
    for (int n = 2; n <= 3; ++n)
        EXPECT_NE(relay.envelope(n).find(port), std::string::npos) << relay.envelope(n);
    EXPECT_EQ(system_->outgoingQueue().countWaiting(), 0);
    EXPECT_EQ(system_->messageBag().refCount(id), 3); // the send queue's own rows are left
}

TEST_F(DialupSchedulerTest, NothingToDoDialsNothing) {
    dialup([](ServerSettings& s) { s.dialupWorkingHour = 0xFFFFFF; }, false);
    SteppedScheduler& d = start(3);
    ASSERT_TRUE(d.parked());
    // Each of the three waits leads to a session, but with an empty queue none of them brings the
    // line up.
    EXPECT_EQ(d.sessions(), 3u);
    EXPECT_EQ(log(), "");
}

TEST_F(DialupSchedulerTest, AWaitOutsideTheWorkingHoursStartsAgain) {
    clock_.set(2026, 12, 19, 6, 0, 0);
    dialup([](ServerSettings& s) {
        s.dialupDuration = 60;
        s.dialupWorkingHour = 0xF00;
    });
    // 07:00 is no working hour, 08:00 is: one session, dialled and hung up.
    SteppedScheduler& d = start(2);
    ASSERT_TRUE(d.parked());
    EXPECT_EQ(d.pauses(), (std::vector<uint32_t>{3600000, 3600000, 3600000}));
    EXPECT_EQ(d.sessions(), 1u);
    EXPECT_EQ(log(), "up\ndown\n");
}

TEST_F(DialupSchedulerTest, AStartRequestEndsTheWaitWhateverTheHour) {
    dialup([](ServerSettings& s) {
        s.dialupWorkingHour = 0; // no hour is a working hour
    });
    // With no budget the first wait is already a real one, so only the request can end it in time
    // for parked(2).
    SteppedScheduler& d = start(0);
    ASSERT_TRUE(d.parked());
    EXPECT_EQ(log(), "");
    d.startSessionNow();
    ASSERT_TRUE(d.parked(2));
    EXPECT_EQ(d.sessions(), 1u);
    EXPECT_EQ(log(), "up\ndown\n");
}

TEST_F(DialupSchedulerTest, AutodialRunsTheJobsWithoutDiallingOrHangingUp) {
    dialup([](ServerSettings& s) {
        // Spelled in capitals here and in mixed case in the readiness test: the name is matched
        // without regard to case.
        s.dialupEntry = ".AUTODIAL";
        s.dialupWorkingHour = 0xFFFFFF;
    });
    SteppedScheduler& d = start(1);
    ASSERT_TRUE(d.parked());
    EXPECT_EQ(d.sessions(), 1u);
    EXPECT_EQ(log(), "");
    EXPECT_EQ(d.lastDialResult(), 0u);
}

TEST_F(DialupSchedulerTest, OutsideDialupModeOnlyTheRobotRunsEveryFetchPeriod) {
    dialup([](ServerSettings& s) {
        s.operatingMode = 0;
        s.pop3FetchDuration = 0; // taken as 30 by the settings
    });
    SteppedScheduler& d = start(2);
    ASSERT_TRUE(d.parked());
    // Two periods of 30 minutes pass and the third parks. The queued row is still there
    // afterwards, because these sessions run the robot and leave the relay queue alone.
    EXPECT_EQ(d.pauses(), (std::vector<uint32_t>{1800000, 1800000, 1800000}));
    EXPECT_EQ(d.sessions(), 2u);
    EXPECT_GE(system_->robot().passes(), 2u);
    EXPECT_EQ(log(), "");
    EXPECT_EQ(system_->outgoingQueue().countWaiting(), 1);
}

TEST_F(DialupSchedulerTest, TheEarlyFlagMakesTheFirstWaitFiveSeconds) {
    ServerSettings s(nullptr);
    s.systemFlags = kSystemFlagEarlyFirstSession;
    s.pop3FetchDuration = 60;
    use(s);
    SteppedScheduler& d = start(0);
    ASSERT_TRUE(d.parked());
    // A settings change while it waits keeps the first session early.
    clock_.advance(2000);
    d.reschedule();
    ASSERT_TRUE(d.parked(2));
    EXPECT_EQ(d.pauses(), (std::vector<uint32_t>{5000, 3000}));
    EXPECT_EQ(d.sessions(), 0u);
}

} // namespace
