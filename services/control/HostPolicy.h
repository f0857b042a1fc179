// What this host takes as its own and whom it serves: the SMTP, POP3 and
// relay-trust IP filters, the local-host and local-destination tests, and the host
// alias and spam lists. The lists are tables that the store opens with the others.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/IPFilter.h"
#include "platform/registry/Registry.h"
#include "services/control/CurrentSettings.h"
#include "services/control/HostIdentity.h"
#include "tier3/alias.h"

class HostPolicy {
  public:
    static constexpr uint32_t kSystemFlagNoOwnAddresses = 0x400;
    static constexpr const char* kSmtpFilterName = "SMTPFilter";
    static constexpr const char* kPop3FilterName = "POP3Filter";
    // Clients whose recipients may lie on other hosts; absent: loopback only.
    static constexpr const char* kRelayFilterName = "RelayFilter";

    HostPolicy(const CurrentSettings& settings, const HostIdentity& identity,
               AliasSystem& aliasHosts, SPAMSystem& spamHosts);
    HostPolicy(const HostPolicy&) = delete;
    HostPolicy& operator=(const HostPolicy&) = delete;

    // The three filters from the instance's key, and back; false when a write failed.
    void loadFilters(HKEY key);
    bool saveFilters(HKEY key);

    // 0 with the local flag set or cleared, 1 for a blank host, -1 on failure.
    int isLocalHost(const std::string& host, bool& local);
    // host equals DomainName or lies below it.
    bool matchesDomain(const std::string& host) const;
    // 0 with the flag, -1 when the own-address test failed (status code 6).
    int isLocalDestination(const std::vector<std::string>& names,
                           const std::vector<uint32_t>& addresses, bool& local,
                           uint32_t& statusCode) const;
    // address in host byte order: loopback, or inside the configured RelayFilter.
    bool isTrustedRelayClient(uint32_t address);
    // The host alias table: 0 listed, 1 not, -1 the look-up failed.
    int32_t isAliasHost(const std::string& host);

    IPFilter& smtpFilter() { return smtpFilter_; }
    IPFilter& pop3Filter() { return pop3Filter_; }
    AliasSystem& aliasHosts() { return aliasHosts_; }
    SPAMSystem& spamHosts() { return spamHosts_; }

  private:
    const CurrentSettings& settings_;
    const HostIdentity& identity_;
    AliasSystem& aliasHosts_;
    SPAMSystem& spamHosts_;
    IPFilter smtpFilter_;
    IPFilter pop3Filter_;
    IPFilter relayFilter_;
    bool relayFilterSet_ = false;
};
