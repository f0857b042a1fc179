// The resolver configuration as the registry's TCP/IP parameters key shows it:
// name servers and the search list, each as one space-separated text. A missing or
// unreadable file gives empty texts.
#pragma once

#include <string>
#include <string_view>

namespace registry {

struct ResolverFacts {
    std::string nameServers; // every "nameserver" line, in order
    std::string searchList;  // the last "search" or "domain" line wins
};

ResolverFacts parseResolvConf(std::string_view text);
ResolverFacts readResolvConf(const std::string& path);

} // namespace registry
