/*
 * Decides when the next dial-up or POP3 session is due and runs it on its own thread. run
 * alternates between waitForSession, which sleeps until a session is due or requested, and the
 * session itself. In dial-up mode that means dialling, letting the relay sender and the robot
 * work, and hanging up; in other modes only the robot is triggered. Other threads reach the
 * waiting one through wakeEvent_, with startNow_ telling a start request from a settings change.
 * Settings are fetched anew at each decision, so changes take effect without a restart.
 */
#include "services/dialup/DialupScheduler.h"

#include <algorithm>
#include <strings.h>

#include "foundation/SystemEvent.h"
#include "foundation/Trace.h"
#include "services/delivery/SMTPSender.h"

namespace {
constexpr uint32_t kCat = TraceCategory::DialupScheduler;
constexpr uint32_t kDefaultFetchMinutes = 5;
constexpr uint32_t kDefaultDialupMinutes = 1;
// The longest single wait; a longer one is taken in several.
constexpr uint64_t kMaxWaitSeconds = 0x7FFFFFFFu / 1000;

bool isAutodial(const ServerSettings& s) {
    return s.dialupEntry && strcasecmp(s.dialupEntry->c_str(), kAutodialEntry) == 0;
}
} // namespace

uint32_t DialupSchedule::entryCount() const {
    return settings_.dialupAt ? static_cast<uint32_t>(settings_.dialupAt->size()) : 0;
}

// True while the timetable bit is clear: sessions then follow the interval within the working
// hours. With the bit set, the listed times of day rule instead.
bool DialupSchedule::isEnabled() const {
    return (settings_.dialupWorkingHour & kTimetableBit) == 0;
}

uint64_t DialupSchedule::secondsUntilNext(const kernel::SystemTime& t) const {
    if (settings_.operatingMode != OperatingMode::Dialup) {
        const uint32_t m =
            settings_.pop3FetchDuration ? settings_.pop3FetchDuration : kDefaultFetchMinutes;
        // Widened before multiplying, so that a large setting cannot overflow 32 bits.
        return uint64_t(m) * 60;
    }
    const uint64_t interval =
        uint64_t(settings_.dialupDuration ? settings_.dialupDuration : kDefaultDialupMinutes) * 60;
    if (isEnabled() || entryCount() == 0) return interval;
    // The smallest entry later than now, else the smallest (the next day's first):
    // entries stored out of order never skip a time.
    const uint32_t now = toMinutes(t.hour, t.minute);
    // The minutes of a whole day stand for "none found", a value that no accepted entry can have.
    uint32_t later = kMinutesPerDay, first = kMinutesPerDay;
    for (uint16_t e : *settings_.dialupAt) {
        if (e >= kMinutesPerDay) continue; // no minute of a day
        first = std::min<uint32_t>(first, e);
        // Strictly later: an entry for the current minute counts for the next day, so a session
        // that ends within its own minute is not started again. It also keeps the distance at one
        // minute or more, so subtracting the seconds below cannot go under zero.
        if (e > now) later = std::min<uint32_t>(later, e);
    }
    // Every entry was out of range, so the interval is used as if the list were empty.
    if (first == kMinutesPerDay) return interval;
    const uint32_t minutes = later < kMinutesPerDay ? later - now : kMinutesPerDay - now + first;
    // At 10:30:20 with entries 10:00 and 11:00, the distance is 30 minutes and the wait 1780
    // seconds. With 10:00 alone it is 1440 - 630 + 600 = 1410 minutes, less the 20 seconds.
    return uint64_t(minutes) * 60 - t.second;
}

bool DialupSchedule::isWorkingHour(const kernel::SystemTime& t) const {
    if (settings_.operatingMode != OperatingMode::Dialup || !isEnabled()) return true;
    // Bit n of the mask stands for hour n, so 09:xx tests bit 9. The hour check keeps the shift
    // away from the bits above the 24 hours.
    return t.hour < 24 && (settings_.dialupWorkingHour >> t.hour & 1u) != 0;
}

