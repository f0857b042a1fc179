// The thread that carries one queued delivery to its end: the recipient is routed
// (local delivery, aliases, forwards), then a remote one goes to its exchangers in
// preference order, the domain's own addresses, the dial-up relay or the smarthost.
// Every job ends finished (row removed), given up (reported when wanted, row
// removed) or rescheduled (row written back); only a stop leaves its row taken, for
// the queue to put back when it is next opened. Failures are recorded on the job.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/SocketThread.h"
#include "services/control/CurrentSettings.h"
#include "services/control/HostIdentity.h"
#include "services/control/HostPolicy.h"
#include "services/delivery/NR.h"
#include "services/delivery/ResolvedHost.h"
#include "services/delivery/SmtpClient.h"
#include "services/monitor/MonitorChannel.h"
#include "services/routing/DeliveryReport.h"
#include "services/routing/MailBagSystem.h"
#include "services/routing/RouteResult.h"

// Alias, forward and exchanger re-routings of one recipient in one run, at most.
constexpr int32_t kMaxHops = 20;
// The shortest retry delay, whatever the priority and ReSendInterval.
constexpr int32_t kMinRetryMinutes = 1;

// OperatingMode: 0 direct, 1 relay over dial-up, 2 smarthost after direct attempts.
namespace OperatingMode {
constexpr uint32_t Direct = 0;
constexpr uint32_t Dialup = 1;
constexpr uint32_t Smarthost = 2;
} // namespace OperatingMode

constexpr uint32_t kSystemFlagNoReceipts = 0x40;
constexpr uint32_t kSystemFlagUseDnsAddress = 0x100;

// The settings a delivery reads, taken once per run.
struct SenderSettings {
    uint32_t operatingMode = OperatingMode::Direct;
    uint32_t maxSendRetry = 100;
    uint32_t reSendInterval = 30; // minutes
    uint32_t systemFlags = 0;
    uint32_t dnsAddress = 0xFFFFFFFFu; // most significant byte the first octet
    std::string outgoingSmtp;
    uint16_t outgoingSmtpPort = kSmtpPort;

    // Modes other than the three known ones are taken as direct delivery.
    uint32_t mode() const { return operatingMode <= OperatingMode::Smarthost ? operatingMode : 0; }
};

// The job as the sender works on it: the queue row's and message's facts, the
// status history, and the flags that routing and retry scheduling share.
class SenderJob : public SmtpJob {
  public:
    virtual DeliveryRecord& record() = 0;
    const DeliveryRecord& facts() const override = 0;
    // A new current entry for a host ("<system>" when actor is empty).
    virtual void addStatus(std::string_view actor) = 0;
    virtual bool hasCurrent() const = 0;
    virtual uint32_t currentCode() const = 0;
    // Puts the current entry's code back to none, so that a lighter one can stick.
    virtual void clearCurrentCode() = 0;
    virtual bool deliveredLocally() const = 0;
    virtual void setDeliveredLocally(bool on) = 0;
    virtual bool permanentFailure() const = 0;
    virtual bool warningDue() const = 0;
    virtual void setWarningDue(bool on) = 0;
    // The history as a report tells it.
    virtual ReportFacts reportFacts() const = 0;
};

// What the sender needs of the rest of the server: routing, the queue and message
// store, the dispatcher, mailing lists, dial-up and the monitor counter.
class SenderServices {
  public:
    virtual ~SenderServices() = default;
    virtual SenderSettings settings() = 0;
    // Failed (or Changed too often) gives the job up.
    virtual RouteResult routeRecipient(ResolvedHost& host, SenderJob& job) = 0;
    // Removes the row and drops one reference of the message.
    virtual int32_t finishEntry(SenderJob& job) = 0;
    // Writes retries, next send time, flags and priority back; negative on failure.
    virtual int32_t requeue(SenderJob& job) = 0;
    // Stores a composed report (notices off); 0 when stored.
    virtual int32_t storeReport(SystemMail& report) = 0;
    virtual void wakeDispatcher() = 0;
    // Members removed from the list.
    virtual int32_t requestUnsubscribe(const std::string& title, const email& member) = 0;
    virtual bool isDialupReady() = 0;
    // 0 when the relay took the message.
    virtual int32_t queueForRelay(const email& recipient, const MessageId& id) = 0;
    // The Return-Receipt-To address kept with the message: true when there is one.
    virtual bool receiptAddress(const MessageId& id, email& address) = 0;
    // Whether a domain is this server's by its name alone (no look-up needed).
    virtual bool isLocalName(const std::string&) { return false; }
    // Who this server is: its HELO name, the host of its reports.
    virtual const HostIdentity& identity() = 0;
    virtual void sessionStarted() {}
    virtual void sessionEnded() {}
};

