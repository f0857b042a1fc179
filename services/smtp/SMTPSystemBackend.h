// The SMTP backend of the running server: the host's policy and identity, local
// mail for users and quotas, and the store facade.
#pragma once

#include <functional>

#include "services/control/CurrentSettings.h"
#include "services/control/HostIdentity.h"
#include "services/control/HostPolicy.h"
#include "services/monitor/MonitorChannel.h"
#include "services/routing/LocalMail.h"
#include "services/routing/MailBagSystem.h"
#include "services/smtp/SMTPBackend.h"

struct SMTPSystemParts {
    const CurrentSettings& settings;
    HostPolicy& policy;
    const HostIdentity& identity;
    MailBagSystem& mailBag;
    LocalMail& local;
    ConnectionCounter* monitor = nullptr;
    // The mailing lists' join (leave false) and leave by list command: 0 done.
    std::function<int32_t(const std::string& list, const email& member, bool leave)> listCommand;
};

class SMTPSystemBackend : public SMTPBackend {
  public:
    explicit SMTPSystemBackend(const SMTPSystemParts& parts) : parts_(parts) {}
    // What wakes the dispatcher after a store (none: nothing).
    void setWake(std::function<void()> wake) { wake_ = std::move(wake); }

    std::shared_ptr<const ServerSettings> settings() override;
    std::string firstHostName() override;
    uint32_t firstAddress() override;
    int32_t clientName(uint32_t address, std::string& name) override;
    bool isTrustedRelayClient(uint32_t address) override;
    int isLocalHost(const std::string& host, bool& local) override;
    int32_t isUnknownLocalUser(const std::string& localPart) override;
    int32_t remainingQuota(const std::string& user, uint32_t& remaining,
                           uint32_t& userFlags) override;
    int32_t isSpamHost(const std::string& domain) override;
    int32_t storeMessage(Envelope& envelope, bool wantNotices, uint32_t headerFlags) override;
    void wakeDispatcher() override;
    int32_t listCommand(const std::string& list, const email& member, bool leave) override;
    void sessionStarted() override;
    void sessionEnded() override;

  private:
    SMTPSystemParts parts_;
    std::function<void()> wake_;
};
