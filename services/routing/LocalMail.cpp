/*
 * Builds the local mail system from its tables, mailbox facade and router, and feeds it live
 * settings. openTables must succeed before mail is handled.
 */
#include "services/routing/LocalMail.h"

// Members are built in declaration order: the tables before the facade that points to them, the
// router last.
LocalMail::LocalMail(const RoutingContext& context, MessageBag& messages, NtAccounts& accounts)
    : settings_(context.settings), messages_(messages), accounts_(accounts),
      mailBoxes_(&users_, &boxes_, &context.mailBag, &accounts),
      router_(context, mailBoxes_, noServices_) {
    const CurrentSettings& settings = settings_;
    // The settings are read anew at each call, so changes take effect without a restart.
    accounts.setPolicySource([&settings] { return settings.get()->systemAccountPolicy; });
    mailBoxes_.setSystemFlagsSource([&settings] { return settings.get()->systemFlags; });
}

// The account rule must not read the settings of a system that is gone.
LocalMail::~LocalMail() {
    accounts_.setPolicySource(nullptr);
}

int32_t LocalMail::openTables() {
    for (GenericDatabase* table :
         {static_cast<GenericDatabase*>(&users_), static_cast<GenericDatabase*>(&boxes_)}) {
        table->buildPath();
        // Creation is tried only after opening has failed.
        if (table->openAndPack() != 0 && table->createTable() != 0) return -1;
    }
    if (boxes_.wasUpgraded()) messages_.renameMessageFiles();
    return 0;
}

int32_t LocalMail::expireOldMail() {
    return mailBoxes_.expireOldMail(settings_.get()->maxExpiryDay);
}
