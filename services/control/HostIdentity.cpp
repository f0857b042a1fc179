/*
 * Holds the server's names and addresses and wraps the resolver calls that fill them. init builds
 * the lists first and only then asks its callback for the own name, because chooseOwnHostName may
 * fall back to the first entry of hostNames. The lists have no lock, so init must finish before
 * other threads read them; the own host name has its own mutex and may change later. Stored
 * addresses are in host byte order, while isLocalAddress and reverseHostName take network order,
 * so callers convert with htonl.
 */
#include "services/control/HostIdentity.h"

#include <arpa/inet.h>
#include <cstring>

#include "foundation/StreamSocket.h"
#include "foundation/TextUtils.h"
#include "foundation/Trace.h"
#include "services/control/CurrentSettings.h"

namespace {

constexpr size_t kHostNameBuffer = 256;
constexpr size_t kMaxBracketed = 251;
constexpr uint32_t kLoopbackNet = 127;
constexpr uint32_t kBroadcast = 0xFFFFFFFFu;
constexpr char kMsgGethostbyname[] = "gethostbyname() error: %d";

} // namespace

void HostIdentity::init(const std::function<std::string()>& ownHostName) {
    if (bindings.empty()) {
        char name[kHostNameBuffer] = {};
        if (ws::gethostname(name, sizeof name) == 0) hostAddresses(name, addresses, hostNames);
    } else {
        // The bindings become the address list and are then emptied, so a second init would look
        // up the machine's name instead. Only the first address is looked up in reverse; when that
        // fails, hostNames is left as it was.
        addresses = bindings;
        bindings.clear();
        std::string found;
        if (reverseHostName(htonl(addresses.front()), found) == 0 && !found.empty())
            hostNames.assign(1, found);
    }
    std::string own = ownHostName ? ownHostName() : std::string();
    // This leaves at least one entry in the list, though that entry is empty when the callback
    // gave no name.
    if (hostNames.empty()) hostNames.push_back(own);
    ownDomain = own;
}

void HostIdentity::chooseOwnHostName(const std::string& domainName) {
    std::string name = domainName;
    // A domain name of spaces and tabs counts as none. If hostNames is empty too, the name stays
    // empty and the next test keeps the old own name.
    if (name.find_first_not_of(" \t") == std::string::npos) name = firstHostName();
    if (name.empty() || name.size() > kMaxHostName) return;
    setOwnHostName(lowerCase(name));
}

std::string HostIdentity::ownHostName() const {
    std::lock_guard<std::mutex> g(ownLock_);
    return ownHostName_;
}

void HostIdentity::setOwnHostName(const std::string& name) {
    std::lock_guard<std::mutex> g(ownLock_);
    ownHostName_ = name;
}

std::string HostIdentity::domainName() const {
    return settings_ ? settings_->domainName() : std::string();
}

std::string HostIdentity::firstHostName(std::string_view fallback) const {
    return hostNames.empty() ? std::string(fallback) : hostNames.front();
}

std::string HostIdentity::firstOrOwnHostName() const {
    return hostNames.empty() ? ownHostName() : hostNames.front();
}

uint32_t HostIdentity::firstAddress() const {
    return addresses.empty() ? 0 : addresses.front();
}

bool HostIdentity::isLocalAddress(uint32_t address) const {
    uint32_t h = ntohl(address);
    // The all-ones address is also what inet_addr returns for text it cannot read, so it is
    // refused before the list is searched.
    if (h == kBroadcast) return false;
    // The top byte alone decides, so the whole 127 network is local and not just one address.
    if (h >> 24 == kLoopbackNet) return true;
    for (uint32_t a : addresses)
        if (a == h) return true;
    return false;
}

int32_t HostIdentity::hostAddresses(const std::string& name, std::vector<uint32_t>& addresses,
                                    std::vector<std::string>& names) {
    addresses.clear();
    names.clear();
    ws::hostent* h = ws::gethostbyname(name.c_str());
    if (!h) {
        int e = ws::WSAGetLastError();
        // These three codes mean that the name has no usable answer now, so they return -1 without
        // a trace; other errors are traced and return -2.
        if (e == ws::WSAHOST_NOT_FOUND || e == ws::WSATRY_AGAIN || e == ws::WSANO_DATA) return -1;
        Trace(TraceCategory::General, TraceLevel::Warning, kMsgGethostbyname, e);
        return -2;
    }
    for (char** a = h->h_addr_list; *a; ++a) {
        uint32_t v;
        // The resolver gives each address as raw bytes behind a char pointer, so memcpy reads it
        // without relying on alignment.
        std::memcpy(&v, *a, 4);
        addresses.push_back(ntohl(v));
    }
    if (h->h_name && *h->h_name) names.emplace_back(h->h_name);
    for (char** a = h->h_aliases; *a; ++a)
        names.push_back(*a);
    lowerCase(names.back());
    return addresses.empty() && names.empty() ? -1 : 0;
}

int32_t HostIdentity::resolveHost(const std::string& text, std::vector<uint32_t>& addresses,
                                  std::vector<std::string>& names) {
    size_t start = 0;
    while (start < text.size() && static_cast<unsigned char>(text[start]) <= 32)
        ++start;
    if (start < text.size() && text[start] == '[') {
        size_t close = text.find(']', start);
        // For "[a.b.c.d]" start is 0 and close is 8, so the 7 characters between them are parsed.
        // Brackets that are unclosed, too long or hold no dotted address fall through to the
        // look-up with the whole text.
        if (close != std::string::npos && close - start - 1 <= kMaxBracketed) {
            uint32_t a = ws::inet_addr(text.substr(start + 1, close - start - 1).c_str());
            if (a != ws::INADDR_NONE_) {
                addresses.assign(1, ntohl(a));
                names.clear();
                return 0;
            }
        }
    }
    return hostAddresses(text, addresses, names);
}

int32_t HostIdentity::resolveAddress(const std::string& text, std::vector<uint32_t>& addresses,
                                     std::vector<std::string>& names) {
    uint32_t a = ws::inet_addr(text.c_str());
    if (a != ws::INADDR_NONE_) {
        addresses.assign(1, ntohl(a));
        names.clear();
        return 0;
    }
    return hostAddresses(text, addresses, names);
}

int32_t HostIdentity::canonicalHostName(const std::string& name, std::string& out) {
    ws::hostent* h = ws::gethostbyname(name.c_str());
    if (!h || !h->h_name) return -1;
    // At most 255 characters are taken, and the resolver's letter case is kept, unlike in
    // reverseHostName. On failure out is not touched.
    out.assign(h->h_name, strnlen(h->h_name, kHostNameBuffer - 1));
    return 0;
}

int32_t HostIdentity::reverseHostName(uint32_t address, std::string& out) {
    ws::hostent* h = ws::gethostbyaddr(reinterpret_cast<const char*>(&address), 4, AF_INET);
    if (!h || !h->h_name) return -1;
    out.assign(h->h_name, strnlen(h->h_name, kHostNameBuffer - 1));
    lowerCase(out);
    return 0;
}
