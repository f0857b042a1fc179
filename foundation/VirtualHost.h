// The instance record: one virtual mail host (a subkey of the product key) with its
// domain, mail directory and bindings, as both programs read it from the registry.
// Registry failures show in the results; a malformed "IPList" falls back to one
// binding on every address with the default ports; a text too long for its buffer
// is refused, never cut.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Md5Digest.h"
#include "platform/registry/Registry.h"

// Registry path of the product key under HKEY_LOCAL_MACHINE.
inline constexpr const char* kProductKeyPath = "SOFTWARE\\Tormac Workshop\\Quillon";
// Instance values read and written here.
inline constexpr const char* kValueDomainName = "DomainName";
inline constexpr const char* kValueMailPath = "MailPath";
inline constexpr const char* kValueIpList = "IPList";
inline constexpr const char* kValueRunning = "Running";
inline constexpr const char* kValueNameHash = "NameHash";

// Bytes of one "IPList" binding.
inline constexpr size_t kIpListEntrySize = 8;
// Characters of a mail directory (its field holds one more, the terminator).
inline constexpr size_t kMailDirectoryMax = 259;

// One binding: an IPv4 address as stored in "IPList" (first octet in the most
// significant byte; 0 any local address) and the two ports.
class HostEndpoint {
  public:
    static constexpr uint16_t kDefaultPort = 0; // 25 or 110
    static constexpr uint16_t kNoListener = 65535;

    HostEndpoint() = default;
    HostEndpoint(uint32_t address, uint16_t smtpPort, uint16_t pop3Port)
        : address(address), smtpPort(smtpPort), pop3Port(pop3Port) {}
    virtual ~HostEndpoint() = default;

    // Equal addresses and some port of this one equal to some port of the other
    // (the raw values: two default ports match).
    virtual bool sameAs(const HostEndpoint& other) const;

    bool operator==(const HostEndpoint& o) const {
        return address == o.address && smtpPort == o.smtpPort && pop3Port == o.pop3Port;
    }

    uint32_t address = 0;
    uint16_t smtpPort = 0;
    uint16_t pop3Port = 0;
};

// The bindings of an "IPList" value (8 bytes each, little-endian); nothing when
// the value is empty or its size is not a multiple of 8.
std::optional<std::vector<HostEndpoint>> parseIpList(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> encodeIpList(const std::vector<HostEndpoint>& endpoints);

// The fields both programs keep for an instance; the service's variant (with its
// server process and command key) derives from it as well.
class InstanceRecord {
  public:
    InstanceRecord() = default;
    virtual ~InstanceRecord() = default;
    InstanceRecord(const InstanceRecord&) = default;
    InstanceRecord& operator=(const InstanceRecord&) = default;

    // Same domain or mail directory (ASCII case-blind), or any binding of one the
    // same as a binding of the other.
    virtual bool conflictsWith(const InstanceRecord& other) const;

    std::string name;
    std::string domain;
    std::string mailDirectory;
    std::vector<HostEndpoint> endpoints;
    uint32_t running = 0;
};

// Server variant of the record: the instance of this process, with its name digest.
class VirtualHost : public InstanceRecord {
  public:
    // Results of load.
    static constexpr int kLoaded = 0;
    static constexpr int kNoKey = 1;       // product key or instance subkey missing
    static constexpr int kPathTooLong = 2; // "MailPath" does not fit its buffer

    // Keeps the name and computes NameHash as the MD5 of its bytes.
    virtual void setName(const std::string& name);

    // Fills the record for the named instance: opens (or creates) the product key,
    // opens the instance subkey without creating it, sets the name and reads
    // "DomainName" (cut at a control character, lower-cased), "MailPath",
    // "IPList", "Running" (0 when missing) and "NameHash" (written when missing).
    int load(const std::string& instanceName);
    // The same from an open instance key, once the name is set.
    int loadFrom(HKEY instanceKey);
    // Writes "Running" into the instance subkey and the record; false when the key
    // cannot be opened or the value not written.
    bool setRunning(uint32_t value);
    // "SOFTWARE\Tormac Workshop\Quillon\<name>".
    static std::string instanceKeyPath(const std::string& instanceName);

    Md5Bytes nameHash{};
};
