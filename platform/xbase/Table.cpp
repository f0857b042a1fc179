/*
 * Opens, reads, changes and rewrites table files and their memo files; handles on one file share a
 * TableFile. A Table holds one row in record_ and buffers its changes. Moving on, flushing or
 * closing sends them through writePending(), which takes the whole-table lock and then the latch,
 * stores memo texts, writes the row and updates the indexes. The generation tells other handles
 * that their read-ahead is stale, and writeSeq numbers the row writes so that flushes can share a
 * sync. Whole-file rewrites are built under a temporary name and then renamed into place.
 */
#include "platform/xbase/Table.h"

#include "platform/kernel/SyncGroup.h"
#include "platform/kernel/UniqueFd.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace xbase {

namespace {

constexpr mode_t kFileMode = 0600;
constexpr size_t kReadAheadBytes = 64 * 1024;
// A ".new" file is no part of the table until it is renamed. A ".commit" file beside the data file
// says that the ".new" files are complete.
constexpr char kNewSuffix[] = ".new";
constexpr char kCommitSuffix[] = ".commit";
constexpr char kDataExtension[] = ".DBF";
constexpr char kMemoExtension[] = ".FPT";

// Called with a step number at chosen points of a write, such as between an appended row and the
// new count; null does nothing.
std::atomic<FaultHook> faultHook{nullptr};
void fault(int step) {
    if (FaultHook h = faultHook.load()) h(step);
}

using kernel::UniqueFd;

// pread may deliver fewer bytes than asked or be interrupted, so the loop goes on from where it
// stopped. Meeting the end of the file early is a failure and leaves buf partly filled. The
// explicit offset lets readers share one descriptor without moving each other's position.
bool readAll(int fd, void* buf, size_t len, uint64_t off) {
    auto* p = static_cast<uint8_t*>(buf);
    while (len > 0) {
        ssize_t n = ::pread(fd, p, len, off_t(off));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= size_t(n);
        off += uint64_t(n);
    }
    return true;
}

// A failure part way leaves the bytes written so far in the file, so callers order their writes
// with that in mind.
bool writeAll(int fd, const void* buf, size_t len, uint64_t off) {
    auto* p = static_cast<const uint8_t*>(buf);
    while (len > 0) {
        ssize_t n = ::pwrite(fd, p, len, off_t(off));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= size_t(n);
        off += uint64_t(n);
    }
    return true;
}

std::string dirOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Syncing a file covers its contents; a new, renamed or linked name is sure to last through a
// crash only after its directory is synced too.
bool syncDirectory(const std::string& dir) {
    UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return d.valid() && ::fsync(d.get()) == 0;
}

// lstat does not follow links, so a symbolic link that leads nowhere still counts as existing.
bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// The mail directory belongs to one process: an exclusive flock on a lock file,
// taken at the first table call in a directory and kept until the process ends.
int32_t lockDirectory(const std::string& dir) {
    static std::mutex mutex;
    // Keyed by the resolved path, so two spellings of one directory share an entry. A second
    // descriptor on the lock file would conflict with the first one's flock even inside this
    // process.
    static std::map<std::string, int> held;
    char real[PATH_MAX];
    if (!::realpath(dir.c_str(), real)) return kErrOpen;
    std::lock_guard<std::mutex> g(mutex);
    if (held.count(real)) return kOk;
    std::string name = std::string(real) + "/" + kDirectoryLockName;
    UniqueFd fd(::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode));
    if (!fd) return kErrOpen;
    // LOCK_NB makes a directory held by another process fail at once instead of waiting, perhaps
    // for that process's whole life.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return kErrLock;
    // release() gives the descriptor to the map without closing it, since closing it would drop
    // the lock.
    held.emplace(real, fd.release());
    return kOk;
}

// Cuts the last four characters whatever their case, so "a.dbf" and "a.DBF" both give "a". The
// path must end in such an extension.
std::string baseOf(const std::string& dbfPath) {
    return dbfPath.substr(0, dbfPath.size() - (sizeof(kDataExtension) - 1));
}

std::string memoPathFor(const std::string& dbfPath) {
    // A memo file found on disk keeps its own spelling, such as "a.fpt"; the standard extension is
    // used only when there is none.
    std::string base = baseOf(dbfPath);
    std::string found = findFile(base + kMemoExtension);
    return found.empty() ? base + kMemoExtension : found;
}

// Finishes or undoes a memo compression that a crash interrupted: with the
// commit mark the new files are complete and take their places, without it
// they are dropped. False when nothing of one is left beside the data file
// (a memo file's new copy alone is dropped once the memo file is known).
bool recoverInterrupted(const std::string& dbfPath) {
    std::string dbfNew = dbfPath + kNewSuffix;
    std::string mark = dbfPath + kCommitSuffix;
    if (!exists(mark) && !exists(dbfNew)) return false;
    std::string fptPath = memoPathFor(dbfPath);
    std::string fptNew = fptPath + kNewSuffix;
    if (exists(mark)) {
        // Each rename is made only while its new file is still there, so a recovery that is cut
        // short can run again and passes over what has already moved.
        if (exists(dbfNew)) ::rename(dbfNew.c_str(), dbfPath.c_str());
        if (exists(fptNew)) ::rename(fptNew.c_str(), fptPath.c_str());
        // The renames must reach the disk before the mark goes. If the mark vanished first, a
        // crash could leave a complete new file that the next recovery drops as unfinished.
        syncDirectory(dirOf(dbfPath));
        ::unlink(mark.c_str());
        syncDirectory(dirOf(dbfPath));
    } else {
        if (exists(dbfNew)) ::unlink(dbfNew.c_str());
        if (exists(fptNew)) ::unlink(fptNew.c_str());
    }
    return true;
}

} // namespace

// One data file (and its memo file) shared by every Table open on it in this
// process: descriptors, layout, the I/O latch and the whole-table lock.
class TableFile {
  public:
    std::string dbfPath, fptPath;
    UniqueFd dbf, fpt;
    TableLayout layout;
    // Atomic, so handles can read it without the latch. Once the file is shared it changes only
    // with the latch held exclusively, which is why load() checks it a second time under the
    // latch.
    std::atomic<uint32_t> recordCount{0};
    MemoHeader memo;
    // The size of the memo file in bytes, kept up by writeMemo(); readMemo() checks blocks against
    // it without asking the system.
    uint64_t memoSize = 0;
    std::shared_mutex io;                // short: one read or write at a time
    std::atomic<uint64_t> generation{1}; // changes with every write
    // Indexes in memory, read and changed under io like the rows.
    std::vector<std::unique_ptr<MemoryIndex>> indexes;
    // Group commit: every write takes the next number of writeSeq (under io);
    // a sync covers every write numbered up to what it read before it began.
    uint64_t writeSeq = 0;
    uint64_t memoSeq = 0; // the last write that wrote memo blocks
    kernel::SyncGroup syncs;
    // The last memo write known to be on disk. While memoSeq is no greater, a sync leaves the memo
    // file out.
    uint64_t syncedMemoSeq = 0;
    // The whole-table lock belongs to a thread; its Tables on one file share it,
    // so a thread that locks through a second handle does not wait for itself.
    std::mutex lockMutex;
    std::condition_variable lockFree;
    std::thread::id owner;
    // How many Tables of the owner hold the lock. With two, the lock is free only after both have
    // let go.
    uint32_t holders = 0;

