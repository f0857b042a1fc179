// The one clock of the process: local time (Windows SYSTEMTIME fields), a 32-bit
// millisecond tick count from CLOCK_MONOTONIC, and seconds since 1970. The system
// clock is the default and never changes by itself; tests install a ManualClock
// (ScopedClock) so that schedules, expiry and day changes run in milliseconds.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

struct tm;

namespace kernel {

struct SystemTime {
    uint16_t year = 0;
    uint16_t month = 0;     // 1..12
    uint16_t dayOfWeek = 0; // 0 Sunday .. 6 Saturday
    uint16_t day = 0;       // 1..31
    uint16_t hour = 0;
    uint16_t minute = 0;
    uint16_t second = 0;
    uint16_t milliseconds = 0;
};

// The broken-down time t with ms milliseconds.
SystemTime fromTm(const ::tm& t, uint16_t ms);

class Clock {
  public:
    virtual ~Clock() = default;
    virtual SystemTime localTime() const = 0;
    // Milliseconds since an arbitrary start, wrapping after 49.7 days.
    virtual uint32_t tickCount() const = 0;
    virtual int64_t epochSeconds() const = 0;
};

// Reads the real clocks; local time in the process's time zone.
class SystemClock : public Clock {
  public:
    SystemTime localTime() const override;
    uint32_t tickCount() const override;
    int64_t epochSeconds() const override;
};

// A clock that moves only when told. Its local time is its epoch time read as UTC,
// so it does not depend on the machine's time zone.
class ManualClock : public Clock {
  public:
    ManualClock(uint16_t year, uint16_t month, uint16_t day, uint16_t hour = 0, uint16_t minute = 0,
                uint16_t second = 0, uint16_t milliseconds = 0);
    SystemTime localTime() const override;
    uint32_t tickCount() const override;
    int64_t epochSeconds() const override;

    void set(uint16_t year, uint16_t month, uint16_t day, uint16_t hour = 0, uint16_t minute = 0,
             uint16_t second = 0, uint16_t milliseconds = 0);
    // Moves local time, epoch time and tick count forward together.
    void advance(uint32_t ms);
    void setTickCount(uint32_t ticks);

  private:
    mutable std::mutex mutex_;
    int64_t epochMs_ = 0;
    uint32_t ticks_ = 0;
};

// The installed clock (the system clock unless a test installed another).
Clock& clock();
// Installs c (not owned; it must outlive its use); null restores the system clock.
void setClock(Clock* c);

inline SystemTime localTime() {
    return clock().localTime();
}
inline uint32_t tickCount() {
    return clock().tickCount();
}
inline int64_t epochSeconds() {
    return clock().epochSeconds();
}

// Installs a clock for its own lifetime and puts the previous one back.
class ScopedClock {
  public:
    explicit ScopedClock(Clock& c);
    ~ScopedClock();
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

  private:
    Clock* previous_;
};

} // namespace kernel
