// The thread that decides when the server reaches out on its own. In dial-up mode
// (OperatingMode 1) it waits for the next dial-up time, dials the RAS phone-book
// entry, lets the relay sender empty the OutgoingQueue and the POP3 robot fetch
// every remote account, waits for both and hangs up. In the other modes it only
// starts a robot pass every POP3FetchDuration minutes. It also takes the
// messages that the SMTP sender hands to the relay in dial-up mode.
//
// Waits and sleeps go through pause(), and the time of day and ticks through the
// process clock, so that tests run schedules and retries in milliseconds.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/Event.h"
#include "foundation/RasSession.h"
#include "foundation/SocketThread.h"
#include "platform/kernel/Clock.h"
#include "services/control/CurrentSettings.h"
#include "services/dialup/DialupSender.h"
#include "services/robot/POP3RobotInvoker.h"
#include "services/routing/MailBagSystem.h"
#include "tier3/OutgoingQueue.h"

constexpr uint32_t kSystemFlagEarlyFirstSession = 0x200;
constexpr uint32_t kRasStateConnected = 0x2000;
constexpr const char* kAutodialEntry = ".autodial";

// The dial-up settings of one settings snapshot.
class DialupSchedule {
  public:
    static constexpr uint32_t kMinutesPerDay = 1440;
    static constexpr uint32_t kTimetableBit = 0x80000000u;

    explicit DialupSchedule(const ServerSettings& settings) : settings_(settings) {}

    // DialupAt entries (0 when the value is absent).
    uint32_t entryCount() const;
    // Interval mode: bit 31 of DialupWorkingHour clear.
    bool isEnabled() const;
    static uint16_t toMinutes(uint16_t hour, uint16_t minute) {
        return uint16_t(60 * hour + minute);
    }
    static void fromMinutes(uint16_t value, uint16_t& hour, uint16_t& minute) {
        hour = uint16_t(value / 60);
        minute = uint16_t(value % 60);
    }

    // Seconds until the next session when the time of day is now.
    uint64_t secondsUntilNext(const kernel::SystemTime& now) const;
    // Whether a session that falls due at now may start.
    bool isWorkingHour(const kernel::SystemTime& now) const;

  private:
    const ServerSettings& settings_;
};

struct DialupParts {
    const CurrentSettings& settings;
    MailBagSystem& mailBag;
    OutgoingQueueBase& queue;
    // The robot's invoker (not owned); none: no robot passes.
    POP3RobotInvoker* robot = nullptr;
    RelayParts relay;
};

class DialupScheduler : public SocketSession {
  public:
    // The seconds the first wait lasts with SystemFlags bit 0x200.
    static constexpr uint32_t kEarlyFirstWaitSeconds = 5;
    // Waits for the end of a session's jobs are cut into slices, so that a stop is seen.
    static constexpr uint32_t kJobSliceMs = 100;
    // Bound of the relay sender's and of this thread's join.
    static constexpr uint32_t kJoinMs = 10000;

    explicit DialupScheduler(const DialupParts& parts);
    ~DialupScheduler() override;

    // The phone-book entries and the active connections read again.
    virtual void refreshRasLists();
    // A session starts at once, whatever the hour.
    virtual void startSessionNow();
    virtual void setRelay(const std::string& host, uint16_t port);
    // OperatingMode 1, the RAS library loaded and DialupEntry set.
    virtual bool isDialupReady();
    virtual bool isConnected();
    // True when the line is up (or taken as up for ".autodial").
    virtual bool dial();
    virtual void hangUp();
    virtual void hangUpAll();
    virtual void startJobs();
    virtual uint32_t lastDialResult() const { return lastDialResult_.load(); }
    // One MessageBag reference and a waiting OutgoingQueue row: 0, or the first
    // failure (the reference dropped again when the row could not be written).
    virtual int32_t queueForRelay(const MessageId& id, const email& recipient);
    // The phone-book entries in order; false when there are none or they cannot be read.
    virtual bool listRasEntries(StringArray& names);
    // A running wait computes its length again.
    virtual void reschedule();
    virtual bool isWorkingHour();
    virtual uint64_t secondsUntilNextSession();
    // Returns when a session is due (or on a stop).
    virtual void waitForSession();

    void run() override;
    void requestStop() override;
    // Stops this thread and then the relay sender, each joined within ms.
    bool stopAndJoin(uint32_t ms = kJoinMs);

    DialupSender& relaySender() { return *relay_; }
    // Sessions run so far (dialled or not), for the tests.
    uint32_t sessions() const { return sessions_.load(); }

  protected:
    // Waits on event for ms: WAIT_OBJECT_0 when it was set, WAIT_TIMEOUT otherwise.
    virtual uint32_t pause(Event& event, uint32_t ms);
    bool stopping() const;

  private:
    std::shared_ptr<const ServerSettings> settings() const { return parts_.settings.get(); }
    // One dial-up session: dial, relay and robot, hang up.
    void dialupSession();
    // Waits for the given done events; false when a stop came first.
    bool waitJobs(bool relay, bool robot);

    DialupParts parts_;
    RefPtr<DialupSender> relay_;
    RasSession ras_;
    ras::HRASCONN connection_ = 0;
    std::atomic<uint32_t> lastDialResult_{0};
    std::atomic<bool> startNow_{false};
    bool firstWait_ = true;
    Event wakeEvent_{false, false};
    // Manual reset, set by a stop: ends the sleeps between dial attempts.
    Event stopEvent_{true, false};
    std::atomic<uint32_t> sessions_{0};
};
