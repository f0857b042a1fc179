// quillonreg: the hive editor for operators and tests. Reads, writes and deletes
// values, deletes keys, lists and exports keys, and waits for a change of a key.
// Exit codes: 0 done (wait: changed), 1 wait timed out, 2 bad command line or input,
// 3 key or value not found, 4 other registry failure.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "platform/kernel/EventObject.h"
#include "platform/registry/Registry.h"

namespace {

constexpr int kExitDone = 0;
constexpr int kExitTimedOut = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNotFound = 3;
constexpr int kExitFailed = 4;
constexpr uint32_t kMaxWaitSeconds = 24 * 3600;

constexpr const char* kUsage =
    "usage: quillonreg [--hive DIR] COMMAND ARGS\n"
    "  get KEY VALUE                  print a value\n"
    "  set KEY VALUE dword N          N decimal or 0x hex\n"
    "  set KEY VALUE string TEXT\n"
    "  set KEY VALUE binary HEX       an even number of hex digits, may be empty\n"
    "  delete KEY VALUE               delete a value\n"
    "  delete-key KEY                 delete a key with everything below it\n"
    "  list KEY                       subkeys (ending in \\) and values\n"
    "  export KEY                     the key and everything below it, as REGEDIT4 text\n"
    "  wait KEY [SECONDS]             wait for a change of the key\n"
    "KEY is a path below HKEY_LOCAL_MACHINE with \\ between names; \"\" is the root.\n"
    "VALUE \"\" or @ is the key's default value.\n";

int usage(const char* why) {
    std::fprintf(stderr, "quillonreg: %s\n%s", why, kUsage);
    return kExitUsage;
}

int badInput(const std::string& why) {
    std::fprintf(stderr, "quillonreg: %s\n", why.c_str());
    return kExitUsage;
}

// Prints the error and turns it into the exit code, so a command can return the result directly. A
// bad path and an overlong name or data count as bad input, like a wrong command line; codes
// without a text of their own still show their number.
int failure(const std::string& what, LSTATUS r) {
    const char* text = r == ERROR_FILE_NOT_FOUND      ? "not found"
                       : r == ERROR_ACCESS_DENIED     ? "access denied"
                       : r == ERROR_BAD_PATHNAME      ? "bad key path"
                       : r == ERROR_INVALID_PARAMETER ? "name or data too long"
                       : r == ERROR_BADDB             ? "value file is corrupt"
                       : r == ERROR_KEY_DELETED       ? "key was deleted"
                                                      : "registry failure";
    std::fprintf(stderr, "quillonreg: %s: %s (error %d)\n", what.c_str(), text,
                 static_cast<int>(r));
    if (r == ERROR_FILE_NOT_FOUND) return kExitNotFound;
    if (r == ERROR_BAD_PATHNAME || r == ERROR_INVALID_PARAMETER) return kExitUsage;
    return kExitFailed;
}

// Accepts an optional HKEY_LOCAL_MACHINE\ or HKLM\ in front of the path.
std::string keyPath(const std::string& arg) {
    for (const char* root : {"HKEY_LOCAL_MACHINE", "HKLM"}) {
        const size_t n = std::strlen(root);
        // Case is ignored, and the prefix must end the argument or be followed by a backslash:
        // "hklm\Software\X" gives "Software\X", "HKLM" alone gives "" (the root), and "HKLMX\Y"
        // stays as it is because X follows the prefix.
        if (arg.size() >= n && strncasecmp(arg.c_str(), root, n) == 0 &&
            (arg.size() == n || arg[n] == '\\'))
            return arg.size() == n ? std::string() : arg.substr(n + 1);
    }
    return arg;
}

std::string valueName(const std::string& arg) {
    return arg == "@" ? std::string() : arg;
}

// Takes decimal or 0x hex and leaves out untouched on failure. A leading zero does not mean octal:
// "010" is 10 and "0x10" is 16. A bare "0x" is too short to count as hex, so it fails as decimal
// at the x.
bool parseDword(const std::string& s, DWORD& out) {
    if (s.empty() || s[0] == '-' || s[0] == '+' || s[0] == ' ') return false;
    const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    const std::string digits = hex ? s.substr(2) : s;
    for (char c : digits)
        if (!(hex ? std::isxdigit(static_cast<unsigned char>(c))
                  : std::isdigit(static_cast<unsigned char>(c))))
            return false;
    // strtoull reports overflow only through errno and does not clear it on success, so an old
    // error would otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(digits.c_str(), &end, hex ? 16 : 10);
    // The number is parsed in 64 bits so that one too large for a DWORD is seen and not cut:
    // 4294967295 passes, 4294967296 fails.
    if (errno || *end || v > 0xFFFFFFFFull) return false;
    out = static_cast<DWORD>(v);
    return true;
}

// "0aff" gives the bytes 0a and ff, and an empty text succeeds with no bytes. When a later pair is
// bad, out already holds the bytes before it, so callers must not use it after false.
bool parseHex(const std::string& s, std::vector<uint8_t>& out) {
    if (s.size() % 2) return false;
    out.clear();
    for (size_t i = 0; i < s.size(); i += 2) {
        // Both digits are checked first because stoul would accept a sign or a blank in the pair,
        // and throws when it finds no digit.
        if (!std::isxdigit(static_cast<unsigned char>(s[i])) ||
            !std::isxdigit(static_cast<unsigned char>(s[i + 1])))
            return false;
        out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    }
    return true;
}

std::string hexText(const std::vector<uint8_t>& data, const char* separator) {
    std::string out;
    char buf[4];
    for (size_t i = 0; i < data.size(); ++i) {
        if (i) out += separator;
        std::snprintf(buf, sizeof buf, "%02x", data[i]);
        out += buf;
    }
    return out;
}

// Reads the bytes lowest first, whatever the byte order of the machine: 0a 00 00 00 is 10. Missing
// high bytes count as zero and bytes after the fourth are ignored.
DWORD dwordOf(const std::vector<uint8_t>& d) {
    DWORD v = 0;
    for (size_t i = 0; i < d.size() && i < 4; ++i)
        v |= static_cast<DWORD>(d[i]) << (8 * i);
    return v;
}

// A REG_SZ that ends in its terminator and holds no other control byte prints as text.
bool plainText(const std::vector<uint8_t>& d) {
    if (d.empty() || d.back() != 0) return false;
    // A zero inside the data is below 32 too, so a string with an embedded terminator is refused
    // and its tail is not lost in the output. Bytes from 128 up pass, since the elements are
    // unsigned.
    for (size_t i = 0; i + 1 < d.size(); ++i)
        if (d[i] < 32) return false;
    return true;
}

// Puts a backslash before each quote and backslash: C:\a becomes "C:\\a". Error messages use it as
// well, so key paths appear there with doubled backslashes.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

// One value in REGEDIT4 form: "Name"=dword:0000000a, "Name"="text", "Name"=hex:01,02.
std::string valueLine(const std::string& name, DWORD type, const std::vector<uint8_t>& data) {
    std::string out = name.empty() ? "@" : quoted(name);
    char buf[32];
    // The size is checked along with the type: a REG_DWORD of any other length would not survive
    // as eight digits, so it falls through to the hex(4) form with its exact bytes.
    if (type == REG_DWORD && data.size() == 4) {
        std::snprintf(buf, sizeof buf, "=dword:%08x", dwordOf(data));
        return out + buf;
    }
    if (type == REG_SZ && plainText(data))
        return out + "=" + quoted(std::string(data.begin(), data.end() - 1));
    if (type == REG_BINARY) return out + "=hex:" + hexText(data, ",");
    // Takes every other type, and also a REG_SZ that plainText refused: the bytes 61 0a 00 print
    // as hex(1):61,0a,00.
    std::snprintf(buf, sizeof buf, "=hex(%x):", type);
    return out + buf + hexText(data, ",");
}

// Owns one open key handle. The open and create calls write into h directly, and a failed open
// that leaves it null closes nothing. Pass it by reference: a copy would close the same handle a
// second time.
struct Key {
    HKEY h = nullptr;
    ~Key() {
        if (h) RegCloseKey(h);
    }
};

struct Value {
    std::string name;
    DWORD type = 0;
    std::vector<uint8_t> data;
};

// Fetches each value in two steps: the enumeration gives name, type and size, then a query by name
// gives the data. The key can change between the two, so a value that was deleted or has outgrown
// its buffer is left out and the enumeration goes on. On another error, out keeps what was read so
// far.
LSTATUS readValues(HKEY k, std::vector<Value>& out) {
    for (DWORD i = 0;; ++i) {
        std::vector<char> name(kMaxValueNameLength + 1);
        // Set anew on each turn: the call takes the buffer's capacity here and gives back the
        // length of the name.
        DWORD nameLength = static_cast<DWORD>(name.size());
        DWORD type = 0, size = 0;
        LSTATUS r = RegEnumValueA(k, i, name.data(), &nameLength, nullptr, &type, nullptr, &size);
        if (r == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
        if (r) return r;
        Value v{std::string(name.data(), nameLength), type, std::vector<uint8_t>(size)};
        DWORD again = size;
        r = RegQueryValueExA(k, v.name.c_str(), nullptr, &v.type, size ? v.data.data() : nullptr,
                             &again);
        if (r == ERROR_FILE_NOT_FOUND || r == ERROR_MORE_DATA) continue; // changed meanwhile
        if (r) return r;
        // The value may have shrunk since its size was asked for; this drops the unused end of the
        // buffer.
        v.data.resize(again);
        out.push_back(std::move(v));
    }
}

// Collects all the names before the caller acts on them, so opening subkeys does not mix with the
// enumeration. As in readValues, running out of items is the normal end and is reported as
// success.
LSTATUS readSubkeys(HKEY k, std::vector<std::string>& out) {
    for (DWORD i = 0;; ++i) {
        char name[kMaxKeyNameLength + 1];
        DWORD nameLength = sizeof name;
        LSTATUS r = RegEnumKeyExA(k, i, name, &nameLength, nullptr, nullptr, nullptr, nullptr);
        if (r == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
        if (r) return r;
        out.emplace_back(name, nameLength);
    }
}

// Returns an exit code, not a registry error. Anything but 0 has already been reported on stderr,
// so callers pass it on without a message. Full access is asked for even by commands that only
// read.
int openKey(const std::string& path, Key& key) {
    LSTATUS r = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &key.h);
    return r ? failure("key " + quoted(path), r) : kExitDone;
}

int cmdGet(const std::string& path, const std::string& name) {
    Key key;
    if (int rc = openKey(path, key)) return rc;
    DWORD type = 0, size = 0;
    // Asks for the size alone, then fetches the data into a buffer of that size. A missing value
    // fails here and skips the second call. Unlike readValues, a value that grows in between is a
    // failure of the command.
    LSTATUS r = RegQueryValueExA(key.h, name.c_str(), nullptr, &type, nullptr, &size);
    std::vector<uint8_t> data(size);
    if (!r)
        r = RegQueryValueExA(key.h, name.c_str(), nullptr, &type, size ? data.data() : nullptr,
                             &size);
    if (r) return failure("value " + quoted(name), r);
    data.resize(size);
    // A REG_DWORD whose size is not 4 is printed as hex digits, like binary data.
    if (type == REG_DWORD && data.size() == 4)
        std::printf("%u\n", dwordOf(data));
    else if (type == REG_SZ || type == REG_EXPAND_SZ)
        std::printf("%s\n", std::string(data.begin(), data.end()).c_str());
    else
        std::printf("%s\n", hexText(data, "").c_str());
    return kExitDone;
}

// Converts the text to bytes before it touches the registry, so a bad number, bad hex or unknown
// type leaves no newly made key behind.
int cmdSet(const std::string& path, const std::string& name, const std::string& kind,
           const std::string& text) {
    std::vector<uint8_t> data;
    DWORD type;
    if (kind == "dword") {
        DWORD v;
        if (!parseDword(text, v)) return badInput("bad number: " + text);
        // Lowest byte first, the order dwordOf reads back: 258 is stored as 02 01 00 00.
        data = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
        type = REG_DWORD;
    } else if (kind == "string") {
        data.assign(text.begin(), text.end());
        // The terminator is part of the stored data. Without it plainText would refuse the value,
        // and list and export would show it as hex.
        data.push_back(0);
        type = REG_SZ;
    } else if (kind == "binary") {
        if (!parseHex(text, data)) return badInput("bad hex: " + text);
        type = REG_BINARY;
    } else {
        return badInput("unknown value type: " + kind + " (dword, string or binary)");
    }
    Key key;
    SECURITY_ATTRIBUTES adminsOnly{sizeof(SECURITY_ATTRIBUTES), nullptr, 0};
    // Opens the key if it exists and makes it otherwise, so set works on a missing key where get
    // and delete report "not found".
    LSTATUS r =
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, "REG_SZ", REG_OPTION_NON_VOLATILE,
                        KEY_ALL_ACCESS, &adminsOnly, &key.h, nullptr);
    if (r) return failure("key " + quoted(path), r);
    r = RegSetValueExA(key.h, name.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size()));
    return r ? failure("value " + quoted(name), r) : kExitDone;
}

