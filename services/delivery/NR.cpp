/*
 * Looks up MX records by putting a series of candidate names to one name server after another over
 * TCP. Init must fill the configuration first, since guessQuery gives up at once without servers.
 * guessQuery walks the servers, queryCandidates forms the names, queryOnce owns the socket of one
 * attempt, askServer connects and checks the header, and exchange moves the bytes. The raw answer
 * travels back up, and guessQuery parses it once a server has delivered. Running sockets and the
 * abort flag are shared by all resolvers under one mutex.
 */
#include "services/delivery/NR.h"

#include <arpa/inet.h>
#include <cstring>
#include <mutex>
#include <set>

#include "foundation/Registry.h"
#include "foundation/StreamSocket.h"
#include "foundation/Trace.h"

namespace {

constexpr const char* kTokenSeparators = "\t\n\v\f\r ,";
constexpr uint32_t kBroadcast = 0xFFFFFFFFu;

constexpr char kMsgCannotConnect[] = "S> Warning: Cannot connect to DNS server %d.%d.%d.%d";
constexpr char kMsgGuessException[] = "S> Exception while guessQuery()";
constexpr char kMsgBindException[] = "S> Exception while DNS binding";
constexpr char kMsgInitException[] = "S> Exception at NR::Init";

// Guards both the set and the flag, so a query either sees the abort and never starts, or is
// registered in time to be aborted.
std::mutex pendingDnsLock;
std::set<ClientSocket*> pendingDnsQueries;
bool dnsAbortFlag = false;

// A string value under the TCP/IP parameters key; empty when there is none.
std::string readTcpipValue(const char* name) {
    HKEY key;
    const char* path = kTcpipParametersPath;
    // The parameters key stands below keys that a fresh hive may not hold yet.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS &&
        regOpenOrCreate(HKEY_LOCAL_MACHINE, path, &key) != 0)
        return {};
    std::string out = regReadString(key, name).value_or("");
    RegCloseKey(key);
    return out;
}

// Adds the answer, authority and additional counts. It reads up to byte 11, so the caller must
// first check that a whole header is there.
uint32_t headerCount(const std::vector<uint8_t>& m) {
    auto at = [&](size_t i) { return static_cast<uint32_t>(m[i] << 8 | m[i + 1]); };
    return at(6) + at(8) + at(10);
}

} // namespace

