// Dial-up access for the dial-up scheduler: the phone-book entries, the active
// connections, a synchronous dial, a connection's status and hang-up, and the text
// of the last RAS error. The RAS library is loaded by name at run time and each
// function is looked up by name on first use; without it every operation fails
// with kRasUnavailable and calls nothing. One thread at a time uses a session.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/ByteBuffer.h"
#include "platform/ras/RasApi.h"

constexpr const char* kRasLibraryName = "RASAPI32.DLL";
// The result of an operation whose RAS function cannot be had (ERROR_PROC_NOT_FOUND).
constexpr uint32_t kRasUnavailable = 127;
// The result of a dial whose entry, user name, password or domain does not fit its
// RAS field (ERROR_INVALID_PARAMETER): refused, never cut.
constexpr uint32_t kRasTextTooLong = 87;
constexpr size_t kRasErrorTextSize = 512;
constexpr const char* kUndefinedRasError = "Undefined RasEnumEntries Error.";

// Loads the library once; true when it is (or already was) loaded.
bool loadRasApi();
bool rasApiLoaded();

class RasSession {
  public:
    RasSession();
    virtual ~RasSession() = default;
    RasSession(const RasSession&) = delete;
    RasSession& operator=(const RasSession&) = delete;

    // The phone-book entries into the entry list; the RAS result. On failure the
    // list is emptied and errorText set.
    uint32_t enumerate();
    // The same for the active connections.
    uint32_t refreshConnections();

    uint32_t entryCount() const { return entryCount_; }
    uint32_t connectionCount() const { return connectionCount_; }
    // The record at index i, or null when i is not below the count.
    const ras::RASENTRYNAMEA* entry(uint32_t i) const;
    const ras::RASCONNA* connection(uint32_t i) const;

    // Dials the entry synchronously; blank texts are left empty. The RAS result;
    // handle is the connection, 0 after a failure (errorText then set). The active
    // connections are read again afterwards.
    uint32_t dial(const std::string& entryName, const std::string& user,
                  const std::string& password, const std::string& domain, ras::HRASCONN& handle);
    // Hangs the connection up, then reads the active connections again.
    uint32_t hangUp(ras::HRASCONN handle);
    // The status into a cleared record; the RAS result.
    uint32_t getStatus(ras::HRASCONN handle, ras::RASCONNSTATUSA& status);

    // The phone-book entry names in phone-book order (a session of its own, so any
    // thread may ask); false without the library, when they cannot be read or there
    // is none.
    static bool listEntryNames(StringArray& names);

    // The message of the last failed dial, enumerate or refreshConnections.
    const char* errorText() const { return errorText_; }

  private:
    void setErrorText(uint32_t result);
    template <class Record, class List>
    uint32_t list(std::vector<Record>& records, uint32_t& count, const List& call);

    uint32_t entryCount_ = 0;
    std::vector<ras::RASENTRYNAMEA> entries_;
    uint32_t connectionCount_ = 0;
    std::vector<ras::RASCONNA> connections_;
    // Always none: RAS then uses the system phone book.
    const char* phoneBook_ = nullptr;
    char errorText_[kRasErrorTextSize];
};
