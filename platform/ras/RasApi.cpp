/*
 * Offers the dial-up calls of Windows on top of registry entries and ordinary commands. Phone book
 * entries are subkeys of one registry key; dialling an entry runs its dial command, and success
 * adds a record to a table held by this process, which the listing, status and hang-up calls then
 * work on. Hanging up removes the record and runs the command saved with it. Callers can reach the
 * functions by name through LoadLibraryA and GetProcAddress. The dialing lock is taken before the
 * state lock where both are needed.
 */
#include "platform/ras/RasApi.h"

#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>
#include <vector>

#include "platform/process/Child.h"

namespace ras {

namespace {

// Our own wording of what each number means.
struct ErrorText {
    DWORD code;
    const char* text;
};
// Searched from the top by RasGetErrorStringA. Numbers with no row, such as 639 to 644, are
// answered there with ERROR_INVALID_PARAMETER.
constexpr ErrorText kErrorTexts[] = {
    {600, "The operation has not finished yet."},
    {601, "No port has this handle."},
    {602, "The port is open already."},
    {603, "The buffer given is too small."},
    {604, "The information given is wrong."},
    {605, "The settings of the port cannot be changed."},
    {606, "The port has no connection."},
    {607, "The event given is not valid."},
    {608, "No such device exists."},
    {609, "No such device type exists."},
    {610, "The buffer given is not valid."},
    {611, "No route is available."},
    {612, "No route has been allocated."},
    {613, "The compression asked for is not valid."},
    {614, "No buffer is left."},
    {615, "No such port exists."},
    {616, "An asynchronous request has not finished yet."},
    {617, "The connection is being ended already."},
    {618, "The port has not been opened."},
    {619, "The connection of the port has ended."},
    {620, "No endpoint is left."},
    {621, "The phone book cannot be opened."},
    {622, "The phone book cannot be read."},
    {623, "The phone book has no such entry."},
    {624, "The phone book cannot be written."},
    {625, "The phone book holds information that is not valid."},
    {626, "A text cannot be loaded."},
    {627, "A key cannot be found."},
    {628, "The connection has ended."},
    {629, "The remote computer ended the connection."},
    {630, "A hardware failure ended the connection."},
    {631, "The user ended the connection."},
    {632, "A record has the wrong size."},
    {633, "The port is in use or not set up for dialling out."},
    {634, "The remote network did not accept this computer."},
    {635, "An error of unknown kind happened."},
    {636, "The device on the port is not the one expected."},
    {637, "A text cannot be converted."},
    {638, "The request took too long."},
    {645, "Authentication failed inside the service."},
    {646, "The account may not log on at this hour."},
    {647, "The account is disabled."},
    {648, "The password of the account has expired."},
    {649, "The account may not dial in."},
    {650, "The remote access server does not answer."},
    {651, "The connecting device reported an error."},
    {652, "The device gave an answer that is not understood."},
    {668, "The connection was lost."},
    {676, "The line is busy."},
    {677, "A person answered, not a modem."},
    {678, "The remote end did not answer."},
    {679, "No carrier was found."},
    {680, "No dial tone was heard."},
    {691, "The user name or password was refused."},
};

// Only the address counts: it serves as the module handle, and the value is not read.
int gModuleToken;

struct Function {
    const char* name;
    FARPROC address;
};
// The cast drops the signature, so a caller must cast the address back to the function's real type
// before calling it.
const Function kFunctions[] = {
    {"RasEnumEntriesA", reinterpret_cast<FARPROC>(&RasEnumEntriesA)},
    {"RasEnumConnectionsA", reinterpret_cast<FARPROC>(&RasEnumConnectionsA)},
    {"RasDialA", reinterpret_cast<FARPROC>(&RasDialA)},
    {"RasHangUpA", reinterpret_cast<FARPROC>(&RasHangUpA)},
    {"RasGetConnectStatusA", reinterpret_cast<FARPROC>(&RasGetConnectStatusA)},
    {"RasGetErrorStringA", reinterpret_cast<FARPROC>(&RasGetErrorStringA)},
};

// Longest command line read from the phone book (the Windows limit).
constexpr DWORD kMaxCommandLength = 32767;

// Owns one open registry key and closes it at the end of the scope, on early returns too. Use one
// object per open: open writes straight into key_ and does not close a key held before.
class Key {
  public:
    Key() = default;
    ~Key() {
        if (key_) RegCloseKey(key_);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    LSTATUS open(HKEY parent, const char* path) {
        return RegOpenKeyExA(parent, path, 0, KEY_READ, &key_);
    }
    HKEY get() const { return key_; }

  private:
    HKEY key_ = nullptr;
};

// A REG_SZ value; empty when it is absent, of another type or too long.
std::string readText(HKEY key, const char* name) {
    DWORD type = 0, size = 0;
    // The first call only asks for type and size. The limit allows one byte more than the longest
    // command, for the terminator, so 32768 bytes still pass.
    if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        type != REG_SZ || size > kMaxCommandLength + 1)
        return {};
    std::string text(size, '\0');
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<uint8_t*>(text.data()),
                         &size) != ERROR_SUCCESS)
        return {};
    // Cuts at the first NUL, or keeps all bytes when the stored value has none, so that the
    // terminator does not become part of the string.
    text.resize(::strnlen(text.data(), size));
    return text;
}

