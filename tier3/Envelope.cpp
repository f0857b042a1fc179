/*
 * Names, writes and deletes the spool files of stored mail, and keeps the sender and recipients
 * that belong to one message. An id is built from the time, a counter and random bits; a
 * MessageFile picks one whose names are free, creates the file on the first write and buffers
 * through a C stream until close() pushes the bytes to the disk. Only close() tells whether they
 * arrived, so its result must be read before the file is relied on. Envelope owns at most one
 * MessageFile at a time. Writers in different threads share the id counter and the directory
 * syncs.
 */
#include "tier3/Envelope.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "foundation/LockBase.h"
#include "foundation/Md5Digest.h"
#include "foundation/TextUtils.h"
#include "foundation/Trace.h"
#include "platform/kernel/Clock.h"
#include "platform/kernel/SyncGroup.h"
#include "tier3/QueryBuffer.h"
#include "tier3/SpareSpoolFiles.h"

namespace {

constexpr const char* kSpoolExtension = ".EML";
constexpr const char* kOldSpoolExtension = ".MSG";
// Seconds between 1980-01-01 and the origin of the id's 31-day-month calendar.
constexpr uint32_t kIdEpochOffset = 13049344;
constexpr mode_t kSpoolFileMode = 0600;
constexpr const char* kCrLf = "\r\n";

// Built on first use, so an id generated while other static objects are still being constructed
// finds a working lock.
CriticalLock& idLock() {
    static CriticalLock lock;
    return lock;
}

uint16_t idCounter = 0; // guarded by idLock

std::string spoolPath(const MessageId& id, const char* extension) {
    char name[kSpoolNameLength + 1];
    std::snprintf(name, sizeof name, "B%08X%08X%08X%s", id.d0, id.d1, id.d2, extension);
    return mailDirectory() + name;
}

bool pathExists(const std::string& path) {
    // lstat looks at the name itself, so a dangling symbolic link counts as taken too. A failure
    // for another reason reads as free; the exclusive create in MessageFile::open() then has the
    // last word.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Whether syncing a new file also makes its name durable. On ext4 (with or
// without a journal it syncs the new entry's directory), XFS and Btrfs (both log
// the name with the file) it does, so the directory needs no sync of its own;
// elsewhere it gets one.
bool fileSyncKeepsName(const std::string& dir) {
    constexpr unsigned long kExt4 = 0xEF53, kXfs = 0x58465342, kBtrfs = 0x9123683E;
    struct statfs fs {};
    // When the file system cannot be identified, the answer is the slower one: sync the directory
    // explicitly.
    if (::statfs(dir.c_str(), &fs) != 0) return false;
    const auto type = static_cast<unsigned long>(fs.f_type);
    return type == kExt4 || type == kXfs || type == kBtrfs;
}

// Spool files created so far (counted once their data is on the disk), and the
// directory syncs that make their names durable, shared by concurrent writers.
std::atomic<uint64_t> spoolFilesCreated{0};
kernel::SyncGroup directorySyncs;

// Makes the new names durable: without this a crash may lose the file.
bool syncDirectory() {
    static std::mutex known;
    static std::string knownDir;
    static bool keepsName = false;
    const std::string dir = mailDirectory();
    {
        std::lock_guard<std::mutex> g(known);
        if (dir != knownDir) {
            knownDir = dir;
            keepsName = fileSyncKeepsName(dir);
        }
        if (keepsName) return true;
    }
    // The number is taken after the file exists and its data is synced. The lambda reads the count
    // before it calls fsync, so the files numbered up to that value already had their names in the
    // directory. Reading it afterwards could claim a name that the sync missed.
    const uint64_t mine = ++spoolFilesCreated;
    return directorySyncs.syncUpTo(mine, [&dir](uint64_t& upto) {
        upto = spoolFilesCreated.load();
        const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool ok = ::fsync(fd) == 0;
        ::close(fd);
        return ok;
    });
}

} // namespace

void MessageId::generate(uint32_t salt) {
    do {
        const uint32_t r = messageIdSource().next();
        kernel::SystemTime t;
        uint16_t count;
        {
            LockGuard g(idLock());
            t = kernel::localTime();
            count = ++idCounter;
        }
        // Giving each month 31 slots keeps the day numbers of different dates apart without a
        // calendar table. 29 February 2024 gives (2 + 24288) * 31 + 29 = 753019 and 1 March gives
        // 753022; the two numbers between stay unused.
        const uint32_t days = (uint32_t{t.month} + 12u * t.year) * 31u + t.day;
        d0 = t.second + 60u * (t.minute + 60u * (t.hour + 24u * days) + kIdEpochOffset);
        // The random word is split over two id words. With r = 0x12345678 and count = 9, d1 is
        // 0x1234 ^ salt and d2 is 0x56780009, so ids made within one second still differ by the
        // counter until its 16 bits wrap.
        d1 = (r >> 16) ^ salt;
        d2 = (r << 16) | count;
    } while (isZero());
}

std::string MessageId::toHex() const {
    char text[25];
    std::snprintf(text, sizeof text, "%08X%08X%08X", d0, d1, d2);
    return text;
}

std::string MessageId::emlPath() const {
    return spoolPath(*this, kSpoolExtension);
}

std::string MessageId::msgPath() const {
    return spoolPath(*this, kOldSpoolExtension);
}

uint64_t MessageId::emlExists() const {
    struct stat st {};
    if (::stat(emlPath().c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

int32_t MessageId::deleteEml() const {
    const std::string path = emlPath();
    // Freeing the blocks first keeps that work out of the directory's lock,
    // which every other create and removal in the mail directory waits for.
    (void)::truncate(path.c_str(), 0);
    // Only the unlink decides the result: a failed truncate is ignored, and a file that is already
    // gone gives -1.
    const int r = ::unlink(path.c_str());
    Trace(TraceCategory::General, TraceLevel::Detail, "Delete %s", path.c_str());
    return r == 0 ? 0 : -1;
}

std::string MessageId::keyFilter() const {
    QueryBuffer q;
    q.format("MSGID1=%ld .AND. MSGID2=%ld .AND. MSGID3=%ld", tableWord(d0), tableWord(d1),
             tableWord(d2));
    return q.take();
}

void MessageId::store(TableHandle& handle, int32_t first) const {
    handle.setLong(first, tableWord(d0));
    handle.setLong(first + 1, tableWord(d1));
    handle.setLong(first + 2, tableWord(d2));
}

MessageId MessageId::load(TableHandle& handle, int32_t first) {
    int32_t w[3] = {0, 0, 0};
    for (int32_t i = 0; i < 3; ++i)
        handle.getLong(first + i, w[i]);
    return MessageId(idWord(w[0]), idWord(w[1]), idWord(w[2]));
}

// If kOpenAttempts ids in a row are taken, the last one stands. Nothing is created here; the name
// is claimed in open().
MessageFile::MessageFile(uint32_t salt) : salt_(salt) {
    // An id whose names are taken would end up overwriting or shadowing a message.
    for (int i = 0; i < kOpenAttempts; ++i) {
        id_.generate(salt_);
        if (!pathExists(id_.emlPath()) && !pathExists(id_.msgPath())) break;
    }
}

MessageFile::~MessageFile() {
    if (file_) std::fclose(file_);
}

int32_t MessageFile::open() {
    if (file_) return 0;
    if (id_.emlPath().size() + 1 > kMailPathMax) {
        Trace(TraceCategory::General, TraceLevel::Error, "D> Spool path too long: %s",
              id_.emlPath().c_str());
        return -1;
    }
    int fd = -1;
    if (created_) {
        // Our own file again: start it over, as "w+b" would.
        fd = ::open(id_.emlPath().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                    kSpoolFileMode);
    } else {
        for (int i = 0; i < kOpenAttempts; ++i) {
            // take() answers with a descriptor, -1 or -2. The -2 is turned into EEXIST, so a name
            // found taken by either route leads to the same retry with a fresh id, while other
            // errors end the loop.
            fd = spareSpoolFiles().take(id_.emlPath());
            if (fd == -1) // no spare: the file is made here
                fd = ::open(id_.emlPath().c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kSpoolFileMode);
            else if (fd == -2)
                fd = -1, errno = EEXIST;
            if (fd >= 0 || errno != EEXIST) break;
            id_.generate(salt_); // never overwrite another message
        }
    }
    if (fd < 0) {
        Trace(TraceCategory::General, TraceLevel::Error, "D> Cannot create %s: %s",
              id_.emlPath().c_str(), std::strerror(errno));
        return -1;
    }
    // Set before fdopen, because the file is on disk from here on. If fdopen fails, the next
    // open() takes the truncating branch instead of colliding with this object's own file.
    created_ = true;
    file_ = ::fdopen(fd, "w+b");
    if (!file_) {
        ::close(fd);
        return -1;
    }
    lastClose_ = -1;
    return 0;
}

int32_t MessageFile::putChar(int c) {
    if (open() != 0) return -1;
    return std::fputc(c, file_) == EOF ? -1 : 0;
}

int32_t MessageFile::writeLine(std::string_view text, bool lineEnd) {
    // Writing opens the file on demand. A write after close() therefore reopens it truncated, and
    // what was written before is gone.
    if (open() != 0) return -1;
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), file_) != text.size()) return -2;
    if (lineEnd && std::fwrite(kCrLf, 1, 2, file_) != 2) return -3;
    return 0;
}

int32_t MessageFile::close() {
    if (!file_) return lastClose_;
    int err = 0;
    // ferror also catches a failed earlier write whose result the caller ignored. errno may be 0
    // by then, so EIO stands in to keep the failure visible.
    if (std::fflush(file_) != 0 || std::ferror(file_)) err = errno ? errno : EIO;
    if (!err && ::fdatasync(::fileno(file_)) != 0) err = errno;
    // Runs after an error as well, so that the stream and its descriptor are released; the first
    // error is the one kept.
    if (std::fclose(file_) != 0 && !err) err = errno;
    file_ = nullptr;
    // The directory is synced only after the data, and once per object: a reopen truncates the
    // same file, whose name is already durable.
    if (!err && !dirSynced_) {
        if (!syncDirectory()) err = errno;
        dirSynced_ = err == 0;
    }
    if (err)
        Trace(TraceCategory::General, TraceLevel::Error, "D> Spool file %s not written: %s",
              id_.emlPath().c_str(), std::strerror(err));
    lastClose_ = err ? -1 : 0;
    return lastClose_;
}

Envelope::~Envelope() {
    reset();
}

void Envelope::dropFile() {
    // Closing explicitly gives the file its flush and sync; the destructor of MessageFile alone
    // would only fclose it. The result is dropped here, so a caller who needs it calls closeFile()
    // first.
    if (file_ && file_->isOpen()) file_->close();
    file_.reset();
}

void Envelope::reset() {
    sender_.clear();
    dropFile();
    recipients_.clear();
    priority_ = kDefaultPriority;
}

int32_t Envelope::setSender(std::string user, std::string domain) {
    try {
        sender_.assign(std::move(user), std::move(domain));
        return 0;
    } catch (...) {
        sender_.clear();
        return -1;
    }
}

int32_t Envelope::copySender(const email& address) {
    sender_.assignFrom(address);
    return 0;
}

int32_t Envelope::addRecipient(std::string user, std::string domain) {
    auto entry = std::make_unique<RecipientEntry>();
    entry->assign(std::move(user), std::move(domain));
    if (entry->isEmpty()) throw 1;
    recipients_.push_back(std::move(entry));
    return 0;
}

int32_t Envelope::addRecipientText(std::string_view text, RecipientEntry** out) {
    if (out) *out = nullptr;
    auto entry = std::make_unique<RecipientEntry>();
    const int32_t r = entry->parsePath(text);
    if (r != kAddressParsed) return r;
    if (entry->isEmpty()) return kAddressInvalid;
    // The pointer refers to the heap object, so it stays valid when the vector grows, and ends
    // with removeRecipient() or reset().
    if (out) *out = entry.get();
    recipients_.push_back(std::move(entry));
    return 0;
}

bool Envelope::removeRecipient(const RecipientEntry* entry) {
    // Matches by object identity, not by address text, so of two equal recipients just the given
    // one goes. The erase frees it.
    auto it = std::find_if(recipients_.begin(), recipients_.end(),
                           [entry](const auto& p) { return p.get() == entry; });
    if (it == recipients_.end()) return false;
    recipients_.erase(it);
    return true;
}

int32_t Envelope::newMessageFile(uint32_t salt) {
    // Tested before dropFile(), so a refusal leaves the file held before untouched.
    if (recipients_.empty()) return -1;
    dropFile();
    file_ = std::make_unique<MessageFile>(salt);
    return 0;
}

int32_t Envelope::closeFile() {
    if (!file_) return -1;
    return file_->close();
}

void Envelope::setPriority(int32_t priority) {
    priority_ = (priority >= 0 && priority <= kLowestPriority) ? static_cast<uint8_t>(priority)
                                                               : kDefaultPriority;
}
