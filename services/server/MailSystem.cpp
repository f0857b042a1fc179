/*
 * Builds the parts of the mail system, joins them through references and callbacks, and takes them
 * through opening, settings changes and shutdown. Routing reaches lists, auto-reply, documents,
 * modules and aliases through one adapter. Settings travel as snapshots: a writer changes
 * settings_ under settingsLock_, publishes it, and after releasing the lock applies the result to
 * the trace log, relay, listeners and scheduler. Tables must be open before services start, and
 * the destructor joins the scheduler and robot threads before any member goes.
 */
#include "services/server/MailSystem.h"

#include "foundation/NtAccounts.h"
#include "foundation/SettingsStore.h"
#include "foundation/Trace.h"
#include "services/routing/LocalMail.h"
#include "services/server/ListenerManager.h"
#include "services/server/ServerMain.h"

namespace {
constexpr const char* kTextWrongKind = "Setting %s is not a DWORD: the default is used";

// The local services of the system: the mailing lists, auto-reply, documents,
// external modules, mailbox aliases and the host alias table.
class OwnHostServices : public LocalServices {
  public:
    // Keeps references only. MailSystem declares this object after the services it refers to and
    // before local_, so the router goes first, then the adapter, then the services.
    OwnHostServices(HostPolicy& policy, MailingListService& lists, AutoMailBack& autoReply,
                    DocumentSystem& documents, ExternalModuleInvoker& modules,
                    MailBoxAliasResolver& aliases)
        : policy_(policy), lists_(lists), autoReply_(autoReply), documents_(documents),
          modules_(modules), aliases_(aliases) {}
    int32_t processListMail(DeliveryJob& job) override { return lists_.processListMail(job); }
    int32_t autoReply(DeliveryJob& job) override { return autoReply_.onMessage(job); }
    int32_t documents(DeliveryJob& job) override { return documents_.onMessage(job); }
    int32_t externalModules(DeliveryJob& job) override { return modules_.deliver(job); }
    // The services report a hit as 0 while this interface wants true, hence the comparison here
    // and in the four methods below.
    bool hasModule(const std::string& name) override { return modules_.hasModule(name) == 0; }
    bool isListName(const std::string& name) override { return lists_.findList(name) == 0; }
    bool hasAutoReplyRules(const std::string& name) override {
        return autoReply_.hasRules(name) == 0;
    }
    bool isDocumentAddress(const std::string& name) override {
        return documents_.isDocumentAddress(name) == 0;
    }
    bool resolveAlias(const std::string& name, email& target) override {
        return aliases_.resolve(name, target) == 0;
    }
    // Not turned into a bool: the caller gets the policy's own result code.
    int32_t isAliasHost(const std::string& host) override { return policy_.isAliasHost(host); }

  private:
    HostPolicy& policy_;
    MailingListService& lists_;
    AutoMailBack& autoReply_;
    DocumentSystem& documents_;
    ExternalModuleInvoker& modules_;
    MailBoxAliasResolver& aliases_;
};
} // namespace

