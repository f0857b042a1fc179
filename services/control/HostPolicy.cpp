/*
 * Decides whether a host or destination belongs to this server, and whether a client may relay
 * through it. isLocalHost goes from cheap to costly: domain and alias names first, then a resolver
 * look-up, then isLocalDestination on what was found. Settings are read through CurrentSettings at
 * each call, so a published change takes effect without a reload, while the filters change when
 * loadFilters runs.
 */
#include "services/control/HostPolicy.h"

#include <arpa/inet.h>

#include "foundation/TextUtils.h"

namespace {

bool blank(const std::string& s) {
    for (unsigned char c : s)
        if (c > ' ') return false;
    return true;
}

} // namespace

HostPolicy::HostPolicy(const CurrentSettings& settings, const HostIdentity& identity,
                       AliasSystem& aliasHosts, SPAMSystem& spamHosts)
    : settings_(settings), identity_(identity), aliasHosts_(aliasHosts), spamHosts_(spamHosts) {}

void HostPolicy::loadFilters(HKEY key) {
    smtpFilter_.load(key, kSmtpFilterName);
    pop3Filter_.load(key, kPop3FilterName);
    // Presence is kept apart from the contents because a missing value and an empty filter give
    // isTrustedRelayClient different answers. clear drops what an earlier load left behind.
    relayFilterSet_ = regReadBinary(key, kRelayFilterName).has_value();
    if (relayFilterSet_)
        relayFilter_.load(key, kRelayFilterName);
    else
        relayFilter_.clear();
}

bool HostPolicy::saveFilters(HKEY key) {
    bool saved = smtpFilter_.save(key, kSmtpFilterName) == 0;
    // The save stands before "&& saved" so that it still runs when the previous one failed.
    saved = pop3Filter_.save(key, kPop3FilterName) == 0 && saved;
    // Never written when absent: an empty filter saved would trust every client.
    if (relayFilterSet_) saved = relayFilter_.save(key, kRelayFilterName) == 0 && saved;
    return saved;
}

int32_t HostPolicy::isAliasHost(const std::string& host) {
    const int32_t r = aliasHosts_.notContains(host);
    // Negative results are folded into -1, so callers can test for 0 as listed and treat the rest
    // as no match.
    return r < 0 ? -1 : r;
}

bool HostPolicy::matchesDomain(const std::string& host) const {
    const std::string d = settings_.domainName();
    if (d.empty() || host.size() < d.size()) return false;
    if (host.compare(host.size() - d.size(), d.size(), d) != 0) return false;
    // The character before the suffix must be a dot: with domain "example.com", "mail.example.com"
    // matches, but "badexample.com" does not. The comparison is case-sensitive, so callers pass
    // lower-cased names.
    return host.size() == d.size() || host[host.size() - d.size() - 1] == '.';
}

int HostPolicy::isLocalDestination(const std::vector<std::string>& names,
                                   const std::vector<uint32_t>& addresses, bool& local,
                                   uint32_t& statusCode) const {
    local = false;
    statusCode = 0;
    // One snapshot serves both the domain test and the flag test here.
    auto s = settings_.get();
    if (!blank(s->domainName.value_or("")) && !names.empty() && matchesDomain(names.front())) {
        local = true;
        return 0;
    }
    // With this flag set, a destination is not local merely because it resolves to one of our
    // addresses; the name test above has already had its turn.
    if (s->systemFlags & kSystemFlagNoOwnAddresses) return 0;
    for (uint32_t a : addresses) {
        if (identity_.isLocalAddress(htonl(a))) {
            local = true;
            return 0;
        }
    }
    return 0;
}

int HostPolicy::isLocalHost(const std::string& host, bool& local) {
    local = false;
    if (blank(host)) return 1;
    std::string lowered = host;
    lowerCase(lowered);
    // Our own domain and the alias hosts are ours by their names: no look-up.
    if (matchesDomain(lowered) || isAliasHost(lowered) == 0) {
        local = true;
        return 0;
    }
    std::vector<uint32_t> addresses;
    std::vector<std::string> names;
    HostIdentity::resolveHost(lowered, addresses, names);
    // A name the resolver does not know still goes through the remaining tests under its own text,
    // so a failed look-up is not reported as an error.
    if (addresses.empty() && names.empty()) names.push_back(lowered);
    for (auto& n : names)
        lowerCase(n);
    // A failed look-up of the alias table leaves the other tests to decide.
    if (!names.empty() && isAliasHost(names.front()) == 0) {
        local = true;
        return 0;
    }
    uint32_t code = 0;
    return isLocalDestination(names, addresses, local, code);
}

bool HostPolicy::isTrustedRelayClient(uint32_t address) {
    if (address >> 24 == 127) return true;
    if (!relayFilterSet_) return false;
    return relayFilter_.allowed(address);
}
