// The relay sender: while the dial-up line is up it empties the OutgoingQueue over
// one SMTP connection to the relay host, one transaction per row (RSET before the
// next one after a failure). A row is sent at the 250 to the end of its data and
// then removed with its message reference; a permanent failure is reported and
// removed, a temporary one or connection trouble ends the pass and the row waits
// for the next session. Retries count up to MAXSendRetry with a delay warning
// half-way. A row that cannot be sent now (its message unreadable or gone) never
// holds up the rows behind it: it is passed over, or removed when its message is
// gone. One pass per set of workEvent; doneEvent is set after every pass, and when
// the thread ends. An unreachable relay leaves the queue as it was.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "foundation/Event.h"
#include "foundation/SocketThread.h"
#include "services/control/CurrentSettings.h"
#include "services/control/HostIdentity.h"
#include "services/delivery/SMTPSender.h"
#include "services/routing/MailBagSystem.h"
#include "tier3/MessageBag.h"
#include "tier3/OutgoingQueue.h"

// What the relay sender works with; everything must outlive it.
struct RelayParts {
    const CurrentSettings& settings;
    const HostIdentity& identity;
    OutgoingQueueBase& queue;
    MessageBag& messages;
    MailBagSystem& mailBag;
    // Wakes the queue dispatcher after a report was stored (empty: nothing).
    std::function<void()> wakeDispatcher = {};
};

class DialupSender : public SocketSession {
  public:
    static constexpr uint16_t kDefaultRelayPort = 25;

    // ownerStopping: the scheduler's stop request, which also ends this thread
    // (empty: only this thread's own stop request counts).
    explicit DialupSender(const RelayParts& parts, std::function<bool()> ownerStopping = {});
    ~DialupSender() override;

    // Waiting rows; a storage error counts as none.
    virtual int32_t pendingCount();
    // One pass: 0 when it could not run (halted, or no connection), 1 otherwise.
    virtual int32_t sendAll();
    // Connects to the relay and opens the dialogue: 0, -1 without a relay host or
    // when the connection fails, or the dialogue's failure code.
    virtual int32_t connect();
    // One transaction for the job; true when the pass must stop.
    virtual bool sendOne(DeliveryJobView& job);
    // QUIT and close: 0, or -1 without a connection.
    virtual int32_t quit();
    // Counts a failed attempt: warning, report or the retries written back.
    virtual void retryLater(DeliveryJobView& job);
    // The report to the sender when wanted, then (unless only a warning was due)
    // the row goes with its message reference.
    virtual void report(DeliveryJobView& job);
    // Rows marked being sent wait again.
    int32_t resetQueue();

    // A blank host leaves the relay without a host and the port unchanged; port 0
    // is the SMTP port.
    void setRelay(const std::string& host, uint16_t port);
    std::string relayHost() const;
    uint16_t relayPort() const;

    // Set to start a pass (automatic reset); doneEvent is set after each pass.
    Event& workEvent() { return workEvent_; }
    Event& doneEvent() { return doneEvent_; }

    void run() override;
    // Aborts the connection of a pass and wakes the wait for work. The owner's
    // stop request alone is seen between rows and while waiting for work.
    void requestStop() override;

  private:
    // How often the wait for work looks at the owner's stop request.
    static constexpr uint32_t kStopPollMs = 250;

    bool stopping() const;
    // The rows of a pass over the open connection, until one ends the pass.
    void sendRows();
    // Removes the job's row and, when that worked, drops its message reference.
    void finish(const DeliveryRecord& job);
    // Fills the taken row's job from its message: false when it cannot be sent in
    // this pass (the row is left taken, or removed when its message is gone).
    bool fill(DeliveryJob& job);

    RelayParts parts_;
    std::function<bool()> ownerStopping_;
    mutable std::mutex relayLock_;
    std::string relayHost_;
    uint16_t relayPort_ = kDefaultRelayPort;
    Event workEvent_{false, false};
    Event doneEvent_{false, false};
    bool needRset_ = false;
    // The pass's own: the connection (held by the session's socket slot, so that
    // a stop request aborts it), the relay it goes to and the retry limit.
    ClientSocket* client_ = nullptr;
    bool connected_ = false;
    std::string passHost_;
    uint32_t maxSendRetry_ = 0;
};