    // Called with io held exclusively: a row changes from old to row.
    void reindex(uint32_t recNo, const uint8_t* old, const uint8_t* row) {
        // Only live rows are indexed, so a deletion is a remove, a recall is an add, and an edit
        // that alters the key is both. old must be the row as it stood on disk before the write,
        // because it yields the key to remove.
        const bool wasLive = old[0] != kDeletedMark, isLive = row[0] != kDeletedMark;
        for (auto& ix : indexes) {
            if (wasLive && isLive && ix->sameKey(old, row)) continue;
            if (wasLive) ix->remove(recNo, old);
            if (isLive) ix->add(recNo, row);
        }
    }

    // Called with io held exclusively: every live row into the given indexes.
    int32_t scanInto(const std::vector<MemoryIndex*>& targets) {
        const uint32_t len = layout.recordLength;
        const uint32_t count = recordCount.load();
        // The buffer holds whole rows: for rows of 100 bytes, 65536 / 100 * 100 gives 65500 bytes
        // or 655 rows. A row longer than the read-ahead size gets a buffer of its own length.
        std::vector<uint8_t> buf(std::max<size_t>(len, kReadAheadBytes / len * len));
        for (uint32_t r = 1; r <= count;) {
            // The last batch is cut to the rows left: with 1000 rows and batches of 655, the
            // second starts at row 656 and takes 1000 - 656 + 1 = 345.
            uint32_t n = std::min<uint32_t>(uint32_t(buf.size() / len), count - r + 1);
            if (!readAll(dbf.get(), buf.data(), size_t(n) * len, recordOffset(r))) return kErrRead;
            for (uint32_t i = 0; i < n; ++i) {
                const uint8_t* rec = buf.data() + size_t(i) * len;
                if (rec[0] == kDeletedMark) continue;
                for (MemoryIndex* ix : targets)
                    ix->add(r + i, rec);
            }
            r += n;
        }
        return kOk;
    }

    MemoryIndex* findIndex(const std::vector<int32_t>& fields) {
        // The field lists are compared in order, so the same fields in another order do not match.
        for (auto& ix : indexes)
            if (ix->fields() == fields) return ix.get();
        return nullptr;
    }

    // Returns once a sync that began after write number target has ended.
    int32_t syncUpTo(uint64_t target) {
        return syncs.syncUpTo(target,
                              [this](uint64_t& upto) {
                                  uint64_t memoUpto;
                                  UniqueFd dataFd, memoFd;
                                  {
                                      // Copies of the descriptors: a pack may swap them while we
                                      // sync, and writes go on meanwhile.
                                      std::shared_lock<std::shared_mutex> g(io);
                                      // Writers raise these numbers with the latch held
                                      // exclusively, so each write numbered up to here has
                                      // finished before the sync starts. A write made during the
                                      // sync has a higher number and waits for another one.
                                      upto = writeSeq;
                                      memoUpto = memoSeq;
                                      dataFd.reset(::fcntl(dbf.get(), F_DUPFD_CLOEXEC, 0));
                                      // The memo file is copied and synced only when blocks were
                                      // written after the last sync that covered it.
                                      if (fpt.valid() && memoUpto > syncedMemoSeq)
                                          memoFd.reset(::fcntl(fpt.get(), F_DUPFD_CLOEXEC, 0));
                                  }
                                  // If a pack swaps the files meanwhile, this syncs the old data
                                  // file; the new one was synced by writeNewFile() before it took
                                  // the name.
                                  bool ok = dataFd.valid() && ::fdatasync(dataFd.get()) == 0;
                                  if (memoUpto > syncedMemoSeq)
                                      ok = ok && memoFd.valid() && ::fdatasync(memoFd.get()) == 0;
                                  if (ok)
                                      syncedMemoSeq = memoUpto; // only the running sync touches it
                                  return ok;
                              })
                   ? kOk
                   : kErrWrite;
    }

    // True once the data file has been removed under us: it is no table any more.
    bool gone() {
        std::shared_lock<std::shared_mutex> g(io);
        struct stat st;
        // A removed file still works through an open descriptor, so its link count of 0 is what
        // gives it away. Replacing it by a rename has the same effect.
        return ::fstat(dbf.get(), &st) != 0 || st.st_nlink == 0;
    }

    uint64_t recordOffset(uint32_t recNo) const {
        // Records count from 1: with a header of 200 bytes and records of 50, record 3 starts at
        // 200 + 2 * 50 = 300. recNo must not be 0, since the unsigned subtraction would wrap. The
        // widening before the product lets files pass 4 GB.
        return uint64_t(layout.headerLength) + uint64_t(recNo - 1) * layout.recordLength;
    }

    int32_t load(const std::string& path) {
        dbfPath = path;
        dbf = UniqueFd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
        if (!dbf.valid()) return kErrOpen;
        uint8_t prefix[kHeaderPrefixSize];
        struct stat st;
        if (::fstat(dbf.get(), &st) != 0) return kErrRead;
        if (uint64_t(st.st_size) < kHeaderPrefixSize ||
            !readAll(dbf.get(), prefix, sizeof prefix, 0))
            return kErrDamaged;
        // The length of the header is taken from its fixed prefix and checked against the file's
        // size before a buffer of that length is made for the second read.
        uint32_t headerLength = headerLengthOf(prefix, sizeof prefix);
        if (headerLength == 0 || headerLength > uint64_t(st.st_size)) return kErrDamaged;
        std::vector<uint8_t> header(headerLength);
        if (!readAll(dbf.get(), header.data(), header.size(), 0)) return kErrRead;
        if (int32_t rc = parseHeader(header.data(), header.size(), layout)) return rc;
        if (int32_t rc = checkFileSize(layout, uint64_t(st.st_size))) return rc;
        recordCount = layout.recordCount;
        if (layout.hasMemo) return loadMemo();
        return kOk;
    }

    int32_t loadMemo() {
        std::string found = findFile(baseOf(dbfPath) + kMemoExtension);
        // A layout with memo fields needs its memo file: the open fails rather than giving a table
        // whose texts cannot be read.
        if (found.empty()) return kErrOpen;
        fptPath = found;
        fpt = UniqueFd(::open(found.c_str(), O_RDWR | O_CLOEXEC));
        if (!fpt.valid()) return kErrOpen;
        struct stat st;
        uint8_t h[kMemoBlockHeader];
        if (::fstat(fpt.get(), &st) != 0) return kErrRead;
        memoSize = uint64_t(st.st_size);
        if (memoSize < kMemoHeaderSize || !readAll(fpt.get(), h, sizeof h, 0)) return kErrDamaged;
        return parseMemoHeader(h, sizeof h, memoSize, memo);
    }

    // Writes a memo text into new blocks; the block number or 0 for an empty text.
    int32_t writeMemo(const std::string& text, uint32_t& block) {
        block = 0;
        if (text.empty()) return kOk;
        if (!fpt.valid()) return kErrMemo;
        uint64_t blocks = memoBlocksFor(text.size(), memo.blockSize);
        // Block numbers have 32 bits. The sum is made in 64 bits and before anything is written,
        // so a memo file that is full fails without being changed.
        if (uint64_t(memo.nextFree) + blocks > UINT32_MAX) return kErrWrite;
        std::string data(blocks * memo.blockSize, '\0');
        encodeMemoText(reinterpret_cast<uint8_t*>(data.data()), text);
        uint64_t off = uint64_t(memo.nextFree) * memo.blockSize;
        // The text goes into free blocks first and the pointer to the next free block follows, so
        // blocks that rows already name are not touched. If either write fails, nextFree in memory
        // stays as it was and the next text takes the same blocks again.
        if (!writeAll(fpt.get(), data.data(), data.size(), off)) return kErrWrite;
        uint8_t next[4];
        putBE32(next, uint32_t(memo.nextFree + blocks));
        if (!writeAll(fpt.get(), next, sizeof next, 0)) return kErrWrite;
        block = memo.nextFree;
        memo.nextFree = uint32_t(memo.nextFree + blocks);
        memoSize = std::max(memoSize, off + data.size());
        return kOk;
    }

