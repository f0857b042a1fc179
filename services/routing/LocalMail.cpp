#include "services/routing/LocalMail.h"

LocalMail::LocalMail(MailSystem& system, NtAccounts& accounts)
    : system_(system), accounts_(accounts), mailBoxes_(&users_, &boxes_, &system.mailBag(), &accounts),
      router_(system, mailBoxes_, noServices_) {
    accounts.setPolicySource([&system] { return system.settings()->systemAccountPolicy; });
    mailBoxes_.setSystemFlagsSource([&system] { return system.settings()->systemFlags; });
}

// The account rule must not read the settings of a system that is gone.
LocalMail::~LocalMail() { accounts_.setPolicySource(nullptr); }

int32_t LocalMail::openTables() {
    for (GenericDatabase* table :
         {static_cast<GenericDatabase*>(&users_), static_cast<GenericDatabase*>(&boxes_)}) {
        table->buildPath();
        if (table->openAndPack() != 0 && table->createTable() != 0) return -1;
    }
    if (boxes_.wasUpgraded()) system_.messageBag().renameMessageFiles();
    return 0;
}

int32_t LocalMail::expireOldMail() {
    return mailBoxes_.expireOldMail(system_.settings()->maxExpiryDay);
}
