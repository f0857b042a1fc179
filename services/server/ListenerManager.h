// Reads the instance's record and starts one SMTP and one POP3 listener per
// binding ("IPList"; port 0 the default, 65535 none; explicit address and ports
// first), keeps them in two groups, hands them new filters and limits, keeps
// "Running" current and stops and joins them. A binding that cannot listen is
// traced and skipped; no running listener fails the start.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/IPFilter.h"
#include "foundation/SocketThread.h"
#include "foundation/ThreadBase.h"
#include "foundation/VirtualHost.h"
#include "services/control/HostIdentity.h"

class ListenerManager {
  public:
    static constexpr uint16_t kDefaultSmtpPort = 25;
    static constexpr uint16_t kDefaultPop3Port = 110;
    static constexpr uint32_t kMaxConnectionsMask = 0x7fffffffu;
    static constexpr int kPasses = 8;

    using ListenerFactory = std::function<SessionListener*()>;

    ListenerManager();
    virtual ~ListenerManager();

    void setInstanceName(const std::string& name) { instanceName_ = name; }
    // Who builds the listeners (each gives a new listener with one reference).
    void setSmtpFactory(ListenerFactory f) { smtpFactory_ = std::move(f); }
    void setPop3Factory(ListenerFactory f) { pop3Factory_ = std::move(f); }
    // The own host name as the settings give it, for the local host lists.
    void setOwnHostName(std::function<std::string()> f) { ownHostName_ = std::move(f); }
    // The identity whose lists the bindings build.
    void setIdentity(HostIdentity* identity) { identity_ = identity; }

    bool loadInstance();
    bool start();
    bool setRunning(uint32_t value);
    void applySmtpFilter(IPFilter& filter);
    void applyPop3Filter(IPFilter& filter);
    void setMaxConnections(uint32_t n);
    void stopAll();
    // After stopAll: waits for every listener and every session they started,
    // at most ms for each group; true when all have ended.
    bool waitStopped(uint32_t ms);

    const VirtualHost* record() const { return record_.get(); }
    ThreadOwner& smtpListeners() { return *smtp_; }
    ThreadOwner& pop3Listeners() { return *pop3_; }

  private:
    // Builds the local lists with the bindings' addresses, before any listener runs.
    void buildLocalLists();
    bool startListener(const ListenerFactory& factory, ThreadOwner& group, IPFilter& filter,
                       uint32_t address, uint16_t port, const char* service);
    void forEachListener(ThreadOwner& group, const std::function<void(SessionListener&)>& f);

    std::string instanceName_;
    std::unique_ptr<VirtualHost> record_;
    RefPtr<ThreadOwner> smtp_;
    RefPtr<ThreadOwner> pop3_;
    IPFilter smtpFilter_;
    IPFilter pop3Filter_;
    std::vector<uint32_t> bindings_; // explicit binding addresses, host byte order
    std::vector<RefPtr<SessionListener>> started_;
    ListenerFactory smtpFactory_;
    ListenerFactory pop3Factory_;
    std::function<std::string()> ownHostName_;
    HostIdentity* identity_ = nullptr;
};
