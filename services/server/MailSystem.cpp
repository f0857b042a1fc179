#include "services/server/MailSystem.h"

#include "foundation/NtAccounts.h"
#include "foundation/SettingsStore.h"
#include "foundation/Trace.h"
#include "services/routing/LocalMail.h"
#include "services/server/ListenerManager.h"

namespace {
constexpr const char* kTextWrongKind = "Setting %s is not a DWORD: the default is used";

// The local services that the system answers itself: the mailing lists and the
// host alias table.
class OwnHostServices : public LocalServices {
  public:
    OwnHostServices(HostPolicy& policy, MailingListService& lists)
        : policy_(policy), lists_(lists) {}
    int32_t processListMail(DeliveryJob& job) override { return lists_.processListMail(job); }
    bool isListName(const std::string& name) override { return lists_.findList(name) == 0; }
    int32_t isAliasHost(const std::string& host) override { return policy_.isAliasHost(host); }

  private:
    HostPolicy& policy_;
    MailingListService& lists_;
};
} // namespace

MailSystem::MailSystem()
    : settings_(nullptr), sendToList_(&messageBag_), mailBag_(&messageBag_, &sendToList_),
      lists_(std::make_unique<MailingListService>(mailBag_, identity_, policy_)),
      monitor_(new MonitorChannel), pop3_(&monitor_->pop3()),
      ownServices_(std::make_unique<OwnHostServices>(policy_, *lists_)) {
    settings_.setOwner(this);
    current_.publish(settings_);
    local_ = std::make_unique<LocalMail>(routingContext(), messageBag_, ntAccounts());
    local_->router().setServices(*ownServices_);
    pop3Backend_ = std::make_unique<POP3SystemBackend>(pop3_, identity_);
    pop3Backend_->setMailBoxes(&local_->mailBoxes());
    smtpBackend_ = std::make_unique<SMTPSystemBackend>(smtpParts());
    LocalMail* local = local_.get();
    mailBag_.setSecretCopy(
        [this] {
            auto s = settings();
            if (!(s->systemFlags & ServerSettings::kSystemFlagSecretCopy)) return std::string();
            return s->secretCCAccount.value_or(std::string());
        },
        [local](const std::string& user, const MessageId& id, DeliveryJob& job) {
            return local->mailBoxes().deliver(user, id, job, false);
        });
}

MailSystem::~MailSystem() = default;

std::vector<GenericDatabase*> MailSystem::tablesInOrder() {
    std::vector<GenericDatabase*> tables;
    tables.push_back(&local_->users());
    tables.push_back(&messageBag_);
    tables.push_back(&aliasHosts_);
    tables.push_back(&lists_->members());
    tables.push_back(&lists_->titles());
    tables.push_back(&local_->boxes());
    tables.push_back(&sendToList_);
    tables.push_back(&spamHosts_);
    return tables;
}

int MailSystem::openTables() {
    // Tables are rebuilt on the mail directory now in force.
    for (GenericDatabase* t : tablesInOrder()) {
        t->buildPath();
        if (t->openAndPack() != 0 && t->createTable() != 0) return -1;
    }
    if (local_->boxes().wasUpgraded() || storedDatabaseVersion_ < kDatabaseVersion)
        messageBag_.renameMessageFiles();
    mailBag_.open();
    running_ = true;
    return 0;
}

int32_t MailSystem::repairStore() {
    // Every holder of a message: its queue rows and its mailbox rows.
    MailBagSystem::Repair done;
    return mailBag_.repairAfterCrash({&local_->boxes()}, done);
}

void MailSystem::closeTables() {
    running_ = false;
    mailBag_.close();
    for (GenericDatabase* t : tablesInOrder())
        t->closeTable();
}

void MailSystem::startServices() {
    // The monitor id is the instance's NameHash, known once the listeners started.
    if (listeners_ && listeners_->record()) {
        const VirtualHost& record = *listeners_->record();
        monitor_->setInstance(record.name, record.nameHash);
    }
    if (monitor_->openChannel() && monitor_->start(nullptr) == 0) monitor_->closeChannel();
}

void MailSystem::loadSettings(HKEY key) {
    std::vector<std::string> wrongKinds;
    {
        WriteGuard g(settingsLock_);
        SettingsStore store;
        store.setKey(key);
        store.load(settings_);
        wrongKinds = store.wrongKinds();
        current_.publish(settings_);
    }
    policy_.loadFilters(key);
    applySettings();
    // Traced once the settings have switched the log on.
    for (const std::string& name : wrongKinds)
        Trace(TraceCategory::General, TraceLevel::Warning, kTextWrongKind, name.c_str());
}

void MailSystem::saveSettings(HKEY key) {
    {
        ReadGuard g(settingsLock_);
        SettingsStore store;
        store.setKey(key);
        store.save(settings_);
    }
    policy_.saveFilters(key);
}

void MailSystem::replaceSettings(ServerSettings& next) {
    {
        WriteGuard g(settingsLock_);
        settings_.copyFrom(next);
        current_.publish(settings_);
    }
    applySettings();
}

void MailSystem::applySettings() {
    auto s = settings();
    traceLogControl(s->enableTraceLog != 0 ? 1 : 0);
    setTraceClass(s->traceClass);
    setTraceLogLevel(s->traceLogLevel);
    if (listeners_) {
        listeners_->applySmtpFilter(policy_.smtpFilter());
        listeners_->applyPop3Filter(policy_.pop3Filter());
        listeners_->setMaxConnections(s->serverMaxConnections);
    }
}

bool MailSystem::isLocalUser(const std::string& name) {
    int32_t kind = 0;
    uint32_t flags = 0;
    return local_->mailBoxes().lookupUser(name, kind, flags) == 0;
}

RoutingContext MailSystem::routingContext() {
    return RoutingContext{current_, policy_, identity_, mailBag_};
}

SMTPSystemParts MailSystem::smtpParts() {
    MailingListService* lists = lists_.get();
    SMTPSystemParts parts{current_, policy_, identity_,
                          mailBag_, *local_, &monitor_->smtpReceiver()};
    parts.listCommand = [lists](const std::string& list, const email& member, bool leave) {
        return leave ? lists->requestUnsubscribe(list, member, 1)
                     : lists->requestSubscribe(list, member, 1);
    };
    return parts;
}

SenderParts MailSystem::senderParts() {
    MailingListService* lists = lists_.get();
    SenderParts parts{current_, policy_, identity_, mailBag_, messageBag_, &monitor_->smtpSender()};
    parts.unsubscribe = [lists](const std::string& title, const email& member) {
        return lists->requestUnsubscribe(title, member, 0);
    };
    return parts;
}
