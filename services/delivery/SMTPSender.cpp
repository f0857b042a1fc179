/*
 * Takes one queue row through routing and SMTP until it is finished, requeued for a later try or
 * reported back. run repeats routing while the recipient changes, then hands a remote one to
 * deliverMx, which tries the exchangers, then the host's own addresses, then the relay unless the
 * mode is Direct. The paths meet in finishDelivered, retryLater and giveUp; except after a delay
 * warning these release the job, so callers must not use it afterwards. A Pass tells the caller
 * whether the run is settled or a choice between retry and giving up is still open. A stop is
 * checked after the blocking steps and leaves the row as it is.
 */
#include "services/delivery/SMTPSender.h"

#include <algorithm>
#include <arpa/inet.h>
#include <exception>
#include <optional>

#include "foundation/PackedTime.h"
#include "foundation/SystemEvent.h"
#include "foundation/TextUtils.h"
#include "foundation/Trace.h"
#include "services/delivery/QueueDispatcher.h"
#include "services/routing/LocalRouting.h"

namespace {

constexpr char kMsgSendTo[] = "S> Send to <%s@%s>";
constexpr char kMsgSentOkay[] = "S> Sent to <%s@%s> okay.";
constexpr char kMsgForwardingLoop[] = "S> Forwarding-loop: <%s@%s> == <%s@%s>";
constexpr char kMsgException1[] = "S> Exception [1]";
constexpr char kMsgException2[] = "S> Exception [2]";
constexpr char kMsgException3[] = "S> Exception [3]";
constexpr char kMsgException4[] = "S> Exception [4]";
constexpr char kMsgException5[] = "S> Exception [5]";
constexpr char kMsgException6[] = "S> Exception [6]";
constexpr char kMsgDnsException[] = "S> Exception: DNS resolving";
constexpr char kMsgResolveIp[] = "S> Exception: Resolve IP";
constexpr char kMsgResolveUser[] = "S> Exception: Resolve User";
constexpr char kMsgTryMx[] = "S> Trying to resolve MX for [%s]";
constexpr char kMsgNoDnsServer[] = "S> Warning: Find no valid DNS server(s).";
constexpr char kMsgNoMx[] = "S> Warning: Find no MX records for [%s]";
constexpr char kMsgConnectTo[] = "S> Connect to %s";
constexpr char kMsgReachTo[] = "S> Trying to reach to [%s]";
constexpr char kMsgSmarthost[] = "S> Send smarthost %s";
constexpr char kMsgNoSmarthost[] = "S> Cannot connect to smarthost %s";
constexpr char kMsgSendError[] = "S> Send error [%d]";
constexpr char kMsgRetry[] = "S> Send to <%s@%s> error, this is the %ld tries.";
constexpr char kMsgListMember[] = "S> Cannot send email of list <%s> to <%s@%s>, deleted (%d)";
constexpr char kMsgFailureNotice[] = "S> Send failure notification to <%s@%s>";
constexpr char kCmdQuit[] = "QUIT\r\n";
constexpr int32_t kReplyClosing = 221;

// MX lookup results that the sender maps (NR::guessQuery codes).
constexpr int32_t kMxFailed = -1;
constexpr int32_t kMxEmpty = 1;
constexpr int32_t kMxMalformed = 2;
constexpr int32_t kMxNothing = 3; // also an answer with an error code
// queryExchangers also sets this itself when the resolver has no server to ask.
constexpr int32_t kMxNoServer = 4;

using Pass = SMTPSender::Pass;

const char* userOf(const email& a) {
    return a.user().c_str();
}
const char* domainOf(const email& a) {
    return a.domain().c_str();
}

// These values leave deliverMx nothing to decide: the job is settled, to be left alone, or to be
// routed again. With the others the next kind of attempt may follow.
bool endsRun(Pass r) {
    return r == Pass::Stopped || r == Pass::Finished || r == Pass::RouteAgain;
}

// Folds the outcomes of several addresses into one Pass. Temporary wins: after one Permanent and
// one ConnectionTrouble the result is Temporary, because one address that may recover is worth a
// retry. With nothing noted the result is NothingUsable.
struct Attempts {
    bool temporary = false;
    bool permanent = false;
    void note(int32_t outcome) {
        if (outcome == SmtpOutcome::Permanent)
            permanent = true;
        else if (outcome == SmtpOutcome::Temporary || outcome == SmtpOutcome::ConnectionTrouble)
            temporary = true;
    }
    Pass result() const {
        return temporary ? Pass::Temporary : permanent ? Pass::Permanent : Pass::NothingUsable;
    }
};

} // namespace

