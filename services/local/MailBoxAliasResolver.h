// Mailbox aliases: extra local names that lead to another address. No alias takes
// the name of a user. Results: 0 found or done, 1 not found or refused, -1 storage
// error.
#pragma once

#include <cstdint>
#include <string>

#include "tier3/RuleTables.h"
#include "tier3/UserBase.h"
#include "tier3/email.h"

class MailBoxAliasResolver {
  public:
    MailBoxAliasResolver(MailBoxAlias& aliases, UserBase& users);
    virtual ~MailBoxAliasResolver() = default;

    // The alias name is lower-cased, as local names arrive.
    virtual int32_t addAlias(MailBoxAliasRecord& record);
    virtual int32_t hasAlias(const std::string& name);
    // target: the normalised address the alias leads to.
    virtual int32_t resolve(const std::string& name, email& target);

  private:
    MailBoxAlias& aliases_;
    UserBase& users_;
};
