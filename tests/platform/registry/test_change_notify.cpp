/*
 * Checks when a change to a registry key ends a wait or sets an event. The fixture holds two
 * handles on one key, because the result depends on which handle and which thread made the change
 * and on whether it came before or after the wait began. Tests either block in a synchronous call
 * on a second thread or arm an event, make a change and wait for it. Positive checks get a long
 * limit and return early, while quiet checks spend their whole short limit. An armed event is
 * cancelled before it goes out of scope, unless its key was closed first.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/kernel/EventObject.h"
#include "platform/registry/ChangeWatch.h"
#include "tests/platform/registry/HiveFixture.h"

namespace {

constexpr uint32_t kSoonMs = 5000; // a change must be seen well within this
constexpr uint32_t kQuietMs = 200; // no change is reported in this long

constexpr DWORD kFilter =
    REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES | REG_NOTIFY_CHANGE_LAST_SET;

// Arms an event on k and tells whether it is set within ms. A change already pending on the handle
// counts too, so tests also call this to consume one. The event is local, so it is cancelled
// before the return.
bool fires(HKEY k, uint32_t ms) {
    kernel::EventObject ev(false, false);
    EXPECT_EQ(RegNotifyChangeKeyValue(k, 0, kFilter, &ev, 1), ERROR_SUCCESS);
    bool r = ev.wait(ms) == kernel::kWaitObject0;
    RegCancelChangeNotify(k, &ev);
    return r;
}

} // namespace

class ChangeNotify : public HiveTest {
  protected:
    // The base SetUp comes first, since create and open need the hive path it sets. Both handles
    // name the same key: tests mostly wait on key_ and write through writer_ to get a change that
    // is foreign to the waiting handle.
    void SetUp() override {
        HiveTest::SetUp();
        key_ = create("Software\\Quillon\\vh1\\CMD");
        writer_ = open("Software\\Quillon\\vh1\\CMD");
    }
    HKEY key_ = nullptr, writer_ = nullptr;
};

// Covers a caller that reads a value and only then waits. The write of 200 falls between the two,
// so the wait must end on a change recorded earlier. The writes of 0 and 200 are reported
// together: one wait uses up both.
TEST_F(ChangeNotify, ChangeBetweenReadAndWaitIsNotMissed) {
    ASSERT_EQ(setDword(writer_, "CMD", 0), ERROR_SUCCESS);
    EXPECT_EQ(getDword(key_, "CMD"), 0u);
    ASSERT_EQ(setDword(writer_, "CMD", 200), ERROR_SUCCESS); // before the wait starts
    auto waited = std::async(std::launch::async,
                             [&] { return RegNotifyChangeKeyValue(key_, 0, kFilter, nullptr, 0); });
    ASSERT_EQ(waited.wait_for(std::chrono::milliseconds(kSoonMs)), std::future_status::ready);
    EXPECT_EQ(waited.get(), ERROR_SUCCESS);
    EXPECT_EQ(getDword(key_, "CMD"), 200u);
    // That change was consumed: nothing more is pending.
    EXPECT_FALSE(fires(key_, kQuietMs));
}

TEST_F(ChangeNotify, SynchronousWaitWakesOnALaterWrite) {
    auto waited = std::async(std::launch::async,
                             [&] { return RegNotifyChangeKeyValue(key_, 0, kFilter, nullptr, 0); });
    // Still blocked after 200 ms means that nothing was pending, so it is the write below that
    // ends the wait.
    EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(kQuietMs)), std::future_status::timeout);
    ASSERT_EQ(setDword(writer_, "CMD", 1), ERROR_SUCCESS);
    ASSERT_EQ(waited.wait_for(std::chrono::milliseconds(kSoonMs)), std::future_status::ready);
    EXPECT_EQ(waited.get(), ERROR_SUCCESS);
}

TEST_F(ChangeNotify, EveryKindOfChangeFiresEqualValuesIncluded) {
    ASSERT_EQ(setDword(writer_, "CMD", 200), ERROR_SUCCESS);
    // Left pending, this write would set the event of the first case as soon as it is armed.
    ASSERT_TRUE(fires(key_, kSoonMs)); // consume the first write
    // The cases run in order and build on each other: "value deleted" removes the "Other" written
    // just before it, and "subkey deleted" removes "Sub".
    struct Case {
        const char* what;
        std::function<LSTATUS()> change;
    } cases[] = {
        {"equal value", [&] { return setDword(writer_, "CMD", 200); }},
        {"new value", [&] { return setText(writer_, "Other", "x"); }},
        {"value deleted", [&] { return RegDeleteValueA(writer_, "Other"); }},
        {"subkey created",
         [&] {
             HKEY s = nullptr;
             LSTATUS r = RegCreateKeyExA(writer_, "Sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &s,
                                         nullptr);
             RegCloseKey(s);
             return r;
         }},
        {"subkey deleted", [&] { return RegDeleteKeyA(writer_, "Sub"); }},
    };
    for (auto& c : cases) {
        // A new event for each case, so that a signal from the previous one cannot count. Finding
        // it unset right after arming also shows that the previous change was used up.
        kernel::EventObject ev(true, false);
        ASSERT_EQ(RegNotifyChangeKeyValue(key_, 0, kFilter, &ev, 1), ERROR_SUCCESS);
        EXPECT_FALSE(ev.isSet()) << c.what;
        ASSERT_EQ(c.change(), ERROR_SUCCESS) << c.what;
        EXPECT_EQ(ev.wait(kSoonMs), kernel::kWaitObject0) << c.what;
        RegCancelChangeNotify(key_, &ev);
    }
}

TEST_F(ChangeNotify, ChangesBelowTheKeyDoNotFireIt) {
    // A new direct subkey changes the watched key itself, but a value written inside that subkey
    // does not. The creation has to be consumed first, or the quiet check would report it.
    HKEY sub = create("Software\\Quillon\\vh1\\CMD\\Below");
    ASSERT_TRUE(fires(key_, kSoonMs)); // the subkey's creation
    ASSERT_EQ(setDword(sub, "X", 1), ERROR_SUCCESS);
    EXPECT_FALSE(fires(key_, kQuietMs));
}

// A write made through the waiting handle, by the thread that then arms it, is not reported back
// to that handle. Without this rule the 0 written here would end the wait before the answer of 200
// arrived.
TEST_F(ChangeNotify, OwnWriteBeforeTheWaitDoesNotWakeIt) {
    // The service writes 0 and then waits for the server's answer through one handle.
    ASSERT_EQ(setDword(key_, "CMD", 0), ERROR_SUCCESS);
    kernel::EventObject ev(false, false);
    ASSERT_EQ(RegNotifyChangeKeyValue(key_, 0, kFilter, &ev, 1), ERROR_SUCCESS);
    EXPECT_EQ(ev.wait(kQuietMs), kernel::kWaitTimeout);
    ASSERT_EQ(setDword(writer_, "CMD", 200), ERROR_SUCCESS);
    EXPECT_EQ(ev.wait(kSoonMs), kernel::kWaitObject0);
    RegCancelChangeNotify(key_, &ev);
    // Another handle of the same process sees the own write as a change.
    ASSERT_EQ(setDword(key_, "CMD", 1), ERROR_SUCCESS);
    EXPECT_TRUE(fires(writer_, kSoonMs));
}

// The exemption for own writes covers only those made before arming. Once the event is armed, a
// write by the same thread through the same handle sets it.
TEST_F(ChangeNotify, OwnWriteAfterArmingFires) {
    kernel::EventObject ev(false, false);
    ASSERT_EQ(RegNotifyChangeKeyValue(key_, 0, kFilter, &ev, 1), ERROR_SUCCESS);
    ASSERT_EQ(setDword(key_, "CMD", 2), ERROR_SUCCESS);
    EXPECT_EQ(ev.wait(kSoonMs), kernel::kWaitObject0);
    RegCancelChangeNotify(key_, &ev);
}

// Sharing the handle is not enough to make a write an own one: the thread counts as well. The join
// finishes the write before the wait starts, so the waiter must find it pending.
TEST_F(ChangeNotify, WriteByAnotherThreadThroughTheSameHandleWakesTheWaiter) {
    // A stop request written through the handle that the supervisor thread waits on,
    // before that thread gets to wait.
    std::thread([&] { ASSERT_EQ(setDword(key_, "CMD", 2), ERROR_SUCCESS); }).join();
    auto waited = std::async(std::launch::async,
                             [&] { return RegNotifyChangeKeyValue(key_, 0, kFilter, nullptr, 0); });
    ASSERT_EQ(waited.wait_for(std::chrono::milliseconds(kSoonMs)), std::future_status::ready);
    EXPECT_EQ(waited.get(), ERROR_SUCCESS);
    // And while it waits.
    waited = std::async(std::launch::async,
                        [&] { return RegNotifyChangeKeyValue(key_, 0, kFilter, nullptr, 0); });
    EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(kQuietMs)), std::future_status::timeout);
    // The same number again, now from the main thread while the other one is blocked.
    ASSERT_EQ(setDword(key_, "CMD", 2), ERROR_SUCCESS);
    ASSERT_EQ(waited.wait_for(std::chrono::milliseconds(kSoonMs)), std::future_status::ready);
}

TEST_F(ChangeNotify, AsyncEventIsSetOnceAndRearmingWaitsForTheNextChange) {
    kernel::EventObject ev(true, false);
    ASSERT_EQ(RegNotifyChangeKeyValue(key_, 0, kFilter, &ev, 1), ERROR_SUCCESS);
    ASSERT_EQ(setDword(writer_, "CMD", 1), ERROR_SUCCESS);
    ASSERT_EQ(ev.wait(kSoonMs), kernel::kWaitObject0);
    // Cleared by hand, so that only a new signal can end the next wait. That wait must time out,
    // because the first change was already reported and arming again must not repeat it.
    ev.reset();
    ASSERT_EQ(RegNotifyChangeKeyValue(key_, 0, kFilter, &ev, 1), ERROR_SUCCESS);
    EXPECT_EQ(ev.wait(kQuietMs), kernel::kWaitTimeout);
    // Writes the value that is already stored, which still counts as a change.
    ASSERT_EQ(setDword(writer_, "CMD", 1), ERROR_SUCCESS);
    EXPECT_EQ(ev.wait(kSoonMs), kernel::kWaitObject0);
    // The cancel takes the notifier's lock, under which it set the event: the
    // notifier is done with the event before the event goes.
    RegCancelChangeNotify(key_, &ev);
}

// Closing a key sets the events still armed on it, so a waiter is not left hanging. A cancelled
// event gets no signal, neither from the close of another handle nor from a later change to the
// key.
TEST_F(ChangeNotify, ClosingTheKeySignalsArmedEventsAndCancelledOnesStayQuiet) {
    kernel::EventObject closedEv(true, false), cancelled(true, false);
    ASSERT_EQ(RegNotifyChangeKeyValue(key_, 0, kFilter, &closedEv, 1), ERROR_SUCCESS);
    {
        auto gone = std::make_unique<kernel::EventObject>(true, false);
        ASSERT_EQ(RegNotifyChangeKeyValue(writer_, 0, kFilter, gone.get(), 1), ERROR_SUCCESS);
        ASSERT_EQ(RegCancelChangeNotify(writer_, gone.get()), ERROR_SUCCESS);
    } // destroyed while its key stays open: a later change must not touch it
    ASSERT_EQ(RegNotifyChangeKeyValue(writer_, 0, kFilter, &cancelled, 1), ERROR_SUCCESS);
    ASSERT_EQ(RegCancelChangeNotify(writer_, &cancelled), ERROR_SUCCESS);
    ASSERT_EQ(RegCloseKey(key_), ERROR_SUCCESS);
    EXPECT_EQ(closedEv.wait(kSoonMs), kernel::kWaitObject0);
    // key_ is closed by now, so a third handle makes the change. It is foreign to writer_, which
    // is still open and would pass it on to the event if the cancel had not removed it.
    HKEY third = open("Software\\Quillon\\vh1\\CMD");
    ASSERT_EQ(setDword(third, "CMD", 5), ERROR_SUCCESS);
    EXPECT_EQ(cancelled.wait(kQuietMs), kernel::kWaitTimeout);
}

TEST_F(ChangeNotify, DeletedKeyFiresOnceThenSaysDeleted) {
    kernel::EventObject ev(true, false);
    ASSERT_EQ(RegNotifyChangeKeyValue(key_, 0, kFilter, &ev, 1), ERROR_SUCCESS);
    // Deletes the parent vh1 with everything below it, so the watched key goes without being named
    // in the call.
    ASSERT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "Software\\Quillon\\vh1"), ERROR_SUCCESS);
    ASSERT_EQ(ev.wait(kSoonMs), kernel::kWaitObject0);
    // The watch may see the move and the removal separately; the key ends deleted.
    LSTATUS r = ERROR_SUCCESS;
    // Each successful arming waits for one more signal, and the first error ends the loop. The
    // bound of 50 makes the test fail rather than run forever if the key is never reported as
    // deleted.
    for (int i = 0; i < 50 && r == ERROR_SUCCESS; ++i) {
        ev.reset();
        r = RegNotifyChangeKeyValue(key_, 0, kFilter, &ev, 1);
        if (r == ERROR_SUCCESS) ev.wait(kSoonMs);
    }
    RegCancelChangeNotify(key_, &ev);
    EXPECT_EQ(r, ERROR_KEY_DELETED);
    // A synchronous wait on it fails at once instead of hanging.
    EXPECT_EQ(RegNotifyChangeKeyValue(key_, 0, kFilter, nullptr, 0), ERROR_KEY_DELETED);
}

// The predefined root is watched without being opened first. The write uses the same handle, and
// counts because it comes after the arming.
TEST_F(ChangeNotify, RootKeyCanBeWatched) {
    kernel::EventObject ev(true, false);
    ASSERT_EQ(RegNotifyChangeKeyValue(HKEY_LOCAL_MACHINE, 0, kFilter, &ev, 1), ERROR_SUCCESS);
    ASSERT_EQ(setDword(HKEY_LOCAL_MACHINE, "TopLevel", 1), ERROR_SUCCESS);
    EXPECT_EQ(ev.wait(kSoonMs), kernel::kWaitObject0);
    RegCancelChangeNotify(HKEY_LOCAL_MACHINE, &ev);
}

// The fallback when inotify cannot watch: the directory is polled.
TEST_F(ChangeNotify, PollingFallbackSeesChangesMadeBeforeTheWait) {
    // Takes the directory path, in which each key name is lower case with ".k" added; true forces
    // polling even where inotify would work. The write comes after construction and before the
    // wait, so the state to compare with must date from construction.
    registry::KeyChanges polled(hive_ + "/software.k/quillon.k/vh1.k/cmd.k", true);
    ASSERT_TRUE(polled.polled());
    ASSERT_EQ(setDword(writer_, "CMD", 7), ERROR_SUCCESS);
    auto waited = std::async(std::launch::async, [&] { return polled.waitForChange(); });
    ASSERT_EQ(waited.wait_for(std::chrono::milliseconds(kSoonMs)), std::future_status::ready);
    EXPECT_TRUE(waited.get());
    kernel::EventObject ev(true, false);
    ASSERT_TRUE(polled.arm(&ev));
    EXPECT_EQ(ev.wait(kQuietMs), kernel::kWaitTimeout);
    // The stored bytes stay the same, so polling has to notice the rewrite by something other than
    // the content.
    ASSERT_EQ(setDword(writer_, "CMD", 7), ERROR_SUCCESS); // equal value
    EXPECT_EQ(ev.wait(kSoonMs), kernel::kWaitObject0);
    // ev is declared after polled and so destroyed before it; it has to be taken out first.
    polled.disarm(&ev);
}
