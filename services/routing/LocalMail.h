// The local half of the mail system: the user and mailbox
// tables, the mailbox facade and local routing, bound to the system's settings
// (SystemAccountPolicy, SystemFlags, MaxExpiryDay). Opening fails with -1 when a
// table can be neither opened nor created.
#pragma once

#include <cstdint>

#include "foundation/NtAccounts.h"
#include "services/routing/LocalRouting.h"
#include "services/routing/MailBoxSystem.h"
#include "tier3/MailBox.h"
#include "tier3/UserBase.h"

class LocalMail {
  public:
    LocalMail(const RoutingContext& context, MessageBag& messages, NtAccounts& accounts);
    ~LocalMail();
    LocalMail(const LocalMail&) = delete;
    LocalMail& operator=(const LocalMail&) = delete;

    // Opens and packs, or creates, both tables in the mail directory now in force;
    // an upgraded mailbox table gives the stored messages their new spool names.
    int32_t openTables();
    // The dispatcher's pass after each round: mail older than MaxExpiryDay goes.
    int32_t expireOldMail();

    UserBase& users() { return users_; }
    MailBox& boxes() { return boxes_; }
    MailBoxSystem& mailBoxes() { return mailBoxes_; }
    LocalRouting& router() { return router_; }

  private:
    const CurrentSettings& settings_;
    MessageBag& messages_;
    NtAccounts& accounts_;
    UserBase users_;
    MailBox boxes_;
    MailBoxSystem mailBoxes_;
    LocalServices noServices_;
    LocalRouting router_;
};
