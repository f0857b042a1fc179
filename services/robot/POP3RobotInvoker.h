// The POP3 robot's invoker: a long-running thread that, on each trigger, takes the
// idle accounts of the POP3AgentBase table (after a plain trigger only the due
// ones), marks them busy and starts one POP3Robot session per account, at most
// the session bound at once; every pass ends by setting doneEvent. Busy marks are
// cleared before each wait for a trigger. Storage errors end a pass early; an
// exception is traced and the loop goes on. The dial-up scheduler triggers the
// passes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "foundation/Event.h"
#include "foundation/ThreadBase.h"
#include "services/robot/POP3Robot.h"
#include "tier3/POP3AgentBase.h"

class POP3RobotInvoker : public ThreadBase {
  public:
    static constexpr int32_t kInitialSessions = 50;
    // Slices of the wait for the sessions' end, so that a stop is seen.
    static constexpr uint32_t kIdleSliceMs = 100;

    // A new session (one reference) for the account, not yet started; null: none.
    using SessionFactory = std::function<POP3Robot*()>;

    POP3RobotInvoker(POP3AgentBase& table, SessionFactory factory,
                     int32_t capacity = kInitialSessions);
    ~POP3RobotInvoker() override;

    virtual void waitForTrigger();
    virtual void runOnce();
    virtual void trigger();
    virtual void triggerAll();
    virtual int32_t clearBusy();
    // Idle accounts; a storage error counts as none.
    virtual int32_t countIdle();
    virtual void setMaxSessions(int32_t n);

    void run() override;
    void requestStop() override;
    // Stops the thread and its sessions; true when all ended within ms each.
    bool stopAndJoin(uint32_t ms);

    Event& doneEvent() { return doneEvent_; }
    BoundedThreadOwner& sessions() { return *sessions_; }
    // Passes run so far.
    uint32_t passes() const { return passes_.load(); }

  private:
    bool stopping() const;

    POP3AgentBase& table_;
    SessionFactory factory_;
    Event doneEvent_{false, false};
    Event triggerEvent_{false, false};
    std::atomic<bool> takeAll_{false};
    RefPtr<BoundedThreadOwner> sessions_;
    std::atomic<uint32_t> passes_{0};
};
