// The registry helpers that every reader and writer of configuration uses: one
// result convention (0 success, 1 failure; texts and blocks as optional values),
// one way of creating keys (restrictive, 0700 directories and 0600 values), and
// the creation of a directory path. Failures show only in the results.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry/Registry.h"

// Longest directory path that makeDirectories takes, terminator included.
constexpr size_t kMaxDirectoryPath = 260;

// Opens the key, else creates it (restrictively on NT); 0 with an open key, 1 with *key null.
int regOpenOrCreate(HKEY root, const char* path, HKEY* key);
// Creates or opens the key with the Administrators-only descriptor; 0 with an open key.
int createAdminOnlyKey(HKEY root, const char* path, HKEY* key);

// The value's bytes up to the first zero byte; nothing when the value cannot be read.
std::optional<std::string> regReadString(HKEY key, const char* name);
// As regReadString, cut at the first byte below 32; nothing when that leaves it empty.
std::optional<std::string> regReadTrimmedString(HKEY key, const char* name);
// Reads at most 4 bytes (little-endian); 0 and the value, or 1 with *value untouched.
int regReadDword(HKEY key, const char* name, DWORD* value);
// The value's bytes (an empty value gives an empty block); nothing on failure.
std::optional<std::vector<uint8_t>> regReadBinary(HKEY key, const char* name);

// REG_SZ with the text and its terminator; a null text writes "", a null name
// writes nothing and gives 0.
int regWriteString(HKEY key, const char* name, const char* text);
int regWriteString(HKEY key, const char* name, const std::string& text);
// REG_BINARY; a null name writes nothing and gives 0.
int regWriteBinary(HKEY key, const char* name, const uint8_t* data, DWORD size);
// REG_DWORD, 4 bytes little-endian.
int regWriteDword(HKEY key, const char* name, DWORD value);

// Creates every directory of a "/" path in turn (mode 0700); errors are ignored
// and a path that does not fit kMaxDirectoryPath creates nothing.
void makeDirectories(const char* path);
