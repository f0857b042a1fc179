/*
 * Adds, checks and resolves mailbox aliases by combining the alias table with the user table.
 */
#include "services/local/MailBoxAliasResolver.h"

#include "foundation/TextUtils.h"

MailBoxAliasResolver::MailBoxAliasResolver(MailBoxAlias& aliases, UserBase& users)
    : aliases_(aliases), users_(users) {}

int32_t MailBoxAliasResolver::addAlias(MailBoxAliasRecord& record) {
    if (isBlank(record.user)) return 1;
    lowerCase(*record.user);
    int32_t ntFlag = 0;
    uint32_t userFlag = 0;
    // The name is already in lower case for this check and for the insert. Only kind 0 goes on to
    // the table; a positive kind is refused, so an alias cannot share a user's name.
    const int32_t kind = users_.getAccountType(record.user, ntFlag, userFlag);
    if (kind < 0) return -1;
    if (kind > 0) return 1;
    return aliases_.insert(record);
}

int32_t MailBoxAliasResolver::hasAlias(const std::string& name) {
    return aliases_.exists(name);
}

int32_t MailBoxAliasResolver::resolve(const std::string& name, email& target) {
    MailBoxAliasRecord record;
    record.user = name;
    const int32_t found = aliases_.get(record);
    // target keeps its old value unless the alias was found.
    if (found == 0)
        target.assignCopy(record.fwdUser.value_or(std::string()),
                          record.fwdHost.value_or(std::string()));
    return found;
}
