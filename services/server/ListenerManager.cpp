/*
 * Turns the endpoints of the instance's record into running listeners and later ends them. start
 * loads the record, builds the local host lists and then works through the endpoints in passes; a
 * listener that listens is put in its protocol's group and also kept in started_. New filters and
 * limits reach listeners through the groups, while waitStopped also needs started_ to find their
 * sessions.
 */
#include "services/server/ListenerManager.h"

#include <algorithm>

#include "foundation/Trace.h"
#include "platform/kernel/Clock.h"

namespace {
constexpr const char* kTextCannotListen = "%s listener on %u.%u.%u.%u:%u cannot listen";

// The pass in which an endpoint starts, lowest first. An explicit address with SMTP 2525 and POP3
// 0 gives 1; address 0 with both ports 0 gives 4 + 2 + 1 = 7, the last pass.
int bindingClass(const HostEndpoint& e) {
    return 4 * (e.address == 0) + 2 * (e.smtpPort == 0) + (e.pop3Port == 0);
}
} // namespace

ListenerManager::ListenerManager() : smtp_(new ThreadOwner), pop3_(new ThreadOwner) {}

ListenerManager::~ListenerManager() = default;

bool ListenerManager::loadInstance() {
    auto record = std::make_unique<VirtualHost>();
    record->setName(instanceName_);
    // A failed load leaves the former record and bindings in place.
    if (record->load(instanceName_) != VirtualHost::kLoaded) return false;
    bindings_.clear();
    for (const HostEndpoint& e : record->endpoints)
        if (e.address != 0) bindings_.push_back(e.address);
    record_ = std::move(record);
    return true;
}

// The identity gets a copy, so bindings_ survives init.
void ListenerManager::buildLocalLists() {
    if (!identity_) return;
    // init consumes the binding list.
    identity_->bindings = bindings_;
    identity_->init(ownHostName_);
}

bool ListenerManager::startListener(const ListenerFactory& factory, ThreadOwner& group,
                                    IPFilter& filter, uint32_t address, uint16_t port,
                                    const char* service) {
    if (!factory) return false;
    RefPtr<SessionListener> listener(factory());
    if (!listener) return false;
    // Filter and binding must be set before listen, as clients can connect once it succeeds.
    listener->setFilter(filter);
    listener->setBinding(address, port);
    if (listener->listen(&group) != 0) {
        Trace(TraceCategory::General, TraceLevel::Error, kTextCannotListen, service, address >> 24,
              (address >> 16) & 0xff, (address >> 8) & 0xff, address & 0xff, port);
        return false;
    }
    // Keeps the listener alive for waitStopped, which needs its sessions after its thread has
    // ended.
    started_.push_back(listener);
    return true;
}

bool ListenerManager::start() {
    if (!loadInstance()) return false;
    buildLocalLists();
    // Cleared first, so a start that finds no working listener leaves the record at 0.
    setRunning(0);
    for (int pass = 0; pass < kPasses; ++pass) {
        for (const HostEndpoint& e : record_->endpoints) {
            if (bindingClass(e) != pass) continue;
            if (e.smtpPort < HostEndpoint::kNoListener)
                startListener(smtpFactory_, *smtp_, smtpFilter_, e.address,
                              e.smtpPort ? e.smtpPort : kDefaultSmtpPort, "SMTP");
            if (e.pop3Port < HostEndpoint::kNoListener)
                startListener(pop3Factory_, *pop3_, pop3Filter_, e.address,
                              e.pop3Port ? e.pop3Port : kDefaultPop3Port, "POP3");
        }
    }
    if (smtp_->memberCount() == 0 && pop3_->memberCount() == 0) return false;
    // The local lists were built once, above, before any listener could start a
    // session that reads them; building them again here would race those readers.
    setRunning(1);
    return true;
}

bool ListenerManager::setRunning(uint32_t value) {
    if (!record_) return false;
    return record_->setRunning(value);
}

void ListenerManager::forEachListener(ThreadOwner& group,
                                      const std::function<void(SessionListener&)>& f) {
    // f runs with the group locked, so it should be short.
    group.lock();
    for (ThreadOwnerIterator it(group); !it.atEnd(); it.next())
        if (auto* l = dynamic_cast<SessionListener*>(it.current())) f(*l);
    group.unlock();
}

void ListenerManager::applySmtpFilter(IPFilter& filter) {
    // The stored copy serves listeners started later; the loop reaches those already in the group.
    smtpFilter_.assign(filter);
    forEachListener(*smtp_, [&](SessionListener& l) { l.setFilter(filter); });
}

void ListenerManager::applyPop3Filter(IPFilter& filter) {
    pop3Filter_.assign(filter);
    forEachListener(*pop3_, [&](SessionListener& l) { l.setFilter(filter); });
}

void ListenerManager::setMaxConnections(uint32_t n) {
    // Beyond the largest count a listener keeps, the largest; never 0, which would
    // refuse every client (0x80000000 without its top bit).
    const uint32_t max = n == 0 ? 1 : std::min(n, kMaxConnectionsMask);
    forEachListener(*smtp_, [&](SessionListener& l) { l.setMaxSessions(max); });
    forEachListener(*pop3_, [&](SessionListener& l) { l.setMaxSessions(max); });
}

void ListenerManager::stopAll() {
    smtp_->stopAll();
    pop3_->stopAll();
}

bool ListenerManager::waitStopped(uint32_t ms) {
    bool all = true;
    for (auto& l : started_) {
        // The wait stands left of &&, so one timeout does not skip the remaining waits. Each wait
        // has its own limit: two listeners and 1000 ms can take four waits here and two below, 6
        // seconds in all.
        all = l->waitForEnd(ms) && all;
        all = l->sessions().waitEmpty(ms) && all;
    }
    all = smtp_->waitEmpty(ms) && all;
    all = pop3_->waitEmpty(ms) && all;
    // Dropped even after a timeout; a later call waits on the groups alone.
    started_.clear();
    return all;
}
