/*
 * Moves the fields of a property bag to and from registry values, sealing secret ones with a block
 * cipher. The cipher key is derived once, when a store is constructed, from the system directory
 * and a constant that comes from a checked file or the built-in default. Both save and load walk
 * the bag by index, skip fields without a name or the matching flag, and then act on the field's
 * kind. The registry key must be set before either of them runs. Plain copies of secrets made on
 * the way are wiped after use.
 */
#include "foundation/SettingsStore.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <crypto++/blowfish.h>
#include <crypto++/misc.h>

#include "foundation/Md5Digest.h"
#include "foundation/Trace.h"
#include "platform/kernel/SystemDirectory.h"

namespace {
// The built-in default; a settings-constant file replaces it.
constexpr SettingsConstant kDefaultConstant = {0x51, 0x75, 0x69, 0x6c, 0x6c, 0x6f, 0x6e, 0x2d, 0x4e,
                                               0x54, 0x2d, 0x53, 0x65, 0x74, 0x74, 0x69, 0x6e, 0x67,
                                               0x73, 0x2d, 0x4b, 0x65, 0x79, 0x2d, 0x30, 0x31};
// 52 hex digits and a newline at most; anything longer is not a constant file.
constexpr size_t kConstantFileMax = 2 * kSettingsConstantSize + 2;

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Why the file cannot be used, or empty when it can; the constant lands in out.
std::string readConstantFile(const std::string& path, SettingsConstant& out, bool& absent) {
    // Set apart from the reason text so that settingsConstant can stay silent about a missing file
    // yet warn about every other failure.
    absent = false;
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link; that counts
    // as an unusable file, not an absent one.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        absent = errno == ENOENT;
        return std::strerror(errno);
    }
    // The checks use the open descriptor, not the path, so they concern the very file that is read
    // even if the path is replaced meanwhile. The mode test refuses any group or other bit: 0600
    // passes, while 0640 leaves 040 and fails.
    struct stat st {};
    // One byte more than the longest valid file, so that a longer one shows: 55 bytes read leave
    // at least 53 after the line end is cut, which is not 52.
    char text[kConstantFileMax + 1];
    ssize_t n = -1;
    std::string why;
    if (::fstat(fd, &st) != 0)
        why = std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        why = "not a regular file";
    else if (st.st_uid != 0 && st.st_uid != ::geteuid())
        why = "not owned by root";
    else if ((st.st_mode & 077) != 0)
        why = "open to other users";
    else if ((n = ::read(fd, text, sizeof text)) < 0)
        why = std::strerror(errno);
    ::close(fd);
    // From here on n is a real byte count, since a failed check or read has set a reason.
    if (!why.empty()) return why;
    size_t len = static_cast<size_t>(n);
    // The newline goes first and then the carriage return, so both "\n" and "\r\n" endings are
    // accepted. The length tests cover an empty file.
    if (len > 0 && text[len - 1] == '\n') --len;
    if (len > 0 && text[len - 1] == '\r') --len;
    if (len != 2 * kSettingsConstantSize) return "not 52 hexadecimal digits";
    SettingsConstant c{};
    // Two digits make one byte, high half first: "5a" gives 5 << 4 | 10 = 90.
    for (size_t i = 0; i < kSettingsConstantSize; ++i) {
        int hi = hexDigit(text[2 * i]), lo = hexDigit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return "not 52 hexadecimal digits";
        c[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    CryptoPP::SecureWipeBuffer(reinterpret_cast<uint8_t*>(text), sizeof text);
    // The caller's constant is written only after every digit has been accepted, never in part.
    out = c;
    return {};
}

template <class Cipher>
std::vector<uint8_t> blowfishBuffer(const ByteBuffer& key, std::span<const uint8_t> input) {
    // The length is rounded up to whole blocks and the new vector is already zero, which supplies
    // the padding: 9 bytes become 16, 8 stay 8, and none stay none.
    std::vector<uint8_t> out((input.size() + kCipherBlockSize - 1) / kCipherBlockSize *
                             kCipherBlockSize);
    if (!input.empty()) std::memcpy(out.data(), input.data(), input.size());
    if (key.length() == 0) return out;
    Cipher cipher(key.data(), key.length()); // its key schedule is wiped when it goes
    for (size_t i = 0; i < out.size(); i += kCipherBlockSize)
        cipher.ProcessBlock(out.data() + i);
    return out;
}

// The block is a 16-bit count followed by the units, all low byte first: the single unit 0x1234
// becomes 01 00 34 12. The count holds at most 65535, a limit that save checks before calling.
std::vector<uint8_t> unitsToBlock(const std::vector<uint16_t>& units) {
    std::vector<uint8_t> block;
    block.reserve(2 + 2 * units.size());
    auto put = [&block](uint16_t v) {
        block.push_back(static_cast<uint8_t>(v));
        block.push_back(static_cast<uint8_t>(v >> 8));
    };
    put(static_cast<uint16_t>(units.size()));
    for (uint16_t u : units)
        put(u);
    return block;
}

WordArrayValue blockToUnits(const std::vector<uint8_t>& block) {
    if (block.size() < 2) return std::nullopt;
    size_t n = block[0] | size_t{block[1]} << 8;
    // The stored count is checked against the real size before any unit is read. A count of 3
    // needs 8 bytes; a shorter block gives no array, while extra bytes at the end are ignored. A
    // count of 0 gives a present but empty array.
    if (2 + 2 * n > block.size()) return std::nullopt;
    std::vector<uint16_t> units(n);
    for (size_t i = 0; i < n; ++i)
        units[i] = static_cast<uint16_t>(block[2 + 2 * i] | block[3 + 2 * i] << 8);
    return units;
}

// The registry type of a value, REG_NONE when it is absent.
DWORD storedType(HKEY key, const char* name) {
    // With no data buffer the query fetches just the type and size, so a value of any length can
    // be asked about.
    DWORD type = REG_NONE, size = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
        return REG_NONE;
    return type;
}

bool storedAsString(HKEY key, const char* name) {
    return storedType(key, name) == REG_SZ;
}
} // namespace

std::string settingsKeyFilePath() {
    const char* dir = std::getenv(kSettingsEtcEnvVar);
    // A variable that is set but empty counts as unset, so path has at least one character when
    // back() is called.
    std::string path = dir && *dir ? dir : kDefaultSettingsEtcDir;
    if (path.back() != '/') path.push_back('/');
    return path + kSettingsKeyFileName;
}

const SettingsConstant& defaultSettingsConstant() {
    return kDefaultConstant;
}

SettingsConstant settingsConstant() {
    SettingsConstant c = kDefaultConstant;
    std::string path = settingsKeyFilePath();
    bool absent = false;
    std::string why = readConstantFile(path, c, absent);
    if (!why.empty()) {
        c = kDefaultConstant;
        if (!absent)
            Trace(TraceCategory::General, TraceLevel::Warning, "Settings key file %s ignored: %s",
                  path.c_str(), why.c_str());
    }
    return c;
}

void deriveSettingsKey(ByteBuffer& key, const std::string& systemDirectory,
                       const SettingsConstant& constant) {
    // "C:\W" and "C:\W\" give the same key because a missing separator is added. A change of
    // directory or constant gives another key, and secrets sealed under the old one can no longer
    // be read.
    std::string dir = systemDirectory;
    // A Windows directory text: the separator here is the backslash.
    if (dir.empty() || dir.back() != '\\') dir.push_back('\\');
    Md5Digest md5;
    md5.update(dir);
    md5.update(constant.data(), constant.size());
    // final writes the 16 digest bytes straight into the key, so the room must be there first.
    key.alloc(kSettingsKeySize);
    md5.final(key.data());
}

void deriveSettingsKey(ByteBuffer& key) {
    SettingsConstant c = settingsConstant();
    deriveSettingsKey(key, kernel::systemDirectory(), c);
    CryptoPP::SecureWipeBuffer(c.data(), c.size());
}

std::vector<uint8_t> blowfishEncryptBuffer(const ByteBuffer& key, std::span<const uint8_t> input) {
    return blowfishBuffer<CryptoPP::Blowfish::Encryption>(key, input);
}

std::vector<uint8_t> blowfishDecryptBuffer(const ByteBuffer& key, std::span<const uint8_t> input) {
    return blowfishBuffer<CryptoPP::Blowfish::Decryption>(key, input);
}

std::vector<uint8_t> encipherString(const ByteBuffer& key, const TextValue& text) {
    // No text is sealed like "", so it comes back from decipherString as an empty text, not an
    // absent one.
    std::string plain = text ? *text : std::string();
    plain.resize(std::strlen(plain.c_str())); // a text ends at its first zero byte
    std::vector<uint8_t> bytes(plain.begin(), plain.end());
    // The terminator counts towards the length: 7 characters fill one block of 8 bytes, 8
    // characters need two. It also lets decipherString tell the text from the padding.
    bytes.push_back(0);
    std::vector<uint8_t> out = blowfishEncryptBuffer(key, bytes);
    CryptoPP::SecureWipeBuffer(bytes.data(), bytes.size());
    CryptoPP::SecureWipeBuffer(plain.data(), plain.size());
    return out;
}

std::string decipherString(const ByteBuffer& key, std::span<const uint8_t> input) {
    std::vector<uint8_t> plain = blowfishDecryptBuffer(key, input);
    // The scan also stops at the end of the data, so bytes without a zero are taken whole.
    size_t n = 0;
    while (n < plain.size() && plain[n] != 0)
        ++n;
    std::string text(plain.begin(), plain.begin() + static_cast<ptrdiff_t>(n));
    CryptoPP::SecureWipeBuffer(plain.data(), plain.size());
    return text;
}

int32_t SettingsStore::save(PropertyBag& bag) {
    bool failed = false;
    // A failed write is only noted in the flag, so the remaining fields still get their turn.
    for (int32_t i = 0; i < bag.fieldCount(); ++i) {
        ValueSlot slot = bag.describe(i);
        std::string name(bag.valueName(i));
        if (!slot.send() || !slot.present() || name.empty()) continue;
        const char* n = name.c_str();
        switch (slot.kind()) {
        case ValueKind::Dword:
            failed |= regWriteDword(registryKey_, n, *slot.asDword()) != 0;
            break;
        case ValueKind::Text:
            failed |= regWriteString(registryKey_, n, slot.asText()->value_or(std::string())) != 0;
            break;
        case ValueKind::WordArray:
            // An absent array, or one whose length does not fit the 16-bit count, is not written
            // and does not count as a failure.
            if (const WordArrayValue& a = *slot.asWordArray(); a && a->size() <= UINT16_MAX) {
                std::vector<uint8_t> block = unitsToBlock(*a);
                failed |= regWriteBinary(registryKey_, n, block.data(),
                                         static_cast<DWORD>(block.size())) != 0;
            }
            break;
        case ValueKind::Secret: {
            std::vector<uint8_t> sealed = encipherString(key_, *slot.asText());
            failed |= regWriteBinary(registryKey_, n, sealed.data(),
                                     static_cast<DWORD>(sealed.size())) != 0;
            break;
        }
        case ValueKind::None:
            break;
        }
    }
    return failed ? -1 : 0;
}

int32_t SettingsStore::load(PropertyBag& bag) {
    // The list describes the latest load only.
    wrongKinds_.clear();
    for (int32_t i = 0; i < bag.fieldCount(); ++i) {
        ValueSlot slot = bag.describe(i);
        std::string name(bag.valueName(i));
        if (!slot.receive() || !slot.present() || name.empty()) continue;
        const char* n = name.c_str();
        switch (slot.kind()) {
        case ValueKind::Dword: {
            // Only a DWORD is a number: the bytes of a string or a binary are not,
            // and such a value leaves the setting as it is (its default at start).
            const DWORD type = storedType(registryKey_, n);
            // A missing number is not a wrong kind, so its name is not recorded.
            if (type == REG_NONE) break;
            DWORD v = 0;
            if (type != REG_DWORD)
                wrongKinds_.push_back(name);
            else if (regReadDword(registryKey_, n, &v) == 0)
                *slot.asDword() = v;
            break;
        }
        case ValueKind::Text:
            *slot.asText() = regReadString(registryKey_, n);
            break;
        case ValueKind::Secret: {
            TextValue& text = *slot.asText();
            // Cleared first, so a secret that is missing or cannot be read ends up absent instead
            // of keeping its earlier text.
            text.reset();
            // A secret kept as a plain string is taken as it is; the next save seals it.
            if (storedAsString(registryKey_, n)) {
                text = regReadString(registryKey_, n);
            } else if (auto sealed = regReadBinary(registryKey_, n)) {
                text = decipherString(key_, *sealed);
                CryptoPP::SecureWipeBuffer(sealed->data(), sealed->size());
            }
            break;
        }
        case ValueKind::WordArray: {
            WordArrayValue& a = *slot.asWordArray();
            a.reset();
            if (auto block = regReadBinary(registryKey_, n)) a = blockToUnits(*block);
            break;
        }
        case ValueKind::None:
            break;
        }
    }
    // Called once after the last field, so the bag sees the complete set of loaded values.
    bag.afterLoad();
    return 0;
}