// Holds its own reference for as long as the view lives. An addRef that returns 0 means the job
// cannot be held, and job_ stays empty; the methods below need a held job.
DeliveryJobView::DeliveryJobView(DeliveryJob* job) {
    if (job && job->addRef() != 0) job_.reset(job);
}

// Without a current entry the code is dropped, so callers that must not lose it add an entry
// first.
void DeliveryJobView::recordStatus(uint32_t code) {
    if (job_->current()) job_->setStatus(code);
}

// Copies the last reply into the current entry, cut to kReplyTextMax, so that reportFacts can pass
// it on to the report.
void DeliveryJobView::recordRejected(int32_t replyCode) {
    DeliveryStatus* c = job_->current();
    if (!c) return;
    c->replyText = job_->lastReply.substr(0, DeliveryStatus::kReplyTextMax);
    c->replyCode = replyCode;
    job_->setStatus(kStatusHostRejected);
}

void DeliveryJobView::addStatus(std::string_view actor) {
    if (actor.empty())
        job_->addStatus();
    else
        job_->addStatus(actor);
}

uint32_t DeliveryJobView::currentCode() const {
    return job_->current() ? job_->current()->code : kStatusNone;
}

void DeliveryJobView::clearCurrentCode() {
    if (job_->current()) job_->current()->code = kStatusNone;
}

// Copies the history entry by entry, so the report can be built without reading the job again.
ReportFacts DeliveryJobView::reportFacts() const {
    ReportFacts f;
    f.record = *job_;
    for (const auto& e : job_->history()) {
        // The size is read before the push, so it is the index this entry is about to get: with
        // two entries already copied, a principal in third place gives 2.
        if (e.get() == job_->principal()) f.principal = f.history.size();
        ReportEntry r;
        r.actor = e->actor;
        r.code = e->code;
        r.replyCode = e->replyCode;
        r.replyText = e->replyText;
        r.time = e->entryTime;
        f.history.push_back(std::move(r));
    }
    return f;
}

// Expects retries to be raised already. With maxSendRetry 10, the 5th retry sets the warning and
// returns true, the 6th to 10th return false and the 11th returns true, unless a permanent failure
// makes it true earlier. With a limit of 0 or 1 the half is 0, which a raised count does not
// match, so no warning is set.
bool retryReportDue(SenderJob& job, uint32_t maxSendRetry) {
    const uint32_t retries = job.record().retries;
    if (retries == maxSendRetry / 2) {
        job.setWarningDue(true);
        // Cleared first, so that the code of the failed attempt is no longer the current one when
        // the warning is recorded.
        job.clearCurrentCode();
        job.recordStatus(kStatusDelayWarning);
    }
    return retries > maxSendRetry || job.permanentFailure() || job.warningDue();
}

// Discards the report whether store returns an error or throws. Only SystemEvent travels on, so
// that a stop is not swallowed; other exceptions count as not stored.
bool keepReport(SystemMail& report, const std::function<int32_t(SystemMail&)>& store) {
    try {
        if (store(report) == 0) return true;
    } catch (const SystemEvent&) {
        report.discard();
        throw;
    } catch (...) {
    }
    report.discard();
    return false;
}

SystemSenderServices::SystemSenderServices(const SenderParts& parts, QueueDispatcher* dispatcher)
    : parts_(parts), dispatcher_(dispatcher) {}

// run calls this once and keeps the copy, so one delivery works with one set of values even if the
// settings change meanwhile.
SenderSettings SystemSenderServices::settings() {
    auto s = parts_.settings.get();
    SenderSettings out;
    out.operatingMode = s->operatingMode;
    out.maxSendRetry = s->maxSendRetry;
    out.reSendInterval = s->reSendInterval;
    out.systemFlags = s->systemFlags;
    out.dnsAddress = s->dnsAddress;
    out.outgoingSmtp = s->outgoingSmtp.value_or("");
    const uint32_t port = s->outgoingSmtpPort;
    // The range is checked before the cast, which would otherwise wrap: 70000 would become port
    // 4464 instead of falling back to kSmtpPort.
    out.outgoingSmtpPort = port == 0 || port > 0xFFFF ? kSmtpPort : static_cast<uint16_t>(port);
    return out;
}

