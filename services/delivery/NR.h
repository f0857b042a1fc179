// The MX resolver: questions over TCP port 53 to the configured server (DNSAddress)
// or the machine's name servers, each name tried bare, with the own domain appended
// label by label, then with each search suffix. Codes as DnsCode; every exchange is
// registered so that abortDnsQueries can break it off at stop.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "services/delivery/DnsMessage.h"

class ClientSocket;

constexpr uint16_t kDnsPort = 53;
constexpr const char* kTcpipParametersPath =
    "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";

// Name servers (network byte order, in the order of use) and search suffixes.
class DnsConfig {
  public:
    virtual ~DnsConfig() = default;
    // From the configured address (most significant byte the first octet), or else
    // from the registry's TCP/IP parameters; replaces what an earlier load built.
    void load(const uint32_t* configured);
    // Cuts a registry list at blanks, commas and control whitespace.
    static std::vector<std::string> tokens(const std::string& text);

    int32_t serverCount = 0;
    std::vector<uint32_t> servers;
    int32_t suffixCount = 0;
    std::vector<LabelName> suffixes;
    std::vector<std::string> nameServerTokens;
    std::vector<std::string> searchListTokens;
    std::vector<uint32_t> dhcpServers;

  private:
    void addServer(uint32_t address);
};

class NR {
  public:
    virtual ~NR() = default;
    virtual void Init(const uint32_t* configured);
    // MX records of a dotted name, sorted by preference; 0 or a failure code.
    virtual int32_t guessQuery(const std::string& name, std::vector<DnsRecord>& records);
    virtual int32_t serverCount() const { return config_.serverCount; }
    // One question to one server; the answer (without its length) on 0.
    virtual int32_t queryOnce(uint16_t type, const LabelName& name, int32_t server,
                              std::vector<uint8_t>& answer);
    virtual int32_t exchange(ClientSocket& socket, const std::vector<uint8_t>& query,
                             std::vector<uint8_t>& answer);
    virtual int32_t askServer(ClientSocket& socket, uint16_t type, const LabelName& name,
                              int32_t server, std::vector<uint8_t>& answer);
    // The candidate series for one server.
    int32_t queryCandidates(uint16_t type, const LabelName& name, int32_t server,
                            std::vector<uint8_t>& answer);
    DnsConfig& config() { return config_; }
    // The own domain appended to names, label by label; false (none) when it is
    // not a name.
    bool setOwnDomain(const std::string& dotted);

  private:
    DnsConfig config_;
    LabelName ownDomain_;
};

// Breaks off every running exchange and refuses all later ones, for good.
void abortDnsQueries();
bool dnsQueriesAborted();