// A queued DeliveryJob as the sender and the dialogue work on it (shares the job).
class DeliveryJobView : public SenderJob {
  public:
    explicit DeliveryJobView(DeliveryJob* job);

    DeliveryJob& job() { return *job_; }
    DeliveryRecord& record() override { return *job_; }
    const DeliveryRecord& facts() const override { return *job_; }
    std::string& lastReply() override { return job_->lastReply; }
    void recordStatus(uint32_t code) override;
    void recordRejected(int32_t replyCode) override;
    void addStatus(std::string_view actor) override;
    bool hasCurrent() const override { return job_->current() != nullptr; }
    uint32_t currentCode() const override;
    void clearCurrentCode() override;
    bool deliveredLocally() const override { return job_->deliveredLocally != 0; }
    void setDeliveredLocally(bool on) override { job_->deliveredLocally = on ? 1 : 0; }
    bool permanentFailure() const override { return job_->permanentFailure != 0; }
    bool warningDue() const override { return job_->warningDue != 0; }
    void setWarningDue(bool on) override { job_->warningDue = on ? 1 : 0; }
    ReportFacts reportFacts() const override;

  private:
    RefPtr<DeliveryJob> job_;
};

// The retry policy that both senders keep, after a failed try was counted: at
// exactly half of maxSendRetry the delay warning falls due (code 12 made to stick
// on the current entry). True when the job is to be reported: past maxSendRetry,
// after a permanent failure, or for the warning.
bool retryReportDue(SenderJob& job, uint32_t maxSendRetry);
// Stores a composed report through store (0 when stored); a report that cannot be
// stored is deleted. True when it was stored, so that the dispatcher is woken.
bool keepReport(SystemMail& report, const std::function<int32_t(SystemMail&)>& store);

class QueueDispatcher;

// Local routing of a recipient, as RouteResult.
using LocalRouter = std::function<RouteResult(ResolvedHost& host, DeliveryJob& job)>;
class LocalRouting;
// The router of the local mail system (it must outlive the senders).
LocalRouter localRouter(LocalRouting& routing);

// What the running server's sender services are made of.
struct SenderParts {
    const CurrentSettings& settings;
    HostPolicy& policy;
    const HostIdentity& identity;
    MailBagSystem& mailBag;
    MessageBag& messages;
    ConnectionCounter* monitor = nullptr;
    // Removes a member from a list whose copy cannot be delivered (none: nothing).
    std::function<int32_t(const std::string& title, const email& member)> unsubscribe = {};
    // The dial-up relay: whether it takes remote mail now, and the hand-over (0 when
    // it took the message). None: no relay.
    std::function<bool()> dialupReady = {};
    std::function<int32_t(const email& recipient, const MessageId& id)> relay = {};
};

// The sender's needs met by the running server: the settings snapshot, the host's
// policy and identity, the message-store facade and the dispatcher. Without a local router a
// recipient on this server waits in the queue (retried later) and is never bounced.
class SystemSenderServices : public SenderServices {
  public:
    SystemSenderServices(const SenderParts& parts, QueueDispatcher* dispatcher);

    void setLocalRouter(LocalRouter router) { router_ = std::move(router); }

