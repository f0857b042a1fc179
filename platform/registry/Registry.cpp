/*
 * Maps registry calls onto directories and files: a subkey path is split into names, each name
 * becomes a directory below its parent, and each value becomes one file in its key's directory.
 * Handles are numbers in one locked table that lead to shared key objects, so a call keeps its key
 * alive even when another thread closes the handle. New content is built under a temporary name
 * and then renamed into place, so readers normally find complete entries. One key path has no
 * directory at all and is answered from the resolver configuration, which is why code must check
 * for it before touching a directory descriptor.
 */
#include "platform/registry/Registry.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/kernel/EventObject.h"
#include "platform/kernel/UniqueFd.h"
#include "platform/registry/ChangeWatch.h"
#include "platform/registry/HiveFiles.h"
#include "platform/registry/ResolvConf.h"

using namespace registry;

namespace {

// The integer form of HKEY_LOCAL_MACHINE, which is recognised by value and has no entry among the
// opened handles.
constexpr uintptr_t kHklmValue = 0x80000002u;
// Handles are counter values, not pointers, so a bad one is simply not found in the table and is
// never dereferenced.
constexpr uintptr_t kFirstHandle = 0x1000;
// The four REG_NOTIFY_CHANGE bits together: 1 + 2 + 4 + 8 = 15.
constexpr DWORD kKnownNotifyFilters = 0xF;
constexpr const char* kNameServerValue = "NameServer";
constexpr const char* kSearchListValue = "SearchList";

using kernel::UniqueFd;

// What a handle stands for. Each open builds its own object with its own rights and change state,
// even for a key that is already open elsewhere; only the root object is shared by its users.
struct KeyObject {
    std::vector<std::string> logical; // folded names from HKEY_LOCAL_MACHINE down
    std::string path;                 // the key's directory (or the resolver file)
    UniqueFd dir;                     // the key's directory
    // When set, dir stays empty and path names the resolver file, so test this before using dir.
    bool resolver = false;
    REGSAM access = KEY_ALL_ACCESS;
    std::shared_ptr<KeyChanges> changes;