std::vector<std::string> DnsConfig::tokens(const std::string& text) {
    std::vector<std::string> out;
    size_t pos = 0;
    // Runs of separators are skipped as one, so "a, b" gives two tokens and no empty one between
    // them.
    while ((pos = text.find_first_not_of(kTokenSeparators, pos)) != std::string::npos) {
        size_t end = text.find_first_of(kTokenSeparators, pos);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    return out;
}

void DnsConfig::addServer(uint32_t address) {
    // inet_addr returns the all-ones value for text it cannot parse, so this also drops unreadable
    // entries.
    if (address == 0 || address == kBroadcast) return;
    for (uint32_t s : servers)
        if (s == address) return;
    servers.push_back(address);
}

void DnsConfig::load(const uint32_t* configured) {
    servers.clear();
    suffixes.clear();
    nameServerTokens.clear();
    searchListTokens.clear();
    dhcpServers.clear();
    if (configured) {
        // A configured address is the sole server, and neither the registry nor its suffixes are
        // consulted. The setting has the first octet on top, so it is turned into network order.
        servers.push_back(htonl(*configured));
    } else {
        nameServerTokens = tokens(readTcpipValue("NameServer"));
        searchListTokens = tokens(readTcpipValue("SearchList"));
        for (auto& t : tokens(readTcpipValue("DhcpNameServer")))
            dhcpServers.push_back(ws::inet_addr(t.c_str()));
        // The fixed name servers go in before the DHCP ones and are therefore asked first; an
        // address in both lists keeps its earlier place.
        for (auto& t : nameServerTokens)
            addServer(ws::inet_addr(t.c_str()));
        for (uint32_t a : dhcpServers)
            addServer(a);
        for (auto& t : searchListTokens) {
            LabelName n;
            // A suffix that cannot be a DNS name is left out rather than cut.
            if (n.assign(t) && !n.empty()) suffixes.push_back(std::move(n));
        }
    }
    // askServer and guessQuery rely on these counts for their bounds, so they must be taken again
    // whenever the lists change.
    serverCount = static_cast<int32_t>(servers.size());
    suffixCount = static_cast<int32_t>(suffixes.size());
}

void NR::Init(const uint32_t* configured) {
    try {
        config_.load(configured);
    } catch (...) {
        Trace(TraceCategory::General, TraceLevel::Exception, kMsgInitException);
    }
}

int32_t NR::exchange(ClientSocket& socket, const std::vector<uint8_t>& query,
                     std::vector<uint8_t>& answer) {
    // The query already begins with its two-byte length, so it is sent as it is.
    if (socket.write(query.data(), static_cast<int32_t>(query.size())) < 0 || socket.flush() < 0)
        return kDnsFailed;
    // The receive waits up to the socket time-out for the answer to arrive.
    uint16_t length;
    if (socket.readU16(length) != 0) return kDnsFailed;
    if (length == 0) return kDnsEmpty;
    // The length comes from a 16-bit field, so this allocates at most 65535 bytes.
    answer.assign(length, 0);
    if (socket.readExact(answer.data(), length) != 0) return kDnsFailed;
    return kDnsFound;
}

int32_t NR::askServer(ClientSocket& socket, uint16_t type, const LabelName& name, int32_t server,
                      std::vector<uint8_t>& answer) {
    if (server < 0 || server >= config_.serverCount) return kDnsNoServer;
    uint32_t address = config_.servers[static_cast<size_t>(server)];
    if (socket.connectAddress(address, kDnsPort) != 0) {
        // Host order puts the first octet in the top byte, as the message prints it.
        uint32_t h = ntohl(address);
        Trace(TraceCategory::SmtpSender, TraceLevel::Warning, kMsgCannotConnect, h >> 24,
              (h >> 16) & 255, (h >> 8) & 255, h & 255);
        return kDnsFailed;
    }
    // An abort may arrive while the connection is being made; checking again avoids sending a
    // query after it.
    if (dnsQueriesAborted()) return kDnsFailed;
    std::vector<uint8_t> query = buildDnsQuery(name, type);
    if (query.empty()) return kDnsMalformed;
    int32_t code = exchange(socket, query, answer);
    if (code != kDnsFound) return code;
    // The size check must come first, because the next two tests read header bytes by index.
    if (answer.size() < kDnsHeaderSize) return kDnsMalformed;
    if (answer[3] & 0x0F) return kDnsRcode;
    if (headerCount(answer) == 0) return kDnsEmpty;
    return kDnsFound;
}

int32_t NR::queryOnce(uint16_t type, const LabelName& name, int32_t server,
                      std::vector<uint8_t>& answer) {
    answer.clear();
    ClientSocket* socket;
    {
        // Testing the flag and registering the socket under one lock leaves no gap in which an
        // abort could miss it.
        std::lock_guard<std::mutex> g(pendingDnsLock);
        if (dnsAbortFlag) return kDnsFailed;
        socket = new ClientSocket;
        pendingDnsQueries.insert(socket);
    }
    int32_t code;
    try {
        // An exception becomes a plain failure code, so that the socket is still unregistered and
        // released below.
        code = askServer(*socket, type, name, server, answer);
    } catch (...) {
        code = kDnsFailed;
    }
    socket->abort();
    {
        std::lock_guard<std::mutex> g(pendingDnsLock);
        // Unregistering comes before the release, so abortDnsQueries cannot reach a socket already
        // given up here. Once the flag is set, that function has emptied the set itself.
        if (!dnsAbortFlag) pendingDnsQueries.erase(socket);
    }
    socket->release();
    if (code != kDnsFound) answer.clear();
    return code;
}

// With the name mail and the own domain corp.example.com, the series is mail,
// mail.corp.example.com, mail.example.com and mail.com. Positive codes mean that this name gave
// nothing and the next may be tried.
int32_t NR::queryCandidates(uint16_t type, const LabelName& name, int32_t server,
                            std::vector<uint8_t>& answer) {
    int32_t code = kDnsNoServer;
    // A candidate too long for a DNS name is skipped.
    auto ask = [&](const LabelName& suffix, uint32_t k) -> bool {
        if (k == 0) {
            code = queryOnce(type, name, server, answer);
            return true;
        }
        // k of 1 appends the whole suffix, and each further step drops one more label from its
        // front.
        auto candidate = name.join(suffix.tail(k - 1));
        if (!candidate) return false;
        code = queryOnce(type, *candidate, server, answer);
        return true;
    };
    for (uint32_t k = 0; k <= ownDomain_.labelCount(); ++k) {
        if (!ask(ownDomain_, k)) continue;
        // Found or a failed exchange ends the series for this server, so an unreachable server is
        // not tried again with the remaining names.
        if (code <= 0) return code;
    }
    for (const LabelName& suffix : config_.suffixes) {
        for (uint32_t k = 0; k <= suffix.labelCount(); ++k) {
            if (!ask(suffix, k)) continue;
            if (code == kDnsFound) return code;
            // Here a failure gives up the current suffix and goes on to the next, unlike in the
            // loop above.
            if (code < 0) break;
        }
    }
    return code;
}

int32_t NR::guessQuery(const std::string& name, std::vector<DnsRecord>& records) {
    records.clear();
    try {
        if (config_.serverCount == 0) return kDnsEmpty;
        LabelName label;
        if (!label.assign(name) || label.empty()) return kDnsMalformed;
        std::vector<uint8_t> answer;
        int32_t code = kDnsNoServer;
        // The first server that delivers ends the search. Otherwise the code of the last one that
        // returned counts: an RCODE from the first and no connection to the second gives
        // kDnsFailed.
        for (int32_t i = 0; i < config_.serverCount; ++i) {
            try {
                code = queryCandidates(kDnsTypeMX, label, i, answer);
            } catch (...) {
                Trace(TraceCategory::General, TraceLevel::Exception, kMsgGuessException);
                // An exception costs this server its turn but not the lookup; code keeps its
                // earlier value.
                continue;
            }
            if (code == kDnsFound) break;
        }
        if (code != kDnsFound) return code;
        if (answer.empty()) return kDnsEmpty;
        // The checks so far covered the header alone, so parsing can still report a malformed
        // answer.
        return parseDnsAnswer(answer.data(), answer.size(), records);
    } catch (...) {
        Trace(TraceCategory::General, TraceLevel::Exception, kMsgBindException);
        records.clear();
        return kDnsFailed;
    }
}

void abortDnsQueries() {
    std::lock_guard<std::mutex> g(pendingDnsLock);
    if (dnsAbortFlag) return;
    dnsAbortFlag = true;
    // The lock is held throughout, so no socket can be unregistered and released while the loop
    // uses it.
    for (ClientSocket* s : pendingDnsQueries)
        s->abort();
    // The set does not own the sockets; queryOnce still releases its own.
    pendingDnsQueries.clear();
}

// Takes the lock itself, so it must not be called with pendingDnsLock already held.
bool dnsQueriesAborted() {
    std::lock_guard<std::mutex> g(pendingDnsLock);
    return dnsAbortFlag;
}

// An empty text is accepted and means no own domain; queryCandidates then asks just the bare name
// before turning to the suffixes.
bool NR::setOwnDomain(const std::string& dotted) {
    if (ownDomain_.assign(dotted)) return true;
    ownDomain_ = LabelName{};
    return false;
}