// With a router and a DeliveryJobView the router decides. Otherwise only the policy is asked: an
// error is recorded and the host treated as remote, while a local host is deferred as a system
// failure, because nothing here can deliver to it.
RouteResult SystemSenderServices::routeRecipient(ResolvedHost& host, SenderJob& job) {
    auto* view = dynamic_cast<DeliveryJobView*>(&job);
    if (router_ && view) return router_(host, view->job());
    bool local = false;
    uint32_t code = 0;
    if (parts_.policy.isLocalDestination(host.names, host.addresses, local, code) != 0) {
        job.recordStatus(code);
        return RouteResult::Remote;
    }
    if (!local) return RouteResult::Remote;
    job.recordStatus(kStatusSystemFailure);
    return RouteResult::Deferred;
}

// Both checks get a lower-cased copy. Note the differing results: matchesDomain is true for a
// match, isAliasHost returns 0 for one.
bool SystemSenderServices::isLocalName(const std::string& name) {
    std::string lowered = name;
    lowerCase(lowered);
    return parts_.policy.matchesDomain(lowered) || parts_.policy.isAliasHost(lowered) == 0;
}

void SystemSenderServices::sessionStarted() {
    if (parts_.monitor) parts_.monitor->sessionStarted();
}

void SystemSenderServices::sessionEnded() {
    if (parts_.monitor) parts_.monitor->sessionEnded();
}

// The returned router keeps a reference to routing, which must therefore outlive every sender
// service that uses it. The flag that routing reports is not passed on.
LocalRouter localRouter(LocalRouting& routing) {
    return [&routing](ResolvedHost& host, DeliveryJob& job) {
        int32_t flag = 0;
        return routing.routeRecipient(host.names, host.addresses, job, flag);
    };
}

int32_t SystemSenderServices::finishEntry(SenderJob& job) {
    auto* view = dynamic_cast<DeliveryJobView*>(&job);
    return view ? parts_.mailBag.finishEntry(view->job()) : -1;
}

// A job that is not a DeliveryJobView gives -1, which retryLater takes as a failed requeue and
// answers by giving the job up.
int32_t SystemSenderServices::requeue(SenderJob& job) {
    auto* view = dynamic_cast<DeliveryJobView*>(&job);
    return view ? parts_.mailBag.requeue(view->job()) : -1;
}

int32_t SystemSenderServices::storeReport(SystemMail& report) {
    return parts_.mailBag.storeMessage(report.envelope(), {.headerFlags = report.headerFlags()});
}

void SystemSenderServices::wakeDispatcher() {
    if (dispatcher_) dispatcher_->wake();
}

// Without a callback the result is 0; giveUp only traces the number.
int32_t SystemSenderServices::requestUnsubscribe(const std::string& title, const email& member) {
    return parts_.unsubscribe ? parts_.unsubscribe(title, member) : 0;
}

// Without a callback the result is -1, so deliverRelay gives the job up instead of counting it as
// delivered.
int32_t SystemSenderServices::queueForRelay(const email& recipient, const MessageId& id) {
    return parts_.relay ? parts_.relay(recipient, id) : -1;
}

// A call that succeeds without finding anything is not enough: both conditions must hold before
// address may be used.
bool SystemSenderServices::receiptAddress(const MessageId& id, email& address) {
    bool found = false;
    return parts_.messages.getRecipient(id, found, address) == 0 && found;
}

// The lambda shares ownership of the services, and each sender gets its own share in
// sharedServices_. That keeps the plain reference services_ valid even when the factory is
// replaced while senders still run.
std::function<ThreadBase*(QueueDispatcher&, DeliveryJob*)>
SMTPSender::factory(std::shared_ptr<SenderServices> services) {
    return [services](QueueDispatcher& dispatcher, DeliveryJob* job) -> ThreadBase* {
        auto* sender = new SMTPSender(*services);
        sender->sharedServices_ = services;
        sender->setDispatcher(&dispatcher);
        auto* view = new DeliveryJobView(job);
        sender->setEntry(view);
        // setEntry took a reference of its own; dropping the creator's leaves the sender as the
        // view's owner.
        view->release();
        return sender;
    };
}

SMTPSender::SMTPSender(SenderServices& services) : services_(services) {
    client_ = new ClientSocket;
    // Must come before the release below: attempt goes on using client_, which then lives by the
    // slot's reference.
    attachSocket(client_);
    client_->release(); // the socket slot holds it now
}

SMTPSender::~SMTPSender() = default;

// Lets the old job go first. A null job, or one that refuses a reference, leaves the sender empty,
// and run then returns at once.
void SMTPSender::setEntry(SenderJob* job) {
    job_.reset();
    if (job && job->addRef() != 0) job_.reset(job);
}

void SMTPSender::releaseEntry() {
    job_.reset();
}

void SMTPSender::preRun() {
    services_.sessionStarted();
}

