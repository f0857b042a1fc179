/*
 * Decides whether a job's recipient is local and, if so, delivers it. routeRecipient calls
 * checkLocal, then deliverLocal, which asks the services and the personal mailbox and leaves the
 * rest to nobodyTook. A step may replace job.recipient instead of delivering; the replaced flag
 * then tells the caller to route the job again. Outcomes are recorded on the job, and an earlier
 * error is cleared once somebody has taken the mail.
 */
#include "services/routing/LocalRouting.h"

#include "foundation/TextUtils.h"
#include "foundation/Trace.h"
#include "services/routing/DeliveryReport.h"
#include "tier3/Envelope.h"

namespace {

constexpr const char* kMailerDaemon = "mailer-daemon";
constexpr const char* kPostmaster = "postmaster";
constexpr const char* kReceivedTrace = "B> Received <%08X%08X%08X> for %s";
constexpr const char* kNotifyTrace = "D> Error notify to postmaster";
constexpr int32_t kListsHandled = 2;

std::string lowered(std::string s) {
    lowerCase(s);
    return s;
}

// setStatus needs a current entry, so one is added when the job has none.
void setJobStatus(DeliveryJob& job, uint32_t code) {
    if (!job.current()) job.addStatus();
    job.setStatus(code);
}

// Writes the code directly, because setStatus ignores kStatusNone and would not replace a heavier
// code with a lighter one.
void clearJobStatus(DeliveryJob& job) {
    if (job.current()) job.current()->code = kStatusNone;
}

} // namespace

LocalRouting::LocalRouting(const RoutingContext& context, MailBoxSystem& boxes,
                           LocalServices& services)
    : context_(context), boxes_(boxes), services_(&services) {}

email LocalRouting::postmaster() const {
    auto s = context_.settings.get();
    return email(s->postMasterUser.value_or(std::string()),
                 s->postMasterHost.value_or(std::string()));
}

// Returns 0 for a local destination, 1 for a remote one and -1 when the policy check failed.
int32_t LocalRouting::checkLocal(const std::vector<std::string>& names,
                                 const std::vector<uint32_t>& addresses, DeliveryJob& job) {
    if (!names.empty()) {
        // Only the first name is checked as an alias host. An error there is recorded, but the
        // policy check still decides.
        const int32_t alias = services_->isAliasHost(names.front());
        if (alias == 0) return 0;
        if (alias < 0) setJobStatus(job, kStatusSystemFailure);
    }
    bool local = false;
    uint32_t code = 0;
    if (context_.policy.isLocalDestination(names, addresses, local, code) != 0) {
        setJobStatus(job, code ? code : kStatusNetworkError);
        return -1;
    }
    return local ? 0 : 1;
}

RouteResult LocalRouting::routeRecipient(const std::vector<std::string>& names,
                                         const std::vector<uint32_t>& addresses, DeliveryJob& job,
                                         int32_t& flag) {
    // A failed check counts as remote too; the reason is then on the job.
    if (checkLocal(names, addresses, job) != 0) {
        flag = 0;
        return RouteResult::Remote;
    }
    bool replaced = false;
    if (deliverLocal(job, replaced) != 0) {
        flag = -1;
        return RouteResult::Failed;
    }
    flag = 1;
    job.deliveredLocally = replaced ? 0 : 1;
    return replaced ? RouteResult::Changed : RouteResult::Delivered;
}

int32_t LocalRouting::deliverLocal(DeliveryJob& job, bool& replaced) {
    replaced = false;
    if (job.recipient.user().empty()) {
        setJobStatus(job, kStatusUserUnknown);
        return 1;
    }
    // A copy, since deliverPersonal may overwrite job.recipient while nobodyTook still needs the
    // user first asked for.
    const std::string user = job.recipient.user();
    // Every service is asked, whatever the others answered.
    const int32_t lists = services_->processListMail(job);
    const int32_t answers[] = {lists, services_->autoReply(job), services_->documents(job),
                               services_->externalModules(job)};
    const int32_t personal = deliverPersonal(job, user, replaced);

    // One answer of 0 is enough, so a service that failed does not spoil a delivery made by
    // another.
    bool taken = personal == 0;
    for (int32_t a : answers)
        taken = taken || a == 0;
    if (taken) {
        Trace(TraceCategory::General, TraceLevel::Information, kReceivedTrace, job.messageId.d0,
              job.messageId.d1, job.messageId.d2, job.recipient.user().c_str());
        clearJobStatus(job);
    }
    // This list answer settles the job even if nobody else took it, so no unknown-user handling
    // follows.
    if (lists == kListsHandled) {
        clearJobStatus(job);
        return 0;
    }
    if (taken) return 0;
    return nobodyTook(job, user, personal, replaced);
}

