/*
 * Wraps the RAS calls for phone book entries and connections, resolving each function by name at
 * run time so that the program can start without the library. loadRasApi has to succeed before the
 * calls can work; until then they yield kRasUnavailable. The library handle and function addresses
 * are shared by the whole process, while each session keeps its own lists and error text.
 * enumerate and refreshConnections fill those lists through the common helper list, and dial and
 * hangUp refresh the connections afterwards.
 */
#include "foundation/RasSession.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

namespace {

enum RasFunction {
    kEnumEntries,
    kEnumConnections,
    kDial,
    kHangUp,
    kGetConnectStatus,
    kGetErrorString,
    kFunctionCount
};
// Indexed by RasFunction, so names and enumerators must stay in the same order; a mismatch would
// call a function through the wrong signature.
constexpr const char* kFunctionNames[kFunctionCount] = {
    "RasEnumEntriesA", "RasEnumConnectionsA",  "RasDialA",
    "RasHangUpA",      "RasGetConnectStatusA", "RasGetErrorStringA"};

// Written once each, for the life of the process.
std::mutex gLoadLock;
std::atomic<void*> gModule{nullptr};
std::atomic<ras::FARPROC> gAddresses[kFunctionCount];

// The function's address, looked up by name on first use; null without the library.
template <class F> F* rasFunction(RasFunction which) {
    ras::FARPROC address = gAddresses[which].load(std::memory_order_acquire);
    if (!address) {
        void* module = gModule.load(std::memory_order_acquire);
        if (!module) return nullptr;
        address = ras::GetProcAddress(module, kFunctionNames[which]);
        if (!address) return nullptr;
        // Two threads may both look up the same name at first use, but they store the same
        // address, so no lock is needed.
        gAddresses[which].store(address, std::memory_order_release);
    }
    return reinterpret_cast<F*>(address);
}

// Copies text into a RAS field; false when it does not fit with its zero.
bool fillField(char* field, size_t size, const std::string& text) {
    // The test is >= because the terminating zero needs a byte as well: a field of 10 takes at
    // most 9 characters.
    if (text.size() >= size) return false;
    std::memcpy(field, text.c_str(), text.size() + 1);
    return true;
}

} // namespace

bool loadRasApi() {
    std::lock_guard<std::mutex> g(gLoadLock);
    if (gModule.load()) return true;
    void* module = ras::LoadLibraryA(kRasLibraryName);
    // A failed load stores null, so a later call tries again; once loaded, the handle is kept.
    gModule.store(module, std::memory_order_release);
    return module != nullptr;
}

bool rasApiLoaded() {
    return gModule.load(std::memory_order_acquire) != nullptr;
}

RasSession::RasSession() {
    errorText_[0] = '\0';
}

void RasSession::setErrorText(uint32_t result) {
    auto* getText = rasFunction<decltype(ras::RasGetErrorStringA)>(kGetErrorString);
    // When the lookup function is missing or cannot explain the code, a fixed text replaces
    // whatever was there.
    if (!getText || getText(result, errorText_, kRasErrorTextSize) != 0)
        std::strcpy(errorText_, kUndefinedRasError);
}

// One record first; when RAS asks for more bytes, once more with what it asked for.
template <class Record, class List>
uint32_t RasSession::list(std::vector<Record>& records, uint32_t& count, const List& call) {
    count = 0;
    records.assign(1, Record{});
    // RAS reads dwSize in the first record to learn which structure layout the caller uses, so it
    // must be set again after the records are reassigned.
    records[0].dwSize = sizeof(Record);
    DWORD bytes = sizeof(Record), got = 0;
    uint32_t result = call(records.data(), &bytes, &got);
    if (result == ras::ERROR_BUFFER_TOO_SMALL) {
        // The byte count is rounded up to whole records: with records of 100 bytes, a request for
        // 250 gives 3. At least one record is kept because records[0] is written next.
        records.assign(std::max<size_t>(1, (bytes + sizeof(Record) - 1) / sizeof(Record)),
                       Record{});
        records[0].dwSize = sizeof(Record);
        result = call(records.data(), &bytes, &got);
    }
    if (result != 0) {
        setErrorText(result);
        records.clear();
        return result;
    }
    // The count never exceeds the records held. With nothing to list it is 0 although one blank
    // record remains, so callers go by the count and not by the vector's size.
    count = std::min<uint32_t>(got, static_cast<uint32_t>(records.size()));
    return 0;
}

