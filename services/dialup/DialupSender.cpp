/*
 * Empties the outgoing relay queue from a worker thread that sleeps until its work event is set.
 * Each wake runs one pass: sendAll connects, sendRows takes rows one by one, fill loads the
 * message, sendOne transmits it, and quit closes the connection. A row then ends in finish, or
 * goes through retryLater and perhaps report. The connection state, RSET flag and relay name
 * belong to the running pass and have no lock; only the configured host and port are shared, under
 * relayLock_.
 */
#include "services/dialup/DialupSender.h"

#include <unistd.h>

#include "foundation/SystemEvent.h"
#include "foundation/TextUtils.h"
#include "foundation/Trace.h"
#include "services/delivery/SmtpClient.h"
#include "services/routing/DeliveryReport.h"

namespace {

constexpr uint32_t kCat = TraceCategory::RelaySender;

constexpr char kMsgCannotReach[] =
    "W> Cannot reach outgoing mail server <%s:%d> for dialup system (%d)";
constexpr char kMsgAbnormal[] = "W> Abnormal stopped";
constexpr char kMsgEndSend[] = "S> End send to %s@%s";
constexpr char kMsgSendError[] = "S> Error Send Message %d";
constexpr char kMsgTrial[] = "S> Cannot send the message to %s@%s, this is the %ld trial.";
constexpr char kMsgResendFailure[] = "S> Resend failure";
constexpr char kMsgFailureMessage[] = "S> Send failure message to <%s@%s>";
constexpr char kMsgFillError[] = "Error fillup related data [%d]";
constexpr char kMsgSocketError[] = "Socket error: %d";
constexpr char kCmdQuit[] = "QUIT\r\n";

// Not an outcome of the dialogue: the message file was missing before any command.
constexpr int32_t kOutcomeNoMessageFile = -1;

} // namespace

DialupSender::DialupSender(const RelayParts& parts, std::function<bool()> ownerStopping)
    : parts_(parts), ownerStopping_(std::move(ownerStopping)),
      maxSendRetry_(parts.settings.get()->maxSendRetry) {
    // client_ is a bare pointer, valid only while the socket slot keeps its reference; replacing
    // the slot's socket would leave it dangling.
    client_ = new ClientSocket;
    attachSocket(client_);
    client_->release(); // the socket slot holds it now
}

DialupSender::~DialupSender() = default;

void DialupSender::setRelay(const std::string& host, uint16_t port) {
    // Host and port change under one lock, and connect copies both under it, so a pass cannot pair
    // a new host with an old port.
    std::lock_guard<std::mutex> g(relayLock_);
    if (isBlank(host)) {
        relayHost_.clear();
        return;
    }
    relayHost_ = host;
    relayPort_ = port == 0 ? kDefaultRelayPort : port;
}

std::string DialupSender::relayHost() const {
    std::lock_guard<std::mutex> g(relayLock_);
    return relayHost_;
}

uint16_t DialupSender::relayPort() const {
    std::lock_guard<std::mutex> g(relayLock_);
    return relayPort_;
}

bool DialupSender::stopping() const {
    return stopFlag.load() != 0 || stopRequested() || (ownerStopping_ && ownerStopping_());
}

void DialupSender::requestStop() {
    // The flag first: a connection made after the abort still sees it.
    ThreadBase::requestStop();
    SocketSession::requestStop();
    // Ends the wait for work at once instead of after up to kStopPollMs.
    workEvent_.set();
}

void DialupSender::run() {
    while (!stopping()) {
        // The timeout matters: the owner's stop sets no event here, so it is only noticed when the
        // wait returns and the loop condition runs again.
        if (workEvent_.wait(kStopPollMs) != WAIT_OBJECT_0) continue;
        if (stopping()) break;
        try {
            sendAll();
        } catch (const SystemEvent&) {
            // A SystemEvent ends the thread; any other exception costs only the current pass, and
            // the thread goes on waiting.
            break;
        } catch (...) {
            Trace(kCat, TraceLevel::Error, kMsgAbnormal);
        }
        // Also reached when the pass threw or could not connect, so this event tells that a pass
        // is over, not that it succeeded.
        doneEvent_.set();
    }
    // Whoever waits for a pass is not left waiting for a thread that has ended.
    doneEvent_.set();
}

