// The hive's files: how key and value names become file names, the value file
// format, and writes that replace a file in one rename. Failures are errno values;
// a value file that does not decode is reported as such, never guessed at.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace registry {

// A value file: "QREGVAL1", then type, name length and data length (little-endian
// 32-bit each), then the name as written and the data bytes.
constexpr std::string_view kValueMagic = "QREGVAL1";
constexpr size_t kValueHeaderSize = 20;
constexpr std::string_view kValueSuffix = ".v";
constexpr std::string_view kKeySuffix = ".k";
// Holds a key's name as written, inside the key's directory.
constexpr std::string_view kKeyNameFile = ".name";
constexpr std::string_view kTempPrefix = ".tmp.";
// The file name of the default (unnamed) value.
constexpr std::string_view kDefaultValueFile = "@.v";
// Escaped names longer than this are shortened and given a hash of the full name.
constexpr size_t kMaxEscapedName = 200;
constexpr size_t kKeptEscapedPrefix = 160;

struct StoredValue {
    uint32_t type = 0;
    std::string name;
    std::vector<uint8_t> data;
};

std::string foldName(std::string_view name);
// Lower-cased, bytes other than [a-z0-9_-] as %XX; long names shortened with a hash.
std::string escapeName(std::string_view name);
std::string valueFileName(std::string_view valueName);
std::string keyDirName(std::string_view keyName);
bool isTempName(std::string_view fileName);
bool isValueFileName(std::string_view fileName);
bool isKeyDirName(std::string_view fileName);
// A name unique to this process: kTempPrefix, pid, sequence number.
std::string newTempName();

std::string encodeValue(uint32_t type, std::string_view name, const uint8_t* data, size_t size);
bool decodeValue(std::string_view bytes, StoredValue& out);

// Writes bytes to a file named tempName in dirfd (mode 0600), flushes it, and renames
// it to finalName. 0 or an errno value; on failure the temporary file is gone.
int replaceFileAt(int dirfd, const std::string& tempName, const std::string& finalName,
                  std::string_view bytes);
// Reads a whole file of at most maxBytes; 0 or an errno value (EFBIG when larger).
int readFileAt(int dirfd, const std::string& name, std::string& out, size_t maxBytes,
               bool followLinks = false);
// Removes a directory tree below dirfd; errors are ignored.
void removeTreeAt(int dirfd, const std::string& name);

} // namespace registry