void SMTPSender::postRun() {
    services_.sessionEnded();
}

bool SMTPSender::stopped() const {
    return stopFlag.load() != 0;
}

void SMTPSender::run() {
    if (stopped() || !job_) return;
    settings_ = services_.settings();
    SenderJob& job = *job_;
    Trace(TraceCategory::SmtpSender, TraceLevel::Information, kMsgSendTo,
          userOf(job.record().recipient), domainOf(job.record().recipient));
    // Counts recipient changes for the whole run, whether routing the domain or routing an
    // exchanger caused them.
    hops_ = 0;
    // Names the step in progress for the catch-all handler below, so it is set before the step
    // begins.
    const char* stage = kMsgException1;
    try {
        for (;;) {
            stage = kMsgException1;
            job.addStatus(job.record().recipient.domain());
            ResolvedHost host;
            const RouteResult r = resolveAndRoute(job.record().recipient.domain(), host);
            if (stopped()) return;
            stage = kMsgException2;
            if (r == RouteResult::Delivered) {
                finishDelivered();
                return;
            }
            if (r == RouteResult::Changed) {
                // Incremented before the comparison: kMaxHops changes are followed, and the next
                // one ends the job as a forwarding loop.
                if (++hops_ > kMaxHops) {
                    forwardingLoop();
                    return;
                }
                continue;
            }
            if (r == RouteResult::Deferred) {
                retryLater();
                return;
            }
            if (r != RouteResult::Remote) {
                giveUp();
                return;
            }
            stage = kMsgException3;
            // deliverRelay returns no Pass because it settles the job itself, so Finished is the
            // right value for that branch.
            Pass pass = Pass::Finished;
            if (services_.isDialupReady()) {
                deliverRelay();
            } else {
                uint32_t configured = settings_.dnsAddress;
                // The configured address is handed over only when its flag is set; otherwise the
                // resolver gets null. The & binds tighter than the ?: here.
                nr_.Init(settings_.systemFlags & kSystemFlagUseDnsAddress ? &configured : nullptr);
                nr_.setOwnDomain(services_.identity().ownDomain);
                pass = deliverMx(host);
            }
            if (stopped()) return;
            // An exchanger was this server and routing changed the recipient: the
            // job is still open and is routed again.
            if (pass != Pass::RouteAgain) return;
            if (++hops_ > kMaxHops) {
                forwardingLoop();
                return;
            }
        }
    } catch (const SystemEvent&) {
        return; // stopping: the row stays taken until the queue is next opened
    } catch (...) {
        traceFailure(stage);
        if (stopped()) return;
        retryAfterException();
    }
}

// resolveAndRoute sets failedStep_ around the calls that may throw, so after a throw it still
// names the call.
void SMTPSender::traceFailure(const char* stage) {
    if (failedStep_) Trace(TraceCategory::SmtpSender, TraceLevel::Error, "%s", failedStep_);
    // Cleared so that a later failure is not traced under this step.
    failedStep_ = nullptr;
    Trace(TraceCategory::SmtpSender, TraceLevel::Exception, "%s", stage);
}

void SMTPSender::retryAfterException() {
    // The job may be in any state; a later attempt starts it afresh.
    try {
        if (!job_) return;
        // recordStatus needs a current entry, and the exception may have come before one was
        // added.
        if (!job_->hasCurrent()) job_->addStatus({});
        job_->recordStatus(kStatusSystemFailure);
        retryLater();
    } catch (...) {
        // This already runs inside run's handler, so an exception let through here would leave run
        // itself.
        Trace(TraceCategory::SmtpSender, TraceLevel::Exception, "%s", kMsgException1);
    }
}

void SMTPSender::forwardingLoop() {
    SenderJob& job = *job_;
    const DeliveryRecord& r = job.record();
    Trace(TraceCategory::SmtpSender, TraceLevel::Error, kMsgForwardingLoop,
          userOf(r.storedRecipient), domainOf(r.storedRecipient), userOf(r.recipient),
          domainOf(r.recipient));
    if (!job.hasCurrent()) job.addStatus({});
    job.recordStatus(kStatusForwardLoop);
    // Otherwise giveUp would go round once more and record the looping job as delivered.
    job.setDeliveredLocally(false);
    giveUp();
}