int32_t DialupSender::pendingCount() {
    const int32_t n = parts_.queue.countWaiting();
    return n < 0 ? 0 : n;
}

int32_t DialupSender::resetQueue() {
    return parts_.queue.resetSendingLocked();
}

int32_t DialupSender::sendAll() {
    if (haltFlag.load() != 0) return 0;
    if (pendingCount() == 0) return 1;
    maxSendRetry_ = parts_.settings.get()->maxSendRetry;
    // connect can fail after the socket was opened, for example on a refused greeting, so quit is
    // called here too; it does nothing when no connection was made.
    if (connect() != 0) {
        quit();
        return 0;
    }
    // A new connection has no failed transaction to clear, whatever the previous pass left in the
    // flag.
    needRset_ = false;
    try {
        sendRows();
    } catch (...) {
        // Without this the connection would stay open and connected_ true when the next pass
        // begins.
        quit();
        throw;
    }
    quit();
    return 1;
}

void DialupSender::sendRows() {
    while (!stopping()) {
        RefPtr<DeliveryJob> job(new DeliveryJob);
        // An empty queue and a failed take both end the pass here.
        if (parts_.queue.takeNext(*job) != 0) return;
        if (!fill(*job)) continue;
        RefPtr<DeliveryJobView> view(new DeliveryJobView(job.get()));
        // Stays true when sendOne throws: the state of the dialogue is then unknown, so no further
        // row may use the connection.
        bool stop = true;
        try {
            stop = sendOne(*view);
        } catch (const SystemEvent&) {
            throw;
        } catch (...) {
            // The row stays taken until the next pass puts it back.
            Trace(kCat, TraceLevel::Error, kMsgAbnormal);
        }
        if (stop) return;
    }
}

bool DialupSender::fill(DeliveryJob& job) {
    const int32_t r = parts_.messages.load(job);
    if (r == 0) return true;
    Trace(TraceCategory::General, TraceLevel::Error, kMsgFillError, r);
    // A message that is gone never comes back; a storage error may pass, and the
    // row waits again after the next reset.
    if (r == 1) finish(job);
    return false;
}

int32_t DialupSender::connect() {
    std::string host;
    uint16_t port;
    {
        // The values are copied so that the lock is not held during the slow network calls.
        std::lock_guard<std::mutex> g(relayLock_);
        host = relayHost_;
        port = relayPort_;
    }
    passHost_ = host;
    if (host.empty()) return -1;
    if (client_->connectHost(host.c_str(), port) != 0) {
        Trace(kCat, TraceLevel::Error, kMsgCannotReach, host.c_str(), port, client_->lastError());
        return -1;
    }
    // Set before the SMTP greeting, so that quit also closes a connection whose dialogue fails to
    // open.
    connected_ = true;
    // A stop asked for while connecting found no connection to abort.
    if (stopping()) return -1;
    int32_t code = 0;
    const int32_t r = smtpOpen(parts_.identity, *client_, nullptr, 0, port, true, code);
    if (r != 0)
        Trace(kCat, TraceLevel::Error, kMsgCannotReach, host.c_str(), port, client_->lastError());
    return r;
}

int32_t DialupSender::quit() {
    if (!connected_) return -1;
    // The reply is awaited only when QUIT could be written; its content is ignored, and the socket
    // is closed either way.
    if (client_->writeString(kCmdQuit, true) < 0)
        Trace(TraceCategory::General, TraceLevel::Warning, kMsgSocketError, client_->lastError());
    else
        readSmtpReply(*client_, nullptr);
    client_->close();
    connected_ = false;
    return 0;
}

