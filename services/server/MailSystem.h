// The one system object of quillond. It owns the instance's parts and hands them
// out: the settings (loaded, saved, replaced and applied here, read by everyone
// through their snapshot), the host's identity and policy, the store (the tables
// in their order, the message-store facade and local mail), the POP3 sessions, the
// POP3 robot with its accounts and the monitor channel. Failures are results.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/LockBase.h"
#include "platform/registry/Registry.h"
#include "services/control/CurrentSettings.h"
#include "services/control/HostIdentity.h"
#include "services/control/HostPolicy.h"
#include "services/control/ServerSettings.h"
#include "services/delivery/SMTPSender.h"
#include "services/dialup/DialupScheduler.h"
#include "services/lists/MailingListService.h"
#include "services/local/AutoMailBack.h"
#include "services/local/DocumentSystem.h"
#include "services/local/ExternalModuleInvoker.h"
#include "services/local/MailBoxAliasResolver.h"
#include "services/monitor/MonitorChannel.h"
#include "services/pop3/POP3Sessions.h"
#include "services/pop3/POP3SystemBackend.h"
#include "services/robot/POP3RobotInvoker.h"
#include "services/robot/RobotSystemBackend.h"
#include "services/routing/LocalMail.h"
#include "services/routing/MailBagSystem.h"
#include "services/smtp/SMTPSystemBackend.h"
#include "tier3/MessageBag.h"
#include "tier3/OutgoingQueue.h"
#include "tier3/POP3AgentBase.h"
#include "tier3/RuleTables.h"
#include "tier3/SendToList.h"
#include "tier3/alias.h"

class ListenerManager;
class LocalServices;

class MailSystem : public SettingsOwner {
  public:
    static constexpr uint32_t kDatabaseVersion = 546;

    MailSystem();
    ~MailSystem() override;

    // The system's own lock, for changes that must not meet a running operation.
    ReadWriteLock& lock() { return lock_; }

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
    // false when a value of the settings or the filters could not be written.
    bool saveSettings(HKEY key);
    void replaceSettings(ServerSettings& settings);
    void applySettings();
    // The SMTP and POP3 filters into every running listener.
    void applyFilters();
    // The settings as they were last loaded or replaced; never changes afterwards.
    std::shared_ptr<const ServerSettings> settings() const { return current_.get(); }
    const CurrentSettings& currentSettings() const { return current_; }

    void setListenerManager(ListenerManager* manager) { listeners_ = manager; }
    ListenerManager* listenerManager() const { return listeners_; }

    HostIdentity& identity() { return identity_; }
    HostPolicy& policy() { return policy_; }
    POP3Sessions& pop3() { return pop3_; }
    // The monitor channel and the session counters it reports.
    MonitorChannel& monitor() { return *monitor_; }

    MailBagSystem& mailBag() { return mailBag_; }
    // The user and mailbox tables, the mailbox facade and local routing; their
    // tables open with the others, in the designed order.
    LocalMail& localMail() { return *local_; }
    MessageBag& messageBag() { return messageBag_; }
    SendToList& sendToList() { return sendToList_; }
    // The relay's queue of messages that wait for the dial-up connection.
    OutgoingQueueBase& outgoingQueue() { return outgoingQueue_; }
    MailingListService& lists() { return *lists_; }
    DocumentSystem& documents() { return *documents_; }
    AutoMailBack& autoReply() { return *autoReply_; }
    MailBoxAliasResolver& aliases() { return *aliasResolver_; }
    MailBoxAlias& aliasTable() { return mailBoxAliases_; }
    ExternalModule& moduleTable() { return modules_; }
    ExternalModuleInvoker& modules() { return *moduleInvoker_; }

    // What each area is given of the system.
    RoutingContext routingContext();
    SMTPSystemParts smtpParts();
    SenderParts senderParts();
    POP3SystemBackend& pop3Backend() { return *pop3Backend_; }
    SMTPSystemBackend& smtpBackend() { return *smtpBackend_; }
    // The robot's accounts, its backend and its invoker thread.
    POP3AgentBase& agents() { return agents_; }
    RobotSystemBackend& robotBackend() { return *robotBackend_; }
    POP3RobotInvoker& robot() { return *robot_; }
    // Dial-up sessions, the relay and the robot's passes.
    DialupScheduler& dialup() { return *dialup_; }

    // SettingsOwner
    bool systemRunning() const override { return running_; }
    bool isLocalUser(const std::string& name) override;
    void setRobotSessionLimit(int32_t limit) override;

  private:
    // The tables that exist, in the order they are opened.
    std::vector<GenericDatabase*> tablesInOrder();
    // Whether an envelope sender is the postmaster address, or a user of this host.
    bool isPostmaster(const email& address);
    bool isOwnUser(const email& address);

    ReadWriteLock lock_;
    ReadWriteLock settingsLock_;
    ServerSettings settings_;
    CurrentSettings current_;
    HostIdentity identity_{&current_};
    ListenerManager* listeners_ = nullptr;
    AliasSystem aliasHosts_;
    MailBoxAlias mailBoxAliases_;
    ExternalModule modules_;
    MessageBag messageBag_;
    OutgoingQueueBase outgoingQueue_{&messageBag_};
    SendToList sendToList_;
    SPAMSystem spamHosts_;
    POP3AgentBase agents_;
    HostPolicy policy_{current_, identity_, aliasHosts_, spamHosts_};
    MailBagSystem mailBag_;
    std::unique_ptr<MailingListService> lists_;
    std::unique_ptr<DocumentSystem> documents_;
    std::unique_ptr<AutoMailBack> autoReply_;
    std::unique_ptr<MailBoxAliasResolver> aliasResolver_;
    std::unique_ptr<ExternalModuleInvoker> moduleInvoker_;
    RefPtr<MonitorChannel> monitor_;
    POP3Sessions pop3_;
    std::unique_ptr<LocalServices> ownServices_;
    std::unique_ptr<LocalMail> local_;
    std::unique_ptr<POP3SystemBackend> pop3Backend_;
    std::unique_ptr<SMTPSystemBackend> smtpBackend_;
    std::unique_ptr<RobotSystemBackend> robotBackend_;
    RefPtr<POP3RobotInvoker> robot_;
    RefPtr<DialupScheduler> dialup_;
    bool running_ = false;
    uint32_t storedDatabaseVersion_ = 0;
};
