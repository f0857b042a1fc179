// Saves the values of a property bag as named values of an open registry key and
// loads them back: DWORDs as REG_DWORD, texts as REG_SZ, 16-bit arrays and secret
// texts as REG_BINARY, secrets enciphered with Blowfish (ECB) under a 16-byte key:
// the MD5 of the system directory text with "\" and a 26-byte constant. The constant
// is a setting read from a root-only file (settingsKeyFilePath); without a usable
// file it is the built-in default. Loading reports no failure: a missing or malformed
// value leaves a DWORD unchanged and a text or array absent.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "foundation/ByteBuffer.h"
#include "foundation/PropertyBag.h"
#include "foundation/Registry.h"

inline constexpr size_t kSettingsConstantSize = 26;
inline constexpr size_t kSettingsKeySize = 16;
inline constexpr size_t kCipherBlockSize = 8;
using SettingsConstant = std::array<uint8_t, kSettingsConstantSize>;

// Directory of the settings-constant file: $QUILLON_ETC, default /etc/quillon.
inline constexpr const char* kSettingsEtcEnvVar = "QUILLON_ETC";
inline constexpr const char* kDefaultSettingsEtcDir = "/etc/quillon";
inline constexpr const char* kSettingsKeyFileName = "settings.key";

// Where the constant lives: the directory above followed by "/settings.key".
std::string settingsKeyFilePath();
// The 52 hex digits of the file (a trailing newline allowed) when it is a regular
// file of the root user (or of the user running the program) that no one else may
// read or write; else the built-in default, traced as a warning unless the file is
// simply absent.
SettingsConstant settingsConstant();
// The built-in default of the constant.
const SettingsConstant& defaultSettingsConstant();
// The key from a system directory text and a constant.
void deriveSettingsKey(ByteBuffer& key, const std::string& systemDirectory,
                       const SettingsConstant& constant);
// The key of this installation.
void deriveSettingsKey(ByteBuffer& key);

// The input padded with zero bytes to a multiple of 8 and enciphered (deciphered)
// block by block.
std::vector<uint8_t> blowfishEncryptBuffer(const ByteBuffer& key, std::span<const uint8_t> input);
std::vector<uint8_t> blowfishDecryptBuffer(const ByteBuffer& key, std::span<const uint8_t> input);
// The text with its terminating zero ("" for no text), enciphered.
std::vector<uint8_t> encipherString(const ByteBuffer& key, const TextValue& text);
// The deciphered bytes up to the first zero byte.
std::string decipherString(const ByteBuffer& key, std::span<const uint8_t> input);

class SettingsStore {
  public:
    SettingsStore() { deriveSettingsKey(key_); }
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;
    virtual ~SettingsStore() = default;

    // The open key that save and load use (not owned).
    virtual void setKey(HKEY key) { registryKey_ = key; }
    // Every named main value with the send flag; 0, or -1 when a write failed (the
    // other values are still written).
    virtual int32_t save(PropertyBag& bag);
    // Every named main value with the receive flag, then afterLoad. 0. A DWORD
    // value stored as another kind is not read: the value stays, and its name is
    // kept for the caller to trace once its log is on (wrongKinds).
    virtual int32_t load(PropertyBag& bag);
    const std::vector<std::string>& wrongKinds() const { return wrongKinds_; }

    const ByteBuffer& cipherKey() const { return key_; }

  private:
    ByteBuffer key_;
    HKEY registryKey_ = nullptr;
    std::vector<std::string> wrongKinds_;
};
