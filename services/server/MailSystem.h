// The one process-wide system object of quillond: it owns the settings, the SMTP,
// POP3 and relay-trust IP filters, the mailbox lock table, the message-store
// facade and the table objects, and ties them together (opening tables, loading,
// saving, replacing and applying settings, counting POP3 sessions, the local-host
// test, the host alias and spam lists). Readers take an immutable snapshot of the
// settings, so an administrator's change never replaces a text that a session is
// reading. Failures are results.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/IPFilter.h"
#include "foundation/LockBase.h"
#include "platform/registry/Registry.h"
#include "services/control/ServerSettings.h"
#include "services/monitor/MonitorChannel.h"
#include "services/pop3/MailboxLockTable.h"
#include "services/routing/MailBagSystem.h"
#include "tier3/MessageBag.h"
#include "tier3/SendToList.h"
#include "tier3/alias.h"

class ListenerManager;
class LocalMail;
class LocalServices;

class MailSystem : public ReadWriteLock, public SettingsOwner {
  public:
    static constexpr uint32_t kSystemFlagNoOwnAddresses = 0x400;
    static constexpr const char* kSmtpFilterName = "SMTPFilter";
    static constexpr const char* kPop3FilterName = "POP3Filter";
    // Clients whose recipients may lie on other hosts; absent: loopback only.
    static constexpr const char* kRelayFilterName = "RelayFilter";
    static constexpr uint32_t kDatabaseVersion = 546;
    static constexpr uint32_t kUnknownUserFlag = 0x80000000;

    MailSystem();
    ~MailSystem() override;

    // 0, or -1 when a table can be neither opened nor created.
    int openTables();
    // After openTables and before anything runs: spool files and message counts
    // that a crash left behind are put right (MailBagSystem::repairAfterCrash).
    int32_t repairStore();
    void closeTables();
    virtual bool isRunning() const { return running_; }
    virtual void startServices();
    void setStoredDatabaseVersion(uint32_t v) { storedDatabaseVersion_ = v; }

    void loadSettings(HKEY key);
    void saveSettings(HKEY key);
    void replaceSettings(ServerSettings& settings);
    void applySettings();
    // The settings as they were last loaded or replaced; never changes afterwards.
    std::shared_ptr<const ServerSettings> settings() const;
    std::string domainName() const;

    void setListenerManager(ListenerManager* manager) { listeners_ = manager; }
    ListenerManager* listenerManager() const { return listeners_; }

    void pop3SessionStarted();
    void pop3SessionEnded();
    int32_t pop3Sessions() const;
    MailboxLockTable* lockTable() { return lockTable_.get(); }
    // The monitor channel and the session counters it reports.
    MonitorChannel& monitor() { return *monitor_; }

    // 0 with the local flag set or cleared, 1 for a blank host, -1 on failure.
    int isLocalHost(const std::string& host, bool& local);
    // host equals DomainName or lies below it.
    bool matchesDomain(const std::string& host) const;
    // 0 with the flag, -1 when the own-address test failed (status code 6).
    int isLocalDestination(const std::vector<std::string>& names,
                           const std::vector<uint32_t>& addresses, bool& local,
                           uint32_t& statusCode);
    // address in host byte order: loopback, or inside the configured RelayFilter.
    bool isTrustedRelayClient(uint32_t address);
    // The host alias table: 0 listed, 1 not, -1 the lookup failed.
    int32_t isAliasHost(const std::string& host);
    // 0 known, 1 unknown.
    int32_t isUnknownLocalUser(const std::string& localPart);
    // The mailbox quota left (0x7FFFFFFF without a limit or a user) and the user's
    // flags (0x80000000 for an unknown user): 0.
    int32_t remainingQuota(const std::string& user, uint32_t& remaining, uint32_t& userFlags);
    // The expiry of old mailbox mail after each dispatcher pass.
    int32_t expireOldMail();
    // Mails a notice to the postmaster address, when there is one (the services
    // that report to the postmaster call it).
    void notifyPostmaster(const std::string& subject, const std::string& text);

    MailBagSystem& mailBag() { return mailBag_; }
    // The user and mailbox tables, the mailbox facade and local routing; their
    // tables open with the others, in the designed order.
    LocalMail& localMail() { return *local_; }
    MessageBag& messageBag() { return messageBag_; }
    SendToList& sendToList() { return sendToList_; }
    AliasSystem& aliasHosts() { return aliasHosts_; }
    SPAMSystem& spamHosts() { return spamHosts_; }
    IPFilter& smtpFilter() { return smtpFilter_; }
    IPFilter& pop3Filter() { return pop3Filter_; }

    // SettingsOwner
    bool systemRunning() const override { return running_; }
    bool isLocalUser(const std::string& name) override;
    void setRobotSessionLimit(int32_t) override {}

  private:
    void publishSnapshot();
    // The tables that exist, in the order they are opened.
    std::vector<GenericDatabase*> tablesInOrder();

    ReadWriteLock settingsLock_;
    ServerSettings settings_;
    IPFilter smtpFilter_;
    IPFilter pop3Filter_;
    IPFilter relayFilter_;
    bool relayFilterSet_ = false;
    RefPtr<MailboxLockTable> lockTable_;
    ListenerManager* listeners_ = nullptr;
    std::unique_ptr<LocalServices> ownServices_;
    AliasSystem aliasHosts_;
    MessageBag messageBag_;
    SendToList sendToList_;
    SPAMSystem spamHosts_;
    MailBagSystem mailBag_;
    std::unique_ptr<LocalMail> local_;
    RefPtr<MonitorChannel> monitor_;
    bool running_ = false;
    uint32_t storedDatabaseVersion_ = 0;
    int32_t pop3Sessions_ = 0;
    mutable CriticalLock countLock_;
    mutable std::mutex snapshotLock_;
    std::shared_ptr<const ServerSettings> snapshot_;
};