DialupScheduler::DialupScheduler(const DialupParts& parts)
    // The relay sender stops with this thread (requestStop passes the stop on); it
    // never calls back into the scheduler, which may then go first.
    : parts_(parts), relay_(new DialupSender(parts.relay)) {
    loadRasApi();
}

DialupScheduler::~DialupScheduler() = default;

bool DialupScheduler::stopping() const {
    return stopRequested() || stopFlag.load() != 0;
}

uint32_t DialupScheduler::pause(Event& event, uint32_t ms) {
    return event.wait(ms);
}

void DialupScheduler::refreshRasLists() {
    if (!rasApiLoaded()) return;
    ras_.enumerate();
    ras_.refreshConnections();
}

void DialupScheduler::startSessionNow() {
    // The flag goes up before the event: a waiter woken first would find it clear and take the
    // wake-up for a settings change.
    startNow_.store(true);
    wakeEvent_.set();
}

void DialupScheduler::reschedule() {
    // startNow_ is left alone, so waitForSession treats this wake-up as a reason to compute its
    // wait again.
    wakeEvent_.reset();
    wakeEvent_.set();
}

void DialupScheduler::setRelay(const std::string& host, uint16_t port) {
    relay_->setRelay(host, port);
}

bool DialupScheduler::isDialupReady() {
    auto s = settings();
    return s->operatingMode == OperatingMode::Dialup && rasApiLoaded() && s->dialupEntry &&
           !s->dialupEntry->empty();
}

bool DialupScheduler::isConnected() {
    if (!connection_) return false;
    ras::RASCONNSTATUSA status;
    if (ras_.getStatus(connection_, status) != 0) {
        // A handle whose status cannot be read is forgotten, so that dial makes a new connection
        // instead of relying on it.
        connection_ = 0;
        return false;
    }
    return status.rasconnstate == kRasStateConnected;
}

// Returns true once a connection is up, or at once for the autodial entry, where no handle is
// kept. It gives up on a stop, when dial-up is no longer configured, or when the retries are used
// up.
bool DialupScheduler::dial() {
    auto s = settings();
    if (isAutodial(*s)) return true;
    // 32 bits, so that no DialupFailedRetry makes the attempts endless.
    for (uint64_t attempts = 0;;) {
        if (!isDialupReady()) return false;
        if (isConnected()) return true;
        if (s->operatingMode != OperatingMode::Dialup) return false;
        ras::HRASCONN handle = 0;
        const uint32_t r =
            ras_.dial(s->dialupEntry.value_or(""), s->dialupUser.value_or(""),
                      s->dialupPassword.value_or(""), s->dialupDomain.value_or(""), handle);
        lastDialResult_.store(r);
        connection_ = r == 0 ? handle : 0;
        if (r == 0) return true;
        Trace(TraceCategory::Ras, TraceLevel::Error, "%s", ras_.errorText());
        // Waiting on stopEvent_ lets requestStop cut the delay between attempts short. The cap
        // keeps the product within the 32-bit millisecond argument.
        pause(stopEvent_, static_cast<uint32_t>(std::min<uint64_t>(
                              uint64_t(s->dialupFailedWait) * 1000, 0x7FFFFFFFu)));
        if (stopping()) return false;
        // The first attempt is not a retry: with a limit of 2 there are three dials, and with 0
        // just one.
        if (++attempts > s->dialupFailedRetry) return false;
        // Read again, so that a corrected number or password is used for the next attempt.
        s = settings();
    }
}

void DialupScheduler::hangUp() {
    if (connection_) {
        if (ras_.hangUp(connection_) != 0)
            Trace(TraceCategory::Ras, TraceLevel::Error, "%s", ras_.errorText());
        // Dropped even when hanging up failed; a later hangUp then goes through hangUpAll, which
        // finds the connection in the dialer's list.
        connection_ = 0;
        return;
    }
    hangUpAll();
}

void DialupScheduler::hangUpAll() {
    if (isAutodial(*settings())) return;
    // The dialer lists only the connections this process made. Each one is tried
    // once, so that one that will not go cannot hold the loop.
    if (ras_.refreshConnections() != 0) return;
    // The handles are copied before the first hang-up, so the loop does not walk a list that
    // hanging up may change.
    std::vector<ras::HRASCONN> handles;
    for (uint32_t i = 0; i < ras_.connectionCount(); ++i)
        handles.push_back(ras_.connection(i)->hrasconn);
    for (ras::HRASCONN h : handles)
        if (ras_.hangUp(h) != 0)
            Trace(TraceCategory::Ras, TraceLevel::Error, "%s", ras_.errorText());
}

