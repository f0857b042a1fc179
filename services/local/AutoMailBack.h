// Auto-replies: mail to a local user whose subject matches one of the user's rules
// (or any subject, for the "*" rule) is answered with the rule's document. Mail
// that is itself automatic (auto-submitted, bulk, junk or list mail, a list copy,
// mail from MAILER-DAEMON or the postmaster) is never answered, so two auto-replies
// cannot answer each other. Results: 0 done or taken, 1 not concerned, not found or
// refused, 2 no such document, -1 storage failure.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "foundation/RefCounted.h"
#include "services/local/DocumentSystem.h"
#include "services/routing/DeliveryJob.h"
#include "tier3/RuleTables.h"

class AutoMailBack {
  public:
    // Whether an address is the postmaster's.
    using PostmasterCheck = std::function<bool(const email&)>;

    explicit AutoMailBack(DocumentSystem& documents);
    virtual ~AutoMailBack() = default;

    // A blank SUBJECT stands for "*"; USER is lower-cased in the record.
    virtual int32_t addRule(AutoMailBackRecord& record);
    virtual int32_t removeRule(AutoMailBackRecord& record);
    virtual int32_t updateRule(AutoMailBackRecord& record);
    virtual int32_t onMessage(DeliveryJob& job);
    virtual int32_t hasRules(const std::string& name);
    virtual RefPtr<PropertyBag> newRecord();

    AutoMailBackBase& table() { return table_; }
    void setPostmasterCheck(PostmasterCheck check) { isPostmaster_ = std::move(check); }

  private:
    // True when the message must not be answered.
    bool isAutomatic(const DeliveryJob& job);

    DocumentSystem& documents_;
    AutoMailBackBase table_;
    PostmasterCheck isPostmaster_;
};
