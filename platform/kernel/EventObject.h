// A kernel event in the Windows sense (manual or automatic reset), kept in an
// eventfd so that it can be waited on with poll together with other descriptors.
// Creation failure is fatal (std::system_error); waits report signalled or time-out.
#pragma once

#include <cstdint>

#include "platform/kernel/UniqueFd.h"

namespace kernel {

constexpr uint32_t kInfinite = 0xFFFFFFFFu;
constexpr uint32_t kWaitObject0 = 0;
constexpr uint32_t kWaitTimeout = 258;

// Milliseconds for poll(); values above INT_MAX (INFINITE among them) wait forever.
int pollTimeout(uint32_t ms);

class EventObject {
  public:
    EventObject(bool manualReset, bool initialState);
    EventObject(const EventObject&) = delete;
    EventObject& operator=(const EventObject&) = delete;

    // 0 when signalled (an automatic-reset event is then reset), 258 on time-out.
    uint32_t wait(uint32_t ms);
    void set();
    void reset();
    bool isSet() const;
    // Readable while the event is signalled.
    int fd() const { return fd_.get(); }
    bool manualReset() const { return manual_; }

  private:
    bool tryConsume();
    UniqueFd fd_;
    bool manual_;
};

} // namespace kernel
