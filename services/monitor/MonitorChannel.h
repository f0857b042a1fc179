// The monitor channel: a program on the same machine watches the instance. The
// server reads the monitor's messages from its own mailslot (named after the
// instance) and writes to the monitor's mailslot a hello and, every 3 seconds, the
// SMTP receiver, SMTP sender, POP3 and POP3 robot sessions of the last period,
// which the session threads count in four ConnectionCounters. A monitor that
// cannot be written to is dropped until it says hello again; nothing here ever
// affects mail handling, and without its own mailslot the channel does not run.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/Event.h"
#include "foundation/LockBase.h"
#include "foundation/ThreadBase.h"
#include "platform/mailslot/Mailslot.h"

// Sessions of one kind: recent (open at some time since the last report) and open
// (open now). Every operation runs under the counter's own lock.
class ConnectionCounter : public CriticalLock {
  public:
    virtual void reset();
    virtual void sessionStarted();
    virtual void sessionEnded();
    // The next period starts with the sessions still open.
    virtual void reportTaken();
    // The recent count, the report taken under the same hold of the lock.
    int32_t takeReport();
    int32_t recent();
    int32_t open();

  private:
    int32_t recent_ = 0;
    int32_t open_ = 0;
};

class MonitorChannel : public ThreadBase {
  public:
    static constexpr size_t kIdSize = 16;
    using MonitorId = std::array<uint8_t, kIdSize>;

    static constexpr uint32_t kCycleMs = 3000;
    // Message layout: the id, the type, then (statistics) four little-endian counts.
    static constexpr size_t kTypeOffset = 16;
    static constexpr size_t kHelloSize = 17;
    static constexpr size_t kStatisticsSize = 33;
    static constexpr uint8_t kTypeHello = 0;
    static constexpr uint8_t kTypeStatistics = 1;

    static constexpr const char* kServerSlotPrefix = "Tormac\\QuillonMonitor\\Server\\";
    static constexpr const char* kClientSlotName = "Tormac\\QuillonMonitor\\Client";

    MonitorChannel();
    ~MonitorChannel() override;

    // The instance the channel speaks for; set before openChannel.
    void setInstance(const std::string& instanceName, const MonitorId& id);
    // The own mailslot's name: the server prefix and the instance name, "." as "_".
    static std::string serverSlotName(const std::string& instanceName);

    void run() override;
    void requestStop() override;
    // Creates the own mailslot; then opens the monitor's and says hello. false (and
    // traced) when the own mailslot cannot be created.
    virtual bool openChannel();
    virtual bool readClientMessages();
    virtual bool sendStatistics();
    virtual void sendHello();
    virtual void onClientMessage(const uint8_t* bytes, size_t length);

    // Closes both mailslots; the own one is removed.
    void closeChannel();
    // Asks the thread to stop and waits up to ms for it, which closes the channel as
    // it ends (a channel whose thread never ran is closed here). true when the thread
    // has ended or never ran.
    bool stopAndJoin(uint32_t ms);

    ConnectionCounter& smtpReceiver() { return smtpReceiver_; }
    ConnectionCounter& smtpSender() { return smtpSender_; }
    ConnectionCounter& pop3() { return pop3_; }
    ConnectionCounter& robot() { return robot_; }
    const MonitorId& monitorId() const { return id_; }
    MailslotServer& ownSlot() { return own_; }
    MailslotClient& monitorSlot() { return monitor_; }

  private:
    bool writeToMonitor(const uint8_t* bytes, size_t length);

    Event wake_{true, false};
    MonitorId id_{};
    std::string instanceName_;
    ConnectionCounter smtpReceiver_;
    ConnectionCounter smtpSender_;
    ConnectionCounter pop3_;
    ConnectionCounter robot_;
    MailslotServer own_;
    MailslotClient monitor_;
    std::atomic<bool> stop_{false};
};
