/*
 * Drives the queue dispatcher over a real mail store with a clock set by hand, so that due times
 * are exact. Rows go in through the store, dispatch takes the due ones and asks a factory for a
 * sender for each, and the sender finishes its row on a thread of its own. Most tests call
 * dispatch directly on the test's thread; one starts the dispatcher's thread and wakes it.
 * Teardown must stop the dispatcher before the store goes away, since dispatcher and senders use
 * the store.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/PackedTime.h"
#include "platform/kernel/Clock.h"
#include "services/delivery/QueueDispatcher.h"
#include "tests/services/routing/MailStoreFixture.h"

namespace {

// Delivers by finishing its row, as a successful sender does.
class FinishingSender : public ThreadBase {
  public:
    // The sender keeps a reference of its own to the job, because run comes later and on another
    // thread.
    FinishingSender(MailBagSystem& bag, DeliveryJob* job)
        : bag_(bag), job_(RefPtr<DeliveryJob>::share(job)) {}
    void run() override { bag_.finishEntry(*job_); }

  private:
    MailBagSystem& bag_;
    RefPtr<DeliveryJob> job_;
};

class Dispatcher : public MailStoreTest {
  protected:
    void SetUp() override {
        // The base comes first because it provides bag_. The interval is a function that reads
        // reSend_ at each call, so a test can still change it after SetUp.
        MailStoreTest::SetUp();
        dispatcher_.reset(new QueueDispatcher);
        dispatcher_->setMailBag(bag_.get());
        dispatcher_->setReSendInterval([this] { return reSend_; });
    }
    void TearDown() override {
        // This must also succeed for a dispatcher that was never started, as in most tests here.
        EXPECT_TRUE(dispatcher_->stopAndJoin(5000));
        dispatcher_.reset();
        MailStoreTest::TearDown();
    }
    void recordAndFinish() {
        dispatcher_->setSenderFactory([this](QueueDispatcher&, DeliveryJob* job) -> ThreadBase* {
            // The factory may run on the dispatcher's thread, so the list is locked. It records
            // the order in which rows are taken, not the order in which senders finish.
            std::lock_guard<std::mutex> g(lock_);
            taken_.push_back(job->recipient.user());
            return new FinishingSender(*bag_, job);
        });
    }
    std::vector<std::string> taken() {
        std::lock_guard<std::mutex> g(lock_);
        return taken_;
    }
    // A message whose one row falls due offset seconds after the clock's time.
    void queueRow(const std::string& user, int32_t offsetSeconds) {
        // The store stamps the row with the current time, so the clock is moved ahead for the
        // store and then set back. With 600 the row falls due at 12:10 while the test goes on at
        // 12:00.
        clock_.advance(static_cast<uint32_t>(offsetSeconds) * 1000);
        ASSERT_EQ(store("S: x\r\n\r\nb\r\n.\r\n", {{user, "x.org"}}), 0);
        clock_.set(2026, 3, 10, 12, 0, 0);
    }

    kernel::ManualClock clock_{2026, 3, 10, 12, 0, 0};
    // Declared after clock_, so it is destroyed before the clock it refers to.
    kernel::ScopedClock scoped_{clock_};
    RefPtr<QueueDispatcher> dispatcher_;
    // In minutes: 30 gives a wait of 1800000 ms on an empty queue.
    uint32_t reSend_ = 30;
    std::mutex lock_;
    std::vector<std::string> taken_;
};

struct WaitCase {
    const char* name;
    uint32_t reSend;
    std::optional<int32_t> dueIn; // seconds from now; none: empty queue
    // Milliseconds: next before the one-hour cap, wait after it.
    uint64_t next, wait;
};

class DispatcherWait : public Dispatcher, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(DispatcherWait, CountsWholeMinutesUpToTheCaps) {
    const WaitCase& c = GetParam();
    reSend_ = c.reSend;
    if (c.dueIn) queueRow("a", *c.dueIn);
    EXPECT_EQ(dispatcher_->nextWaitMillis(), c.next);
    EXPECT_EQ(dispatcher_->waitMillis(), c.wait);
}

// A row adds 10 ms to its whole minutes, rounded up: 90 seconds count as 2 minutes, so 120010. A
// row far ahead stops at 31 minutes for an interval of 30, but at 61 for 120, since the interval
// counts there for at most 60. An empty queue waits the plain interval, and the largest one needs
// 64 bits: 4294967295 * 60000. The last argument turns each case's name into its test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, DispatcherWait,
    ::testing::Values(WaitCase{"EmptyQueue", 30, std::nullopt, 1800000, 1800000},
                      WaitCase{"DueNow", 30, 0, 10, 10},
                      WaitCase{"DueIn90Seconds", 30, 90, 120010, 120010},
                      WaitCase{"FarAheadStopsAtReSendPlusOne", 30, 36000, 1860010, 1860010},
                      WaitCase{"EmptyQueueLongIntervalCappedAtAnHour", 120, std::nullopt, 7200000,
                               3600000},
                      WaitCase{"FarAheadLongIntervalCapped", 120, 36000, 3660010, 3600000},
                      WaitCase{"HugeIntervalInSixtyFourBits", 0xFFFFFFFFu, std::nullopt,
                               uint64_t(0xFFFFFFFFu) * 60000, 3600000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Dispatcher, TakesDueRowsInPriorityOrderAndFinishesThem) {
    recordAndFinish();
    ASSERT_EQ(
        store("X-Priority: 5\r\n\r\nb\r\n.\r\n", {{"low", "x.org"}}, MailBagSystem::kStorePriority),
        0);
    ASSERT_EQ(store("X-Priority: 1\r\n\r\nb\r\n.\r\n", {{"high", "x.org"}},
                    MailBagSystem::kStorePriority),
              0);
    ASSERT_EQ(store("Subject: n\r\n\r\nb\r\n.\r\n", {{"normal", "x.org"}}), 0);
    // The rows were stored as low, high, normal. The order in taken() is fixed although senders
    // run side by side, because the factory records each row before its sender runs.
    dispatcher_->dispatch();
    EXPECT_TRUE(dispatcher_->senders().waitEmpty(5000));
    EXPECT_EQ(taken(), (std::vector<std::string>{"high", "normal", "low"}));
    EXPECT_EQ(bag_->pendingCount(), 0);
    EXPECT_EQ(spoolFiles(), 0u);
}

TEST_F(Dispatcher, WakeAllTakesOnlyTheFirstRowEarly) {
    recordAndFinish();
    queueRow("first", 600);
    queueRow("second", 600);
    dispatcher_->dispatch();
    EXPECT_TRUE(taken().empty());
    // Both rows are ten minutes away, and the pass before took neither. The wake brings one
    // forward; the other keeps its time.
    dispatcher_->wakeAll();
    dispatcher_->dispatch();
    EXPECT_TRUE(dispatcher_->senders().waitEmpty(5000));
    EXPECT_EQ(taken(), (std::vector<std::string>{"first"}));
}

TEST_F(Dispatcher, WithoutASenderRowsStayQueued) {
    ASSERT_EQ(store("S: x\r\n\r\nb\r\n.\r\n", {{"a", "x.org"}}), 0);
    // No factory is set here. Even a forced pass must leave the row waiting, which takeDue
    // confirms by still being able to take it.
    dispatcher_->wakeAll();
    dispatcher_->dispatch();
    EXPECT_EQ(bag_->pendingCount(), 1);
    RefPtr<DeliveryJob> job(new DeliveryJob);
    EXPECT_EQ(bag_->takeDue(*job), 0); // still waiting, not taken
}

TEST_F(Dispatcher, AStoppingDispatcherGivesItsRowBack) {
    recordAndFinish();
    ASSERT_EQ(store("S: x\r\n\r\nb\r\n.\r\n", {{"a", "x.org"}}), 0);
    // The stop is asked for before the pass, so no sender may be made and the row must remain free
    // to take.
    dispatcher_->requestStop();
    dispatcher_->dispatch();
    EXPECT_TRUE(taken().empty());
    RefPtr<DeliveryJob> job(new DeliveryJob);
    EXPECT_EQ(bag_->takeDue(*job), 0);
}

// A store whose table fails while a row is due.
class FailingBag : public MailBagSystem {
  public:
    using MailBagSystem::MailBagSystem;
    int32_t takeBatch(std::vector<RefPtr<DeliveryJob>>&, size_t, bool) override { return -1; }
    // One pending row that is due now makes the normal wait 10 ms, so the longer wait after an
    // error stands out.
    int32_t pendingCount() override { return 1; }
    int32_t nextSendTime(SystemTime& out) override {
        out = tableLocalTime();
        return 0;
    }
};

TEST_F(Dispatcher, AStorageErrorBacksTheNextPassOff) {
    recordAndFinish();
    FailingBag failing(messages_.get(), queue_.get());
    dispatcher_->setMailBag(&failing);
    EXPECT_EQ(dispatcher_->waitMillis(), 10u);
    dispatcher_->dispatch();
    // The longer wait is given once: the call after it is back at 10 ms, so reading the value also
    // uses it up.
    EXPECT_EQ(dispatcher_->waitMillis(), QueueDispatcher::kStorageErrorWaitMs);
    EXPECT_EQ(dispatcher_->waitMillis(), 10u);
    // failing ends with this test, before TearDown stops the dispatcher, so the real store has to
    // be back in place.
    dispatcher_->setMailBag(bag_.get());
}

TEST_F(Dispatcher, AWakeAfterAStoreDeliversAtOnceAndStopJoins) {
    recordAndFinish();
    // With an empty queue the thread would wait 30 minutes, so delivery within the ten seconds of
    // the loop below depends on the wake.
    ASSERT_NE(dispatcher_->start(nullptr), 0u);
    // The first pass may run before the store; the wake after it must be seen.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(store("S: x\r\n\r\nb\r\n.\r\n", {{"woken", "x.org"}}), 0);
    dispatcher_->wake();
    // Until the row is gone, not only taken: a taken row is no longer pending
    // while its sender may not even have started.
    // The spool file goes in the background after the row.
    auto rowsLeft = [&] {
        return bag_->pendingCount() + queue_->countWhere("SENDSTATUS=1") + spoolFiles();
    };
    for (int i = 0; i < 1000 && rowsLeft() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(rowsLeft(), 0);
    EXPECT_EQ(taken(), (std::vector<std::string>{"woken"}));
    EXPECT_EQ(spoolFiles(), 0u);
    EXPECT_TRUE(dispatcher_->stopAndJoin(5000));
    EXPECT_FALSE(dispatcher_->running());
}

TEST_F(Dispatcher, SenderGroupLimitIsNeverZero) {
    // A limit of zero would leave no room for any sender, so at least one is kept.
    dispatcher_->senders().setLimit(0);
    EXPECT_GE(dispatcher_->senders().limit(), 1);
}

} // namespace