// A job marked as delivered locally ends through giveUp with kStatusDelivered, which makes giveUp
// send a receipt instead of a failure notice. Any other job is finished right away, without a
// report.
void SMTPSender::finishDelivered() {
    SenderJob& job = *job_;
    if (job.deliveredLocally()) {
        // Cleared before giveUp, which would otherwise report the same delivery a second time.
        job.setDeliveredLocally(false);
        if (!job.hasCurrent()) job.addStatus(services_.identity().firstHostName());
        job.recordStatus(kStatusDelivered);
        giveUp();
        return;
    }
    Trace(TraceCategory::SmtpSender, TraceLevel::Information, kMsgSentOkay,
          userOf(job.record().recipient), domainOf(job.record().recipient));
    services_.finishEntry(job);
    releaseEntry();
}

// Turns lookup failures into status codes instead of letting them end the attempt, because routing
// can still decide on the name alone. A result of -1 is an unknown host; other errors and
// exceptions count as network errors. SystemEvent passes through.
uint32_t SMTPSender::lookupHost(const std::string& name, ResolvedHost& host) {
    try {
        int32_t r = HostIdentity::resolveHost(name, host.addresses, host.names);
        if (r == -1) return kStatusHostUnknown;
        if (r != 0) return kStatusNetworkError;
        return kStatusNone;
    } catch (const SystemEvent&) {
        throw;
    } catch (...) {
        Trace(TraceCategory::SmtpSender, TraceLevel::Error, "%s", kMsgDnsException);
        return kStatusNetworkError;
    }
}

RouteResult SMTPSender::resolveAndRoute(const std::string& name, ResolvedHost& host) {
    uint32_t lookupFailure = kStatusNone;
    // What throws here goes to the caller's handler, which names the step.
    failedStep_ = kMsgResolveIp;
    // Our own domain needs no look-up: local routing decides on the name.
    if (!services_.isLocalName(name)) lookupFailure = lookupHost(name, host);
    failedStep_ = nullptr;
    // A local name or a failed lookup leaves host empty. The recipient's domain then stands in,
    // also when name is an exchanger, so that routing has a name to judge.
    if (host.empty()) host.names.assign(1, job_->record().recipient.domain());
    if (stopped()) return RouteResult::Failed; // the caller sees the stop
    failedStep_ = kMsgResolveUser;
    const RouteResult r = services_.routeRecipient(host, *job_);
    failedStep_ = nullptr;
    // A host that routing finds to be this server's own was not failed by its
    // lookup: the report of a local recipient tells what local delivery found.
    if (r == RouteResult::Remote) job_->recordStatus(lookupFailure);
    return r;
}

// tried becomes true once an exchanger with an address was contacted, and then the host's own
// addresses are skipped. For example, a missing DNS server gives r1 Permanent with tried false; if
// deliverDirect then meets connection trouble, r2 is Temporary and in Direct mode the row is
// retried.
Pass SMTPSender::deliverMx(ResolvedHost& host) {
    bool tried = false;
    Pass r1 = Pass::NothingUsable;
    try {
        r1 = tryMxHosts(host, tried);
    } catch (const SystemEvent&) {
        throw;
    } catch (...) {
        traceFailure(kMsgException5);
        r1 = Pass::NothingUsable;
        // The exception may have come after some exchangers were contacted; resetting this gives
        // deliverDirect its chance.
        tried = false;
    }
    if (endsRun(r1)) return r1;
    if (stopped()) return Pass::Stopped;
    Pass r2 = Pass::NothingUsable;
    if (!tried) {
        try {
            r2 = deliverDirect(host);
        } catch (const SystemEvent&) {
            throw;
        } catch (...) {
            traceFailure(kMsgException6);
            // Counts as final for this step alone: a Temporary r1 still leads to a retry.
            r2 = Pass::Permanent;
        }
        if (endsRun(r2)) return r2;
        if (stopped()) return Pass::Stopped;
    }
    // Here the relay decides the job's end, whatever r1 and r2 say.
    if (settings_.mode() != OperatingMode::Direct) {
        deliverRelay();
        return Pass::Finished;
    }
    // One temporary failure is enough: a failed MX query followed by a host without addresses is
    // retried.
    if (r1 == Pass::Temporary || r2 == Pass::Temporary)
        retryLater();
    else
        giveUp();
    return Pass::Finished;
}

// Routes every usable exchanger before connecting to the first one, so that an exchanger which
// turns out to be this server is noticed before the message goes anywhere.
Pass SMTPSender::tryMxHosts(ResolvedHost& host, bool& tried) {
    tried = false;
    const std::string name = host.firstName();
    Trace(TraceCategory::SmtpSender, TraceLevel::Detail, kMsgTryMx, name.c_str());
    std::vector<DnsRecord> records;
    const int32_t r = queryExchangers(name, records);
    if (stopped()) return Pass::Stopped;
    if (r != 0) return exchangerFailure(r);
    // One slot per record, unusable ones included, so that the same index fits both vectors in the
    // two calls below.
    std::vector<ResolvedHost> hosts(records.size());
    if (std::optional<Pass> decided = routeExchangers(records, hosts)) return *decided;
    return connectExchangers(records, hosts, tried);
}