    SenderSettings settings() override;
    RouteResult routeRecipient(ResolvedHost& host, SenderJob& job) override;
    int32_t finishEntry(SenderJob& job) override;
    int32_t requeue(SenderJob& job) override;
    int32_t storeReport(SystemMail& report) override;
    void wakeDispatcher() override;
    int32_t requestUnsubscribe(const std::string& title, const email& member) override;
    bool isDialupReady() override { return parts_.dialupReady && parts_.dialupReady(); }
    int32_t queueForRelay(const email& recipient, const MessageId& id) override;
    bool receiptAddress(const MessageId& id, email& address) override;
    bool isLocalName(const std::string& name) override;
    const HostIdentity& identity() override { return parts_.identity; }
    void sessionStarted() override;
    void sessionEnded() override;

  private:
    SenderParts parts_;
    QueueDispatcher* dispatcher_;
    LocalRouter router_;
};

class SMTPSender : public SocketSession {
  public:
    // How a delivery pass over the exchangers or the host itself ended: the job
    // is finished (finished, given up or rescheduled), routed again, or its
    // attempts failed for now, for good or found nothing to try.
    enum class Pass { Stopped, Finished, Temporary, Permanent, NothingUsable, RouteAgain };

    explicit SMTPSender(SenderServices& services);
    ~SMTPSender() override;

    // Holds a reference to the job (released by releaseEntry or the destructor).
    virtual void setEntry(SenderJob* job);
    virtual void releaseEntry();
    void preRun() override;
    void postRun() override;
    void run() override;
    // 0 report composed, 1 nothing to send, -1 failure (the report discarded).
    virtual int32_t sendReceipt(DeliveryReport& report);
    virtual int32_t sendFailureNotice(DeliveryReport& report);

    void setDispatcher(QueueDispatcher* dispatcher) { dispatcher_ = dispatcher; }

    // The dispatcher's factory: one sender per job over the given services, which
    // must outlive every sender.
    static std::function<ThreadBase*(QueueDispatcher&, DeliveryJob*)>
    factory(std::shared_ptr<SenderServices> services);

  protected:
    // The code that a failed lookup records (kStatusNone when it found the host).
    uint32_t lookupHost(const std::string& name, ResolvedHost& host);
    RouteResult resolveAndRoute(const std::string& name, ResolvedHost& host);
    Pass deliverMx(ResolvedHost& host);
    Pass tryMxHosts(ResolvedHost& host, bool& tried);
    // The exchangers of a name: 0, or a code that exchangerFailure turns into the pass.
    int32_t queryExchangers(const std::string& name, std::vector<DnsRecord>& records);
    Pass exchangerFailure(int32_t code);
    // Resolves each usable exchanger and routes it: a pass when that decides the
    // job (one of them is this server, or none is usable), else none.
    std::optional<Pass> routeExchangers(const std::vector<DnsRecord>& records,
                                        std::vector<ResolvedHost>& hosts);
    // Every address of every resolved exchanger in turn until one takes the mail.
    Pass connectExchangers(const std::vector<DnsRecord>& records,
                           const std::vector<ResolvedHost>& hosts, bool& tried);
    Pass deliverDirect(ResolvedHost& host);
    void deliverRelay();
    void retryLater();
    void giveUp();

  private:
    // One SMTP attempt: an SmtpOutcome. address in host byte order.
    int32_t attempt(uint32_t address, uint16_t port);
    void finishDelivered();
    void forwardingLoop();
    void retryAfterException();
    // Traces a failure that a handler caught: the step it broke in, when one was
    // named, then the handler's own text.
    void traceFailure(const char* stage);
    bool stopped() const;

    SenderServices& services_;
    std::shared_ptr<SenderServices> sharedServices_;
    SenderSettings settings_;
    ClientSocket* client_ = nullptr; // held by the session's socket slot
    NR nr_;
    QueueDispatcher* dispatcher_ = nullptr;
    RefPtr<SenderJob> job_;
    int32_t hops_ = 0;
    const char* failedStep_ = nullptr; // the step running, for traceFailure
};
