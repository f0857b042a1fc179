// The robot backend of the running server: the settings, the host's identity and
// alias hosts, the store facade, the postmaster's notices and the monitor's robot
// counter.
#pragma once

#include <functional>

#include "services/control/CurrentSettings.h"
#include "services/control/HostIdentity.h"
#include "services/control/HostPolicy.h"
#include "services/monitor/MonitorChannel.h"
#include "services/robot/POP3Robot.h"
#include "services/routing/LocalRouting.h"
#include "services/routing/MailBagSystem.h"

// The references are bound once, so the settings, policy, identity, mail bag and router must
// outlive whatever holds these parts. The monitor is a pointer because it may be missing; null
// switches the session counting off.
struct RobotSystemParts {
    const CurrentSettings& settings;
    HostPolicy& policy;
    const HostIdentity& identity;
    MailBagSystem& mailBag;
    LocalRouting& router;
    ConnectionCounter* monitor = nullptr;
};

// Calls are passed on to the parts or to wake_ and their results returned unchanged. Copying the
// parts in the constructor copies the references, not the objects behind them.
class RobotSystemBackend : public RobotBackend {
  public:
    explicit RobotSystemBackend(const RobotSystemParts& parts) : parts_(parts) {}
    // What wakes the dispatcher after a store (none: nothing).
    void setWake(std::function<void()> wake) { wake_ = std::move(wake); }

    std::shared_ptr<const ServerSettings> settings() override { return parts_.settings.get(); }
    std::string firstHostName() override { return parts_.identity.firstOrOwnHostName(); }
    uint32_t firstAddress() override { return parts_.identity.firstAddress(); }
    int32_t isAliasHost(const std::string& host) override {
        return parts_.policy.isAliasHost(host);
    }
    // Packs both values by name into the options of the mail bag's storeMessage; an option not
    // named here keeps its default.
    int32_t storeMessage(Envelope& envelope, bool wantNotices, uint32_t headerFlags) override {
        return parts_.mailBag.storeMessage(envelope,
                                           {.notices = wantNotices, .headerFlags = headerFlags});
    }
    void wakeDispatcher() override {
        // Calling an empty std::function would throw std::bad_function_call, hence the test.
        if (wake_) wake_();
    }
    void notifyPostmaster(const std::string& subject, const std::string& text) override {
        parts_.router.notifyPostmaster(subject, text);
    }
    void sessionStarted() override {
        if (parts_.monitor) parts_.monitor->sessionStarted();
    }
    void sessionEnded() override {
        if (parts_.monitor) parts_.monitor->sessionEnded();
    }

  private:
    RobotSystemParts parts_;
    std::function<void()> wake_;
};
