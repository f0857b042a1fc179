#include "services/server/MailSystem.h"

#include <arpa/inet.h>

#include "foundation/SettingsStore.h"
#include "foundation/TextUtils.h"
#include "foundation/Trace.h"
#include "services/server/ListenerManager.h"
#include "foundation/NtAccounts.h"
#include "services/delivery/NR.h"
#include "services/routing/LocalMail.h"

namespace {
constexpr const char* kTextWrongKind = "Setting %s is not a DWORD: the default is used";

std::string lowerAscii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool blank(const std::string& s) {
    for (unsigned char c : s)
        if (c > ' ') return false;
    return true;
}

// The local services that the system answers itself: the host alias table.
class OwnHostServices : public LocalServices {
  public:
    explicit OwnHostServices(MailSystem& system) : system_(system) {}
    int32_t isAliasHost(const std::string& host) override { return system_.isAliasHost(host); }

  private:
    MailSystem& system_;
};
} // namespace

MailSystem::MailSystem()
    : settings_(nullptr), lockTable_(new MailboxLockTable),
      ownServices_(std::make_unique<OwnHostServices>(*this)), sendToList_(&messageBag_),
      mailBag_(&messageBag_, &sendToList_), monitor_(new MonitorChannel) {
    settings_.setOwner(this);
    publishSnapshot();
    local_ = std::make_unique<LocalMail>(*this, ntAccounts());
    local_->router().setServices(*ownServices_);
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

void MailSystem::publishSnapshot() {
    // Called with the settings lock held (or before any reader exists).
    auto* copy = new ServerSettings(nullptr);
    copy->copyFrom(settings_);
    std::shared_ptr<const ServerSettings> next(
        copy, [](const ServerSettings* s) { const_cast<ServerSettings*>(s)->release(); });
    std::lock_guard<std::mutex> g(snapshotLock_);
    snapshot_ = std::move(next);
}

std::shared_ptr<const ServerSettings> MailSystem::settings() const {
    std::lock_guard<std::mutex> g(snapshotLock_);
    return snapshot_;
}

std::string MailSystem::domainName() const {
    auto s = settings();
    return s->domainName.value_or(std::string());
}

void MailSystem::loadSettings(HKEY key) {
    std::vector<std::string> wrongKinds;
    {
        WriteGuard g(settingsLock_);
        SettingsStore store;
        store.setKey(key);
        store.load(settings_);
        wrongKinds = store.wrongKinds();
        publishSnapshot();
    }
    smtpFilter_.load(key, kSmtpFilterName);
    pop3Filter_.load(key, kPop3FilterName);
    relayFilterSet_ = regReadBinary(key, kRelayFilterName).has_value();
    if (relayFilterSet_)
        relayFilter_.load(key, kRelayFilterName);
    else
        relayFilter_.clear();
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
    smtpFilter_.save(key, kSmtpFilterName);
    pop3Filter_.save(key, kPop3FilterName);
    // Never written when absent: an empty filter saved would trust every client.
    if (relayFilterSet_) relayFilter_.save(key, kRelayFilterName);
}

void MailSystem::replaceSettings(ServerSettings& next) {
    {
        WriteGuard g(settingsLock_);
        settings_.copyFrom(next);
        publishSnapshot();
    }
    applySettings();
}

void MailSystem::applySettings() {
    auto s = settings();
    traceLogControl(s->enableTraceLog != 0 ? 1 : 0);
    setTraceClass(s->traceClass);
    setTraceLogLevel(s->traceLogLevel);
    if (listeners_) {
        listeners_->applySmtpFilter(smtpFilter_);
        listeners_->applyPop3Filter(pop3Filter_);
        listeners_->setMaxConnections(s->serverMaxConnections);
    }
}

void MailSystem::pop3SessionStarted() {
    LockGuard g(countLock_);
    if (pop3Sessions_ <= 0) {
        if (lockTable_) lockTable_->clear();
        pop3Sessions_ = 0;
    }
    ++pop3Sessions_;
    monitor_->pop3().sessionStarted();
}

void MailSystem::pop3SessionEnded() {
    LockGuard g(countLock_);
    --pop3Sessions_;
    monitor_->pop3().sessionEnded();
}

int32_t MailSystem::pop3Sessions() const {
    LockGuard g(countLock_);
    return pop3Sessions_;
}

bool MailSystem::isLocalUser(const std::string& name) {
    int32_t kind = 0;
    uint32_t flags = 0;
    return local_->mailBoxes().lookupUser(name, kind, flags) == 0;
}

int32_t MailSystem::isAliasHost(const std::string& host) {
    const int32_t r = aliasHosts_.notContains(host);
    return r < 0 ? -1 : r;
}

int32_t MailSystem::isUnknownLocalUser(const std::string& localPart) {
    return local_->router().isUnknownLocalUser(localPart);
}

int32_t MailSystem::remainingQuota(const std::string& user, uint32_t& remaining,
                                   uint32_t& userFlags) {
    return local_->mailBoxes().remainingQuota(user, remaining, userFlags);
}

int32_t MailSystem::expireOldMail() {
    return local_->expireOldMail();
}

void MailSystem::notifyPostmaster(const std::string& subject, const std::string& text) {
    local_->router().notifyPostmaster(subject, text);
}

bool MailSystem::matchesDomain(const std::string& host) const {
    const std::string d = domainName();
    if (d.empty() || host.size() < d.size()) return false;
    if (host.compare(host.size() - d.size(), d.size(), d) != 0) return false;
    return host.size() == d.size() || host[host.size() - d.size() - 1] == '.';
}

int MailSystem::isLocalDestination(const std::vector<std::string>& names,
                                   const std::vector<uint32_t>& addresses, bool& local,
                                   uint32_t& statusCode) {
    local = false;
    statusCode = 0;
    auto s = settings();
    if (!blank(s->domainName.value_or("")) && !names.empty() && matchesDomain(names.front())) {
        local = true;
        return 0;
    }
    if (s->systemFlags & kSystemFlagNoOwnAddresses) return 0;
    for (uint32_t a : addresses) {
        if (::isLocalAddress(htonl(a))) {
            local = true;
            return 0;
        }
    }
    return 0;
}

int MailSystem::isLocalHost(const std::string& host, bool& local) {
    local = false;
    if (blank(host)) return 1;
    const std::string lowered = lowerAscii(host);
    // Our own domain and the alias hosts are ours by their names: no look-up.
    if (matchesDomain(lowered) || isAliasHost(lowered) == 0) {
        local = true;
        return 0;
    }
    std::vector<uint32_t> addresses;
    std::vector<std::string> names;
    resolveHost(lowered, addresses, names);
    if (addresses.empty() && names.empty()) names.push_back(lowered);
    for (auto& n : names)
        n = lowerAscii(n);
    // A failed lookup of the alias table leaves the other tests to decide.
    if (!names.empty() && isAliasHost(names.front()) == 0) {
        local = true;
        return 0;
    }
    uint32_t code = 0;
    return isLocalDestination(names, addresses, local, code);
}

bool MailSystem::isTrustedRelayClient(uint32_t address) {
    if (address >> 24 == 127) return true;
    if (!relayFilterSet_) return false;
    return relayFilter_.allowed(address);
}