namespace {
// Also guards the uses of *target: both loops over the records skip what fails here, so a null or
// empty target is never resolved.
bool usableExchanger(const DnsRecord& d) {
    return (d.type == kDnsTypeMX || d.type == kDnsTypeCNAME) && d.target && !d.target->empty();
}
} // namespace

// Returns 0 only when records holds something: an empty answer without an error becomes
// kMxNothing. An error code stands even if records came with it.
int32_t SMTPSender::queryExchangers(const std::string& name, std::vector<DnsRecord>& records) {
    int32_t r;
    try {
        if (nr_.serverCount() <= 0) {
            r = kMxNoServer;
            Trace(TraceCategory::SmtpSender, TraceLevel::Warning, "%s", kMsgNoDnsServer);
        } else {
            r = nr_.guessQuery(name, records);
            if (records.empty()) {
                if (r == 0) r = kMxNothing;
                Trace(TraceCategory::SmtpSender, TraceLevel::Warning, kMsgNoMx, name.c_str());
            }
        }
    } catch (const SystemEvent&) {
        throw;
    } catch (...) {
        traceFailure(kMsgException4);
        r = kMxFailed;
    }
    return r;
}

// Records why there is no exchanger list and says whether that may pass. The verdict is not the
// end of the job: tried is still false, so deliverDirect runs next and can turn a Permanent into a
// retry.
Pass SMTPSender::exchangerFailure(int32_t code) {
    SenderJob& job = *job_;
    switch (code) {
    case kMxFailed:
        job.recordStatus(kStatusNetworkError);
        return Pass::Temporary;
    case kMxEmpty:
        job.recordStatus(kStatusHostUnknown);
        return Pass::Temporary;
    case kMxMalformed:
        job.recordStatus(kStatusDnsError);
        return Pass::Temporary;
    case kMxNothing:
        job.recordStatus(kStatusHostUnknown);
        return Pass::Permanent;
    case kMxNoServer:
        job.recordStatus(kStatusDnsError);
        return Pass::Permanent;
    // An unlisted code records nothing and leaves the decision to deliverDirect.
    default:
        return Pass::NothingUsable;
    }
}

// Returns nullopt when the usable exchangers are all remote and may be connected to. A Pass means
// the job is settled, stopped or to be routed again, or that no record was usable.
std::optional<Pass> SMTPSender::routeExchangers(const std::vector<DnsRecord>& records,
                                                std::vector<ResolvedHost>& hosts) {
    int32_t counted = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        if (!usableExchanger(records[i])) continue;
        ++counted;
        const RouteResult route = resolveAndRoute(*records[i].target, hosts[i]);
        if (stopped()) return Pass::Stopped;
        if (route == RouteResult::Delivered) {
            finishDelivered();
            return Pass::Finished;
        }
        // The job stays open: run routes the changed recipient from the start and counts the hop.
        if (route == RouteResult::Changed) return Pass::RouteAgain;
        if (route == RouteResult::Deferred) {
            retryLater();
            return Pass::Finished;
        }
        if (route != RouteResult::Remote) {
            giveUp();
            return Pass::Finished;
        }
    }
    if (counted == 0) return Pass::NothingUsable;
    return std::nullopt;
}

// Tries the hosts in the order of records, and each address of a host until one accepts the
// message. Hosts without an address do not count as tried, so if none has one, deliverDirect still
// gets its turn.
Pass SMTPSender::connectExchangers(const std::vector<DnsRecord>& records,
                                   const std::vector<ResolvedHost>& hosts, bool& tried) {
    SenderJob& job = *job_;
    Attempts seen;
    int32_t triedHosts = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        if (!usableExchanger(records[i]) || hosts[i].addresses.empty()) continue;
        ++triedHosts;
        Trace(TraceCategory::SmtpSender, TraceLevel::Detail, kMsgConnectTo,
              hosts[i].firstName().c_str());
        // One status entry per host, opened before its addresses are tried, so that what they
        // record belongs to this host.
        job.addStatus(hosts[i].firstName());
        for (uint32_t address : hosts[i].addresses) {
            int32_t outcome = attempt(address, kSmtpPort);
            if (stopped()) return Pass::Stopped;
            if (outcome == SmtpOutcome::Sent) {
                finishDelivered();
                return Pass::Finished;
            }
            // Even a permanent refusal does not end the loop; another address may still accept the
            // message.
            seen.note(outcome);
        }
    }
    if (triedHosts == 0) return Pass::NothingUsable;
    tried = true;
    return seen.result();
}