    int32_t readMemo(uint32_t block, std::string& text) {
        text.clear();
        if (block == 0) return kOk;
        if (!fpt.valid()) return kErrMemo;
        uint64_t off = uint64_t(block) * memo.blockSize;
        uint8_t h[kMemoBlockHeader];
        // A block number comes from the row and may be damaged. The block must start past the
        // file's header and lie within the file, and so must the length it states, before memory
        // is set aside for the text.
        if (off < kMemoHeaderSize || off + kMemoBlockHeader > memoSize) return kErrMemo;
        if (!readAll(fpt.get(), h, sizeof h, off)) return kErrRead;
        uint64_t length = getBE32(h + 4);
        if (off + kMemoBlockHeader + length > memoSize) return kErrMemo;
        text.resize(length);
        if (length && !readAll(fpt.get(), text.data(), length, off + kMemoBlockHeader))
            return kErrRead;
        return kOk;
    }
};

namespace {

std::mutex registryMutex;
// Weak pointers let a file close with its last Table. The entry stays behind, expired, until the
// next open or forget() of that name.
std::map<std::string, std::weak_ptr<TableFile>> registry;

int32_t shareFile(const std::string& dbfPath, std::shared_ptr<TableFile>& out) {
    std::lock_guard<std::mutex> g(registryMutex);
    auto it = registry.find(dbfPath);
    if (it != registry.end()) {
        // A file still open is shared, unless it has lost its last link; then the name is loaded
        // afresh and the Tables on the old file keep it to themselves.
        if ((out = it->second.lock()) && !out->gone()) return kOk;
        out.reset();
        registry.erase(it);
    }
    // Recovery has to come before load(): a rename made afterwards would leave the new TableFile
    // with descriptors on the replaced files. It runs only when no open TableFile of this name can
    // be shared.
    const bool recovered = recoverInterrupted(dbfPath);
    auto file = std::make_shared<TableFile>();
    if (int32_t rc = file->load(dbfPath)) return rc;
    if (!recovered && file->fpt.valid()) {
        // A memo file's new copy without its data file's is a compression cut short.
        std::string fptNew = file->fptPath + kNewSuffix;
        if (exists(fptNew)) ::unlink(fptNew.c_str());
    }
    registry[dbfPath] = file;
    out = std::move(file);
    return kOk;
}

// Needs registryMutex held by the caller, unlike forget(), which takes it itself.
bool liveFile(const std::string& dbfPath) {
    auto it = registry.find(dbfPath);
    return it != registry.end() && !it->second.expired();
}

// A file renamed or removed by name is no longer the table of that name; the
// next open by name loads what is there then.
void forget(const std::string& path) {
    std::lock_guard<std::mutex> g(registryMutex);
    registry.erase(path);
}

// Writes a new file under a temporary name and syncs it.
int32_t writeNewFile(const std::string& path, const std::string& data, UniqueFd& out) {
    // A leftover of an earlier try is cut to nothing and reused. The descriptor given out goes on
    // working after the file is renamed, so pack() and memoCompress() take it over as the table's
    // own.
    out = UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode));
    if (!out.valid()) return kErrCreate;
    if (!writeAll(out.get(), data.data(), data.size(), 0) || ::fdatasync(out.get()) != 0) {
        ::unlink(path.c_str());
        return kErrWrite;
    }
    return kOk;
}

} // namespace

void setFaultHook(FaultHook hook) {
    faultHook = hook;
}

std::string findFile(const std::string& path) {
    // An exact match wins; otherwise the first directory entry equal but for case is returned in
    // its spelling on disk. Only the last part of the path is matched so loosely, the directory
    // has to be exact. An empty result means not found or a directory that cannot be read.
    if (exists(path)) return path;
    std::string dir = dirOf(path);
    size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    DIR* d = ::opendir(dir.c_str());
    if (!d) return {};
    std::string found;
    while (struct dirent* e = ::readdir(d)) {
        if (::strcasecmp(e->d_name, name.c_str()) == 0) {
            found = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) +
                    e->d_name;
            break;
        }
    }
    ::closedir(d);
    return found;
}

int32_t renameFile(const std::string& from, const std::string& to) {
    std::string source = findFile(from);
    if (source.empty()) return -1;
    std::string target = findFile(to);
    // An existing target is replaced under its own spelling, so that no second file appears that
    // differs only in case.
    if (target.empty()) target = to;
    // The source keeps a link under its new name, so gone() would not notice the move, and an open
    // by the old name would still be handed this file. That is why the registry must drop it here.
    forget(source);
    forget(target);
    if (::rename(source.c_str(), target.c_str()) != 0) return -1;
    syncDirectory(dirOf(target));
    return 0;
}

int32_t removeFile(const std::string& path) {
    std::string found = findFile(path);
    if (found.empty()) return -1;
    forget(found);
    if (::unlink(found.c_str()) != 0) return -1;
    return 0;
}

int32_t linkFile(const std::string& from, const std::string& to) {
    std::string source = findFile(from);
    // link() fails when the target name is taken, so an existing file is not replaced as it is by
    // renameFile(). Afterwards both names lead to the same data.
    if (source.empty() || ::link(source.c_str(), to.c_str()) != 0) return -1;
    return syncDirectory(dirOf(to)) ? 0 : -1;
}

// ---- Field ----

const std::string& Field::name() const {
    return table_.layout().fields[size_t(index_)].name;
}
char Field::type() const {
    return table_.layout().fields[size_t(index_)].type;
}
uint32_t Field::width() const {
    return table_.layout().fields[size_t(index_)].width;
}

bool Field::isNull() const {
    const TableLayout& l = table_.layout();
    const FieldLayout& f = l.fields[size_t(index_)];
    if (f.nullBit < 0 || l.nullFlagsOffset < 0) return false;
    // The flags are a bitmap inside the row: for nullBit 10 the byte is 10 / 8 = 1, the second
    // one, and the bit in it is 10 % 8 = 2.
    return table_.record_[size_t(l.nullFlagsOffset) + size_t(f.nullBit / 8)] &
           (1u << (f.nullBit % 8));
}

std::string Field::text() const {
    const FieldLayout& f = table_.layout().fields[size_t(index_)];
    if (f.type == 'M') {
        std::string t;
        if (isNull()) return t;
        table_.memoText(index_, t);
        return t;
    }
    // A null field reads as blanks of its full width, so the length does not depend on the null
    // flag; a null memo reads as the empty text.
    if (isNull()) return std::string(f.width, ' ');
    return std::string(reinterpret_cast<const char*>(table_.record_.data() + f.offset), f.width);
}

int64_t Field::number() const {
    const FieldLayout& f = table_.layout().fields[size_t(index_)];
    if (f.type == 'M' || isNull()) return 0;
    return decodeNumber(table_.record_.data() + f.offset, f.width);
}