// Members are built in the order the class declares them, whatever the order here. messageBag_
// must precede sendToList_ and mailBag_, documents_ must precede autoReply_, and monitor_ must
// precede pop3_, since the later one takes the earlier in its constructor.
MailSystem::MailSystem()
    : settings_(nullptr), sendToList_(&messageBag_), mailBag_(&messageBag_, &sendToList_),
      lists_(std::make_unique<MailingListService>(mailBag_, identity_, policy_)),
      documents_(std::make_unique<DocumentSystem>(mailBag_, identity_, current_)),
      autoReply_(std::make_unique<AutoMailBack>(*documents_)), monitor_(new MonitorChannel),
      pop3_(&monitor_->pop3()) {
    settings_.setOwner(this);
    // Parts built below read settings through current_, as the robot's session limit does, so a
    // first snapshot is published now.
    current_.publish(settings_);
    local_ = std::make_unique<LocalMail>(routingContext(), messageBag_, ntAccounts());
    // Needs the user table, so local_ is built first; the adapter below in turn needs this
    // resolver and the module invoker.
    aliasResolver_ = std::make_unique<MailBoxAliasResolver>(mailBoxAliases_, local_->users());
    moduleInvoker_ = std::make_unique<ExternalModuleInvoker>(modules_);
    ownServices_ = std::make_unique<OwnHostServices>(policy_, *lists_, *autoReply_, *documents_,
                                                     *moduleInvoker_, *aliasResolver_);
    local_->router().setServices(*ownServices_);
    local_->mailBoxes().setAliasCheck(
        [this](const std::string& name) { return mailBoxAliases_.exists(name) == 0; });
    // The callbacks hold plain pointers to parts that this object owns and does not replace.
    DocumentSystem* documents = documents_.get();
    lists_->setDocumentSender(
        [documents](const std::string& name, const email& from, const email& to) {
            return documents->sendDocument(name, from, to);
        });
    // documents_ was built before local_, so its link to the router is added afterwards.
    documents_->setNotifier(
        [local = local_.get()](const std::string& subject, const std::string& text) {
            local->router().notifyPostmaster(subject, text);
        });
    // The postmaster passes even with an address on another host; anyone else must be an enabled
    // user of this one.
    documents_->setSenderCheck(
        [this](const email& sender) { return isPostmaster(sender) || isOwnUser(sender); });
    autoReply_->setPostmasterCheck([this](const email& sender) { return isPostmaster(sender); });
    pop3Backend_ = std::make_unique<POP3SystemBackend>(pop3_, identity_);
    pop3Backend_->setMailBoxes(&local_->mailBoxes());
    // smtpParts uses lists_, local_ and monitor_, so all three must exist by now.
    smtpBackend_ = std::make_unique<SMTPSystemBackend>(smtpParts());
    robotBackend_ = std::make_unique<RobotSystemBackend>(RobotSystemParts{
        current_, policy_, identity_, mailBag_, local_->router(), &monitor_->robot()});
    RobotSystemBackend* robotBackend = robotBackend_.get();
    // Each call of the factory makes a new robot, all of them on the one backend.
    robot_ = RefPtr<POP3RobotInvoker>(
        new POP3RobotInvoker(agents_, [robotBackend] { return new POP3Robot(*robotBackend); }));
    // Taken from the settings as they are before any load; later limits arrive through
    // setRobotSessionLimit.
    robot_->setMaxSessions(ServerSettings::threadLimit(settings()->issueRate));
    MailBagSystem* mailBag = &mailBag_;
    // Takes a plain pointer to the robot invoker, which must therefore be built before the
    // scheduler and outlive its thread.
    dialup_ = RefPtr<DialupScheduler>(
        new DialupScheduler({current_, mailBag_, outgoingQueue_, robot_.get(),
                             RelayParts{current_, identity_, outgoingQueue_, messageBag_, mailBag_,
                                        [mailBag] { mailBag->wakeDispatcher(); }}}));
    LocalMail* local = local_.get();
    mailBag_.setSecretCopy(
        [this] {
            // Read at each call, so replaced settings take effect without new wiring. A clear flag
            // or a missing account gives an empty name.
            auto s = settings();
            if (!(s->systemFlags & ServerSettings::kSystemFlagSecretCopy)) return std::string();
            return s->secretCCAccount.value_or(std::string());
        },
        [local](const std::string& user, const MessageId& id, DeliveryJob& job) {
            // The false is takeReference: deliver is not asked to take a message reference of its
            // own.
            return local->mailBoxes().deliver(user, id, job, false);
        });
}

MailSystem::~MailSystem() {
    // Threads that use the members end first (nothing to do when none was started).
    dialup_->stopAndJoin(kernel::kInfinite);
    // Comes second because the scheduler's thread may still use the robot until it has ended. Both
    // waits are unlimited, so destruction blocks until the threads are done.
    robot_->stopAndJoin(kernel::kInfinite);
}

// Opening and closing both walk this list in the same order. A new table needs an entry here, or
// it is neither opened nor closed.
std::vector<GenericDatabase*> MailSystem::tablesInOrder() {
    std::vector<GenericDatabase*> tables;
    tables.push_back(&local_->users());
    tables.push_back(&mailBoxAliases_);
    tables.push_back(&messageBag_);
    tables.push_back(&documents_->table());
    tables.push_back(&aliasHosts_);
    tables.push_back(&lists_->members());
    tables.push_back(&lists_->titles());
    tables.push_back(&autoReply_->table());
    tables.push_back(&modules_);
    tables.push_back(&outgoingQueue_);
    tables.push_back(&local_->boxes());
    tables.push_back(&sendToList_);
    tables.push_back(&spamHosts_);
    tables.push_back(&agents_);
    return tables;
}

