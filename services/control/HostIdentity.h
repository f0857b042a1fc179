// Who this server is: its host names and addresses (built once when the listeners
// start, read without a lock after), the own host name that greetings, HELO and
// generated mail carry (it follows DomainName), the product tag, and the host
// look-ups through the system resolver. One object per process, handed to those
// who need it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class CurrentSettings;

class HostIdentity {
  public:
    static constexpr std::string_view kProduct = "Quillon/NT";
    // The build tag in Received lines and the POP3 greeting.
    static constexpr std::string_view kBuildTag = "RV0415";
    // The longest own host name the design's buffer holds.
    static constexpr size_t kMaxHostName = 67;

    // settings gives the domain name of generated mail; none: empty.
    explicit HostIdentity(const CurrentSettings* settings = nullptr) : settings_(settings) {}

    // Builds the name and address lists: from the bindings when there are any
    // (consumed), else from the machine's name. ownHostName gives the own name once
    // the lists stand; it also names the domain the resolver appends.
    void init(const std::function<std::string()>& ownHostName);
    // The own host name from the DomainName value, or else the first host name; a
    // name too long for its buffer (or none) keeps the old one. Lower-cased.
    void chooseOwnHostName(const std::string& domainName);
    std::string ownHostName() const;
    void setOwnHostName(const std::string& name);
    // The DomainName setting now in force.
    std::string domainName() const;

    // The first host name, or fallback when there is none.
    std::string firstHostName(std::string_view fallback = {}) const;
    // The first host name, or the own host name when there is none.
    std::string firstOrOwnHostName() const;
    // The first address (host byte order), 0 when none.
    uint32_t firstAddress() const;
    // address in network byte order: loopback, or one of the addresses.
    bool isLocalAddress(uint32_t address) const;

    std::vector<std::string> hostNames;
    std::vector<uint32_t> addresses; // host byte order
    std::vector<uint32_t> bindings;  // host byte order, emptied by init
    // The dotted name the resolver appends label by label; empty when none.
    std::string ownDomain;

    // Through the system resolver: 0, -1 not found, -2 resolver failure. Addresses
    // in host byte order; names the official name, then the aliases lower-cased.
    static int32_t hostAddresses(const std::string& name, std::vector<uint32_t>& addresses,
                                 std::vector<std::string>& names);
    // "[a.b.c.d]" gives that address without a look-up.
    static int32_t resolveHost(const std::string& text, std::vector<uint32_t>& addresses,
                               std::vector<std::string>& names);
    // A dotted address gives itself without a look-up.
    static int32_t resolveAddress(const std::string& text, std::vector<uint32_t>& addresses,
                                  std::vector<std::string>& names);
    static int32_t canonicalHostName(const std::string& name, std::string& out);
    // address in network byte order; the name lower-cased.
    static int32_t reverseHostName(uint32_t address, std::string& out);

  private:
    const CurrentSettings* settings_;
    mutable std::mutex ownLock_;
    std::string ownHostName_ = "localhost";
};