int cmdDelete(const std::string& path, const std::string& name) {
    Key key;
    if (int rc = openKey(path, key)) return rc;
    LSTATUS r = RegDeleteValueA(key.h, name.c_str());
    return r ? failure("value " + quoted(name), r) : kExitDone;
}

int cmdDeleteKey(const std::string& path) {
    // keyPath turns "", "HKLM" and "HKLM\" all into an empty path, so this one test covers each
    // way to name the root.
    if (path.empty()) return badInput("the root key cannot be deleted");
    LSTATUS r = RegDeleteTreeA(HKEY_LOCAL_MACHINE, path.c_str());
    return r ? failure("key " + quoted(path), r) : kExitDone;
}

int cmdList(const std::string& path) {
    Key key;
    if (int rc = openKey(path, key)) return rc;
    std::vector<std::string> subkeys;
    std::vector<Value> values;
    // Both lists are complete before the first line is printed, so a read error leaves standard
    // output empty instead of showing half a key.
    LSTATUS r = readSubkeys(key.h, subkeys);
    if (!r) r = readValues(key.h, values);
    if (r) return failure("key " + quoted(path), r);
    for (auto& s : subkeys)
        std::printf("%s\\\n", s.c_str());
    for (auto& v : values)
        std::printf("%s\n", valueLine(v.name, v.type, v.data).c_str());
    return kExitDone;
}