int32_t Field::assign(std::string_view text) {
    Table& t = table_;
    // recNo_ is 0 both when no row is current and while a new row is being filled, so appending_
    // has to tell the two apart.
    if (t.recNo_ == 0 && !t.appending_) return t.fail(kErrState);
    const FieldLayout& f = t.layout().fields[size_t(index_)];
    if (f.type == 'M') {
        // The text waits here until storeMemos() has written it; until then the row keeps the
        // block number of the old text.
        t.pendingMemo_[size_t(index_)] = std::string(text);
    } else if (f.type == 'N' || f.type == 'F') {
        size_t i = 0;
        while (i < text.size() && text[i] == ' ')
            ++i;
        std::string_view digits = text.substr(i);
        while (!digits.empty() && digits.back() == ' ')
            digits.remove_suffix(1);
        if (digits.empty()) {
            // An empty or blank text clears the field to blanks, which is not the same bytes as
            // the number 0.
            memset(t.record_.data() + f.offset, ' ', f.width);
        } else {
            size_t j = (digits[0] == '-' || digits[0] == '+') ? 1 : 0;
            if (j == digits.size() || digits.size() > 19) return t.fail(kErrValue);
            // Only whole numbers are taken: "12.5" or "1 2" fails and leaves the row as it was.
            for (size_t k = j; k < digits.size(); ++k)
                if (digits[k] < '0' || digits[k] > '9') return t.fail(kErrValue);
            return assignLong(std::stoll(std::string(digits)));
        }
    } else {
        uint8_t* p = t.record_.data() + f.offset;
        // A longer text is cut and a shorter one filled up: in a field of width 4, "abcdef"
        // becomes "abcd" and "ab" gets two blanks. memcpy is passed over for an empty view, whose
        // pointer may be null.
        size_t n = std::min<size_t>(text.size(), f.width);
        if (n) memcpy(p, text.data(), n);
        memset(p + n, ' ', f.width - n);
    }
    t.setNull(index_, false);
    t.changed_ = true;
    return kOk;
}

int32_t Field::assignLong(int64_t value) {
    Table& t = table_;
    if (t.recNo_ == 0 && !t.appending_) return t.fail(kErrState);
    const FieldLayout& f = t.layout().fields[size_t(index_)];
    if (f.type == 'M') return t.fail(kErrValue);
    std::string digits = std::to_string(value);
    // A number that is too wide is refused before the row is touched, never cut; -1234 needs a
    // width of 5. Shorter ones stand at the right: 42 in a width of 5 gets three blanks before it.
    if (digits.size() > f.width) return t.fail(kErrValue);
    uint8_t* p = t.record_.data() + f.offset;
    size_t pad = f.width - digits.size();
    memset(p, ' ', pad);
    memcpy(p + pad, digits.data(), digits.size());
    t.setNull(index_, false);
    t.changed_ = true;
    return kOk;
}

// ---- Table ----

Table::Table(Context& cx, std::shared_ptr<TableFile> file) : cx_(cx), file_(std::move(file)) {
    const TableLayout& l = file_->layout;
    record_.assign(l.recordLength, ' ');
    pendingMemo_.resize(l.fields.size());
    // One Field for each column is made here and reads through the Table, so a pointer from
    // field() stays good as the Table moves from row to row.
    for (size_t i = 0; i < l.fields.size(); ++i)
        fields_.emplace_back(new Field(*this, int32_t(i)));
}

Table::~Table() {
    close();
}

const TableLayout& Table::layout() const {
    return file_->layout;
}

std::unique_ptr<Table> Table::open(Context& cx, const std::string& path) {
    std::string dbfPath = findFile(path + kDataExtension);
    if (dbfPath.empty()) {
        cx.fail(kErrOpen);
        return nullptr;
    }
    // The directory is locked before shareFile(), whose recovery renames and deletes files and
    // must not meet another process at work on them.
    if (int32_t rc = lockDirectory(dirOf(dbfPath))) {
        cx.fail(rc);
        return nullptr;
    }
    std::shared_ptr<TableFile> file;
    if (int32_t rc = shareFile(dbfPath, file)) {
        cx.fail(rc);
        return nullptr;
    }
    return std::unique_ptr<Table>(new Table(cx, std::move(file)));
}

std::unique_ptr<Table> Table::attach(Context& cx, std::shared_ptr<TableFile> file) {
    // No lookup by name takes place, so a file that was renamed since is still accepted; one whose
    // last name is gone is refused.
    if (!file || file->gone()) {
        cx.fail(kErrOpen);
        return nullptr;
    }
    return std::unique_ptr<Table>(new Table(cx, std::move(file)));
}

int32_t Table::addIndexes(const std::vector<std::string>& expressions) {
    TableFile& f = *file_;
    std::vector<std::unique_ptr<MemoryIndex>> fresh;
    // The latch is held exclusively from the check through the scan to the insertion. A write in
    // between would be missing from the new indexes, because reindex() does not know them yet.
    // Reads and writes of the file wait meanwhile.
    std::unique_lock<std::shared_mutex> g(f.io);
    for (const std::string& e : expressions) {
        auto ix = std::make_unique<MemoryIndex>();
        if (int32_t rc = ix->parse(e, f.layout)) return fail(rc);
        // An index that exists already, or comes twice in the list, is passed over, so asking
        // again costs no scan.
        bool kept = f.findIndex(ix->fields()) != nullptr;
        for (auto& other : fresh)
            kept = kept || other->fields() == ix->fields();
        if (!kept) fresh.push_back(std::move(ix));
    }
    if (fresh.empty()) return kOk;
    std::vector<MemoryIndex*> targets;
    for (auto& ix : fresh)
        targets.push_back(ix.get());
    // A failed scan throws the new indexes away whole; f.indexes gets only complete ones.
    if (int32_t rc = f.scanInto(targets)) return fail(rc);
    for (auto& ix : fresh)
        f.indexes.push_back(std::move(ix));
    return kOk;
}

bool Table::indexCandidates(const Expression& filter, size_t limit, std::vector<uint32_t>& out) {
    TableFile& f = *file_;
    std::shared_lock<std::shared_mutex> g(f.io);
    if (f.indexes.empty()) return false;
    const std::vector<uint32_t>* best = nullptr;
    const MemoryIndex* bestRange = nullptr;
    int64_t bestBound = 0;
    size_t bestSize = SIZE_MAX;
    for (const IndexProbe& p : filter.probes()) {
        MemoryIndex* ix = f.findIndex({p.field});
        if (!ix || ix->text() != p.text) continue;
        // The probe with the fewest rows wins, since each candidate costs its reader a row to load
        // and test.
        if (!p.lessEqual) {
            const std::vector<uint32_t>* rows = ix->equal(p);
            if (rows && rows->size() < bestSize) {
                best = rows;
                bestRange = nullptr;
                bestSize = rows->size();
            }
        } else {
            // Counting stops once the range can no longer win: if an equality has already found 10
            // rows, it ends as soon as the count passes 10.
            size_t n = ix->countUpTo(p.number, std::min(limit, bestSize));
            if (n <= limit && n < bestSize) {
                best = nullptr;
                bestRange = ix;
                bestBound = p.number;
                bestSize = n;
            }
        }
    }
    // The rows are copied while the latch is held, because a later write may change or drop the
    // bucket that best points to.
    if (best)
        out = *best;
    else if (bestRange)
        bestRange->rowsUpTo(bestBound, out);
    else
        return false;
    return true;
}

const MemoryIndex* Table::sortIndex(const Expression& sort) {
    if (sort.textSort()) return nullptr;
    std::vector<int32_t> fields = sort.sortFields();
    if (fields.empty()) return nullptr;
    std::shared_lock<std::shared_mutex> g(file_->io);
    const MemoryIndex* ix = file_->findIndex(fields);
    // The pointer stays good after the latch is released: indexes are added to a TableFile but not
    // removed one by one, and each has its own allocation. Its rows may still change, so
    // sortIndexNext() takes the latch for each step.
    return ix && !ix->text() ? ix : nullptr;
}