uint32_t RasSession::enumerate() {
    return list(entries_, entryCount_, [this](ras::RASENTRYNAMEA* buffer, DWORD* bytes, DWORD* n) {
        auto* fn = rasFunction<decltype(ras::RasEnumEntriesA)>(kEnumEntries);
        return fn ? fn(nullptr, phoneBook_, buffer, bytes, n) : kRasUnavailable;
    });
}

uint32_t RasSession::refreshConnections() {
    return list(connections_, connectionCount_, [](ras::RASCONNA* buffer, DWORD* bytes, DWORD* n) {
        auto* fn = rasFunction<decltype(ras::RasEnumConnectionsA)>(kEnumConnections);
        return fn ? fn(buffer, bytes, n) : kRasUnavailable;
    });
}

const ras::RASENTRYNAMEA* RasSession::entry(uint32_t i) const {
    // The pointer leads into the session's vector and becomes invalid when the list is next
    // fetched.
    return i < entryCount_ && i < entries_.size() ? &entries_[i] : nullptr;
}

const ras::RASCONNA* RasSession::connection(uint32_t i) const {
    return i < connectionCount_ && i < connections_.size() ? &connections_[i] : nullptr;
}

uint32_t RasSession::dial(const std::string& entryName, const std::string& user,
                          const std::string& password, const std::string& domain,
                          ras::HRASCONN& handle) {
    handle = 0;
    ras::RASDIALPARAMSA params{};
    params.dwSize = sizeof params;
    uint32_t result = kRasUnavailable;
    // An oversized text stops the attempt before RAS is called, so no shortened name or password
    // is ever dialled.
    if (!fillField(params.szEntryName, sizeof params.szEntryName, entryName) ||
        !fillField(params.szUserName, sizeof params.szUserName, user) ||
        !fillField(params.szPassword, sizeof params.szPassword, password) ||
        !fillField(params.szDomain, sizeof params.szDomain, domain))
        result = kRasTextTooLong;
    else if (auto* fn = rasFunction<decltype(ras::RasDialA)>(kDial))
        result = fn(nullptr, phoneBook_, &params, 0, nullptr, &handle);
    if (result != 0) {
        setErrorText(result);
        handle = 0;
    }
    // The list is refreshed after failures too; its own result is ignored so that the caller gets
    // the dial result.
    refreshConnections();
    return result;
}

uint32_t RasSession::hangUp(ras::HRASCONN handle) {
    auto* fn = rasFunction<decltype(ras::RasHangUpA)>(kHangUp);
    uint32_t result = fn ? fn(handle) : kRasUnavailable;
    refreshConnections();
    return result;
}

uint32_t RasSession::getStatus(ras::HRASCONN handle, ras::RASCONNSTATUSA& status) {
    // The record is zeroed first, so it holds no stale state if the call cannot be made.
    status = ras::RASCONNSTATUSA{};
    status.dwSize = sizeof status;
    auto* fn = rasFunction<decltype(ras::RasGetConnectStatusA)>(kGetConnectStatus);
    return fn ? fn(handle, &status) : kRasUnavailable;
}

bool RasSession::listEntryNames(StringArray& names) {
    names.clear();
    if (!loadRasApi()) return false;
    // A session of its own does the listing, so the lists of other sessions stay untouched.
    RasSession session;
    if (session.enumerate() != 0 || session.entryCount() == 0) return false;
    names.resize(static_cast<int32_t>(session.entryCount()));
    for (uint32_t i = 0; i < session.entryCount(); ++i) {
        const char* name = session.entry(i)->szEntryName;
        // strnlen stops at the field's size, so a name that fills the field without a zero is not
        // read past its end.
        names.set(static_cast<int32_t>(i),
                  std::string(name, strnlen(name, sizeof session.entry(i)->szEntryName)));
    }
    return true;
}