// Tries the alias, then the user's forwarding, then the mailbox. The first two replace the
// recipient and return 0 without storing anything.
int32_t LocalRouting::deliverPersonal(DeliveryJob& job, const std::string& user, bool& replaced) {
    email alias;
    if (services_->resolveAlias(user, alias) && !alias.isEmpty()) {
        job.recipient = alias;
        replaced = true;
        return 0;
    }
    int32_t mode = 0;
    uint32_t flags = 0;
    email forward;
    const int32_t found = boxes_.users()->GetForward(user, mode, forward, flags);
    // Mode 1 redirects the mail, unless the user is disabled. Mode 2 queues a copy to the forward
    // address and goes on to the mailbox.
    if (mode == 1 && !(flags & kUserFlagDisabled)) {
        job.recipient = forward;
        replaced = true;
        return 0;
    }
    if (mode == 2) context_.mailBag.queueCopy(forward, job.messageId, job.sendFlags, job.priority);
    if (found < 0) return found;
    // The mailbox row takes over the queue row's reference, which goes with the row.
    const bool handOver = job.queueReference == DeliveryJob::kQueueReferenceHeld;
    const int32_t r = boxes_.deliver(user, job.messageId, job, !handOver);
    // Marked after a successful delivery only; on failure the queue row still holds its reference.
    if (r == 0 && handOver) job.queueReference = DeliveryJob::kHandedOver;
    return r;
}

int32_t LocalRouting::nobodyTook(DeliveryJob& job, const std::string& user, int32_t personal,
                                 bool& replaced) {
    const std::string folded = lowered(user);
    const email master = postmaster();
    // The send flag lets a job go to the postmaster once. If that address turns out unknown as
    // well, the job ends as kStatusUserUnknown instead of circling.
    const bool redirectable = !master.isEmpty() && !(job.sendFlags & kSendFlagPostmaster) &&
                              !job.recipient.equals(master);
    auto redirect = [&] {
        job.sendFlags |= kSendFlagPostmaster;
        job.recipient = master;
        replaced = true;
        return 0;
    };
    if (folded == kMailerDaemon) {
        clearJobStatus(job);
        return 0;
    }
    if (folded == kPostmaster) {
        // Mail for the postmaster goes to the postmaster address before it is dropped.
        if (redirectable) return redirect();
        clearJobStatus(job);
        return 0;
    }
    if ((context_.settings.get()->postMasterFlag & kPostMasterRedirect) && redirectable)
        return redirect();
    setJobStatus(job, kStatusUserUnknown);
    return personal != 0 ? personal : 1;
}

// Returns 1 for unknown and 0 for known, without delivering. It asks the same kinds of takers as
// deliverLocal; a disabled user counts as unknown unless one of the services claims the name.
int32_t LocalRouting::isUnknownLocalUser(const std::string& localPart) {
    if (isBlank(localPart)) return 1;
    const std::string name = lowered(localPart);
    if (name == kMailerDaemon || name == kPostmaster) return 0;
    email alias;
    if (services_->isListName(name) || services_->hasAutoReplyRules(name) ||
        services_->isDocumentAddress(name) ||
        (services_->resolveAlias(name, alias) && !alias.isEmpty()) || services_->hasModule(name))
        return 0;
    int32_t kind = 0;
    uint32_t flags = 0;
    if (boxes_.lookupUser(name, kind, flags) == 0 && !(flags & kUserFlagDisabled)) return 0;
    return 1;
}

void LocalRouting::notifyPostmaster(const std::string& subject, const std::string& text) {
    const email master = postmaster();
    if (master.isEmpty()) return;
    Trace(TraceCategory::General, TraceLevel::Information, "%s", kNotifyTrace);
    NoticeMail notice(context_.identity, text);
    if (notice.compose({}, {}, master.user(), master.domain(), subject) != 0) {
        notice.discard();
        return;
    }
    Envelope& env = notice.envelope();
    // Keeps an undeliverable notice from being redirected to the postmaster again by nobodyTook.
    env.setSendFlags(env.sendFlags() | kSendFlagPostmaster);
    env.setPriority(kNoticePriority);
    // A notice that was not stored would leave its spool file behind, so it is deleted.
    if (context_.mailBag.storeMessage(env, {.headerFlags = notice.headerFlags()}) != 0)
        notice.discard();
}