bool Table::sortIndexNext(const MemoryIndex& index, bool first, int64_t& key, uint32_t& recNo) {
    std::shared_lock<std::shared_mutex> g(file_->io);
    return index.next(first, key, recNo);
}

std::unique_ptr<Table> Table::create(Context& cx, const std::string& path,
                                     const std::vector<FieldSpec>& fields) {
    TableLayout layout;
    if (cx.compatibility != 30) {
        cx.fail(kErrCreate);
        return nullptr;
    }
    if (int32_t rc = buildLayout(fields, layout)) {
        cx.fail(rc);
        return nullptr;
    }
    std::string dir = dirOf(path);
    if (int32_t rc = lockDirectory(dir)) {
        cx.fail(rc);
        return nullptr;
    }
    std::string dbfPath;
    {
        // Held until the files are in place, so no open in this process can load a table that is
        // half made.
        std::lock_guard<std::mutex> g(registryMutex);
        std::string existing = findFile(path + kDataExtension);
        // With safety on, an existing table is not replaced. With it off, it is replaced unless a
        // Table still has it open under that name.
        if (!existing.empty() && (cx.safety || liveFile(existing))) {
            cx.fail(kErrCreate);
            return nullptr;
        }
        dbfPath = existing.empty() ? path + kDataExtension : existing;
        UniqueFd f;
        if (layout.hasMemo) {
            MemoHeader mh;
            // Rounds up to the first block that lies wholly past the header: a header of 512 bytes
            // and blocks of 100 would give block 6, which starts at 600.
            mh.nextFree = (kMemoHeaderSize + kMemoBlockSize - 1) / kMemoBlockSize;
            // The memo file takes its place before the data file, so the new data file is not to
            // be found without it.
            std::string fptPath = memoPathFor(dbfPath);
            std::string tmp = fptPath + kNewSuffix;
            if (int32_t rc = writeNewFile(tmp, buildMemoHeader(mh), f)) {
                cx.fail(rc);
                return nullptr;
            }
            if (::rename(tmp.c_str(), fptPath.c_str()) != 0) {
                ::unlink(tmp.c_str());
                cx.fail(kErrCreate);
                return nullptr;
            }
        }
        std::string data = buildHeader(layout);
        data.push_back(char(kEofMarker));
        std::string tmp = dbfPath + kNewSuffix;
        if (int32_t rc = writeNewFile(tmp, data, f)) {
            cx.fail(rc);
            return nullptr;
        }
        // link() fails if the name has appeared since the check, where rename() would replace the
        // file. It leaves the temporary name in place, so that is removed next; after a rename
        // there is nothing left to remove.
        int moved = cx.safety ? ::link(tmp.c_str(), dbfPath.c_str())
                              : ::rename(tmp.c_str(), dbfPath.c_str());
        ::unlink(tmp.c_str());
        if (moved != 0) {
            cx.fail(kErrCreate);
            return nullptr;
        }
        syncDirectory(dir);
        registry.erase(dbfPath); // whatever was shared under this name is gone
    }
    // open() takes registryMutex again through shareFile(), so the block above has to release it
    // first.
    return open(cx, path);
}

int32_t Table::close() {
    if (!file_) return kOk;
    int32_t rc = kOk;
    // An error in writing the pending row is returned, but the file is let go all the same and a
    // second close does nothing. A row begun with appendStart() and never appended is dropped.
    if (locked_ || changed_) rc = unlock();
    file_.reset();
    return rc;
}

int32_t Table::fieldCount() const {
    return int32_t(fields_.size());
}

Field* Table::field(int32_t j) {
    // Fields count from 1 here, while the layout, setNull() and memoText() count from 0.
    if (j < 1 || j > int32_t(fields_.size())) return nullptr;
    return fields_[size_t(j - 1)].get();
}

Field* Table::field(std::string_view name) {
    int32_t i = layout().find(name);
    return i < 0 ? nullptr : fields_[size_t(i)].get();
}

uint32_t Table::recordCount() const {
    return file_->recordCount.load();
}

void Table::setNull(int32_t field, bool null) {
    const TableLayout& l = layout();
    const FieldLayout& f = l.fields[size_t(field)];
    if (f.nullBit < 0 || l.nullFlagsOffset < 0) return;
    uint8_t& b = record_[size_t(l.nullFlagsOffset) + size_t(f.nullBit / 8)];
    uint8_t bit = uint8_t(1u << (f.nullBit % 8));
    b = null ? uint8_t(b | bit) : uint8_t(b & ~bit);
}

int32_t Table::load(uint32_t recNo, bool fresh) {
    TableFile& f = *file_;
    const uint32_t len = f.layout.recordLength;
    // Memo texts still waiting belong to the row being left. The moves write a changed row first,
    // so this matters for discard() and for a new row abandoned by moving away.
    if (changed_ || appending_) pendingMemo_.assign(pendingMemo_.size(), std::nullopt);
    changed_ = false;
    appending_ = false;
    atEof_ = false;
    if (recNo < 1 || recNo > f.recordCount.load()) {
        recNo_ = 0;
        return fail(kErrState);
    }
    // Rows read ahead serve until a write through another handle or a rewrite changes the
    // generation. fresh goes to the disk even when they are current.
    if (fresh || chunkGeneration_ != f.generation.load() || recNo < chunkFirst_ ||
        recNo >= chunkFirst_ + chunkCount_) {
        std::shared_lock<std::shared_mutex> g(f.io);
        uint32_t count = f.recordCount.load();
        // A pack may have shortened the file after the first check, so the count is tested again
        // now that it cannot change.
        if (recNo > count) {
            recNo_ = 0;
            return fail(kErrState);
        }
        // Reading ahead pays only in a walk: a step to the next row reads up to 64 KB, which is
        // 327 rows of 200 bytes, while a jump reads one row.
        const bool walking = !fresh && recNo == lastLoaded_ + 1;
        uint32_t want = walking ? uint32_t(std::max<size_t>(1, kReadAheadBytes / len)) : 1;
        want = std::min(want, count - recNo + 1);
        chunk_.resize(size_t(want) * len);
        // The generation rises only with the latch held exclusively, so the value taken here
        // belongs to the bytes read below.
        chunkGeneration_ = f.generation.load();
        if (!readAll(f.dbf.get(), chunk_.data(), chunk_.size(), f.recordOffset(recNo))) {
            // With a count of 0 no record number falls in the chunk's range, so a half-filled
            // chunk is not used.
            chunkCount_ = 0;
            recNo_ = 0;
            return fail(kErrRead);
        }
        chunkFirst_ = recNo;
        chunkCount_ = want;
    }
    // The row is copied out because fields are edited in record_, while the chunk has to stay as
    // it is on disk.
    memcpy(record_.data(), chunk_.data() + size_t(recNo - chunkFirst_) * len, len);
    recNo_ = recNo;
    lastLoaded_ = recNo;
    return kOk;
}

int32_t Table::top() {
    // As in the other moves, a pending change is written first; if that fails, the move does not
    // take place and the changed row stays current.
    if (int32_t rc = writePending()) return rc;
    if (recordCount() == 0) {
        recNo_ = 0;
        atEof_ = true;
        appending_ = false;
        return kEof;
    }
    return load(1, false);
}

int32_t Table::bottom() {
    if (int32_t rc = writePending()) return rc;
    uint32_t n = recordCount();
    if (n == 0) {
        recNo_ = 0;
        atEof_ = true;
        return kEof;
    }
    return load(n, false);
}