// Prints the key's header, its values and a blank line, then does the same for each subkey, depth
// first. Subkeys are opened by name relative to k; path serves only the headers. Each level holds
// its handle until everything below it is done, so the number of open handles grows with the
// depth. An error further down stops the export, but what was printed before stays.
LSTATUS exportKey(HKEY k, const std::string& path) {
    std::vector<std::string> subkeys;
    std::vector<Value> values;
    LSTATUS r = readValues(k, values);
    if (!r) r = readSubkeys(k, subkeys);
    if (r) return r;
    std::printf("[HKEY_LOCAL_MACHINE%s%s]\n", path.empty() ? "" : "\\", path.c_str());
    for (auto& v : values)
        std::printf("%s\n", valueLine(v.name, v.type, v.data).c_str());
    std::printf("\n");
    for (auto& s : subkeys) {
        Key sub;
        r = RegOpenKeyExA(k, s.c_str(), 0, KEY_READ, &sub.h);
        if (r == ERROR_FILE_NOT_FOUND) continue; // deleted meanwhile
        if (r) return r;
        // Below the root the name stands alone, since the header adds the first backslash itself:
        // "Software" there, "Software\X" one level further down.
        if ((r = exportKey(sub.h, path.empty() ? s : path + "\\" + s))) return r;
    }
    return ERROR_SUCCESS;
}