int MailSystem::openTables() {
    // Tables are rebuilt on the mail directory now in force.
    for (GenericDatabase* t : tablesInOrder()) {
        t->buildPath();
        // A table that cannot be opened is created. If that fails too, the loop stops: tables
        // before it stay open until closeTables, and running_ is not set.
        if (t->openAndPack() != 0 && t->createTable() != 0) return -1;
    }
    // Checked after the loop, since the upgrade mark depends on the mailbox table having been
    // opened. A stored version of 545 is below 546 and renames the files; so does the initial 0,
    // so setStoredDatabaseVersion must be called before this method.
    if (local_->boxes().wasUpgraded() || storedDatabaseVersion_ < kDatabaseVersion)
        messageBag_.renameMessageFiles();
    // The facade opens once its tables and files are in place, and running_ is set last.
    mailBag_.open();
    running_ = true;
    return 0;
}

int32_t MailSystem::repairStore() {
    // Every holder of a message: its queue and relay queue rows, its mailbox rows
    // and its documents.
    MailBagSystem::Repair done;
    // The send list is not named here because mailBag_ received it at construction. Another table
    // that refers to messages would have to be added, so that its references count in the repair.
    return mailBag_.repairAfterCrash({{&local_->boxes()},
                                      {&documents_->table(), DocumentRecord::MSGID1},
                                      {&outgoingQueue_, OutgoingQueueBase::MSGID1}},
                                     done);
}

// Undoes openTables from the outside in: the flag, then the facade, then the tables it works on.
void MailSystem::closeTables() {
    running_ = false;
    mailBag_.close();
    for (GenericDatabase* t : tablesInOrder())
        t->closeTable();
}

void MailSystem::startServices() {
    // Refreshed before the scheduler's thread starts.
    dialup_->refreshRasLists();
    dialup_->start(nullptr);
    // A prefix that cannot be held whole would make the wrong names document addresses.
    if (documents_->setPrefix(server::documentPrefix()) != 0) {
        documents_->closeAddresses();
        Trace(TraceCategory::General, TraceLevel::Warning,
              "DocumentPrefix is longer than %u characters: no documents by mail",
              unsigned(DocumentSystem::kMaxPrefix));
    }
    // The monitor id is the instance's NameHash, known once the listeners started.
    if (listeners_ && listeners_->record()) {
        // Set before the channel opens. Without a listener manager or a loaded record the monitor
        // keeps the id it has.
        const VirtualHost& record = *listeners_->record();
        monitor_->setInstance(record.name, record.nameHash);
    }
    if (monitor_->openChannel() && monitor_->start(nullptr) == 0) monitor_->closeChannel();
}

void MailSystem::setRobotSessionLimit(int32_t limit) {
    if (robot_) robot_->setMaxSessions(limit);
}

void MailSystem::loadSettings(HKEY key) {
    std::vector<std::string> wrongKinds;
    {
        // The lock covers both the load and the publish, so no other writer can slip in between
        // them. It is released before applySettings, which works from the snapshot.
        WriteGuard g(settingsLock_);
        SettingsStore store;
        store.setKey(key);
        store.load(settings_);
        // Copied out because the store ends with this block.
        wrongKinds = store.wrongKinds();
        current_.publish(settings_);
    }
    // Filters are loaded first because applySettings hands them to the listeners.
    policy_.loadFilters(key);
    applySettings();
    // Traced once the settings have switched the log on.
    for (const std::string& name : wrongKinds)
        Trace(TraceCategory::General, TraceLevel::Warning, kTextWrongKind, name.c_str());
}

bool MailSystem::saveSettings(HKEY key) {
    bool saved = false;
    {
        // A read lock is enough: settings_ cannot change halfway through the save, and other
        // readers go on.
        ReadGuard g(settingsLock_);
        SettingsStore store;
        store.setKey(key);
        saved = store.save(settings_) == 0;
    }
    // saveFilters stands left of &&, so the filters are written even when the settings failed.
    return policy_.saveFilters(key) && saved;
}

