// The account calls of NETAPI32 and LogonUserA in the shapes the server uses, over
// the local account store. Wide texts are UTF-16 (char16_t), mapped one to one onto
// the narrow names of the store (ISO 8859-1). Only the local computer is served:
// a server name other than none, "" or "\\" + computerName() gives
// NERR_InvalidComputer. Buffers returned through bufptr are one block each, freed
// with NetApiBufferFree.
#pragma once

#include <cstdint>

#include "platform/accounts/AccountStore.h"

using LPWSTR = char16_t*;
using LPCWSTR = const char16_t*;
using BOOL = int32_t;

constexpr DWORD MAX_PREFERRED_LENGTH = 0xFFFFFFFFu;
constexpr DWORD LG_INCLUDE_INDIRECT = 0x0001;
constexpr DWORD FILTER_NORMAL_ACCOUNT = 0x0002;
constexpr DWORD MAX_COMPUTERNAME_LENGTH = 15;
constexpr DWORD LOGON32_LOGON_INTERACTIVE = 2;
constexpr DWORD LOGON32_LOGON_NETWORK = 3;
constexpr DWORD LOGON32_LOGON_BATCH = 4;
constexpr DWORD LOGON32_LOGON_SERVICE = 5;
constexpr DWORD LOGON32_PROVIDER_DEFAULT = 0;

struct USER_INFO_0 {
    LPWSTR usri0_name;
};
struct USER_INFO_1003 {
    LPWSTR usri1003_password;
};
struct LOCALGROUP_INFO_0 {
    LPWSTR lgrpi0_name;
};
struct LOCALGROUP_INFO_1 {
    LPWSTR lgrpi1_name;
    LPWSTR lgrpi1_comment;
};
struct LOCALGROUP_USERS_INFO_0 {
    LPWSTR lgrui0_name;
};

// Level 0 only; filter 0 or FILTER_NORMAL_ACCOUNT. Every account comes in one call
// whatever prefmaxlen asks (the store is small); resume_handle is set to 0.
NET_API_STATUS NetUserEnum(LPCWSTR servername, DWORD level, DWORD filter, uint8_t** bufptr,
                           DWORD prefmaxlen, DWORD* entriesread, DWORD* totalentries,
                           DWORD* resume_handle);
// Level 0; flags 0 (direct membership) or LG_INCLUDE_INDIRECT. A prefmaxlen too small
// for every group gives ERROR_MORE_DATA with the groups that fit.
NET_API_STATUS NetUserGetLocalGroups(LPCWSTR servername, LPCWSTR username, DWORD level, DWORD flags,
                                     uint8_t** bufptr, DWORD prefmaxlen, DWORD* entriesread,
                                     DWORD* totalentries);
// Level 0 (name) or 1 (name and comment); ERROR_ALIAS_EXISTS when it exists.
NET_API_STATUS NetLocalGroupAdd(LPCWSTR servername, DWORD level, const uint8_t* buf,
                                DWORD* parm_err);
// Level 1003 (the password alone).
NET_API_STATUS NetUserSetInfo(LPCWSTR servername, LPCWSTR username, DWORD level, const uint8_t* buf,
                              DWORD* parm_err);
NET_API_STATUS NetApiBufferFree(void* buffer);

// A logon token; it holds nothing but must be closed.
struct LogonToken__;
using HTOKEN = LogonToken__*;

// Non-zero when the account exists and the password is right. The domain is none,
// "." or the computer's name; any logon type 2 to 5 and the default provider.
BOOL LogonUserA(const char* username, const char* domain, const char* password, DWORD logonType,
                DWORD logonProvider, HTOKEN* token);
BOOL CloseTokenHandle(HTOKEN token);

// The computer's name (accounts::computerName); size in: the buffer's bytes, out:
// the name's length. Zero when the buffer is too small (size then the bytes needed).
BOOL GetComputerNameA(char* buffer, DWORD* size);
