// One host of a delivery attempt: the names and IPv4 addresses that resolving a
// recipient's domain, an exchanger or the smarthost gave. Plain data; empty when
// the lookup found nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class ResolvedHost {
  public:
    virtual ~ResolvedHost() = default;

    bool empty() const { return names.empty() && addresses.empty(); }
    // The first name, or "" when there is none.
    const std::string& firstName() const {
        static const std::string none;
        return names.empty() ? none : names.front();
    }

    std::vector<std::string> names; // the official name first, then aliases
    std::vector<uint32_t> addresses; // host byte order
};