// Runs one complete session and maps it to an SmtpOutcome. smtpOpen gives a negative value without
// a usable connection and 1 for a refused greeting; only otherwise is the transaction run. The
// address comes in host byte order, hence htonl.
int32_t SMTPSender::attempt(uint32_t address, uint16_t port) {
    SenderJob& job = *job_;
    int32_t code = 0;
    int32_t r = smtpOpen(services_.identity(), *client_, &job, htonl(address), port, false, code);
    int32_t outcome;
    if (r < 0)
        outcome = SmtpOutcome::ConnectionTrouble;
    else if (r == 1)
        outcome = SmtpOutcome::Temporary; // the rejected greeting or HELO is recorded
    else {
        int32_t result = smtpTransaction(services_.identity(), *client_, job, false, code);
        outcome = classifySmtpResult(result, code);
    }
    // After connection trouble there is no session left to close politely, so QUIT is skipped.
    if (outcome != SmtpOutcome::ConnectionTrouble) {
        // Its reply changes nothing: the transaction's result stands.
        int32_t quit = 0;
        smtpCommand(*client_, nullptr, kCmdQuit, kReplyClosing, quit);
    }
    // client_ serves every attempt of this sender, so it is closed here whatever the outcome,
    // before the next address is opened.
    client_->abort();
    return outcome;
}

Pass SMTPSender::deliverDirect(ResolvedHost& host) {
    SenderJob& job = *job_;
    const std::string name = host.firstName();
    Trace(TraceCategory::SmtpSender, TraceLevel::Detail, kMsgReachTo, name.c_str());
    // Added before the address check, so that an unknown host has an entry to be recorded in.
    job.addStatus(name);
    if (host.addresses.empty()) {
        job.recordStatus(kStatusHostUnknown);
        return Pass::Permanent;
    }
    if (stopped()) return Pass::Stopped;
    Attempts seen;
    for (uint32_t address : host.addresses) {
        int32_t outcome = attempt(address, kSmtpPort);
        if (stopped()) return Pass::Stopped;
        if (outcome == SmtpOutcome::Sent) {
            finishDelivered();
            return Pass::Finished;
        }
        seen.note(outcome);
    }
    return seen.result();
}

// Settles the job itself on each path except a stop during the smarthost attempts, where it
// returns with the job untouched. Modes other than Dialup and Smarthost have no relay and end in
// giveUp.
void SMTPSender::deliverRelay() {
    SenderJob& job = *job_;
    if (settings_.mode() == OperatingMode::Dialup) {
        if (services_.isDialupReady()) {
            if (services_.queueForRelay(job.record().recipient, job.record().messageId) == 0)
                finishDelivered();
            else
                giveUp();
        } else {
            job.recordStatus(kStatusDialupInvalid);
            giveUp();
        }
        return;
    }
    if (settings_.mode() != OperatingMode::Smarthost) {
        giveUp();
        return;
    }
    const std::string& host = settings_.outgoingSmtp;
    Trace(TraceCategory::SmtpSender, TraceLevel::Information, kMsgSmarthost, host.c_str());
    std::vector<uint32_t> addresses;
    std::vector<std::string> names;
    // The empty name is tested first, so no lookup is made for an unset smarthost.
    if (host.empty() || HostIdentity::resolveAddress(host, addresses, names) != 0) {
        Trace(TraceCategory::SmtpSender, TraceLevel::Error, kMsgNoSmarthost, host.c_str());
        giveUp();
        return;
    }
    // Outcomes other than Sent are not told apart: when the last address fails, the job is given
    // up, not retried.
    for (uint32_t address : addresses) {
        int32_t outcome = attempt(address, settings_.outgoingSmtpPort);
        if (stopped()) return;
        if (outcome == SmtpOutcome::Sent) {
            finishDelivered();
            return;
        }
    }
    giveUp();
}

