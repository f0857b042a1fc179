// Local routing: whether a recipient's host is this instance's own and, for a
// local recipient, the hand-over to the local services (mailing lists, auto-reply,
// documents, external modules), then alias, forward and mailbox, with the
// postmaster fallback. Keeps no state of its own; failures are results and the
// job's status (2 user unknown, 5 system failure, 6 network error).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "services/control/CurrentSettings.h"
#include "services/control/HostIdentity.h"
#include "services/control/HostPolicy.h"
#include "services/routing/DeliveryJob.h"
#include "services/routing/MailBagSystem.h"
#include "services/routing/MailBoxSystem.h"
#include "services/routing/RouteResult.h"
#include "tier3/email.h"

// The local services asked for every local recipient, and the tables of host and
// mailbox aliases. Until each arrives it answers "not its concern".
class LocalServices {
  public:
    virtual ~LocalServices() = default;
    // 0 took the message, 1 not its concern, -1 failure; the lists also 2 (handled).
    virtual int32_t processListMail(DeliveryJob&) { return 1; }
    virtual int32_t autoReply(DeliveryJob&) { return 1; }
    virtual int32_t documents(DeliveryJob&) { return 1; }
    virtual int32_t externalModules(DeliveryJob&) { return 1; }
    virtual bool isListName(const std::string&) { return false; }
    virtual bool hasAutoReplyRules(const std::string&) { return false; }
    virtual bool isDocumentAddress(const std::string&) { return false; }
    virtual bool hasModule(const std::string&) { return false; }
    // The mailbox alias of a local part: true with a non-empty target.
    virtual bool resolveAlias(const std::string&, email&) { return false; }
    // The host alias table: 0 listed, 1 not, -1 the lookup failed.
    virtual int32_t isAliasHost(const std::string&) { return 1; }
};

// What local routing reads of the system: the settings, the host's policy and
// identity, and the store.
struct RoutingContext {
    const CurrentSettings& settings;
    HostPolicy& policy;
    const HostIdentity& identity;
    MailBagSystem& mailBag;
};

class LocalRouting {
  public:
    static constexpr uint32_t kPostMasterRedirect = 0x1; // PostMasterFlag bit
    static constexpr int32_t kNoticePriority = 2;

    LocalRouting(const RoutingContext& context, MailBoxSystem& boxes, LocalServices& services);

    // A RouteResult (Delivered, Changed, Remote or Failed); flag: 0 for Remote, 1
    // for Delivered and Changed, -1 for Failed.
    RouteResult routeRecipient(const std::vector<std::string>& names,
                               const std::vector<uint32_t>& addresses, DeliveryJob& job,
                               int32_t& flag);
    // 0 local, 1 not local, -1 error (the job's status tells).
    int32_t checkLocal(const std::vector<std::string>& names,
                       const std::vector<uint32_t>& addresses, DeliveryJob& job);
    // 0 taken (replaced set when the recipient was replaced), else not taken.
    int32_t deliverLocal(DeliveryJob& job, bool& replaced);
    // 0 known, 1 unknown.
    int32_t isUnknownLocalUser(const std::string& localPart);
    // Mails a notice to the postmaster address, when there is one.
    void notifyPostmaster(const std::string& subject, const std::string& text);
    // The services asked from now on (they must outlive their use).
    void setServices(LocalServices& services) { services_ = &services; }

  private:
    email postmaster() const;
    // The recipient's own part: the mailbox alias, the forward, or the mailbox (and
    // a forwarded copy). 0 taken (replaced when the recipient changed), else the
    // mailbox's answer.
    int32_t deliverPersonal(DeliveryJob& job, const std::string& user, bool& replaced);
    // No one took the message: mail for MAILER-DAEMON ends, the postmaster's and,
    // under PostMasterFlag, an unknown user's goes to the postmaster address.
    int32_t nobodyTook(DeliveryJob& job, const std::string& user, int32_t personal, bool& replaced);

    RoutingContext context_;
    MailBoxSystem& boxes_;
    LocalServices* services_;
};