int32_t Table::skip(int32_t n) {
    if (int32_t rc = writePending()) return rc;
    uint32_t count = recordCount();
    // The end counts as one row past the last, so with 10 rows skip(-1) from there gives 11 - 1 =
    // 10, the last row. The sum is made in 64 bits and cannot overflow.
    int64_t from = atEof_ ? int64_t(count) + 1 : int64_t(recNo_);
    int64_t target = from + n;
    if (target > int64_t(count)) {
        recNo_ = 0;
        atEof_ = true;
        appending_ = false;
        return kEof;
    }
    if (target < 1) {
        if (count == 0) return kBof;
        // Stepping before the first row leaves the table on row 1 and still reports kBof, so a
        // caller walking backwards knows where to stop.
        int32_t rc = load(1, false);
        return rc ? rc : kBof;
    }
    return load(uint32_t(target), false);
}

int32_t Table::go(uint32_t recNo) {
    if (int32_t rc = writePending()) return rc;
    return load(recNo, false);
}

bool Table::deleted() const {
    return recNo_ != 0 && record_[0] == kDeletedMark;
}

int32_t Table::memoText(int32_t field, std::string& text) {
    const FieldLayout& f = layout().fields[size_t(field)];
    if (f.type != 'M') return fail(kErrState);
    // A text assigned but not stored yet takes precedence, since the row still names the block of
    // the old one.
    if (pendingMemo_[size_t(field)]) {
        text = *pendingMemo_[size_t(field)];
        return kOk;
    }
    uint32_t block = decodeMemoBlock(record_.data() + f.offset, f.width);
    std::shared_lock<std::shared_mutex> g(file_->io);
    int32_t rc = file_->readMemo(block, text);
    return rc ? fail(rc) : kOk;
}

int32_t Table::lockAll() {
    // A Table counts once in holders however often it asks, so a single unlock() lets go.
    if (locked_) return kOk;
    TableFile& f = *file_;
    {
        std::unique_lock<std::mutex> g(f.lockMutex);
        std::thread::id me = std::this_thread::get_id();
        f.lockFree.wait(g, [&] { return f.holders == 0 || f.owner == me; });
        f.owner = me;
        ++f.holders;
    }
    locked_ = true;
    // What was read before the lock may be stale: read the row again.
    if (recNo_ != 0 && !changed_ && !appending_) {
        uint32_t r = recNo_;
        if (r <= recordCount()) return load(r, true);
        // A pack by another handle may have left fewer rows than this one's number; then no row is
        // current.
        recNo_ = 0;
    }
    return kOk;
}

int32_t Table::unlock() {
    // The row is written while the lock is still held. writePending() may itself take the lock, so
    // locked_ is looked at only afterwards, and the lock is released even if the write failed.
    int32_t rc = writePending();
    if (locked_) {
        TableFile& f = *file_;
        bool free;
        {
            std::lock_guard<std::mutex> g(f.lockMutex);
            free = --f.holders == 0;
            if (free) f.owner = std::thread::id();
        }
        if (free) f.lockFree.notify_all();
        locked_ = false;
    }
    return rc;
}

int32_t Table::writePending() {
    // A row being filled for append() has no number yet, so it is left alone here and append()
    // writes it.
    if (!changed_ || appending_) return kOk;
    if (recNo_ == 0) return fail(kErrState);
    // The lock is not released after the write: it stays with this Table until unlock() or
    // close(). It is taken before the latch, because it can wait long and lockAll() may need the
    // latch to read a row.
    if (int32_t rc = lockAll()) return rc;
    TableFile& f = *file_;
    std::unique_lock<std::shared_mutex> g(f.io);
    std::vector<uint8_t> old;
    // The row on disk must be read before it is overwritten, since reindex() finds the old keys in
    // it. Without indexes this read is spared.
    if (!f.indexes.empty()) {
        old.resize(record_.size());
        if (!readAll(f.dbf.get(), old.data(), old.size(), f.recordOffset(recNo_)))
            return fail(kErrRead);
    }
    // Comes before the row write because it puts the new block numbers into record_, and before
    // writeSeq rises because it reckons with writeSeq + 1.
    if (int32_t rc = storeMemos()) return rc;
    // Compared before the generation rises. If this handle's read-ahead was current, only the one
    // row written here differs, so it is patched below and kept; other handles see the new
    // generation and read again.
    bool chunkCurrent = chunkGeneration_ == f.generation.load();
    uint64_t gen = ++f.generation;
    lastWrite_ = ++f.writeSeq;
    if (!writeAll(f.dbf.get(), record_.data(), record_.size(), f.recordOffset(recNo_)))
        return fail(kErrWrite);
    if (!f.indexes.empty()) f.reindex(recNo_, old.data(), record_.data());
    if (chunkCurrent && recNo_ >= chunkFirst_ && recNo_ < chunkFirst_ + chunkCount_) {
        memcpy(chunk_.data() + size_t(recNo_ - chunkFirst_) * record_.size(), record_.data(),
               record_.size());
        chunkGeneration_ = gen;
    }
    changed_ = false;
    return kOk;
}

// Writes the assigned memo texts into new blocks (a crash before the row is
// written leaves the old texts in place); an unchanged text keeps its block.
// Called with the latch held exclusively.
int32_t Table::storeMemos() {
    TableFile& f = *file_;
    const TableLayout& l = f.layout;
    std::string old;
    for (size_t i = 0; i < l.fields.size(); ++i) {
        if (!pendingMemo_[i]) continue;
        const FieldLayout& fl = l.fields[i];
        uint8_t* p = record_.data() + fl.offset;
        uint32_t current = decodeMemoBlock(p, fl.width);
        // An old text that cannot be read does not stop the write: it counts as different, and the
        // new text gets blocks of its own.
        if (f.readMemo(current, old) == kOk && old == *pendingMemo_[i]) {
            pendingMemo_[i].reset();
            continue;
        }
        uint32_t block = 0;
        // An empty text takes no blocks and gives 0, so memoSeq stays and the memo file needs no
        // sync for it.
        if (int32_t rc = f.writeMemo(*pendingMemo_[i], block)) return fail(rc);
        if (block) f.memoSeq = f.writeSeq + 1; // the row write that follows takes that number
        encodeMemoBlock(p, fl.width, block);
        pendingMemo_[i].reset();
    }
    return kOk;
}

int32_t Table::write() {
    return writePending();
}

int32_t Table::discard() {
    if (appending_) {
        appending_ = false;
        changed_ = false;
        recNo_ = 0;
        return kOk;
    }
    if (!changed_) return kOk;
    // Read from the disk again, because record_ holds the edits. changed_ is still set at this
    // point, which makes load() drop the waiting memo texts as well.
    return load(recNo_, true);
}

int32_t Table::markDeleted() {
    if (recNo_ == 0 || appending_) return fail(kErrState);
    // Only the first byte of the row changes: it keeps its number and contents, and recall() can
    // bring it back until a pack. Other edits pending in the row are written along with it.
    record_[0] = uint8_t(kDeletedMark);
    changed_ = true;
    return writePending();
}

int32_t Table::recall() {
    if (recNo_ == 0 || appending_) return fail(kErrState);
    record_[0] = uint8_t(kLiveMark);
    changed_ = true;
    return writePending();
}

int32_t Table::blank() {
    if (recNo_ == 0 && !appending_) return fail(kErrState);
    const TableLayout& l = layout();
    // Starts at byte 1, so the mark that says whether the row is live or deleted stays.
    memset(record_.data() + 1, ' ', record_.size() - 1);
    for (const FieldLayout& f : l.fields)
        if (f.type == 'M' && f.width == kMemoBinaryWidth)
            memset(record_.data() + f.offset, 0, f.width);
    // The flags need zeros: a blank is 0x20 and would mark the field with bit 5 as null.
    if (l.nullFlagsOffset >= 0) memset(record_.data() + l.nullFlagsOffset, 0, l.nullFlagsWidth);
    pendingMemo_.assign(pendingMemo_.size(), std::nullopt);
    changed_ = true;
    return kOk;
}

