/*
 * Turns kernel clock readings, or the stored time of a ManualClock, into broken-down local time,
 * ticks and epoch seconds. An atomic pointer selects the clock that clock() hands out, with null
 * standing for the system clock. ManualClock derives local time and epoch seconds from one
 * millisecond value and keeps its tick count apart; its mutex guards both.
 */
#include "platform/kernel/Clock.h"

#include <ctime>

namespace kernel {

// tm counts years from 1900 and months from 0, so tm_year 99 with tm_mon 0 becomes year 1999,
// month 1.
SystemTime fromTm(const ::tm& t, uint16_t ms) {
    SystemTime s;
    s.year = static_cast<uint16_t>(t.tm_year + 1900);
    s.month = static_cast<uint16_t>(t.tm_mon + 1);
    s.dayOfWeek = static_cast<uint16_t>(t.tm_wday);
    s.day = static_cast<uint16_t>(t.tm_mday);
    s.hour = static_cast<uint16_t>(t.tm_hour);
    s.minute = static_cast<uint16_t>(t.tm_min);
    s.second = static_cast<uint16_t>(t.tm_sec);
    s.milliseconds = ms;
    return s;
}

namespace {

SystemClock& systemClock() {
    static SystemClock* one = new SystemClock; // never destroyed: threads may read late
    return *one;
}

std::atomic<Clock*> installed{nullptr};

} // namespace

SystemTime SystemClock::localTime() const {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    ::localtime_r(&ts.tv_sec, &t);
    return fromTm(t, static_cast<uint16_t>(ts.tv_nsec / 1000000));
}

uint32_t SystemClock::tickCount() const {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms =
        static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    // The sum is built in 64 bits and then cut to its low 32, so 4294967296 ms reads as 0.
    return static_cast<uint32_t>(ms);
}

int64_t SystemClock::epochSeconds() const {
    return static_cast<int64_t>(::time(nullptr));
}

ManualClock::ManualClock(uint16_t year, uint16_t month, uint16_t day, uint16_t hour,
                         uint16_t minute, uint16_t second, uint16_t milliseconds) {
    set(year, month, day, hour, minute, second, milliseconds);
}

void ManualClock::set(uint16_t year, uint16_t month, uint16_t day, uint16_t hour, uint16_t minute,
                      uint16_t second, uint16_t milliseconds) {
    tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // timegm reads the fields as UTC, matching gmtime_r in localTime(); ticks_ stays as it was.
    int64_t secs = static_cast<int64_t>(::timegm(&t));
    std::lock_guard<std::mutex> g(mutex_);
    epochMs_ = secs * 1000 + milliseconds;
}

SystemTime ManualClock::localTime() const {
    int64_t ms;
    {
        std::lock_guard<std::mutex> g(mutex_);
        ms = epochMs_;
    }
    time_t secs = static_cast<time_t>(ms / 1000);
    tm t{};
    ::gmtime_r(&secs, &t);
    return fromTm(t, static_cast<uint16_t>(ms % 1000));
}

uint32_t ManualClock::tickCount() const {
    std::lock_guard<std::mutex> g(mutex_);
    return ticks_;
}

int64_t ManualClock::epochSeconds() const {
    std::lock_guard<std::mutex> g(mutex_);
    return epochMs_ / 1000;
}

void ManualClock::advance(uint32_t ms) {
    std::lock_guard<std::mutex> g(mutex_);
    epochMs_ += ms;
    // Unsigned addition wraps as the real tick count does: 4294967290 plus 10 gives 4.
    ticks_ += ms;
}

void ManualClock::setTickCount(uint32_t ticks) {
    std::lock_guard<std::mutex> g(mutex_);
    ticks_ = ticks;
}

Clock& clock() {
    // Pairs with the release store in setClock(), so a reader sees the new clock fully built.
    Clock* c = installed.load(std::memory_order_acquire);
    return c ? *c : systemClock();
}

void setClock(Clock* c) {
    installed.store(c, std::memory_order_release);
}

// A null previous_ stands for the system clock, and storing it back restores that; nested scopes
// must end in reverse order.
ScopedClock::ScopedClock(Clock& c) : previous_(installed.load()) {
    setClock(&c);
}
ScopedClock::~ScopedClock() {
    setClock(previous_);
}

} // namespace kernel
