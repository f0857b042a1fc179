// A Windows-style event (manual or automatic reset) over the kernel layer's
// eventfd: wait gives 0 when signalled and 258 on time-out.
#pragma once

#include <cstdint>

#include "platform/kernel/EventObject.h"

constexpr uint32_t INFINITE = 0xFFFFFFFFu;
constexpr uint32_t WAIT_OBJECT_0 = 0;
constexpr uint32_t WAIT_TIMEOUT = 258;

class Event {
  public:
    Event(bool manualReset, bool initialState) : ev_(manualReset, initialState) {}
    virtual ~Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    virtual uint32_t wait(uint32_t ms) { return ev_.wait(ms); }
    virtual uint32_t waitFor(uint32_t ms) { return wait(ms); }
    virtual void set() { ev_.set(); }
    virtual void reset() { ev_.reset(); }
    // The descriptor to poll; readable while signalled.
    virtual int handle() const { return ev_.fd(); }
    bool isSet() const { return ev_.isSet(); }

  private:
    kernel::EventObject ev_;
};