int32_t Table::appendStart() {
    if (int32_t rc = writePending()) return rc;
    // Set before blank(), which refuses to work when there is neither a current row nor an append
    // under way.
    appending_ = true;
    recNo_ = 0;
    atEof_ = false;
    record_[0] = uint8_t(kLiveMark);
    blank();
    // blank() has set it, but a new row that nobody has filled is no change yet.
    changed_ = false;
    return kOk;
}

int32_t Table::append() {
    if (!appending_) return fail(kErrState);
    if (int32_t rc = lockAll()) return rc;
    TableFile& f = *file_;
    std::unique_lock<std::shared_mutex> g(f.io);
    if (int32_t rc = storeMemos()) return rc;
    // Read with the latch held exclusively, where no other append can run, so two handles cannot
    // take the same record number.
    uint32_t count = f.recordCount.load();
    if (count == UINT32_MAX) return fail(kErrWrite);
    uint32_t recNo = count + 1;
    // The row goes over the old end marker, so a new marker is sent along in the same buffer.
    std::vector<uint8_t> out(record_.begin(), record_.end());
    out.push_back(kEofMarker);
    ++f.generation;
    lastWrite_ = ++f.writeSeq;
    if (!writeAll(f.dbf.get(), out.data(), out.size(), f.recordOffset(recNo)))
        return fail(kErrWrite);
    fault(21);
    uint8_t head[7];
    encodeCountAndDate(recNo, head);
    // The count in the header follows the row. After a crash between the two writes the header
    // still states the old count, so the new row is not counted as part of the table.
    if (!writeAll(f.dbf.get(), head, sizeof head, 1)) return fail(kErrWrite);
    // Raised only after both writes, so other handles do not see a number whose row is not there
    // yet.
    f.recordCount = recNo;
    for (auto& ix : f.indexes)
        ix->add(recNo, record_.data());
    appending_ = false;
    changed_ = false;
    recNo_ = recNo;
    return kOk;
}

int32_t Table::flush() {
    if (int32_t rc = writePending()) return rc;
    // Waits for this Table's own last write. When there is none, the file's latest write is taken
    // instead, which covers changes made through other handles.
    return flushTo(lastWrite_ ? lastWrite_ : writeMark());
}

uint64_t Table::writeMark() const {
    std::shared_lock<std::shared_mutex> g(file_->io);
    // The number can be kept and given to flushTo() later, which returns once a sync has covered
    // the writes up to it.
    return file_->writeSeq;
}

int32_t Table::flushTo(uint64_t mark) {
    int32_t rc = file_->syncUpTo(mark);
    return rc ? fail(rc) : kOk;
}