    // True when at least one bit of right was granted. Callers pass a single KEY_ bit; a combined
    // mask such as KEY_READ would pass with just one of its bits.
    bool may(REGSAM right) const { return (access & right) != 0; }
};
using KeyPtr = std::shared_ptr<KeyObject>;

// Folds errno values into the few Windows codes callers expect. ENOTDIR counts as not found
// because a non-directory in a key's place is no key; values not listed become a general I/O
// failure.
LSTATUS fromErrno(int err) {
    switch (err) {
    case 0:
        return ERROR_SUCCESS;
    case ENOENT:
    case ENOTDIR:
        return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
        return ERROR_ACCESS_DENIED;
    case ENOMEM:
        return ERROR_OUTOFMEMORY;
    case ENAMETOOLONG:
        return ERROR_INVALID_PARAMETER;
    default:
        return ERROR_REGISTRY_IO_FAILED;
    }
}

// Splits the fixed key path into folded names, five in all, so that it can be compared with the
// logical path of a key whatever case the caller used.
std::vector<std::string> resolverKeyPath() {
    std::vector<std::string> out;
    std::string_view p = kTcpipParametersKey;
    size_t at = 0;
    while (at <= p.size()) {
        size_t end = p.find('\\', at);
        if (end == std::string_view::npos) end = p.size();
        out.push_back(foldName(p.substr(at, end - at)));
        at = end + 1;
    }
    return out;
}

// True for the resolver key and any name below it.
bool underResolverKey(const std::vector<std::string>& logical) {
    // Built once on first use; initialisation of a local static is thread-safe in C++.
    static const std::vector<std::string> path = resolverKeyPath();
    return logical.size() >= path.size() && std::equal(path.begin(), path.end(), logical.begin());
}

// Splits a subkey path at "\"; a trailing "\" is allowed, empty names are not.
LSTATUS splitPath(const char* subKey, std::vector<std::string>& out) {
    // "A\B\" gives A and B. "\A", "A\\B" and a lone "\" all contain an empty name and are refused;
    // a null or empty path succeeds with no names, meaning the key itself.
    out.clear();
    if (!subKey || !*subKey) return ERROR_SUCCESS;
    std::string_view p = subKey;
    if (p.back() == '\\') p.remove_suffix(1);
    size_t at = 0;
    while (at <= p.size()) {
        size_t end = p.find('\\', at);
        if (end == std::string_view::npos) end = p.size();
        if (end == at) return ERROR_BAD_PATHNAME;
        if (end - at > kMaxKeyNameLength) return ERROR_INVALID_PARAMETER;
        out.emplace_back(p.substr(at, end - at));
        // After the last name this is one past the end of the path, which ends the loop.
        at = end + 1;
    }
    return ERROR_SUCCESS;
}

// Turns a null name into the empty one, so the default value has a single form from here on.
LSTATUS checkValueName(const char* name, std::string& out) {
    out = name ? name : "";
    return out.size() > kMaxValueNameLength ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
}

// Opens one level only. O_NOFOLLOW keeps a symbolic link from standing in for a key directory and
// leading the walk out of the hive.
int openDirAt(int dirfd, const std::string& name) {
    return ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// A failure inside a key whose directory has gone means that the key was deleted.
LSTATUS keyFailure(const KeyObject& k, int err) {
    // A removed directory that is still held open has a link count of 0. The resolver key has no
    // directory, so its errors go straight to the errno mapping.
    struct stat st {};
    if (k.dir && ::fstat(k.dir.get(), &st) == 0 && st.st_nlink == 0) return ERROR_KEY_DELETED;
    return fromErrno(err);
}

// Creates the hive directory and its missing parents and returns an open descriptor, or a negated
// errno value. Results of the parent mkdir calls are ignored because most will exist already; a
// real problem shows up when the root is opened.
int makeHiveRoot(const std::string& root) {
    // Starts at 1 to skip the leading slash: "/a/b/c" makes "/a" and "/a/b" here, and "/a/b/c"
    // below with its tighter mode.
    for (size_t at = root.find('/', 1); at != std::string::npos; at = root.find('/', at + 1))
        ::mkdir(root.substr(0, at).c_str(), 0755);
    // The mode is set only on a directory made just now; an existing hive keeps the permissions it
    // has.
    if (::mkdir(root.c_str(), 0700) == 0) ::chmod(root.c_str(), 0700);
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd < 0 ? -errno : fd;
}

// Owns the open keys. One mutex guards the map, the counter and the cached root, and is held just
// for the lookup or change itself, not while a caller works on the key.
class HandleTable {
  public:
    // Hands out a shared pointer, so the key outlives a concurrent remove until the caller is done
    // with it. Null means an unknown handle or, for the predefined one, a hive that could not be
    // opened.
    KeyPtr lookup(HKEY h) {
        const auto v = reinterpret_cast<uintptr_t>(h);
        std::lock_guard<std::mutex> g(mutex_);
        if (v == kHklmValue) return rootLocked();
        auto it = open_.find(v);
        return it == open_.end() ? nullptr : it->second;
    }
    HKEY add(KeyPtr k) {
        std::lock_guard<std::mutex> g(mutex_);
        // Numbers count up and are not taken back on close, so a stale handle does not come to
        // mean a newer key.
        const uintptr_t v = next_++;
        open_[v] = std::move(k);
        return reinterpret_cast<HKEY>(v);
    }
    // Gives the key back to the caller, which can then close its watches outside the lock.
    KeyPtr remove(HKEY h) {
        std::lock_guard<std::mutex> g(mutex_);
        auto it = open_.find(reinterpret_cast<uintptr_t>(h));
        if (it == open_.end()) return nullptr;
        KeyPtr k = std::move(it->second);
        open_.erase(it);
        return k;
    }

  private:
    // Needs mutex_ held. The hive path is worked out on each call, so a changed environment
    // variable yields a new root; keys opened earlier hold their own descriptors and stay in the
    // old hive.
    KeyPtr rootLocked() {
        const std::string path = registryHiveDir();
        if (root_ && rootPath_ == path) return root_;
        int fd = makeHiveRoot(path);
        if (fd < 0) return nullptr;
        auto k = std::make_shared<KeyObject>();
        // Absolute, so that a later change of directory moves nothing.
        char* real = ::realpath(path.c_str(), nullptr);
        // If the path cannot be resolved, the one given is used as it is.
        k->path = real ? real : path;
        std::free(real);
        k->dir.reset(fd);
        k->changes = std::make_shared<KeyChanges>(k->path);
        root_ = k;
        // Stores the path as configured, not the resolved one, because that is what the next call
        // compares with.
        rootPath_ = path;
        return k;
    }

    std::mutex mutex_;
    std::map<uintptr_t, KeyPtr> open_;
    uintptr_t next_ = kFirstHandle;
    KeyPtr root_;
    std::string rootPath_;
};

HandleTable& handles() {
    static HandleTable* t = new HandleTable; // never destroyed: threads may use it until exit
    return *t;
}

// An unusable hive is reported as access denied, since the predefined handle itself is valid; any
// other miss is a bad handle.
LSTATUS lookupKey(HKEY h, KeyPtr& out) {
    if (reinterpret_cast<uintptr_t>(h) == kHklmValue) {
        out = handles().lookup(h);
        return out ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
    }
    out = handles().lookup(h);
    return out ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

// Makes the key directory for name below parentfd, complete with its name file,
// and puts it in place in one rename; an existing key is left as it is.
int createKeyDir(int parentfd, const std::string& name, bool& created) {
    created = false;
    const std::string finalName = keyDirName(name);
    // The temporary directory sits in the same parent, so the final rename stays within one file
    // system.
    const std::string temp = newTempName();
    if (::mkdirat(parentfd, temp.c_str(), 0700) != 0) return errno;
    ::fchmodat(parentfd, temp.c_str(), 0700, 0);
    int err = 0;
    {
        UniqueFd tfd(openDirAt(parentfd, temp));
        if (!tfd)
            err = errno;
        else
            err = replaceFileAt(tfd.get(), newTempName(), std::string(kKeyNameFile), name);
    }
    if (!err) {
        // RENAME_NOREPLACE matters because a plain rename would silently replace an empty
        // directory. If another thread or process made the key first, this fails with EEXIST and
        // the function returns 0 with created still false.
        if (::renameat2(parentfd, temp.c_str(), parentfd, finalName.c_str(), RENAME_NOREPLACE) ==
            0) {
            created = true;
            return 0;
        }
        err = errno;
        if (err == EINVAL || err == ENOSYS) {
            // No atomic rename here: make the directory in place.
            removeTreeAt(parentfd, temp);
            // On this path the key is visible before its name file is written. Until then, or if
            // that write fails, storedKeyName derives a name from the directory name.
            if (::mkdirat(parentfd, finalName.c_str(), 0700) == 0) {
                created = true;
                ::fchmodat(parentfd, finalName.c_str(), 0700, 0);
                UniqueFd nfd(openDirAt(parentfd, finalName));
                if (nfd) replaceFileAt(nfd.get(), newTempName(), std::string(kKeyNameFile), name);
                return 0;
            }
            return errno == EEXIST ? 0 : errno;
        }
    }
    // Reached when the name file could not be written or the rename failed; the half-built
    // directory must not stay behind.
    removeTreeAt(parentfd, temp);
    return err == EEXIST || err == ENOTEMPTY ? 0 : err;
}

// Opens (and with create, makes) the key at names below parent.
LSTATUS openPath(const KeyPtr& parent, const std::vector<std::string>& names, bool create,
                 REGSAM access, KeyPtr& out, bool* createdNew) {
    if (createdNew) *createdNew = false;
    auto k = std::make_shared<KeyObject>();
    k->access = access;
    k->logical = parent->logical;
    if (parent->resolver) {
        // The resolver key has no subkeys, so opening one finds nothing and creating one is
        // refused.
        if (!names.empty()) return create ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
        k->resolver = true;
        k->path = parent->path;
        k->changes = std::make_shared<KeyChanges>(k->path, true);
        out = k;
        return ERROR_SUCCESS;
    }
    // The whole path is compared before any directory is touched, so the resolver key is found
    // even when its parent keys do not exist in the hive.
    std::vector<std::string> full = parent->logical;
    for (auto& n : names)
        full.push_back(foldName(n));
    if (underResolverKey(full)) {
        // The resolver path has five names; a sixth means a subkey of it, which is refused as
        // above.
        if (full.size() > resolverKeyPath().size())
            return create ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
        k->logical = full;
        k->resolver = true;
        k->path = kResolvConfPath;
        k->changes = std::make_shared<KeyChanges>(k->path, true);
        out = k;
        return ERROR_SUCCESS;
    }
    std::string path = parent->path;
    // The walk closes each level as it moves down, so it starts from a duplicate and the parent
    // keeps its own descriptor. With no names the duplicate becomes the new key's directory.
    UniqueFd cur(::fcntl(parent->dir.get(), F_DUPFD_CLOEXEC, 0));
    if (!cur) return fromErrno(errno);
    for (size_t i = 0; i < names.size(); ++i) {
        // The logical path holds folded names for comparison, while keyDirName and createKeyDir
        // get the name as the caller wrote it.
        k->logical.push_back(foldName(names[i]));
        const std::string dirName = keyDirName(names[i]);
        int next = openDirAt(cur.get(), dirName);
        if (next < 0 && errno == ENOENT && create) {
            bool made = false;
            int err = createKeyDir(cur.get(), names[i], made);
            if (err) return fromErrno(err);
            // Only the last name decides: with A present and B missing, creating A\B reports a new
            // key, and creating A alone reports an existing one.
            if (made && createdNew && i + 1 == names.size()) *createdNew = true;
            // Opens the directory whether this call made it or another creator got there first.
            next = openDirAt(cur.get(), dirName);
        }
        if (next < 0) {
            // Saved first because fstat may overwrite errno.
            int err = errno;
            struct stat st {};
            if (::fstat(cur.get(), &st) == 0 && st.st_nlink == 0) return ERROR_KEY_DELETED;
            return fromErrno(err);
        }
        cur.reset(next);
        path += "/" + dirName;
    }
    k->path = path;
    k->dir = std::move(cur);
    k->changes = std::make_shared<KeyChanges>(path);
    out = k;
    return ERROR_SUCCESS;
}

// Shared body of the open and create calls. The result is cleared before anything can fail, so
// after an error the caller holds a null handle.
LSTATUS openCommon(HKEY key, const char* subKey, bool create, REGSAM access, HKEY* result,
                   DWORD* disposition) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    KeyPtr parent;
    if (LSTATUS r = lookupKey(key, parent)) return r;
    std::vector<std::string> names;
    if (LSTATUS r = splitPath(subKey, names)) return r;
    // The right is asked of the handle passed in, even if the key turns out to exist. An empty
    // path only reopens the key and does not need it.
    if (create && !names.empty() && !parent->may(KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
    if (access & MAXIMUM_ALLOWED) access = KEY_ALL_ACCESS;
    KeyPtr k;
    bool createdNew = false;
    if (LSTATUS r = openPath(parent, names, create, access, k, &createdNew)) return r;
    if (disposition) *disposition = createdNew ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = handles().add(std::move(k));
    return ERROR_SUCCESS;
}

// Reads the resolver file anew for each query, so edits show at once. Names match in any case, and
// out.name gets the fixed spelling.
LSTATUS resolverValue(const KeyObject& k, const std::string& name, StoredValue& out) {
    const ResolverFacts facts = readResolvConf(k.path);
    const std::string folded = foldName(name);
    const std::string* text = nullptr;
    if (folded == foldName(kNameServerValue)) {
        out.name = kNameServerValue;
        text = &facts.nameServers;
    } else if (folded == foldName(kSearchListValue)) {
        out.name = kSearchListValue;
        text = &facts.searchList;
    } else {
        return ERROR_FILE_NOT_FOUND;
    }
    out.type = REG_SZ;
    out.data.assign(text->begin(), text->end());
    // REG_SZ data includes its terminator: a search list of "lan" gives 4 bytes, and an empty text
    // gives 1.
    out.data.push_back(0);
    return ERROR_SUCCESS;
}

LSTATUS readValueFile(const KeyObject& k, const std::string& fileName, StoredValue& out) {
    std::string bytes;
    // The limit is the largest file a valid value can need: header, longest name and largest data.
    // Anything bigger cannot be a valid value and is reported as a damaged one.
    int err = readFileAt(k.dir.get(), fileName, bytes,
                         kValueHeaderSize + kMaxValueNameLength + kMaxValueDataSize);
    if (err == ENOENT) return ERROR_FILE_NOT_FOUND;
    if (err == EFBIG) return ERROR_BADDB;
    if (err) return keyFailure(k, err);
    return decodeValue(bytes, out) ? ERROR_SUCCESS : ERROR_BADDB;
}

// Looks a value up by name. The name inside the file decides, not the file name.
LSTATUS readValue(const KeyObject& k, const std::string& name, StoredValue& out) {
    if (k.resolver) return resolverValue(k, name, out);
    if (LSTATUS r = readValueFile(k, valueFileName(name), out)) return r;
    // A shortened file name may, in theory, belong to another long name.
    return foldName(out.name) == foldName(name) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

// A long name whose shortened file holds another name cannot be stored.
bool fileNameTaken(const KeyObject& k, const std::string& name, const std::string& fileName) {
    // Names that escape to 200 characters or fewer keep their full escaped form, so only longer
    // ones need the file read.
    if (escapeName(name).size() <= kMaxEscapedName) return false;
    StoredValue v;
    // A file that is absent or does not decode does not count as taken, so a new write may replace
    // it.
    return readValueFile(k, fileName, v) == ERROR_SUCCESS && foldName(v.name) != foldName(name);
}

// Follows the Windows size protocol. For a 4-byte value, a buffer of 2 copies nothing, sets *size
// to 4 and returns ERROR_MORE_DATA; null data just sets *size. With both pointers null the call
// only tells that the value exists.
LSTATUS copyOut(const std::vector<uint8_t>& bytes, uint8_t* data, DWORD* size) {
    if (!size) return data ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
    const DWORD need = static_cast<DWORD>(bytes.size());
    if (data && *size < need) {
        *size = need;
        return ERROR_MORE_DATA;
    }
    // Skipping empty values avoids passing memcpy the null pointer an empty vector may return.
    if (data && need) std::memcpy(data, bytes.data(), need);
    *size = need;
    return ERROR_SUCCESS;
}

// The buffer must hold the terminator, but the length given back leaves it out: "Run" needs 4 and
// reports 3. When the buffer is too small, *nameLength is left unchanged.
LSTATUS copyName(const std::string& stored, char* name, DWORD* nameLength) {
    if (!name || !nameLength) return ERROR_INVALID_PARAMETER;
    if (stored.size() + 1 > *nameLength) return ERROR_MORE_DATA;
    std::memcpy(name, stored.c_str(), stored.size() + 1);
    *nameLength = static_cast<DWORD>(stored.size());
    return ERROR_SUCCESS;
}

// File names in a key directory, sorted, of subkeys (dirs) or values.
std::vector<std::string> listEntries(const KeyObject& k, bool keys, int& err) {
    std::vector<std::string> out;
    err = 0;
    // Opens "." afresh instead of duplicating dir: duplicates share one read position, so two
    // threads listing the same key would disturb each other.
    UniqueFd fd(::openat(k.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        err = errno;
        return out;
    }
    DIR* d = ::fdopendir(fd.get());
    if (!d) {
        err = errno;
        return out;
    }
    // From here closedir closes the descriptor; without the release it would be closed twice.
    fd.release(); // the stream's now
    while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (keys ? isKeyDirName(n) : isValueFileName(n)) out.emplace_back(n);
    }
    ::closedir(d);
    // readdir promises no order, and the enumeration calls use an index into this list. Adding or
    // deleting an entry between two calls can still shift the indexes.
    std::sort(out.begin(), out.end());
    return out;
}

// Reverses the %XX form: "my%20key" becomes "my key". A "%" with fewer than two characters after
// it is copied as it stands.
std::string unescape(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out.push_back(static_cast<char>(
                std::strtoul(std::string(s.substr(i + 1, 2)).c_str(), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Prefers the name file, which keeps the original case. The fallback drops the key suffix and
// unescapes the rest, which gives the lower-cased name.
std::string storedKeyName(const KeyObject& k, const std::string& dirName) {
    std::string name;
    UniqueFd fd(openDirAt(k.dir.get(), dirName));
    if (fd && readFileAt(fd.get(), std::string(kKeyNameFile), name, kMaxKeyNameLength) == 0 &&
        !name.empty())
        return name;
    return unescape(std::string_view(dirName).substr(0, dirName.size() - kKeySuffix.size()));
}

// Resolves the parent of the last name and that name's directory entry.
LSTATUS openParentOf(HKEY key, const char* subKey, KeyPtr& parent, std::string& last,
                     bool& resolver) {
    KeyPtr base;
    if (LSTATUS r = lookupKey(key, base)) return r;
    std::vector<std::string> names;
    if (LSTATUS r = splitPath(subKey, names)) return r;
    // An empty path would name the handle's own key, which has no parent to work from here.
    if (names.empty()) return ERROR_INVALID_PARAMETER;
    std::vector<std::string> full = base->logical;
    for (auto& n : names)
        full.push_back(foldName(n));
    resolver = base->resolver || underResolverKey(full);
    // parent and last are not filled in this case, so callers must check resolver before using
    // them.
    if (resolver) return ERROR_SUCCESS;
    last = names.back();
    names.pop_back();
    // The last name was taken off, so this opens its parent, or the base key again when there was
    // just one name. Nothing is created.
    return openPath(base, names, false, base->access, parent, nullptr);
}

// Values do not count, so a key that holds only values can still be deleted by RegDeleteKeyA.
bool hasSubkeys(int dirfd) {
    UniqueFd fd(::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return false;
    DIR* d = ::fdopendir(fd.get());
    if (!d) return false;
    fd.release(); // the stream's now
    bool found = false;
    while (dirent* e = ::readdir(d))
        if (isKeyDirName(e->d_name)) found = true;
    ::closedir(d);
    return found;
}

// Takes a key out of its parent in one rename, then removes what was below it.
LSTATUS removeKeyDir(const KeyObject& parent, const std::string& dirName) {
    const std::string temp = newTempName();
    // The temporary name is announced before the rename, because the change can be noticed as soon
    // as the rename happens; it is withdrawn if the rename fails.
    parent.changes->noteOwnWrite(temp);
    if (::renameat(parent.dir.get(), dirName.c_str(), parent.dir.get(), temp.c_str()) != 0) {
        int err = errno;
        parent.changes->forgetOwnWrite(temp);
        return keyFailure(parent, err);
    }
    // The key is already gone under its own name, so the slower removal cannot expose a
    // half-deleted key. Handles still open on it get ERROR_KEY_DELETED once its directory has been
    // removed.
    removeTreeAt(parent.dir.get(), temp);
    return ERROR_SUCCESS;
}

} // namespace

// An empty variable counts as unset. Trailing slashes go, except for "/" itself: makeHiveRoot
// would otherwise take the hive directory for a parent and make it with mode 0755.
std::string registryHiveDir() {
    const char* env = std::getenv(kHiveEnvVar);
    std::string dir = env && *env ? env : kDefaultHiveDir;
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

LSTATUS RegOpenKeyA(HKEY key, const char* subKey, HKEY* result) {
    return openCommon(key, subKey, false, KEY_ALL_ACCESS, result, nullptr);
}

LSTATUS RegOpenKeyExA(HKEY key, const char* subKey, DWORD, REGSAM desired, HKEY* result) {
    return openCommon(key, subKey, false, desired, result, nullptr);
}

LSTATUS RegCreateKeyExA(HKEY key, const char* subKey, DWORD, const char*, DWORD, REGSAM desired,
                        const SECURITY_ATTRIBUTES*, HKEY* result, DWORD* disposition) {
    // Every key is made 0700 with 0600 values, so the Administrators-only
    // descriptor and the plain one both come out as that.
    return openCommon(key, subKey, true, desired, result, disposition);
}

LSTATUS RegCloseKey(HKEY key) {
    if (reinterpret_cast<uintptr_t>(key) == kHklmValue) return ERROR_SUCCESS;
    KeyPtr k = handles().remove(key);
    if (!k) return ERROR_INVALID_HANDLE;
    // Done explicitly because another call may still hold the key, so its destruction may come
    // later than the close.
    k->changes->closeAll();
    return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExA(HKEY key, const char* valueName, DWORD*, DWORD* type, uint8_t* data,
                         DWORD* size) {
    KeyPtr k;
    if (LSTATUS r = lookupKey(key, k)) return r;
    if (!k->may(KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    std::string name;
    if (LSTATUS r = checkValueName(valueName, name)) return r;
    StoredValue v;
    if (LSTATUS r = readValue(*k, name, v)) return r;
    LSTATUS r = copyOut(v.data, data, size);
    // The type is also given with ERROR_MORE_DATA, so a caller can learn type and size in one
    // call.
    if (type && (r == ERROR_SUCCESS || r == ERROR_MORE_DATA)) *type = v.type;
    return r;
}

LSTATUS RegSetValueExA(HKEY key, const char* valueName, DWORD, DWORD type, const uint8_t* data,
                       DWORD size) {
    KeyPtr k;
    if (LSTATUS r = lookupKey(key, k)) return r;
    if (!k->may(KEY_SET_VALUE) || k->resolver) return ERROR_ACCESS_DENIED;
    std::string name;
    if (LSTATUS r = checkValueName(valueName, name)) return r;
    // Null data is fine for an empty value, but not with a size above 0.
    if (size > kMaxValueDataSize || (!data && size)) return ERROR_INVALID_PARAMETER;
    const std::string fileName = valueFileName(name);
    // Refused, since writing would destroy a different value that shares the shortened file name.
    if (fileNameTaken(*k, name, fileName)) return ERROR_ACCESS_DENIED;
    const std::string bytes = encodeValue(type, name, data, size);
    const std::string temp = newTempName();
    // The same temporary name goes to the change tracker and to replaceFileAt, so the write can be
    // matched to this handle.
    k->changes->noteOwnWrite(temp);
    int err = replaceFileAt(k->dir.get(), temp, fileName, bytes);
    if (err) {
        k->changes->forgetOwnWrite(temp);
        return keyFailure(*k, err);
    }
    return ERROR_SUCCESS;
}

LSTATUS RegDeleteValueA(HKEY key, const char* valueName) {
    KeyPtr k;
    if (LSTATUS r = lookupKey(key, k)) return r;
    if (!k->may(KEY_SET_VALUE) || k->resolver) return ERROR_ACCESS_DENIED;
    std::string name;
    if (LSTATUS r = checkValueName(valueName, name)) return r;
    const std::string fileName = valueFileName(name);
    // The file belongs to another long name, so the value asked for does not exist.
    if (fileNameTaken(*k, name, fileName)) return ERROR_FILE_NOT_FOUND;
    const std::string temp = newTempName();
    k->changes->noteOwnWrite(temp);
    // Moves the file to an announced name instead of unlinking it directly, so the deletion can be
    // tied to this handle. The value is gone once this succeeds, and the unlink that follows only
    // frees the space.
    if (::renameat(k->dir.get(), fileName.c_str(), k->dir.get(), temp.c_str()) != 0) {
        int err = errno;
        k->changes->forgetOwnWrite(temp);
        return err == ENOENT ? ERROR_FILE_NOT_FOUND : keyFailure(*k, err);
    }
    ::unlinkat(k->dir.get(), temp.c_str(), 0);
    return ERROR_SUCCESS;
}

LSTATUS RegDeleteKeyA(HKEY key, const char* subKey) {
    KeyPtr parent;
    std::string last;
    bool resolver = false;
    if (LSTATUS r = openParentOf(key, subKey, parent, last, resolver)) return r;
    if (resolver) return ERROR_ACCESS_DENIED;
    const std::string dirName = keyDirName(last);
    UniqueFd fd(openDirAt(parent->dir.get(), dirName));
    if (!fd) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : keyFailure(*parent, errno);
    // Only a key without subkeys may go this way; RegDeleteTreeA takes the rest along.
    if (hasSubkeys(fd.get())) return ERROR_ACCESS_DENIED;
    return removeKeyDir(*parent, dirName);
}

LSTATUS RegDeleteTreeA(HKEY key, const char* subKey) {
    if (subKey && *subKey) {
        KeyPtr parent;
        std::string last;
        bool resolver = false;
        if (LSTATUS r = openParentOf(key, subKey, parent, last, resolver)) return r;
        if (resolver) return ERROR_ACCESS_DENIED;
        const std::string dirName = keyDirName(last);
        struct stat st {};
        if (::fstatat(parent->dir.get(), dirName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT ? ERROR_FILE_NOT_FOUND : keyFailure(*parent, errno);
        // One rename removes the whole subtree from view, so it is not walked key by key
        // beforehand.
        return removeKeyDir(*parent, dirName);
    }
    KeyPtr k;
    if (LSTATUS r = lookupKey(key, k)) return r;
    if (k->resolver || !k->may(KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    int err = 0;
    // Empties the key but keeps it and its handle usable: subkeys first, then values. The first
    // subkey that cannot be removed ends the call, leaving the values in place.
    for (auto& dirName : listEntries(*k, true, err))
        if (LSTATUS r = removeKeyDir(*k, dirName)) return r;
    if (err) return keyFailure(*k, err);
    for (auto& fileName : listEntries(*k, false, err)) {
        StoredValue v;
        // A readable value goes through RegDeleteValueA, which announces the change; a damaged
        // file has no usable name and is unlinked directly.
        if (readValueFile(*k, fileName, v) == ERROR_SUCCESS)
            RegDeleteValueA(key, v.name.c_str());
        else
            ::unlinkat(k->dir.get(), fileName.c_str(), 0);
    }
    return err ? keyFailure(*k, err) : ERROR_SUCCESS;
}

LSTATUS RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* nameLength, DWORD*, char* keyClass,
                      DWORD* classLength, FILETIME* lastWrite) {
    KeyPtr k;
    if (LSTATUS r = lookupKey(key, k)) return r;
    if (!k->may(KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
    // The resolver key has no directory to list, so this must come before listEntries.
    if (k->resolver) return ERROR_NO_MORE_ITEMS;
    int err = 0;
    auto entries = listEntries(*k, true, err);
    if (err) return keyFailure(*k, err);
    if (index >= entries.size()) return ERROR_NO_MORE_ITEMS;
    const std::string stored = storedKeyName(*k, entries[index]);
    if (LSTATUS r = copyName(stored, name, nameLength)) return r;
    // Key classes are not stored, so the class comes back empty.
    if (keyClass && classLength && *classLength > 0) {
        keyClass[0] = 0;
        *classLength = 0;
    }
    if (lastWrite) {
        struct stat st {};
        uint64_t ft = 0;
        // FILETIME counts 100 ns units from 1601, and Unix time starts 11644473600 seconds later,
        // so Unix time 0 becomes 116444736000000000. If the directory has vanished meanwhile, the
        // time stays 0.
        if (::fstatat(k->dir.get(), entries[index].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            ft = (static_cast<uint64_t>(st.st_mtim.tv_sec) + 11644473600ull) * 10000000ull +
                 static_cast<uint64_t>(st.st_mtim.tv_nsec) / 100;
        lastWrite->dwLowDateTime = static_cast<DWORD>(ft);
        lastWrite->dwHighDateTime = static_cast<DWORD>(ft >> 32);
    }
    return ERROR_SUCCESS;
}

LSTATUS RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* nameLength, DWORD*, DWORD* type,
                      uint8_t* data, DWORD* size) {
    KeyPtr k;
    if (LSTATUS r = lookupKey(key, k)) return r;
    if (!k->may(KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    StoredValue v;
    if (k->resolver) {
        // The two resolver values are listed in alphabetical order, matching the sorted order of
        // stored ones.
        static const char* const names[] = {kNameServerValue, kSearchListValue};
        if (index >= 2) return ERROR_NO_MORE_ITEMS;
        resolverValue(*k, names[index], v);
    } else {
        int err = 0;
        auto entries = listEntries(*k, false, err);
        if (err) return keyFailure(*k, err);
        if (index >= entries.size()) return ERROR_NO_MORE_ITEMS;
        // A damaged file still takes up an index and returns its error there, so a caller can step
        // past it.
        if (LSTATUS r = readValueFile(*k, entries[index], v)) return r;
    }
    // The name is copied before the data, so with ERROR_MORE_DATA from the data buffer it has
    // already been filled in.
    if (LSTATUS r = copyName(v.name, name, nameLength)) return r;
    LSTATUS r = copyOut(v.data, data, size);
    if (type && (r == ERROR_SUCCESS || r == ERROR_MORE_DATA)) *type = v.type;
    return r;
}

LSTATUS RegNotifyChangeKeyValue(HKEY key, int32_t watchSubtree, DWORD filter,
                                kernel::EventObject* event, int32_t async) {
    KeyPtr k;
    if (LSTATUS r = lookupKey(key, k)) return r;
    if (!k->may(KEY_NOTIFY)) return ERROR_ACCESS_DENIED;
    // The filter must have at least one known bit and no others: 5 is accepted, 0 and 16 are not.
    // It is checked here but not passed on to the watch.
    if (watchSubtree || filter == 0 || (filter & ~kKnownNotifyFilters))
        return ERROR_INVALID_PARAMETER;
    if (async) {
        if (!event) return ERROR_INVALID_PARAMETER;
        return k->changes->arm(event) ? ERROR_SUCCESS : ERROR_KEY_DELETED;
    }
    // Blocks without holding the table's lock, so other threads can go on using handles, including
    // closing this one.
    return k->changes->waitForChange() ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

LSTATUS RegCancelChangeNotify(HKEY key, kernel::EventObject* event) {
    KeyPtr k;
    if (LSTATUS r = lookupKey(key, k)) return r;
    k->changes->disarm(event);
    return ERROR_SUCCESS;
}
