// The MX resolver: questions over TCP port 53 to the configured server (DNSAddress)
// or the machine's name servers, each name tried bare, with the own domain appended
// label by label, then with each search suffix. Codes as DnsCode; every exchange is
// registered so that abortDnsQueries can break it off at stop. The same module keeps
// the server's own host names and addresses and the system-resolver lookups.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "services/delivery/DnsMessage.h"

class ClientSocket;

constexpr uint16_t kDnsPort = 53;
constexpr const char* kTcpipParametersPath =
    "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
constexpr const char* kWin9xTcpPath = "SYSTEM\\CurrentControlSet\\Services\\VxD\\MSTCP";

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

  private:
    DnsConfig config_;
};

// Breaks off every running exchange and refuses all later ones, for good.
void abortDnsQueries();
bool dnsQueriesAborted();

// The server's own identity, built once at start and read without a lock after.
extern std::vector<std::string> localHostNames;
extern std::vector<uint32_t> localAddresses;   // host byte order
extern std::vector<uint32_t> bindingAddresses; // host byte order, emptied by initLocalHost
extern LabelName ownDomainLabels;

// Builds the local lists. ownHostName sets the server's own host name from the
// settings and the list just built, and returns it.
void initLocalHost(const std::function<std::string()>& ownHostName);

// Through the system resolver: 0, -1 not found, -2 resolver failure. Addresses in
// host byte order; names the official name, then the aliases lower-cased.
int32_t hostAddresses(const std::string& name, std::vector<uint32_t>& addresses,
                      std::vector<std::string>& names);
// "[a.b.c.d]" gives that address without a lookup.
int32_t resolveHost(const std::string& text, std::vector<uint32_t>& addresses,
                    std::vector<std::string>& names);
// A dotted address gives itself without a lookup.
int32_t resolveAddress(const std::string& text, std::vector<uint32_t>& addresses,
                       std::vector<std::string>& names);
int32_t canonicalHostName(const std::string& name, std::string& out);
// address in network byte order; the name lower-cased.
int32_t reverseHostName(uint32_t address, std::string& out);
// address in network byte order: loopback or one of localAddresses.
bool isLocalAddress(uint32_t address);