bool DialupSender::sendOne(DeliveryJobView& job) {
    job.addStatus(passHost_);
    const DeliveryRecord& r = job.record();
    int32_t outcome;
    if (!connected_) {
        outcome = SmtpOutcome::ConnectionTrouble;
    } else if (::access(r.messageId.emlPath().c_str(), R_OK) != 0) {
        // Checked before DATA: a message that breaks off mid-data would take the
        // connection, and every row behind it, with it.
        job.recordStatus(kStatusSystemFailure);
        outcome = kOutcomeNoMessageFile;
    } else {
        int32_t code = 0;
        const int32_t result = smtpTransaction(parts_.identity, *client_, job, needRset_, code);
        outcome = classifySmtpResult(result, code);
    }
    if (outcome == SmtpOutcome::Sent) {
        Trace(kCat, TraceLevel::Information, kMsgEndSend, r.recipient.user().c_str(),
              r.recipient.domain().c_str());
        finish(r);
        return false;
    }
    // With the file missing no command was sent, so there is no transaction on the server to
    // reset.
    if (outcome != kOutcomeNoMessageFile) needRset_ = true;
    if (outcome == SmtpOutcome::Permanent) job.job().permanentFailure = 1;
    retryLater(job);
    // A permanent failure or a missing file concerns this row alone and lets the next one go; the
    // other failures would probably hit the following rows as well.
    return outcome == SmtpOutcome::ConnectionTrouble || outcome == SmtpOutcome::Temporary;
}

void DialupSender::retryLater(DeliveryJobView& job) {
    DeliveryRecord& r = job.record();
    // Counted in memory only; the new number reaches the queue through setRetries below.
    ++r.retries;
    Trace(kCat, TraceLevel::Warning, kMsgSendError, static_cast<int>(job.currentCode()));
    if (retryReportDue(job, maxSendRetry_)) {
        const bool warning = job.warningDue();
        report(job); // without a warning this ends the row
        // report has already finished this row, so its retries must not be written back.
        if (!warning) return;
        // Cleared before the write: if setRetries fails, report would otherwise see a warning,
        // return early and keep the row.
        job.setWarningDue(false);
    }
    if (parts_.queue.setRetries(r) < 0) {
        Trace(kCat, TraceLevel::Warning, kMsgResendFailure);
        job.recordStatus(kStatusSystemFailure);
        report(job);
        return;
    }
    Trace(kCat, TraceLevel::Warning, kMsgTrial, r.recipient.user().c_str(),
          r.recipient.domain().c_str(), static_cast<long>(r.retries));
}

void DialupSender::report(DeliveryJobView& job) {
    const DeliveryRecord& r = job.record();
    // An empty sender marks a message that is itself a report; answering it could start a loop of
    // reports.
    if (r.wantsNotices && !r.sender.isEmpty()) {
        Trace(kCat, TraceLevel::Warning, kMsgFailureMessage, r.sender.user().c_str(),
              r.sender.domain().c_str());
        ReportFacts facts = job.reportFacts();
        facts.maxSendRetry = maxSendRetry_;
        DeliveryReport mail(parts_.identity, std::move(facts));
        const auto store = [this](SystemMail& m) {
            return parts_.mailBag.storeMessage(m.envelope(), {.headerFlags = m.headerFlags()});
        };
        if (mail.run() < 0)
            mail.discard();
        else if (keepReport(mail, store) && parts_.wakeDispatcher)
            parts_.wakeDispatcher();
    }
    // After a warning the row stays queued for more attempts. Otherwise it is finished even when
    // the report could not be built or stored.
    if (job.warningDue()) return;
    Trace(kCat, TraceLevel::Information, kMsgEndSend, r.recipient.user().c_str(),
          r.recipient.domain().c_str());
    finish(r);
}

void DialupSender::finish(const DeliveryRecord& job) {
    // The row goes first: releasing the message while its row remained would leave a queue entry
    // pointing to a message that may be gone.
    if (parts_.queue.remove(job) == 0) parts_.mailBag.releaseMessage(job.messageId);
}