// A REG_DWORD value; 0 when it is absent or of another type.
DWORD readDword(HKEY key, const char* name) {
    DWORD type = 0, size = sizeof(DWORD);
    uint8_t b[sizeof(DWORD)] = {};
    if (RegQueryValueExA(key, name, nullptr, &type, b, &size) != ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof(DWORD))
        return 0;
    // Puts the bytes together lowest first, whatever the byte order of the machine: 0x76, 0x02, 0,
    // 0 gives 0x276, which is 630.
    return DWORD(b[0]) | DWORD(b[1]) << 8 | DWORD(b[2]) << 16 | DWORD(b[3]) << 24;
}

// The entry names in the registry's order; none when the phone book key is missing.
DWORD listEntries(std::vector<std::string>& names) {
    names.clear();
    Key book;
    LSTATUS r = book.open(HKEY_LOCAL_MACHINE, kPhonebookKey);
    // A missing key means an empty phone book, not a failure; a key that exists but cannot be
    // opened is reported.
    if (r == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    if (r != ERROR_SUCCESS) return ERROR_CANNOT_LOAD_PHONEBOOK;
    for (DWORD i = 0;; ++i) {
        char name[RAS_MaxEntryName + 1];
        // Set anew in each round, because the call replaces the buffer size with the length of the
        // name it found.
        DWORD length = sizeof name;
        r = RegEnumKeyExA(book.get(), i, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (r == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
        if (r != ERROR_SUCCESS) return ERROR_CANNOT_LOAD_PHONEBOOK;
        names.emplace_back(name, length);
    }
}

struct Entry {
    std::string name; // as stored
    std::string dialCommand;
    std::string hangUpCommand;
    DWORD dialError = 0;
};

// Finds an entry by listing all names and comparing them without regard to case; the first match
// wins. The stored spelling goes into entry, so later comparisons and listings do not depend on
// how the caller wrote it. Absent values leave an empty command or a dialError of 0.
DWORD readEntry(const char* wanted, Entry& entry) {
    std::vector<std::string> names;
    if (DWORD r = listEntries(names)) return r;
    for (const std::string& name : names) {
        if (::strcasecmp(name.c_str(), wanted) != 0) continue;
        Key key;
        std::string path = std::string(kPhonebookKey) + "\\" + name;
        if (key.open(HKEY_LOCAL_MACHINE, path.c_str()) != ERROR_SUCCESS)
            return ERROR_CANNOT_LOAD_PHONEBOOK;
        entry.name = name;
        entry.dialCommand = readText(key.get(), kDialCommandValue);
        entry.hangUpCommand = readText(key.get(), kHangUpCommandValue);
        entry.dialError = readDword(key.get(), kDialErrorValue);
        return ERROR_SUCCESS;
    }
    return ERROR_CANNOT_FIND_PHONEBOOK_ENTRY;
}

// Blocks until the command ends or kCommandTimeoutMs has passed. Apart from a time-out, every
// failure becomes ERROR_FROM_DEVICE: a program that cannot start, a non-zero exit code, or an end
// by a signal, which SIGTERM for instance shows as 128 + 15 = 143.
DWORD runEntryCommand(const std::string& commandLine) {
    process::CommandResult r = process::runCommand(commandLine, kCommandTimeoutMs);
    if (r.outcome == process::CommandResult::TimedOut) return ERROR_REQUEST_TIMEOUT;
    return r.outcome == process::CommandResult::Exited && r.exitCode == 0 ? ERROR_SUCCESS
                                                                          : ERROR_FROM_DEVICE;
}

struct Connection {
    HRASCONN handle;
    std::string entry;
    std::string hangUpCommand; // taken at the dial, so the hang-up undoes that dial
};

// The connections of this process. Dials and hang-ups run one at a time (their
// commands with them); lookups take only the state lock.
struct Dialer {
    // Held over a whole dial or hang-up, including its command, and taken before state.
    std::mutex dialing;
    // Guards connections and lastHandle. It is not held while a command runs, so listings and
    // status queries are not kept waiting by a slow dial.
    std::mutex state;
    std::vector<Connection> connections;
    HRASCONN lastHandle = 0;

    // The caller must hold state. The pointer is into the vector and is good only until
    // connections changes.
    const Connection* find(HRASCONN handle) const {
        for (const Connection& c : connections)
            if (c.handle == handle) return &c;
        return nullptr;
    }
    // Needs state held as well. 0 is skipped because RasDialA uses it for no connection; should
    // the counter wrap to 0, the loop goes on to 1, and past it if that handle is still in use.
    HRASCONN newHandle() {
        do {
            ++lastHandle;
        } while (lastHandle == 0 || find(lastHandle));
        return lastHandle;
    }
};

Dialer& dialer() {
    static Dialer one;
    return one;
}

// Tells whether a fixed-size field holds a NUL within its bounds, so that it can be read as a C
// string.
bool terminated(const char* text, size_t size) {
    return ::memchr(text, '\0', size) != nullptr;
}

void copyText(char* to, size_t size, const std::string& text) {
    // Cuts text that is too long and keeps room for the NUL: a size of 4 turns "abcdef" into
    // "abc". size must be at least 1, or size - 1 would wrap.
    size_t n = text.size() < size ? text.size() : size - 1;
    std::memcpy(to, text.data(), n);
    to[n] = '\0';
}

// The shared buffer rules of the two listings: the first record's size is checked,
// the bytes needed are reported, and the records are filled only when all fit.
template <class Record, class Fill>
DWORD fillRecords(Record* records, DWORD* cb, DWORD* count, size_t n, const Fill& fill) {
    if (!cb || !count) return ERROR_INVALID_PARAMETER;
    // Without a record buffer the call is a size query, and whatever *cb held is ignored.
    const DWORD have = records ? *cb : 0;
    // dwSize is read only when the caller's buffer is large enough to contain it.
    if (records && have >= sizeof(DWORD) && records->dwSize != sizeof(Record))
        return ERROR_INVALID_SIZE;
    const DWORD need = static_cast<DWORD>(n * sizeof(Record));
    *cb = need;
    *count = static_cast<DWORD>(n);
    // The needed size and count are already stored, so the caller can allocate and call again.
    // With three items and no buffer, *cb becomes three records and this error is returned; with
    // no items, need is 0 and even a null buffer succeeds.
    if (have < need) return ERROR_BUFFER_TOO_SMALL;
    for (size_t i = 0; i < n; ++i) {
        // Clears the whole record first, so nothing the caller left in it shows up after the
        // shorter texts.
        records[i] = Record{};
        records[i].dwSize = sizeof(Record);
        fill(records[i], i);
    }
    return ERROR_SUCCESS;
}

} // namespace

void* LoadLibraryA(const char* name) {
    // The module name is matched without regard to case, while GetProcAddress wants the exact
    // spelling of a function.
    if (!name || ::strcasecmp(name, kModuleName) != 0) return nullptr;
    return &gModuleToken;
}

FARPROC GetProcAddress(void* module, const char* name) {
    if (module != &gModuleToken || !name) return nullptr;
    for (const Function& f : kFunctions)
        if (std::strcmp(f.name, name) == 0) return f.address;
    return nullptr;
}

int FreeLibrary(void* module) {
    // No references are counted: the handle stays usable afterwards, and open connections are left
    // alone.
    return module == &gModuleToken ? 1 : 0;
}

DWORD RasEnumEntriesA(const char*, const char* phonebook, RASENTRYNAMEA* entries, DWORD* cb,
                      DWORD* count) {
    if (phonebook) return ERROR_CANNOT_OPEN_PHONEBOOK;
    std::vector<std::string> names;
    if (DWORD r = listEntries(names)) return r;
    return fillRecords(entries, cb, count, names.size(), [&](RASENTRYNAMEA& e, size_t i) {
        copyText(e.szEntryName, sizeof e.szEntryName, names[i]);
    });
}

DWORD RasEnumConnectionsA(RASCONNA* conns, DWORD* cb, DWORD* count) {
    Dialer& d = dialer();
    // Held through the copying too, so the count reported and the records filled describe the same
    // moment.
    std::lock_guard<std::mutex> g(d.state);
    return fillRecords(conns, cb, count, d.connections.size(), [&](RASCONNA& c, size_t i) {
        c.hrasconn = d.connections[i].handle;
        copyText(c.szEntryName, sizeof c.szEntryName, d.connections[i].entry);
        copyText(c.szDeviceType, sizeof c.szDeviceType, kDeviceType);
        copyText(c.szDeviceName, sizeof c.szDeviceName, kDeviceName);
    });
}

DWORD RasDialA(const void* extensions, const char* phonebook, const RASDIALPARAMSA* params, DWORD,
               void* notifier, HRASCONN* conn) {
    // Checked first, so that the handle can be set to 0 before any other failure returns.
    if (!conn) return ERROR_INVALID_PARAMETER;
    *conn = 0;
    if (extensions || notifier || !params) return ERROR_INVALID_PARAMETER;
    if (phonebook) return ERROR_CANNOT_OPEN_PHONEBOOK;
    if (params->dwSize != sizeof(RASDIALPARAMSA)) return ERROR_INVALID_SIZE;
    // Must precede the use of szEntryName as a C string below. The other three fields are only
    // checked here and are not passed to the entry's command.
    if (!terminated(params->szEntryName, sizeof params->szEntryName) ||
        !terminated(params->szUserName, sizeof params->szUserName) ||
        !terminated(params->szPassword, sizeof params->szPassword) ||
        !terminated(params->szDomain, sizeof params->szDomain))
        return ERROR_INVALID_PARAMETER;

    Dialer& d = dialer();
    // Taken before the entry is looked up and kept to the end. A second dial of the same entry
    // waits here, then finds the first one's connection instead of running the command again.
    std::lock_guard<std::mutex> one(d.dialing);
    Entry entry;
    if (DWORD r = readEntry(params->szEntryName, entry)) return r;
    {
        std::lock_guard<std::mutex> g(d.state);
        // An entry that is connected already gives its existing handle; neither dialError nor the
        // dial command is looked at.
        for (const Connection& c : d.connections)
            if (::strcasecmp(c.entry.c_str(), entry.name.c_str()) == 0) {
                *conn = c.handle;
                return ERROR_SUCCESS;
            }
    }
    // An entry can be set up to fail: a stored 676 is returned as it is, before any command runs.
    if (entry.dialError != 0) return entry.dialError;
    if (!entry.dialCommand.empty())
        if (DWORD r = runEntryCommand(entry.dialCommand)) return r;
    // The state lock was dropped while the command ran. The entry still cannot have been added
    // meanwhile, since adding needs the dialing lock held here.
    std::lock_guard<std::mutex> g(d.state);
    HRASCONN handle = d.newHandle();
    d.connections.push_back({handle, entry.name, entry.hangUpCommand});
    *conn = handle;
    return ERROR_SUCCESS;
}

DWORD RasHangUpA(HRASCONN conn) {
    Dialer& d = dialer();
    // Waits for a dial or another hang-up under way, whose command may take up to its time-out.
    std::lock_guard<std::mutex> one(d.dialing);
    std::string command;
    {
        std::lock_guard<std::mutex> g(d.state);
        const Connection* c = d.find(conn);
        if (!c) return ERROR_INVALID_HANDLE;
        // Copied before the erase, which leaves c pointing at something else. The subtraction
        // below turns that pointer into an index: the third record gives 2.
        command = c->hangUpCommand;
        d.connections.erase(d.connections.begin() + (c - d.connections.data()));
    }
    // The connection is gone whatever the command does.
    if (!command.empty()) runEntryCommand(command);
    return ERROR_SUCCESS;
}

DWORD RasGetConnectStatusA(HRASCONN conn, RASCONNSTATUSA* status) {
    if (!status) return ERROR_INVALID_PARAMETER;
    if (status->dwSize != sizeof(RASCONNSTATUSA)) return ERROR_INVALID_SIZE;
    Dialer& d = dialer();
    std::lock_guard<std::mutex> g(d.state);
    // Looked up before status is overwritten, so an unknown handle leaves the caller's structure
    // as it was.
    if (!d.find(conn)) return ERROR_INVALID_HANDLE;
    *status = RASCONNSTATUSA{};
    status->dwSize = sizeof(RASCONNSTATUSA);
    // The only state reported: a connection enters the table after its dial has succeeded, so a
    // listed handle is a connected one.
    status->rasconnstate = RASCS_Connected;
    copyText(status->szDeviceType, sizeof status->szDeviceType, kDeviceType);
    copyText(status->szDeviceName, sizeof status->szDeviceName, kDeviceName);
    return ERROR_SUCCESS;
}

DWORD RasGetErrorStringA(uint32_t error, char* buffer, DWORD size) {
    if (!buffer || size == 0) return ERROR_INVALID_PARAMETER;
    for (const ErrorText& e : kErrorTexts) {
        if (e.code != error) continue;
        size_t length = std::strlen(e.text);
        // The text is not cut to fit. "The line is busy." has 17 characters and needs a size of
        // 18; with 17 the buffer stays untouched.
        if (length + 1 > size) return ERROR_INSUFFICIENT_BUFFER;
        std::memcpy(buffer, e.text, length + 1);
        return ERROR_SUCCESS;
    }
    return ERROR_INVALID_PARAMETER;
}

} // namespace ras