void MailSystem::replaceSettings(ServerSettings& next) {
    {
        // Publishing under the same lock keeps snapshots in the order of the changes when two
        // callers replace settings at once.
        WriteGuard g(settingsLock_);
        settings_.copyFrom(next);
        current_.publish(settings_);
    }
    applySettings();
}

void MailSystem::applySettings() {
    // One snapshot serves the whole method, so the values belong together even if another thread
    // replaces the settings meanwhile.
    auto s = settings();
    // The trace log is set up first, so that the steps below are traced under the new settings.
    traceLogControl(s->enableTraceLog != 0 ? 1 : 0);
    setTraceClass(s->traceClass);
    setTraceLogLevel(s->traceLogLevel);
    if (dialup_) {
        // The port keeps its low 16 bits: 25 stays 25, and 65561 would also become 25.
        dialup_->setRelay(s->outgoingSmtp.value_or(std::string()),
                          static_cast<uint16_t>(s->outgoingSmtpPort & 0xFFFF));
    }
    applyFilters();
    if (listeners_) listeners_->setMaxConnections(s->serverMaxConnections);
    // Last, so the new schedule starts with the relay set above.
    if (dialup_) dialup_->reschedule();
}

void MailSystem::applyFilters() {
    // Without a listener manager the filters simply stay in policy_ until a later call.
    if (!listeners_) return;
    listeners_->applySmtpFilter(policy_.smtpFilter());
    listeners_->applyPop3Filter(policy_.pop3Filter());
}

bool MailSystem::isLocalUser(const std::string& name) {
    // Kind and flags are required by lookupUser but ignored here, so a disabled user still counts
    // as local.
    int32_t kind = 0;
    uint32_t flags = 0;
    return local_->mailBoxes().lookupUser(name, kind, flags) == 0;
}

bool MailSystem::isPostmaster(const email& address) {
    auto s = settings();
    const email master(s->postMasterUser.value_or(std::string()),
                       s->postMasterHost.value_or(std::string()));
    // With neither setting present master is empty; the test keeps an empty envelope sender, as
    // bounces carry, from matching it.
    return !master.isEmpty() && address.equals(master);
}

bool MailSystem::isOwnUser(const email& address) {
    if (address.isEmpty()) return false;
    bool local = false;
    // The result says whether the lookup worked, local what it found; a failed lookup counts as
    // not local.
    if (policy_.isLocalHost(address.domain(), local) != 0 || !local) return false;
    int32_t kind = 0;
    uint32_t flags = 0;
    // The flags are looked at only after the user was found, as && stops at an unknown name.
    return local_->mailBoxes().lookupUser(address.user(), kind, flags) == 0 &&
           !(flags & kUserFlagDisabled);
}

RoutingContext MailSystem::routingContext() {
    // The constructor calls this while building local_, so it may name only parts that exist by
    // then.
    return RoutingContext{current_, policy_, identity_, mailBag_};
}

SMTPSystemParts MailSystem::smtpParts() {
    MailingListService* lists = lists_.get();
    SMTPSystemParts parts{current_, policy_, identity_,
                          mailBag_, *local_, &monitor_->smtpReceiver()};
    // The callback holds a plain pointer to lists_, so the parts must not be used after this
    // system is gone.
    parts.listCommand = [lists](const std::string& list, const email& member, bool leave) {
        return leave ? lists->requestUnsubscribe(list, member, 1)
                     : lists->requestSubscribe(list, member, 1);
    };
    return parts;
}

// Unlike smtpParts this needs dialup_, which the constructor builds near its end, so it is meant
// for use after construction.
SenderParts MailSystem::senderParts() {
    MailingListService* lists = lists_.get();
    SenderParts parts{current_, policy_, identity_, mailBag_, messageBag_, &monitor_->smtpSender()};
    parts.unsubscribe = [lists](const std::string& title, const email& member) {
        return lists->requestUnsubscribe(title, member, 0);
    };
    DialupScheduler* dialup = dialup_.get();
    parts.dialupReady = [dialup] { return dialup->isDialupReady(); };
    parts.relay = [dialup](const email& recipient, const MessageId& id) {
        // The arguments change places: the sender passes recipient then id, the scheduler takes id
        // then recipient.
        return dialup->queueForRelay(id, recipient);
    };
    return parts;
}
