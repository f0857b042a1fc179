/*
 * Reads one host instance from its registry subkey into a record and tells whether two records
 * clash. load resets the record, opens the subkey and sets the name with its digest, then passes
 * the open key to loadFrom, which stops early at an overlong mail path. Binding lists are decoded
 * by parseIpList, and encodeIpList produces the same byte layout. setRunning reopens the subkey by
 * the stored name, so the name must be set first.
 */
#include "foundation/VirtualHost.h"

#include <algorithm>
#include <cstring>

#include "foundation/Registry.h"
#include "foundation/TextUtils.h"

namespace {

// Closes a key it holds when it goes.
class KeyHolder {
  public:
    KeyHolder() = default;
    ~KeyHolder() {
        if (key_) RegCloseKey(key_);
    }
    KeyHolder(const KeyHolder&) = delete;
    KeyHolder& operator=(const KeyHolder&) = delete;
    HKEY* out() { return &key_; }
    HKEY get() const { return key_; }

  private:
    HKEY key_ = nullptr;
};

// The product key closes on return, yet the instance handle stays valid: a registry handle does
// not depend on the parent it was opened from.
int openInstanceKey(const std::string& instanceName, REGSAM access, KeyHolder& instance) {
    KeyHolder product;
    if (regOpenOrCreate(HKEY_LOCAL_MACHINE, kProductKeyPath, product.out()) != 0) return 1;
    if (RegOpenKeyExA(product.get(), instanceName.c_str(), 0, access, instance.out()) !=
        ERROR_SUCCESS)
        return 1;
    return 0;
}

uint32_t get32(const uint8_t* p) {
    // Bytes 01 00 00 7F give 0x7F000001, which is 127.0.0.1. Each byte is widened first, because a
    // promoted int shifted by 24 could reach its sign bit.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t get16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}

} // namespace

bool HostEndpoint::sameAs(const HostEndpoint& o) const {
    if (address != o.address) return false;
    // Ports are also compared crosswise: on one address 25/110 clashes with 2525/25, since both
    // want port 25.
    return smtpPort == o.smtpPort || smtpPort == o.pop3Port || pop3Port == o.smtpPort ||
           pop3Port == o.pop3Port;
}

std::optional<std::vector<HostEndpoint>> parseIpList(const std::vector<uint8_t>& bytes) {
    // The size check keeps the reads below in bounds: 16 bytes give entries at 0 and 8, while 12
    // are refused before a partial entry is read.
    if (bytes.empty() || bytes.size() % kIpListEntrySize != 0) return std::nullopt;
    std::vector<HostEndpoint> list;
    for (size_t i = 0; i < bytes.size(); i += kIpListEntrySize) {
        const uint8_t* p = bytes.data() + i;
        list.emplace_back(get32(p), get16(p + 4), get16(p + 6));
    }
    return list;
}

std::vector<uint8_t> encodeIpList(const std::vector<HostEndpoint>& endpoints) {
    std::vector<uint8_t> bytes;
    for (const HostEndpoint& e : endpoints) {
        const uint8_t b[kIpListEntrySize] = {uint8_t(e.address),       uint8_t(e.address >> 8),
                                             uint8_t(e.address >> 16), uint8_t(e.address >> 24),
                                             uint8_t(e.smtpPort),      uint8_t(e.smtpPort >> 8),
                                             uint8_t(e.pop3Port),      uint8_t(e.pop3Port >> 8)};
        bytes.insert(bytes.end(), b, b + kIpListEntrySize);
    }
    return bytes;
}

bool InstanceRecord::conflictsWith(const InstanceRecord& other) const {
    if (equalsIgnoreCase(domain, other.domain)) return true;
    if (equalsIgnoreCase(mailDirectory, other.mailDirectory)) return true;
    for (const HostEndpoint& mine : endpoints)
        for (const HostEndpoint& theirs : other.endpoints)
            if (mine.sameAs(theirs)) return true;
    return false;
}

void VirtualHost::setName(const std::string& text) {
    name = text;
    nameHash = Md5Digest::of(text);
}

std::string VirtualHost::instanceKeyPath(const std::string& instanceName) {
    return std::string(kProductKeyPath) + "\\" + instanceName;
}

// The reset comes before the key is opened, so a failed load leaves defaults, not the previous
// instance's values.
int VirtualHost::load(const std::string& instanceName) {
    *this = VirtualHost();
    KeyHolder instance;
    if (openInstanceKey(instanceName, KEY_ALL_ACCESS, instance) != 0) return kNoKey;
    setName(instanceName);
    return loadFrom(instance.get());
}

int VirtualHost::loadFrom(HKEY key) {
    std::string d = regReadString(key, kValueDomainName).value_or("");
    cutAtControl(d);
    domain = lowerCase(d);

    std::string path = regReadString(key, kValueMailPath).value_or("");
    // 259 characters pass and 260 are refused. The early return leaves the domain already
    // replaced, but endpoints, running and nameHash as they were before the call.
    if (path.size() > kMailDirectoryMax) {
        mailDirectory.clear();
        return kPathTooLong;
    }
    mailDirectory = path;

    std::optional<std::vector<uint8_t>> raw = regReadBinary(key, kValueIpList);
    std::optional<std::vector<HostEndpoint>> list =
        raw ? parseIpList(*raw) : std::optional<std::vector<HostEndpoint>>();
    endpoints = list ? std::move(*list) : std::vector<HostEndpoint>{HostEndpoint()};

    DWORD r = 0;
    running = regReadDword(key, kValueRunning, &r) == 0 ? r : 0;

    std::optional<std::vector<uint8_t>> stored = regReadBinary(key, kValueNameHash);
    if (stored) {
        // A stored digest replaces the computed one. The minimum stops a longer value from
        // overrunning the array; a shorter one overwrites just the leading bytes.
        std::copy_n(stored->begin(), std::min(stored->size(), kMd5Size), nameHash.begin());
    } else {
        regWriteBinary(key, kValueNameHash, nameHash.data(), DWORD(kMd5Size));
    }
    return kLoaded;
}

bool VirtualHost::setRunning(uint32_t value) {
    // The record changes before the key is opened, so it holds the new value even when false is
    // returned.
    running = value;
    KeyHolder instance;
    if (openInstanceKey(name, KEY_ALL_ACCESS, instance) != 0) return false;
    return regWriteDword(instance.get(), kValueRunning, value) == 0;
}