void DialupScheduler::startJobs() {
    if (settings()->operatingMode == OperatingMode::Dialup) {
        // The done event is reset before the work is triggered. Otherwise waitJobs could take the
        // last session's signal for this one's, or a quick job's signal could be wiped out.
        relay_->doneEvent().reset();
        relay_->workEvent().set();
    }
    if (parts_.robot) {
        parts_.robot->doneEvent().reset();
        parts_.robot->triggerAll();
    }
}

int32_t DialupScheduler::queueForRelay(const MessageId& id, const email& recipient) {
    // The reference is taken before the row is written, so a queued row never points to a message
    // that could already be gone. When the row fails, the reference is given back.
    int32_t r = parts_.mailBag.addMessageRef(id);
    if (r != 0) return r;
    r = parts_.queue.enqueue(id, recipient);
    if (r != 0) {
        parts_.mailBag.releaseMessage(id);
        Trace(TraceCategory::General, TraceLevel::Error,
              "D> Cannot write message record from %s@%s [%d]", recipient.user().c_str(),
              recipient.domain().c_str(), static_cast<int>(r));
    }
    return r;
}

bool DialupScheduler::listRasEntries(StringArray& names) {
    return RasSession::listEntryNames(names);
}

uint64_t DialupScheduler::secondsUntilNextSession() {
    auto s = settings();
    return DialupSchedule(*s).secondsUntilNext(kernel::localTime());
}

bool DialupScheduler::isWorkingHour() {
    auto s = settings();
    return DialupSchedule(*s).isWorkingHour(kernel::localTime());
}

// Returns when a session is to start or the thread is to stop; the caller tells them apart with
// stopping(). Each wake-up is a time-out, a start request or a settings change, and only the first
// two can start a session directly.
void DialupScheduler::waitForSession() {
    bool early = firstWait_ && (settings()->systemFlags & kSystemFlagEarlyFirstSession);
    // Cleared whatever the flag says, so the short first wait applies once in the life of the
    // scheduler.
    firstWait_ = false;
    uint64_t wait = early ? kEarlyFirstWaitSeconds : secondsUntilNextSession();
    uint32_t t0 = kernel::tickCount();
    const auto traceStart = [this] {
        Trace(kCat, TraceLevel::Detail, "Start Dialup/POP3 Robot session (mode:%d)",
              static_cast<int>(settings()->operatingMode));
    };
    while (!stopping()) {
        const uint32_t mode = settings()->operatingMode;
        Trace(kCat, TraceLevel::Detail, "Sleep Dialup/POP3 Robot session %d min (mode:%d)",
              static_cast<int>(wait / 60), static_cast<int>(mode));
        // A start request that came while a session ran is kept, not cleared here.
        const uint64_t slice = std::min(wait, kMaxWaitSeconds);
        const uint32_t r = pause(wakeEvent_, static_cast<uint32_t>(slice * 1000));
        if (stopping()) return;
        if (r != WAIT_OBJECT_0) {
            if (slice < wait) {
                // Only a part of a long wait has passed: 3,000,000 seconds are slept as 2,147,483
                // and then 852,517.
                wait -= slice;
                continue;
            }
        } else if (startNow_.exchange(false)) {
            // A requested session starts without the working-hour test; the exchange has used up
            // the request, so it starts one session only.
            traceStart();
            return;
        } else {
            // A settings change: the wait is computed again. In interval mode, and
            // for the early first session, the time waited so far counts.
            auto s = settings();
            DialupSchedule schedule(*s);
            if (early || s->operatingMode != OperatingMode::Dialup || schedule.isEnabled() ||
                schedule.entryCount() == 0) {
                const uint64_t total = early ? kEarlyFirstWaitSeconds : secondsUntilNextSession();
                // Unsigned tick arithmetic gives the right distance even when the counter wraps in
                // between.
                const uint64_t elapsed = (kernel::tickCount() - t0) / 1000;
                if (elapsed < total) {
                    // After 12 minutes of waiting, an interval changed to 20 minutes leaves 8.
                    // Changed to 10, it is already over, and control falls through to the
                    // working-hour test.
                    wait = total - elapsed;
                    continue;
                }
            } else {
                // Timetable entries are times of day, so the distance from now is already the
                // whole wait and no elapsed time is taken off.
                wait = secondsUntilNextSession();
                t0 = kernel::tickCount();
                continue;
            }
        }
        // Due: it starts in a working hour, otherwise a new wait begins.
        if (isWorkingHour()) {
            traceStart();
            return;
        }
        // The early wait is used up; left set, a later settings change would measure the new wait
        // against the short one.
        early = false;
        wait = secondsUntilNextSession();
        t0 = kernel::tickCount();
    }
}

