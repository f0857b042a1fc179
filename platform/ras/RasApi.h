// The Remote Access Service calls the server makes, over a simulated dialer. The
// phone book is a registry key with one subkey per entry; dialling an entry brings
// up no link: it runs the entry's dial command (if any) and then reports the
// connection as connected until it is hung up, which runs the entry's hang-up
// command. An entry can be made to fail with a chosen RAS error number. The dialer
// lists and hangs up only the connections it made itself, in this process.
// Results are 0 or a RAS (6xx) or Windows error number; nothing throws.
// Records have their Windows NT 4.0 ANSI layout; a connection handle is 32 bits.
#pragma once

#include <cstdint>

#include "platform/registry/Registry.h"

namespace ras {

using HRASCONN = uint32_t; // 0: no connection
using RASCONNSTATE = uint32_t;
using FARPROC = void (*)();

constexpr DWORD RAS_MaxEntryName = 256;
constexpr DWORD RAS_MaxDeviceType = 16;
constexpr DWORD RAS_MaxDeviceName = 128;
constexpr DWORD RAS_MaxPhoneNumber = 128;
constexpr DWORD RAS_MaxCallbackNumber = 128;
constexpr DWORD UNLEN = 256;
constexpr DWORD PWLEN = 256;
constexpr DWORD DNLEN = 15;

constexpr RASCONNSTATE RASCS_Connected = 0x2000;
constexpr RASCONNSTATE RASCS_Disconnected = 0x2001;

// RAS error numbers this layer gives itself (an entry may name any other).
constexpr DWORD ERROR_BUFFER_TOO_SMALL = 603;
constexpr DWORD ERROR_BUFFER_INVALID = 610;
constexpr DWORD ERROR_CANNOT_OPEN_PHONEBOOK = 621;
constexpr DWORD ERROR_CANNOT_LOAD_PHONEBOOK = 622;
constexpr DWORD ERROR_CANNOT_FIND_PHONEBOOK_ENTRY = 623;
constexpr DWORD ERROR_INVALID_SIZE = 632;
constexpr DWORD ERROR_REQUEST_TIMEOUT = 638;
constexpr DWORD ERROR_FROM_DEVICE = 651;
// A Windows error number: a text buffer too small.
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;

struct RASENTRYNAMEA {
    DWORD dwSize;
    char szEntryName[RAS_MaxEntryName + 1];
};

struct RASCONNA {
    DWORD dwSize;
    HRASCONN hrasconn;
    char szEntryName[RAS_MaxEntryName + 1];
    char szDeviceType[RAS_MaxDeviceType + 1];
    char szDeviceName[RAS_MaxDeviceName + 1];
};

struct RASCONNSTATUSA {
    DWORD dwSize;
    RASCONNSTATE rasconnstate;
    DWORD dwError;
    char szDeviceType[RAS_MaxDeviceType + 1];
    char szDeviceName[RAS_MaxDeviceName + 1];
};

struct RASDIALPARAMSA {
    DWORD dwSize;
    char szEntryName[RAS_MaxEntryName + 1];
    char szPhoneNumber[RAS_MaxPhoneNumber + 1];
    char szCallbackNumber[RAS_MaxCallbackNumber + 1];
    char szUserName[UNLEN + 1];
    char szPassword[PWLEN + 1];
    char szDomain[DNLEN + 1];
};

static_assert(sizeof(RASENTRYNAMEA) == 264);
static_assert(sizeof(RASCONNA) == 412);
static_assert(sizeof(RASCONNSTATUSA) == 160);
static_assert(sizeof(RASDIALPARAMSA) == 1052);

// The phone book: HKEY_LOCAL_MACHINE\<kPhonebookKey>\<entry name>, with the values
//   DialCommand   REG_SZ    command line run by a dial; it must exit 0 in time
//   HangUpCommand REG_SZ    command line run by the hang-up of a connection
//   DialError     REG_DWORD non-zero: every dial of the entry fails with this number
// Command lines are split by the Windows rules and run without a shell.
constexpr const char* kPhonebookKey = "SYSTEM\\RAS\\Phonebook";
constexpr const char* kDialCommandValue = "DialCommand";
constexpr const char* kHangUpCommandValue = "HangUpCommand";
constexpr const char* kDialErrorValue = "DialError";
// A dial or hang-up command still running after this long is killed; the dial
// then fails with ERROR_REQUEST_TIMEOUT.
constexpr uint32_t kCommandTimeoutMs = 120000;
// What a connection reports as its device.
constexpr const char* kDeviceType = "modem";
constexpr const char* kDeviceName = "Simulated modem";

// The module: "RASAPI32.DLL" (any case) always loads; its six functions are found by
// their names ("RasDialA" ...), any other name gives null.
constexpr const char* kModuleName = "RASAPI32.DLL";
void* LoadLibraryA(const char* name);
FARPROC GetProcAddress(void* module, const char* name);
int FreeLibrary(void* module);

// Lists the entries in the registry's order (by folded name, stored case). *cb in:
// the buffer's bytes, out: the bytes needed; entries[0].dwSize must be 264.
// ERROR_BUFFER_TOO_SMALL when they do not fit (count and *cb then tell how many).
// A phone book other than the system's (null) gives ERROR_CANNOT_OPEN_PHONEBOOK.
DWORD RasEnumEntriesA(const char* reserved, const char* phonebook, RASENTRYNAMEA* entries,
                      DWORD* cb, DWORD* count);
// The connections this process dialled and has not hung up, in the order they were
// made; the same buffer rules, conns[0].dwSize 412.
DWORD RasEnumConnectionsA(RASCONNA* conns, DWORD* cb, DWORD* count);
// Synchronous only (no extensions, no notifier). params->dwSize must be 1052. Dialling
// an entry that is connected already gives that connection. On failure *conn is 0:
// nothing is left to hang up. The user name, password and domain are not checked.
DWORD RasDialA(const void* extensions, const char* phonebook, const RASDIALPARAMSA* params,
               DWORD notifierType, void* notifier, HRASCONN* conn);
// Runs the hang-up command and ends the connection whatever the command does;
// ERROR_INVALID_HANDLE for a handle that is not one of this process's connections.
DWORD RasHangUpA(HRASCONN conn);
// status->dwSize must be 160; ERROR_INVALID_HANDLE once the connection is gone.
DWORD RasGetConnectStatusA(HRASCONN conn, RASCONNSTATUSA* status);
// The text of a RAS error number (600 and up); ERROR_INVALID_PARAMETER for other
// numbers, ERROR_INSUFFICIENT_BUFFER when the text and its zero do not fit.
DWORD RasGetErrorStringA(uint32_t error, char* buffer, DWORD size);

} // namespace ras