void SMTPSender::retryLater() {
    SenderJob& job = *job_;
    DeliveryRecord& r = job.record();
    // Raised before retryReportDue, which compares the count including this failure.
    ++r.retries;
    Trace(TraceCategory::SmtpSender, TraceLevel::Warning, kMsgSendError,
          static_cast<int>(job.currentCode()));
    if (retryReportDue(job, settings_.maxSendRetry)) {
        // Read before giveUp, because without a warning that call releases the job and the
        // reference job must not be used again.
        const bool warning = job.warningDue();
        giveUp(); // without a warning this ends the job and lets it go
        if (!warning) return;
        // Left set, it would make retryReportDue ask for a report on the next retry too.
        job.setWarningDue(false);
    }
    r.nextSendTime = tableLocalTime();
    // Minutes until the next try: priority 3 with an interval of 30 gives 29, priority 5 gives 31.
    // The sum is signed and 64 bits wide, so priority 1 with interval 0 gives -3, which the clamp
    // raises to kMinRetryMinutes, instead of wrapping to a huge delay.
    int64_t delay = int64_t(r.priority) + int64_t(settings_.reSendInterval) - 4;
    addMinutes(r.nextSendTime, static_cast<uint32_t>(std::clamp<int64_t>(delay, kMinRetryMinutes,
                                                                         int64_t(UINT32_MAX))));
    // The row could not be put back to wait, so the job is ended with a system failure.
    if (services_.requeue(job) < 0) {
        job.recordStatus(kStatusSystemFailure);
        giveUp();
        return;
    }
    Trace(TraceCategory::SmtpSender, TraceLevel::Warning, kMsgRetry, userOf(r.recipient),
          domainOf(r.recipient), static_cast<long>(r.retries));
    releaseEntry();
}

// Reports the job's end and finishes its row, in at most two rounds. If the job failed but was
// also delivered locally, the first round sends the failure notice and the second, now with
// kStatusDelivered, the receipt. The second round clears no further flag because the first already
// did, and so the loop ends.
void SMTPSender::giveUp() {
    SenderJob& job = *job_;
    for (;;) {
        const DeliveryRecord& r = job.record();
        const bool receipt = job.currentCode() == kStatusDelivered;
        // A list member is dropped only when its copy failed for good.
        if ((r.sendFlags & (kSendFlagPostmaster | DeliveryRecord::kSendFlagListCopy)) ==
                DeliveryRecord::kSendFlagListCopy &&
            r.listTitle && !r.listTitle->empty() && !receipt && !job.warningDue()) {
            int32_t n = services_.requestUnsubscribe(*r.listTitle, r.storedRecipient);
            Trace(TraceCategory::SmtpSender, TraceLevel::Information, kMsgListMember,
                  r.listTitle->c_str(), userOf(r.storedRecipient), domainOf(r.storedRecipient),
                  static_cast<int>(n));
        }
        if (r.wantsNotices) {
            ReportFacts facts = job.reportFacts();
            facts.maxSendRetry = settings_.maxSendRetry;
            DeliveryReport report(services_.identity(), std::move(facts));
            // 0 means the report is ready to be stored, 1 that there is nothing to send and -1
            // that building it failed; only 0 goes on to keepReport.
            int32_t sent = receipt ? sendReceipt(report) : sendFailureNotice(report);
            if (sent == 0 &&
                keepReport(report, [this](SystemMail& m) { return services_.storeReport(m); }))
                services_.wakeDispatcher();
        }
        // A delay warning only informs the sender: the row is not finished, and retryLater goes on
        // to requeue it.
        if (job.warningDue()) return;
        if (!job.deliveredLocally()) break;
        job.setDeliveredLocally(false);
        if (!job.hasCurrent()) job.addStatus(services_.identity().firstHostName());
        job.recordStatus(kStatusDelivered);
    }
    Trace(TraceCategory::SmtpSender, TraceLevel::Information, kMsgSentOkay,
          userOf(job.record().recipient), domainOf(job.record().recipient));
    services_.finishEntry(job);
    releaseEntry();
}

// Returns 1 when receipts are switched off or no address is known for the message. On -1 the
// report has already been discarded.
int32_t SMTPSender::sendReceipt(DeliveryReport& report) {
    if (settings_.systemFlags & kSystemFlagNoReceipts) return 1;
    email address;
    if (!services_.receiptAddress(job_->record().messageId, address)) return 1;
    if (report.send(address.user(), address.domain()) < 0) {
        report.discard();
        return -1;
    }
    return 0;
}

int32_t SMTPSender::sendFailureNotice(DeliveryReport& report) {
    const email& from = job_->record().sender;
    // An empty sender is how SMTP marks notices themselves; answering one could start a loop of
    // notices about notices.
    if (from.isEmpty()) return 1;
    Trace(TraceCategory::SmtpSender, TraceLevel::Warning, kMsgFailureNotice, userOf(from),
          domainOf(from));
    if (report.run() < 0) {
        report.discard();
        return -1;
    }
    return 0;
}