// Waits until each requested job has signalled its end, or returns false on a stop. robot may be
// true only when parts_ has one, since it is dereferenced here.
bool DialupScheduler::waitJobs(bool relay, bool robot) {
    while (relay || robot) {
        if (stopping()) return false;
        // While the robot is pending, the relay is merely polled and the robot's wait below sets
        // the pace. Once the robot is done, the relay's own wait takes the slice, so the loop
        // never spins and notices a stop between slices.
        if (relay && relay_->doneEvent().wait(robot ? 0 : kJobSliceMs) == WAIT_OBJECT_0)
            relay = false;
        if (robot && parts_.robot->doneEvent().wait(kJobSliceMs) == WAIT_OBJECT_0) robot = false;
    }
    return true;
}

void DialupScheduler::dialupSession() {
    uint32_t jobsStarted = kernel::tickCount();
    try {
        relay_->resetQueue();
        if (parts_.robot) parts_.robot->clearBusy();
        const int32_t idle = parts_.robot ? parts_.robot->countIdle() : 0;
        const int32_t waiting = relay_->pendingCount();
        // Leaves before dialling, so an idle session costs no call and there is nothing to hang
        // up.
        if (idle <= 0 && waiting <= 0) {
            Trace(kCat, TraceLevel::Information, "Nothing to do, give up");
            return;
        }
        if (dial()) {
            // Restarted after the connection is up, so that the time traced at the end leaves out
            // the dialling.
            jobsStarted = kernel::tickCount();
            startJobs();
            waitJobs(true, parts_.robot != nullptr);
        }
    } catch (const SystemEvent&) {
        // The line is dropped before the exception travels on, because the hang-up at the end is
        // then not reached.
        hangUp();
        throw;
    } catch (...) {
        // Other exceptions stop here: the line is still hung up below, and run goes on to wait for
        // the next session.
        Trace(kCat, TraceLevel::Exception, "Dialup session abnormal stopped");
    }
    hangUp();
    Trace(kCat, TraceLevel::Detail, "%d seconds elapsed",
          static_cast<int>((kernel::tickCount() - jobsStarted) / 1000));
}

void DialupScheduler::run() {
    // The relay thread is started whatever the mode, so a later switch to dial-up finds it
    // running; it gets work only from startJobs.
    relay_->start(nullptr);
    if (parts_.robot && !parts_.robot->running()) parts_.robot->start(nullptr);
    while (!stopping()) {
        waitForSession();
        if (stopping()) break;
        sessions_.fetch_add(1);
        if (settings()->operatingMode == OperatingMode::Dialup) {
            dialupSession();
        } else if (parts_.robot) {
            startJobs();
            waitJobs(false, true);
        }
    }
}

void DialupScheduler::requestStop() {
    // The stop is marked before the events are set, so that a wait they end finds stopping() true.
    ThreadBase::requestStop();
    stopEvent_.set();
    wakeEvent_.set();
    relay_->requestStop();
}

bool DialupScheduler::stopAndJoin(uint32_t ms) {
    requestStop();
    const bool ended = waitForEnd(ms);
    // The relay is waited for even when this thread ran out of time, so the call can take up to
    // twice ms.
    return relay_->waitForEnd(ms) && ended;
}
