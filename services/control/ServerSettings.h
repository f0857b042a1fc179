// The 35 settings of an instance, as a property bag that the settings store keeps in
// the instance key and the administration protocol carries whole. Loading and
// copying end in validate, which silently corrects every value into its working
// range and pushes the socket time-out, the own host name and the thread limits
// into the running server. Nothing here fails.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "foundation/PropertyBag.h"
#include "tier3/email.h"

// What validation needs of the server that owns the settings.
class SettingsOwner {
  public:
    virtual ~SettingsOwner() = default;
    virtual bool systemRunning() const = 0;
    virtual bool isLocalUser(const std::string& name) = 0;
    virtual void setRobotSessionLimit(int32_t limit) = 0;
};

// Process-wide places that every validation updates; the server installs them.
struct SettingsEffects {
    // The own host name from the (validated) DomainName setting.
    std::function<void(const std::string& domainName)> setOwnHostName;
    // The limit of the queue dispatcher's sender group.
    std::function<void(int32_t limit)> setSenderLimit;
};
void installSettingsEffects(SettingsEffects effects);

class ServerSettings : public PropertyBag {
  public:
    static constexpr int32_t kFieldCount = 35;
    static constexpr uint32_t kDialFlag = 0x80000000u;
    static constexpr uint32_t kNoDnsAddress = 0xFFFFFFFFu;
    static constexpr uint32_t kSystemFlagSecretCopy = 0x4;
    static constexpr uint32_t kSystemFlagUseDnsAddress = 0x100;
    static constexpr std::string_view kDefaultDomainName = "localhost";

    enum Index : int32_t {
        PostMasterUser,
        PostMasterHost,
        PostMasterFlag,
        POP3FetchDuration,
        IssueRate,
        TraceLogLevel,
        TraceClass,
        EnableTraceLog,
        OperatingMode,
        SystemAccountPolicy,
        AdmPasswdSrc,
        AdmPasswd,
        MAXSendRetry,
        MaxMailSize,
        MaxExpiryDay,
        TCPTimeOut,
        DomainName,
        SystemFlags,
        SecretCCAccount,
        OutgoingSMTP,
        OutgoingSMTPPort,
        ServerMaxConnections,
        DNSAddress,
        DialupDuration,
        DialupEntry,
        DialupUser,
        DialupDomain,
        DialupPassword,
        DialupWorkingHour,
        DialupFailedRetry,
        DialupFailedWait,
        DialupAt,
        SenderRecvTest,
        MaxReceiver,
        ReSendInterval,
    };

    explicit ServerSettings(SettingsOwner* owner = nullptr);

    int32_t fieldCount() const override { return kFieldCount; }
    ValueSlot describe(int32_t i) override;
    RefPtr<PropertyBag> create() const override;
    int32_t afterLoad() override;
    std::string_view valueName(int32_t i) const override;
    virtual void resetDialupGroup();
    virtual void validate();

    // IssueRate x 80 / 1000, at least 1, without overflow.
    static int32_t threadLimit(uint32_t issueRate);

    const email& postmaster() const { return postmaster_; }
    bool dialFlag() const { return dialFlag_; }
    void setOwner(SettingsOwner* owner) { owner_ = owner; }

    uint32_t postMasterFlag = 0;
    uint32_t pop3FetchDuration = 60;
    uint32_t issueRate = 200;
    uint32_t traceLogLevel = 0xFFFFFFFFu;
    uint32_t traceClass = 0xFFFFFFFFu;
    uint32_t enableTraceLog = 1;
    uint32_t operatingMode = 0;
    uint32_t systemAccountPolicy = 0;
    uint32_t admPasswdSrc = 1;
    uint32_t maxSendRetry = 100;
    uint32_t maxMailSize = 0;
    uint32_t maxExpiryDay = 0;
    uint32_t tcpTimeOut = 600000;
    uint32_t systemFlags = 0;
    uint32_t outgoingSmtpPort = 25;
    uint32_t serverMaxConnections = 0xFFFFFFFFu;
    uint32_t dnsAddress = kNoDnsAddress;
    uint32_t dialupDuration = 0;
    uint32_t dialupWorkingHour = 0x7FFFFFFF;
    uint32_t dialupFailedRetry = 0;
    uint32_t dialupFailedWait = 0;
    uint32_t senderRecvTest = 0;
    uint32_t maxReceiver = 0xFFFFFFFFu;
    uint32_t reSendInterval = 30;
    TextValue postMasterUser, postMasterHost, admPasswd, domainName, secretCCAccount, outgoingSmtp,
        dialupEntry, dialupUser, dialupDomain, dialupPassword;
    WordArrayValue dialupAt;

  private:
    email postmaster_;
    SettingsOwner* owner_;
    bool dialFlag_ = false;
};