int cmdExport(const std::string& path) {
    Key key;
    if (int rc = openKey(path, key)) return rc;
    std::printf("REGEDIT4\n\n");
    LSTATUS r = exportKey(key.h, path);
    return r ? failure("key " + quoted(path), r) : kExitDone;
}

// The notification is armed before "waiting" is printed, so a script can wait for that line and
// then make its change without a gap. Without seconds the wait has no limit.
int cmdWait(const std::string& path, const std::string* seconds) {
    DWORD s = 0;
    // The upper bound also keeps the conversion to milliseconds below within 32 bits: 86400
    // seconds are 86400000 ms.
    if (seconds && (!parseDword(*seconds, s) || s > kMaxWaitSeconds))
        return badInput("bad number of seconds: " + *seconds);
    Key key;
    if (int rc = openKey(path, key)) return rc;
    kernel::EventObject changed(false, false);
    // The 0 after the handle leaves the subtree out: changes inside subkeys do not count. The
    // final 1 makes the call return at once and signal the event later.
    LSTATUS r = RegNotifyChangeKeyValue(key.h, 0,
                                        REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES |
                                            REG_NOTIFY_CHANGE_LAST_SET,
                                        &changed, 1);
    if (r) return failure("key " + quoted(path), r);
    // Tells a caller that changes from now on are seen.
    std::printf("waiting\n");
    // Standard output is fully buffered when it goes to a pipe, so the line would otherwise stay
    // in the process until the wait is over.
    std::fflush(stdout);
    const bool woke = changed.wait(seconds ? s * 1000 : kernel::kInfinite) == kernel::kWaitObject0;
    // The registration refers to a local event, which is destroyed before key closes its handle.
    // It must therefore be withdrawn here, also after a time-out.
    RegCancelChangeNotify(key.h, &changed);
    std::printf(woke ? "changed\n" : "timed out\n");
    return woke ? kExitDone : kExitTimedOut;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // The option counts only in front of the command. The directory goes into the environment
    // before any command runs, and the erase leaves the command at args[0] either way. "--hive"
    // with nothing after it ends as an unknown command.
    if (args.size() >= 2 && args[0] == "--hive") {
        struct stat st {};
        if (::stat(args[1].c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return badInput("no such hive directory: " + args[1]);
        ::setenv(kHiveEnvVar, args[1].c_str(), 1);
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) return usage("no command");
    const std::string& cmd = args[0];
    const size_t n = args.size() - 1;
    auto arg = [&](size_t i) { return args[i]; };
    if (cmd == "get" && n == 2) return cmdGet(keyPath(arg(1)), valueName(arg(2)));
    if (cmd == "set" && n == 4) return cmdSet(keyPath(arg(1)), valueName(arg(2)), arg(3), arg(4));
    if (cmd == "delete" && n == 2) return cmdDelete(keyPath(arg(1)), valueName(arg(2)));
    if (cmd == "delete-key" && n == 1) return cmdDeleteKey(keyPath(arg(1)));
    if (cmd == "list" && n == 1) return cmdList(keyPath(arg(1)));
    if (cmd == "export" && n == 1) return cmdExport(keyPath(arg(1)));
    if (cmd == "wait" && (n == 1 || n == 2))
        return cmdWait(keyPath(arg(1)), n == 2 ? &args[2] : nullptr);
    // A known name can get here only with a wrong argument count, so the message can tell that
    // from a misspelt command.
    for (const char* known : {"get", "set", "delete", "delete-key", "list", "export", "wait"})
        if (cmd == known) return usage(("wrong number of arguments for " + cmd).c_str());
    return usage(("unknown command: " + cmd).c_str());
}
