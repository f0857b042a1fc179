// The server's mailing lists over their two tables: mail to a list address becomes
// one new stored message queued once per member; members join and leave by mail,
// by the SMTP list commands and by administration; a member whose list copy finally
// cannot be delivered is removed. No list takes a list of this server as a member,
// nor its own address as a poster, and every copy carries one Received line of
// this server, so lists made members of each other stop at the hop limit.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "services/control/HostIdentity.h"
#include "services/control/HostPolicy.h"
#include "services/message/HeaderAccess.h"
#include "services/routing/DeliveryJob.h"
#include "services/routing/MailBagSystem.h"
#include "tier3/MailingList.h"

class MailingListService {
  public:
    static constexpr int32_t kPriority = 6;
    static constexpr int32_t kCommandNotAllowed = -10000;
    // More Received lines than this and a posting is not distributed again.
    static constexpr uint32_t kMaxHops = 20;

    // Sends a named document (name, from, to): 0 when it went out.
    using DocumentSender =
        std::function<int32_t(const std::string&, const email& from, const email& to)>;

    MailingListService(MailBagSystem& mailBag, const HostIdentity& identity, HostPolicy& policy);
    virtual ~MailingListService() = default;

    virtual int32_t createList(MailingListTitleRecord& record);
    // The member is checked against the list's join bit when byMail is 1.
    virtual int32_t requestSubscribe(const std::string& title, const email& member, int32_t byMail);
    virtual int32_t subscribe(int32_t number, const email& member);
    virtual int32_t requestUnsubscribe(const std::string& title, const email& member,
                                       int32_t byMail);
    virtual int32_t unsubscribe(int32_t number, const email& member);
    // The members first: the list row stays when they cannot be deleted.
    virtual int32_t deleteList(int32_t number);
    // 0 taken, 1 no list address, 2 refused (handled, nothing sent back).
    virtual int32_t processListMail(DeliveryJob& job);
    virtual int32_t findList(const std::string& title);
    virtual int32_t updateList(MailingListTitleRecord& record);
    // 1 joined, 2 left, 0 no command, -1 join failed, -2 leave failed.
    virtual int32_t handleSubscriptionMail(MailingListTitleRecord& record, DeliveryJob& job);

    int32_t createListMail(DeliveryJob& job, MailingListTitleRecord& record, int32_t kind);
    int32_t sendSubscriptionReply(int32_t leave, MailingListTitleRecord& record, DeliveryJob& job);

    void setWake(std::function<void()> wake) { wake_ = std::move(wake); }
    void setDocumentSender(DocumentSender sender) { documents_ = std::move(sender); }

    MailingListTitles& titles() { return titles_; }
    SubscriberBase& members() { return members_; }

  private:
    // A list address of this server (a list on one of its own hosts).
    bool isOwnListAddress(const email& address);
    void wake() {
        if (wake_) wake_();
    }

    MailingListTitles titles_;
    SubscriberBase members_;
    MailBagSystem& mailBag_;
    const HostIdentity& identity_;
    HostPolicy& policy_;
    std::function<void()> wake_;
    DocumentSender documents_;
};
