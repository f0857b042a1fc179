/*
 * Maps registry names to file names and moves values and key trees to and from disk, relative to
 * an open directory descriptor. Names are folded and escaped, so spellings that differ only in
 * ASCII case reach the same file. encodeValue builds the bytes that decodeValue checks and splits
 * again. replaceFileAt writes under a temporary name and then renames, so that a reader finds
 * either the old or the new content.
 */
#include "platform/registry/HiveFiles.h"

#include "platform/kernel/UniqueFd.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace registry {

namespace {

// Upper case is missing because names are folded first. '%' and '~' are not kept, so in a result
// they come only from escapeName itself.
bool keptAsIs(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

uint64_t fnv1a(std::string_view s, uint64_t basis) {
    uint64_t h = basis;
    for (unsigned char c : s) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

void putLe32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint32_t getLe32(std::string_view s, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
    return v;
}

bool endsWith(std::string_view s, std::string_view tail) {
    return s.size() > tail.size() && s.substr(s.size() - tail.size()) == tail;
}

} // namespace

std::string foldName(std::string_view name) {
    std::string out(name);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string escapeName(std::string_view name) {
    static const char hex[] = "0123456789abcdef";
    const std::string folded = foldName(name);
    std::string out;
    std::vector<size_t> cuts; // offsets where a whole escaped byte begins
    for (unsigned char c : folded) {
        cuts.push_back(out.size());
        if (keptAsIs(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    if (out.size() <= kMaxEscapedName) return out;
    size_t keep = 0;
    // Cuts only where a whole escape begins: "a b" becomes "a%20b" with cuts at 0, 1 and 4, so a
    // limit of 3 would keep "a", not "a%2".
    for (size_t c : cuts)
        if (c <= kKeptEscapedPrefix) keep = c;
    out.resize(keep);
    out.push_back('~');
    // Two 64-bit hashes of the whole folded name add 32 hex digits, which tell apart long names
    // with the same beginning.
    for (uint64_t h : {fnv1a(folded, 0xcbf29ce484222325ull), fnv1a(folded, 0x84222325cbf29ce4ull)})
        for (int i = 15; i >= 0; --i)
            out.push_back(hex[(h >> (4 * i)) & 15]);
    return out;
}

std::string valueFileName(std::string_view valueName) {
    // The empty name would otherwise give the bare suffix, which isValueFileName does not accept.
    if (valueName.empty()) return std::string(kDefaultValueFile);
    return escapeName(valueName) + std::string(kValueSuffix);
}

std::string keyDirName(std::string_view keyName) {
    return escapeName(keyName) + std::string(kKeySuffix);
}

bool isTempName(std::string_view fileName) {
    return fileName.substr(0, kTempPrefix.size()) == kTempPrefix;
}
// The name must not be empty, since f[0] is read unchecked.
bool isValueFileName(std::string_view f) {
    return f[0] != '.' && endsWith(f, kValueSuffix);
}
bool isKeyDirName(std::string_view f) {
    return f[0] != '.' && endsWith(f, kKeySuffix);
}

std::string newTempName() {
    static std::atomic<uint64_t> sequence{0};
    return std::string(kTempPrefix) + std::to_string(::getpid()) + "." + std::to_string(++sequence);
}

std::string encodeValue(uint32_t type, std::string_view name, const uint8_t* data, size_t size) {
    std::string out(kValueMagic);
    putLe32(out, type);
    putLe32(out, static_cast<uint32_t>(name.size()));
    putLe32(out, static_cast<uint32_t>(size));
    out.append(name);
    if (size) out.append(reinterpret_cast<const char*>(data), size);
    return out;
}

bool decodeValue(std::string_view bytes, StoredValue& out) {
    if (bytes.size() < kValueHeaderSize || bytes.substr(0, kValueMagic.size()) != kValueMagic)
        return false;
    // Widened to 64 bits so that two large lengths cannot wrap. The total must match exactly: with
    // lengths 4 and 6, just 10 bytes may follow the header. A mismatch leaves out untouched.
    const uint64_t nameLen = getLe32(bytes, 12), dataLen = getLe32(bytes, 16);
    if (kValueHeaderSize + nameLen + dataLen != bytes.size()) return false;
    out.type = getLe32(bytes, 8);
    out.name.assign(bytes.substr(kValueHeaderSize, nameLen));
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data()) + kValueHeaderSize + nameLen;
    out.data.assign(p, p + dataLen);
    return true;
}

int replaceFileAt(int dirfd, const std::string& tempName, const std::string& finalName,
                  std::string_view bytes) {
    // O_EXCL fails if the temporary name exists, and the early return leaves that file alone.
    kernel::UniqueFd f(
        ::openat(dirfd, tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!f) return errno;
    int err = 0;
    if (::fchmod(f.get(), 0600) != 0) err = errno;
    size_t done = 0;
    while (!err && done < bytes.size()) {
        ssize_t n = ::write(f.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
        } else {
            done += static_cast<size_t>(n);
        }
    }
    // The content is flushed before the rename, or a crash could leave the final name on
    // incomplete data.
    if (!err && ::fdatasync(f.get()) != 0) err = errno;
    // Closed before the rename, so that no close is ever seen under the final name.
    if (!f.reset() && !err) err = errno;
    if (!err && ::renameat(dirfd, tempName.c_str(), dirfd, finalName.c_str()) != 0) err = errno;
    if (err) ::unlinkat(dirfd, tempName.c_str(), 0);
    return err;
}

int readFileAt(int dirfd, const std::string& name, std::string& out, size_t maxBytes,
               bool followLinks) {
    kernel::UniqueFd f(
        ::openat(dirfd, name.c_str(), O_RDONLY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW)));
    if (!f) return errno;
    out.clear();
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(f.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        // Checked before appending, so out never exceeds maxBytes; on EFBIG it keeps the part read
        // so far.
        if (out.size() + static_cast<size_t>(n) > maxBytes) return EFBIG;
        out.append(buf, static_cast<size_t>(n));
    }
}

void removeTreeAt(int dirfd, const std::string& name) {
    kernel::UniqueFd dir(
        ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A plain file or a symbolic link does not open as a directory here, so the entry itself is
    // unlinked and not a link's target.
    if (!dir) {
        ::unlinkat(dirfd, name.c_str(), 0);
        return;
    }
    DIR* d = ::fdopendir(dir.get());
    if (!d) return;
    const int fd = dir.release(); // the stream's now
    // Collected before deleting, because removing entries while readdir runs can affect what it
    // returns.
    std::vector<std::pair<std::string, bool>> entries;
    while (dirent* e = ::readdir(d)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
        entries.emplace_back(e->d_name, e->d_type == DT_DIR);
    }
    for (auto& [entry, isDir] : entries) {
        // d_type may be DT_UNKNOWN; unlinkat then fails on a directory and the call descends into
        // it.
        if (isDir || ::unlinkat(fd, entry.c_str(), 0) != 0) removeTreeAt(fd, entry);
    }
    ::closedir(d); // closes fd
    ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR);
}

} // namespace registry
