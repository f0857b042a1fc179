/*
 * Turns the platform's registry calls into helpers that give 0 or 1 for an action and an optional
 * for a value. Text and binary reads share one loop that sizes and then reads, and both ways of
 * creating a key end in createKey. Nothing is kept between calls. Numbers are split and joined
 * byte by byte, so their stored form does not depend on the host's byte order.
 */
#include "foundation/Registry.h"

#include <cstring>
#include <sys/stat.h>

#include "foundation/TextUtils.h"

namespace {

// Class string of every key the system creates (not a value type).
constexpr const char* kKeyClass = "REG_SZ";
// A value that grows between the size query and the read is read again.
constexpr int kReadAttempts = 3;

// The disposition is not looked at: a key that already exists is opened and counts as success too.
int createKey(HKEY root, const char* path, const SECURITY_ATTRIBUTES* security, HKEY* key) {
    *key = nullptr;
    HKEY k = nullptr;
    DWORD disposition = 0;
    if (RegCreateKeyExA(root, path, 0, kKeyClass, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, security,
                        &k, &disposition) != ERROR_SUCCESS)
        return 1;
    *key = k;
    return 0;
}

// The first query gets only the size, the second the bytes. If the value grows from 10 to 20 bytes
// in between, the read gives ERROR_MORE_DATA and the next round asks for the size anew.
std::optional<std::vector<uint8_t>> readBytes(HKEY key, const char* name) {
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        DWORD size = 0;
        if (RegQueryValueExA(key, name, nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS)
            return std::nullopt;
        std::vector<uint8_t> data(size);
        LSTATUS r =
            RegQueryValueExA(key, name, nullptr, nullptr, size ? data.data() : nullptr, &size);
        if (r == ERROR_MORE_DATA) continue;
        if (r != ERROR_SUCCESS) return std::nullopt;
        // The value may have shrunk since the size query; only the bytes really read are kept.
        data.resize(size);
        return data;
    }
    return std::nullopt;
}

} // namespace

int createAdminOnlyKey(HKEY root, const char* path, HKEY* key) {
    if (!key) return 1;
    // The layer turns this descriptor into owner-only modes; no weaker form exists.
    SECURITY_ATTRIBUTES adminsOnly{sizeof(SECURITY_ATTRIBUTES), nullptr, 0};
    return createKey(root, path, &adminsOnly, key);
}

int regOpenOrCreate(HKEY root, const char* path, HKEY* key) {
    if (!key) return 1;
    *key = nullptr;
    HKEY k = nullptr;
    if (RegOpenKeyA(root, path, &k) == ERROR_SUCCESS) {
        *key = k;
        return 0;
    }
    if (createAdminOnlyKey(root, path, key) == 0) return 0;
    return createKey(root, path, nullptr, key);
}

std::optional<std::string> regReadString(HKEY key, const char* name) {
    auto bytes = readBytes(key, name);
    if (!bytes) return std::nullopt;
    // An empty vector may hold a null data pointer, which strnlen must not be given.
    if (bytes->empty()) return std::string();
    const auto* p = reinterpret_cast<const char*>(bytes->data());
    // Stored text need not end in a zero byte, so the block size bounds the search.
    return std::string(p, strnlen(p, bytes->size()));
}

std::optional<std::string> regReadTrimmedString(HKEY key, const char* name) {
    auto text = regReadString(key, name);
    if (!text) return std::nullopt;
    cutAtControl(*text);
    if (text->empty()) return std::nullopt;
    return text;
}

// The buffer starts as zeros, so a shorter value is extended: bytes 34 12 give 0x1234. The stored
// type is not checked here; SettingsStore::load asks for it first.
int regReadDword(HKEY key, const char* name, DWORD* value) {
    uint8_t buf[4] = {};
    DWORD size = sizeof buf;
    if (!value || RegQueryValueExA(key, name, nullptr, nullptr, buf, &size) != ERROR_SUCCESS)
        return 1;
    *value = static_cast<DWORD>(buf[0]) | static_cast<DWORD>(buf[1]) << 8 |
             static_cast<DWORD>(buf[2]) << 16 | static_cast<DWORD>(buf[3]) << 24;
    return 0;
}

std::optional<std::vector<uint8_t>> regReadBinary(HKEY key, const char* name) {
    return readBytes(key, name);
}

int regWriteString(HKEY key, const char* name, const char* text) {
    if (!name) return 0;
    if (!text) text = "";
    const auto* data = reinterpret_cast<const uint8_t*>(text);
    return RegSetValueExA(key, name, 0, REG_SZ, data, static_cast<DWORD>(std::strlen(text) + 1)) ==
                   ERROR_SUCCESS
               ? 0
               : 1;
}

int regWriteString(HKEY key, const char* name, const std::string& text) {
    return regWriteString(key, name, text.c_str());
}

int regWriteBinary(HKEY key, const char* name, const uint8_t* data, DWORD size) {
    if (!name) return 0;
    return RegSetValueExA(key, name, 0, REG_BINARY, data, size) == ERROR_SUCCESS ? 0 : 1;
}

int regWriteDword(HKEY key, const char* name, DWORD value) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return RegSetValueExA(key, name, 0, REG_DWORD, bytes, sizeof bytes) == ERROR_SUCCESS ? 0 : 1;
}

void makeDirectories(const char* path) {
    if (!path) return;
    const size_t len = std::strlen(path);
    if (len + 1 > kMaxDirectoryPath) return;
    const std::string p(path, len);
    // "/a//b" makes "/a" here and "/a//b" below. Starting at 1 skips a leading slash and keeps p[i
    // - 1] in range.
    for (size_t i = 1; i < len; ++i)
        if (p[i] == '/' && p[i - 1] != '/') ::mkdir(p.substr(0, i).c_str(), 0700);
    if (len > 0 && p.back() != '/') ::mkdir(p.c_str(), 0700);
}
