// The registry as the system's code expects it from Windows, kept in a hive
// directory ($QUILLON_REGISTRY, default /var/lib/quillon/registry, is
// HKEY_LOCAL_MACHINE). Results are Windows error numbers; nothing throws.
// Every function is thread-safe; handles are checked, a bad one gives ERROR_INVALID_HANDLE.
#pragma once

#include <cstdint>
#include <string>

namespace kernel {
class EventObject;
}

struct HKEY__;
using HKEY = HKEY__*;
using DWORD = uint32_t;
using REGSAM = uint32_t;
using LSTATUS = int32_t;

struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

// Keys created with a non-null pointer get the Administrators-only stand-in
// (directory 0700, files 0600); every key the layer creates gets it anyway.
struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    void* lpSecurityDescriptor;
    int32_t bInheritHandle;
};

inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u));

constexpr LSTATUS ERROR_SUCCESS = 0;
constexpr LSTATUS ERROR_FILE_NOT_FOUND = 2;
constexpr LSTATUS ERROR_ACCESS_DENIED = 5;
constexpr LSTATUS ERROR_INVALID_HANDLE = 6;
constexpr LSTATUS ERROR_OUTOFMEMORY = 14;
constexpr LSTATUS ERROR_INVALID_PARAMETER = 87;
constexpr LSTATUS ERROR_BAD_PATHNAME = 161;
constexpr LSTATUS ERROR_MORE_DATA = 234;
constexpr LSTATUS ERROR_NO_MORE_ITEMS = 259;
constexpr LSTATUS ERROR_BADDB = 1009;
constexpr LSTATUS ERROR_KEY_DELETED = 1018;
constexpr LSTATUS ERROR_REGISTRY_IO_FAILED = 1016;

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;
constexpr REGSAM MAXIMUM_ALLOWED = 0x02000000;

constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

constexpr DWORD REG_NOTIFY_CHANGE_NAME = 1;
constexpr DWORD REG_NOTIFY_CHANGE_ATTRIBUTES = 2;
constexpr DWORD REG_NOTIFY_CHANGE_LAST_SET = 4;
constexpr DWORD REG_NOTIFY_CHANGE_SECURITY = 8;

// Win32 limits, in bytes without the terminator; longer names are refused.
constexpr DWORD kMaxKeyNameLength = 255;
constexpr DWORD kMaxValueNameLength = 16383;
// Largest value the layer stores.
constexpr DWORD kMaxValueDataSize = 1u << 20;

// The default hive directory and the environment variable that moves it.
constexpr const char* kDefaultHiveDir = "/var/lib/quillon/registry";
constexpr const char* kHiveEnvVar = "QUILLON_REGISTRY";
// Served read-only from the resolver configuration.
constexpr const char* kTcpipParametersKey =
    "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
constexpr const char* kResolvConfPath = "/etc/resolv.conf";

// Subkey paths use "\"; a null or empty path names the key itself (a new handle).
LSTATUS RegOpenKeyA(HKEY key, const char* subKey, HKEY* result);
LSTATUS RegOpenKeyExA(HKEY key, const char* subKey, DWORD options, REGSAM desired, HKEY* result);
// Creates every missing key of the path; disposition (may be null) tells new from existing.
LSTATUS RegCreateKeyExA(HKEY key, const char* subKey, DWORD reserved, const char* keyClass,
                        DWORD options, REGSAM desired, const SECURITY_ATTRIBUTES* security,
                        HKEY* result, DWORD* disposition);
// Closing a predefined key succeeds and does nothing. Armed events are signalled.
LSTATUS RegCloseKey(HKEY key);

// A null data pointer asks for the size only; a too small buffer gives ERROR_MORE_DATA
// with the needed size in *size. A null or empty name is the key's default value.
LSTATUS RegQueryValueExA(HKEY key, const char* valueName, DWORD* reserved, DWORD* type,
                         uint8_t* data, DWORD* size);
LSTATUS RegSetValueExA(HKEY key, const char* valueName, DWORD reserved, DWORD type,
                       const uint8_t* data, DWORD size);
LSTATUS RegDeleteValueA(HKEY key, const char* valueName);
// Deletes a key without subkeys (ERROR_ACCESS_DENIED when it has some), its values with it.
LSTATUS RegDeleteKeyA(HKEY key, const char* subKey);
// Deletes a key with everything below it; a null or empty path empties the key itself.
LSTATUS RegDeleteTreeA(HKEY key, const char* subKey);

// Enumeration by index in a stable order (sorted by folded name); names come back in
// their stored case. *nameLength: in, the buffer size; out, the name's length.
LSTATUS RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* nameLength, DWORD* reserved,
                      char* keyClass, DWORD* classLength, FILETIME* lastWrite);
LSTATUS RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* nameLength, DWORD* reserved,
                      DWORD* type, uint8_t* data, DWORD* size);

// Reports a change of the key (a value written, equal or not, or deleted; a subkey
// created or deleted; the key itself deleted). Each handle watches its key from the
// moment it is opened, so a change made after the open and before the call is
// reported at once; a notification consumes every change seen so far. Writes that a
// thread made through this same handle before its own call do not wake that call.
// Synchronous (async false): blocks until a change. Asynchronous: the event is set
// once on the next change or when the key is closed; it must stay alive until then
// or until RegCancelChangeNotify. watchSubtree is not supported (ERROR_INVALID_PARAMETER).
LSTATUS RegNotifyChangeKeyValue(HKEY key, int32_t watchSubtree, DWORD filter,
                                kernel::EventObject* event, int32_t async);
// Forgets an event armed by RegNotifyChangeKeyValue, so that it may be destroyed.
LSTATUS RegCancelChangeNotify(HKEY key, kernel::EventObject* event);

// The hive directory now in use ($QUILLON_REGISTRY or the default).
std::string registryHiveDir();