int32_t Table::pack() {
    if (int32_t rc = writePending()) return rc;
    if (int32_t rc = lockAll()) return rc;
    TableFile& f = *file_;
    const uint32_t len = f.layout.recordLength;
    const uint32_t count = f.recordCount.load();
    std::string out = buildHeader(f.layout);
    std::vector<uint8_t> buf(std::max<size_t>(len, kReadAheadBytes / len * len));
    uint32_t live = 0;
    bool anyDeleted = false;
    {
        // Sharing the latch is enough here: a writer needs the whole-table lock, which this thread
        // holds, so rows and count stay as they are until the files are swapped.
        std::shared_lock<std::shared_mutex> g(f.io);
        for (uint32_t r = 1; r <= count;) {
            uint32_t n = std::min<uint32_t>(uint32_t(buf.size() / len), count - r + 1);
            if (!readAll(f.dbf.get(), buf.data(), size_t(n) * len, f.recordOffset(r)))
                return fail(kErrRead);
            for (uint32_t i = 0; i < n; ++i) {
                const uint8_t* rec = buf.data() + size_t(i) * len;
                // Leaving a row out lowers the numbers after it: of rows 1, 2 and 3 with 2
                // deleted, row 3 becomes row 2. Its memo texts stay in the memo file until
                // memoCompress().
                if (rec[0] == kDeletedMark) {
                    anyDeleted = true;
                    continue;
                }
                out.append(reinterpret_cast<const char*>(rec), len);
                ++live;
            }
            r += n;
        }
    }
    // Numbers may shift, so no row is current afterwards, even when nothing was deleted and the
    // file stays untouched.
    recNo_ = 0;
    atEof_ = false;
    if (!anyDeleted) return kOk;
    out.push_back(char(kEofMarker));
    // The number of rows kept is known only now, so it is put into the header at the start of the
    // finished image.
    encodeCountAndDate(live, reinterpret_cast<uint8_t*>(out.data()) + 1);
    std::string tmp = f.dbfPath + kNewSuffix;
    UniqueFd fresh;
    if (int32_t rc = writeNewFile(tmp, out, fresh)) return fail(rc);
    fault(1);
    std::unique_lock<std::shared_mutex> g(f.io);
    // The rename replaces the file in one step, so the name leads either to the old file or to the
    // complete new one. The latch spans the rename and the swap below, or a reader could pair the
    // new count with the old descriptor.
    if (::rename(tmp.c_str(), f.dbfPath.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return fail(kErrWrite);
    }
    fault(2);
    syncDirectory(dirOf(f.dbfPath));
    f.dbf = std::move(fresh);
    f.recordCount = live;
    ++f.generation;
    // The indexes are refilled from the image just written, without reading the file back. All its
    // rows are live, and row r + 1 starts r record lengths after the header.
    const char* rows = out.data() + f.layout.headerLength;
    for (auto& ix : f.indexes)
        ix->clear();
    for (uint32_t r = 0; r < live; ++r)
        for (auto& ix : f.indexes)
            ix->add(r + 1, reinterpret_cast<const uint8_t*>(rows) + size_t(r) * len);
    return kOk;
}

namespace {

// What a memo compression writes: every row as it is but for its memo fields,
// and a memo file that holds just the texts they name, one after another.
struct CompactedFiles {
    MemoHeader memo;
    std::string dbf;
    std::string fpt;
};

// Copies text to the end of the new memo file: block is where it starts there,
// 0 for no text.
int32_t appendMemo(CompactedFiles& out, const std::string& text, uint32_t& block) {
    block = 0;
    if (text.empty()) return kOk;
    const uint64_t blocks = memoBlocksFor(text.size(), out.memo.blockSize);
    if (uint64_t(out.memo.nextFree) + blocks > UINT32_MAX) return kErrWrite;
    // Works because the image's size equals nextFree times the block size, which compactMemos()
    // sets up and each call keeps. With blocks of 64 bytes and nextFree 8, the text starts at byte
    // 512.
    block = out.memo.nextFree;
    const size_t at = out.fpt.size();
    out.fpt.resize(at + blocks * out.memo.blockSize, '\0');
    encodeMemoText(reinterpret_cast<uint8_t*>(out.fpt.data() + at), text);
    out.memo.nextFree = uint32_t(out.memo.nextFree + blocks);
    return kOk;
}

// Moves the texts of the row's memo fields into the new memo file and points
// the fields at their copies.
int32_t moveRowMemos(TableFile& f, uint8_t* row, CompactedFiles& out, std::string& text) {
    for (const FieldLayout& fl : f.layout.fields) {
        // Fields of types 'G' and 'W' hold block numbers as well; left out, they would go on
        // naming blocks of the old memo file.
        if (fl.type != 'M' && fl.type != 'G' && fl.type != 'W') continue;
        uint8_t* p = row + fl.offset;
        // A text that cannot be read ends the whole compression. Nothing has been written at this
        // point, so the table stays as it was.
        if (int32_t rc = f.readMemo(decodeMemoBlock(p, fl.width), text)) return rc;
        uint32_t block = 0;
        if (int32_t rc = appendMemo(out, text, block)) return rc;
        encodeMemoBlock(p, fl.width, block);
    }
    return kOk;
}

// Builds the compacted files from every row of f (deleted ones too); the table
// is locked.
int32_t compactMemos(TableFile& f, CompactedFiles& out) {
    const uint32_t len = f.layout.recordLength;
    const uint32_t count = f.recordCount.load();
    out.memo.blockSize = f.memo.blockSize;
    out.memo.nextFree = (kMemoHeaderSize + out.memo.blockSize - 1) / out.memo.blockSize;
    out.dbf = buildHeader(f.layout);
    // The space before the first text is reserved as zeros and filled in last, since the next free
    // block is known only after the final row.
    out.fpt.assign(size_t(out.memo.nextFree) * out.memo.blockSize, '\0');
    std::vector<uint8_t> row(len);
    std::string text;
    {
        std::shared_lock<std::shared_mutex> g(f.io);
        for (uint32_t r = 1; r <= count; ++r) {
            if (!readAll(f.dbf.get(), row.data(), len, f.recordOffset(r))) return kErrRead;
            // Deleted rows are moved too, so record numbers do not shift and a recalled row still
            // has its texts.
            if (int32_t rc = moveRowMemos(f, row.data(), out, text)) return rc;
            out.dbf.append(reinterpret_cast<const char*>(row.data()), len);
        }
    }
    out.dbf.push_back(char(kEofMarker));
    encodeCountAndDate(count, reinterpret_cast<uint8_t*>(out.dbf.data()) + 1);
    const std::string head = buildMemoHeader(out.memo);
    memcpy(out.fpt.data(), head.data(), kMemoBlockHeader);
    return kOk;
}

// Writes the compacted files beside the table's own, under their ".new" names.
int32_t writeNewFiles(const TableFile& f, const CompactedFiles& files, UniqueFd& dbf,
                      UniqueFd& fpt) {
    const std::string fptTmp = f.fptPath + kNewSuffix;
    // Both files are synced as they are written, which has to be done before the commit mark may
    // call them complete. If the data file fails, the memo copy is removed as well.
    if (int32_t rc = writeNewFile(fptTmp, files.fpt, fpt)) return rc;
    if (int32_t rc = writeNewFile(f.dbfPath + kNewSuffix, files.dbf, dbf)) {
        ::unlink(fptTmp.c_str());
        return rc;
    }
    return kOk;
}

// Puts the ".new" files in the place of dbfPath and fptPath (withMemo: a new memo
// file is among them). The commit mark makes them the table, whatever happens
// next: renames a crash cuts short are finished at the next first open.
int32_t commitNewFiles(const std::string& dbfPath, const std::string& fptPath, bool withMemo) {
    const std::string dir = dirOf(dbfPath);
    const std::string dbfTmp = dbfPath + kNewSuffix, fptTmp = fptPath + kNewSuffix;
    const std::string mark = dbfPath + kCommitSuffix;
    UniqueFd markFd;
    // The mark is an empty file whose presence alone counts. Syncing the directory makes it last,
    // together with the new names, before the first rename. A failure up to here drops the new
    // files and the old table stands.
    if (writeNewFile(mark, std::string(), markFd) != kOk || !syncDirectory(dir)) {
        ::unlink(mark.c_str());
        ::unlink(dbfTmp.c_str());
        ::unlink(fptTmp.c_str());
        return kErrWrite;
    }
    fault(12);
    // Two renames cannot happen as one step. A crash between them leaves the new data file beside
    // the old memo file, and recoverInterrupted() finds the mark and moves the second one.
    bool moved = ::rename(dbfTmp.c_str(), dbfPath.c_str()) == 0;
    fault(13);
    if (withMemo) moved = ::rename(fptTmp.c_str(), fptPath.c_str()) == 0 && moved;
    fault(14);
    syncDirectory(dir);
    if (!moved) return kErrWrite; // the mark stays: the next first open finishes
    ::unlink(mark.c_str());
    syncDirectory(dir);
    fault(15);
    return kOk;
}

} // namespace

int32_t Table::memoCompress() {
    if (int32_t rc = writePending()) return rc;
    TableFile& f = *file_;
    if (!f.layout.hasMemo || !f.fpt.valid()) return kOk;
    if (int32_t rc = lockAll()) return rc;
    CompactedFiles compacted;
    if (int32_t rc = compactMemos(f, compacted)) return fail(rc);
    UniqueFd newDbf, newFpt;
    if (int32_t rc = writeNewFiles(f, compacted, newDbf, newFpt)) return fail(rc);
    fault(11);
    // The latch is held from the commit to the end of the swap: a reader with the new block
    // numbers and the old memo descriptor would fetch the wrong text.
    std::unique_lock<std::shared_mutex> g(f.io);
    if (int32_t rc = commitNewFiles(f.dbfPath, f.fptPath, true)) return fail(rc);
    f.dbf = std::move(newDbf);
    f.fpt = std::move(newFpt);
    f.memo = compacted.memo;
    f.memoSize = compacted.fpt.size();
    // Rows read ahead by other handles still name old blocks, so they have to be read again. The
    // indexes need no rebuild, as no row has changed its number.
    ++f.generation;
    // record_ holds old block numbers too, so no row is current and the caller has to move before
    // reading.
    recNo_ = 0;
    atEof_ = false;
    return kOk;
}

int32_t replaceTable(const std::string& path, const std::string& from) {
    const std::string fromDbf = findFile(from + kDataExtension);
    if (fromDbf.empty()) return kErrOpen;
    const std::string fromFpt = findFile(from + kMemoExtension);
    std::string dbfPath = findFile(path + kDataExtension);
    if (dbfPath.empty()) dbfPath = path + kDataExtension;
    const std::string fptPath = memoPathFor(dbfPath);
    const std::string dbfTmp = dbfPath + kNewSuffix, fptTmp = fptPath + kNewSuffix;
    // The next open of either name loads what is there then; Tables already open on the old files
    // go on with those.
    forget(fromDbf);
    forget(dbfPath);
    fault(30);
    // The files are moved to the names that commitNewFiles() and recoverInterrupted() work with.
    // rename() does not cross file systems, so both tables must be on the same one. After a crash
    // before the mark exists, the next open drops these files and keeps the table that was there.
    bool staged = ::rename(fromDbf.c_str(), dbfTmp.c_str()) == 0;
    if (staged && !fromFpt.empty()) staged = ::rename(fromFpt.c_str(), fptTmp.c_str()) == 0;
    if (!staged || !syncDirectory(dirOf(dbfPath))) {
        // A file may be under its old or its new name by now, so both are removed; unlinking a
        // missing name changes nothing. The source is gone after this failure and cannot be tried
        // again.
        for (const std::string& name : {fromDbf, fromFpt, dbfTmp, fptTmp})
            if (!name.empty()) ::unlink(name.c_str());
        return kErrWrite;
    }
    fault(31);
    if (int32_t rc = commitNewFiles(dbfPath, fptPath, !fromFpt.empty())) return rc;
    // A memo file the new table does not use would hold stale texts under its name.
    if (fromFpt.empty() && exists(fptPath)) ::unlink(fptPath.c_str());
    return kOk;
}

} // namespace xbase
