/*
 * Runs table operations for mail data on an xbase engine: opening, querying, changing, packing and
 * upgrading. An operation borrows a TableHandle from openHandle(), which attaches to one shared
 * open file where it can, and gives it back through releaseHandle(), which flushes writes, counts
 * deletions and may pack once the last handle is gone. A RelationGuard carries the filter that
 * first() and next() walk, skipping rows marked deleted. Engine errors are left in a per-thread
 * context, and checkDbError() turns negative ones into exceptions, so it has to follow the engine
 * call it judges.
 */
#include "tier3/GenericDatabase.h"

#include "foundation/TextUtils.h"
#include "foundation/Trace.h"
#include "platform/kernel/Clock.h"

#include <algorithm>
#include <mutex>

namespace {

constexpr char kDataExtension[] = ".DBF";
constexpr char kMemoExtension[] = ".FPT";
constexpr char kIndexExtension[] = ".CDX";
constexpr char kDefaultMailDirectory[] = "./";
constexpr char kOldSuffix[] = "_Old";
constexpr char kTemporarySuffix[] = "_New"; // an upgrade's new table until it is complete
constexpr char kLowerDataExtension[] = ".dbf";
constexpr char kLowerMemoExtension[] = ".fpt";
constexpr char kLowerIndexExtension[] = ".cdx";

constexpr char kPackError[] = "S> %s Pack Error";
constexpr char kPackMemoError[] = "S> %s Pack memo Error";
constexpr char kPackingError[] = "S> %s Packing error";
constexpr char kPackingMemoError[] = "S> %s Packing memo error";
constexpr char kPackingFatalError[] = "S> %s Packing fatal error";

// Guards directory. mailDirectory() returns a copy made under it, so no caller holds a reference
// while setMailDirectory() assigns a new value.
std::mutex directoryMutex;
std::string directory = kDefaultMailDirectory;

// The engine settings an open or create uses, put back afterwards.
class EngineSettings {
  public:
    // Clears errorCode so that the caller's test afterwards sees only this open or create. The
    // destructor puts back autoOpen and safety but leaves errorCode alone, which is why it can be
    // read once the scope has ended.
    EngineSettings(xbase::Context& cx, bool autoOpen)
        : cx_(cx), autoOpen_(cx.autoOpen), safety_(cx.safety) {
        cx.autoOpen = autoOpen;
        cx.safety = true;
        cx.errorCode = 0;
        cx.compatibility = kEngineCompatibility;
    }
    ~EngineSettings() {
        cx_.autoOpen = autoOpen_;
        cx_.safety = safety_;
    }

  private:
    xbase::Context& cx_;
    bool autoOpen_, safety_;
};

// sizeof counts the terminator, so the test covers path, ".DBF" and the final zero byte: a
// 20-character path needs 25 bytes.
bool pathTooLong(const std::string& path) {
    return path.size() + sizeof(kDataExtension) > kMaxTablePath;
}

} // namespace

// Each thread has its own context, so errors of one thread never show in another. The settings are
// reset on every call, but errorCode is not, since checkDbError() fetches the context just to read
// it. A call inside an EngineSettings scope would undo that scope's autoOpen.
xbase::Context& getEngineContext() {
    thread_local xbase::Context cx;
    cx.autoOpen = false;
    cx.safety = true;
    cx.compatibility = kEngineCompatibility;
    return cx;
}

// Positive codes pass without an exception. The code is not cleared by the throw; it stays until a
// later operation resets it.
void checkDbError() {
    xbase::Context& cx = getEngineContext();
    if (cx.errorCode < 0) throw VGDatabaseException(cx.errorCode);
}

// Never returns. An error held in the context wins over the code passed in, which serves when the
// engine returned a failure without recording a negative one.
void throwStorageError(int32_t code) {
    checkDbError();
    throw VGDatabaseException(code);
}

void traceStorageError(const VGDatabaseException& e) {
    reportDbfError(e.code());
}

void setMailDirectory(const std::string& dir) {
    std::lock_guard<std::mutex> g(directoryMutex);
    directory = dir;
}

std::string mailDirectory() {
    std::lock_guard<std::mutex> g(directoryMutex);
    return directory;
}

// ---- TableHandle ----

TableHandle::TableHandle(std::string path) : path_(std::move(path)) {}

TableHandle::~TableHandle() {
    close();
}

// Caches the field pointers, turning the engine's numbering from 1 into the numbering from 0 used
// here: fields_[0] is table field 1. A missing field gives -2, though the table stays adopted; a
// null table gives 0 with no fields.
int32_t TableHandle::adopt(std::unique_ptr<xbase::Table> table) {
    table_ = std::move(table);
    fields_.clear();
    if (table_)
        for (int32_t j = 1; j <= table_->fieldCount(); ++j)
            fields_.push_back(table_->field(j));
    for (xbase::Field* f : fields_)
        if (!f) return -2;
    return 0;
}

int32_t TableHandle::open(xbase::Context& cx) {
    if (pathTooLong(path_)) return -1;
    std::unique_ptr<xbase::Table> t;
    {
        EngineSettings settings(cx, true);
        t = xbase::Table::open(cx, path_);
    }
    if (cx.errorCode != 0 || !t) return -1;
    return adopt(std::move(t));
}

// Builds a Table of its own for this handle on a file that is already open, so nothing is opened
// by name here.
int32_t TableHandle::attach(xbase::Context& cx, std::shared_ptr<xbase::TableFile> file) {
    cx.errorCode = 0;
    std::unique_ptr<xbase::Table> t = xbase::Table::attach(cx, std::move(file));
    if (!t) return -1;
    return adopt(std::move(t));
}

// An index outside the table, a handle without a table and a missing field all end in the same
// exception, so the getters and setters need no checks of their own.
xbase::Field* TableHandle::field(int32_t i) {
    if (!table_ || i < 0 || size_t(i) >= fields_.size() || !fields_[size_t(i)])
        throw VGDatabaseException(xbase::kErrField);
    return fields_[size_t(i)];
}

void TableHandle::unlock() {
    table_->unlock();
    checkDbError();
}

void TableHandle::deleteCurrent() {
    // Set before the engine is called, so releaseHandle() counts a deletion even if one of the
    // next steps throws.
    deleted_ = true;
    table_->lockAll();
    checkDbError();
    table_->markDeleted();
    checkDbError();
    unlock();
}

// Returns 0 on a live row, a negative code on an error and another value when no rows are left.
// Deleted rows stay in the file until a pack, so they are stepped over: with rows 1 and 2 marked
// and 3 live, top() lands on 1 and two skips reach 3.
int32_t TableHandle::first(xbase::Relation* relation) {
    int32_t rc = relation ? relation->top() : table_->top();
    while (rc == 0 && table_->deleted())
        rc = relation ? relation->skip() : table_->skip(1);
    return rc;
}

int32_t TableHandle::next(xbase::Relation* relation) {
    int32_t rc;
    do {
        rc = relation ? relation->skip() : table_->skip(1);
    } while (rc == 0 && table_->deleted());
    return rc;
}

bool TableHandle::findFirst(xbase::Relation* relation) {
    const int32_t rc = first(relation);
    if (rc < 0) throwStorageError(rc);
    return rc == 0;
}

bool TableHandle::recNo() {
    return table_ && table_->recNo() != 0;
}

int32_t TableHandle::appendStart() {
    if (int32_t rc = table_->appendStart()) return rc;
    return table_->blank();
}

int32_t TableHandle::append() {
    int32_t rc = table_->append();
    // Runs whether or not the append worked, so a failure does not leave the table locked. The
    // result is kept in rc first, and written_ is set only for a row that was really added.
    table_->unlock();
    if (rc) return rc;
    written_ = true;
    return 0;
}

void TableHandle::commit() {
    // The row is written while the lock is still held; unlocking first would let another writer
    // change the row in between.
    table_->write();
    checkDbError();
    unlock();
    written_ = true;
}

void TableHandle::lock() {
    table_->lockAll();
    checkDbError();
}

void TableHandle::close() {
    if (!table_) return;
    // Drops a row that was begun or changed but never appended or committed. The early returns in
    // insert() and update() count on this, as without it a half-filled row could reach the table.
    table_->discard();
    table_->close();
    table_.reset();
    fields_.clear();
}

// The stamp is kept as the signed number with the same 32 bits: 0x80000000 is stored as
// -2147483648, and getTime() casts it back to unsigned before unpacking.
void TableHandle::setTime(int32_t i, const SystemTime& time) {
    setLong(i, int32_t(timeToStamp(time)));
}

// A missing text is stored as an empty one. getString() reports blank fields as missing, so the
// difference between empty and missing does not survive storage.
void TableHandle::setString(int32_t i, const std::optional<std::string>& text) {
    setString(i, text ? std::string_view(*text) : std::string_view());
}

void TableHandle::setString(int32_t i, std::string_view text) {
    field(i)->assign(text);
    checkDbError();
}

void TableHandle::setLong(int32_t i, int32_t value) {
    field(i)->assignLong(value);
    checkDbError();
}

void TableHandle::getLong(int32_t i, int32_t& value) {
    // Stored numbers outside 32 bits wrap, as a DWORD written by another tool would.
    value = int32_t(uint32_t(uint64_t(field(i)->number())));
    checkDbError();
}

void TableHandle::getTime(int32_t i, SystemTime& time) {
    time = SystemTime{};
    int32_t v = 0;
    getLong(i, v);
    stampToTime(time, PackedTime(uint32_t(v)));
}

void TableHandle::getString(int32_t i, std::optional<std::string>& text) {
    std::string raw = field(i)->text();
    checkDbError();
    size_t n = raw.size();
    // Cuts trailing blanks and control bytes, such as the padding of fixed-width fields: "AB  "
    // becomes "AB", while leading blanks stay. The cast to uint8_t matters where char is signed,
    // as bytes from 0x80 up would otherwise compare as negative and be cut.
    while (n > 0 && uint8_t(raw[n - 1]) <= 0x20)
        --n;
    if (n == 0) {
        text.reset();
    } else {
        raw.resize(n);
        text = std::move(raw);
    }
}

int32_t TableHandle::countMatching(xbase::Relation& relation) {
    int32_t n = 0;
    // Takes the count from an index when the engine can give it; otherwise the matching rows are
    // walked one by one.
    if (relation.countIndexed(n)) return n;
    int32_t rc = first(&relation);
    for (; rc == 0; rc = next(&relation))
        ++n;
    if (rc < 0) throwStorageError(rc);
    return n;
}

// One lock covers the whole walk, and a null relation means every live row. If the walk ends in an
// error, the rows marked so far stay marked; deleted_ and the unlock are dealt with before the
// exception so that they still count towards a pack.
int32_t TableHandle::deleteRows(xbase::Relation* relation) {
    lock();
    int32_t n = 0;
    int32_t rc = first(relation);
    for (; rc == 0; rc = next(relation)) {
        table_->markDeleted();
        checkDbError();
        ++n;
    }
    if (n > 0) deleted_ = true;
    unlock();
    if (rc < 0) throwStorageError(rc);
    return n;
}

int32_t TableHandle::deleteMatching(xbase::Relation& relation) {
    return deleteRows(&relation);
}

int32_t TableHandle::deleteAll() {
    return deleteRows(nullptr);
}

void TableHandle::syncWrites() {
    if (!table_) return;
    if (int32_t rc = table_->flush()) throwStorageError(rc);
}

// Without syncNow the handle is marked volatile, which makes releaseHandle() leave out its flush;
// the row then reaches the disk at some later sync.
void TableHandle::appendStored(bool syncNow) {
    if (int32_t rc = append()) throwStorageError(rc);
    if (syncNow)
        syncWrites();
    else
        setVolatileWrites();
}

int32_t TableHandle::fieldCount() {
    return table_ ? table_->fieldCount() : 0;
}

uint32_t TableHandle::recordCount() {
    return table_ ? table_->recordCount() : 0;
}

// ---- RelationGuard ----

RelationGuard::RelationGuard(TableHandle& handle, std::string_view filter, std::string_view sort) {
    // The engine reports a bad filter or sort through the context, so each is checked at once,
    // before the relation can be used. An empty sort sets no order.
    if (!handle.table()) throw VGDatabaseException(kRelationErrorCode);
    relation_ = std::make_unique<xbase::Relation>(*handle.table());
    relation_->querySet(filter);
    checkDbError();
    if (!sort.empty()) {
        relation_->sortSet(sort);
        checkDbError();
    }
}

HandleGuard::~HandleGuard() {
    if (handle_) db_.releaseHandle(std::move(handle_));
}

// ---- GenericDatabase ----

GenericDatabase::GenericDatabase(std::string name)
    : name_(std::move(name)), path_(mailDirectory() + name_), lastPackTime_(kernel::tickCount()) {}

// Walks to the entry without a name that ends the table, so an index past the end gives 0. Callers
// compare with 'C', 'M' and 'N' and thereby ignore such a field.
char GenericDatabase::fieldType(int32_t i) const {
    const FieldInfo* f = fieldInfo();
    for (int32_t k = 0; f && f[k].name; ++k)
        if (k == i) return f[k].type;
    return 0;
}

std::vector<xbase::FieldSpec> GenericDatabase::fieldSpecs() const {
    std::vector<xbase::FieldSpec> specs;
    for (const FieldInfo* f = fieldInfo(); f && f->name; ++f)
        specs.push_back({f->name, f->type, f->width, f->decimals, f->nullable});
    return specs;
}

void GenericDatabase::buildPath() {
    std::string path = mailDirectory() + name_;
    if (path != path_) dropFile(); // another directory: another file
    path_ = std::move(path);
}

void GenericDatabase::removeFiles() {
    // Comes first, because openHandle() would otherwise go on attaching to the removed file
    // through the shared pointer.
    dropFile();
    xbase::removeFile(path_ + kDataExtension);
    xbase::removeFile(path_ + kMemoExtension);
    xbase::removeFile(path_ + kIndexExtension);
}

void GenericDatabase::setPackThreshold(int32_t n) {
    if (n > 0) packThreshold_ = n;
}

int32_t GenericDatabase::openHandles() const {
    LockGuard g(counterLock_);
    return openHandles_;
}

int32_t GenericDatabase::deletionsSincePack() const {
    LockGuard g(counterLock_);
    return deletionsSincePack_;
}

bool GenericDatabase::packPending() const {
    LockGuard g(counterLock_);
    return packPending_;
}

// Counts the handle before it is opened, so every handle from here must go back through
// releaseHandle(), on failure paths too. One that did not would keep the count above 0, and
// packing would never run again.
HandlePtr GenericDatabase::newHandle() {
    {
        LockGuard g(counterLock_);
        ++openHandles_;
    }
    return std::make_unique<TableHandle>(path_);
}

// The returned copy keeps the file open for its holder even if dropFile() runs in the meantime.
std::shared_ptr<xbase::TableFile> GenericDatabase::sharedFile() const {
    std::lock_guard<std::mutex> g(fileMutex_);
    return file_;
}

void GenericDatabase::dropFile() {
    std::lock_guard<std::mutex> g(fileMutex_);
    file_.reset();
}

// Adds the memory indexes before publishing the file, so handles attached later find them ready. A
// failed index clears errorCode, as the open itself succeeded and must not be reported as failed.
void GenericDatabase::keepFile(TableHandle& handle) {
    xbase::Table* t = handle.table();
    if (!t) return;
    std::vector<std::string> indexes;
    if (const char* const* ix = memoryIndexes())
        for (; *ix; ++ix)
            indexes.emplace_back(*ix);
    // A table without its indexes still answers every query, by scanning.
    if (!indexes.empty() && t->addIndexes(indexes) != 0) getEngineContext().errorCode = 0;
    std::lock_guard<std::mutex> g(fileMutex_);
    file_ = t->sharedFile();
}

HandlePtr GenericDatabase::openHandle() {
    HandlePtr h = newHandle();
    xbase::Context& cx = getEngineContext();
    std::shared_ptr<xbase::TableFile> file = sharedFile();
    int32_t rc = file ? h->attach(cx, file) : h->open(cx);
    if (rc != 0 && file) {
        // The file was removed under us: whatever stands under the name now.
        dropFile();
        rc = h->open(cx);
    }
    if (rc != 0) {
        releaseHandle(std::move(h));
        return nullptr;
    }
    // Reached after a first open or after the stale file was dropped; publishing it here lets the
    // next handle attach instead of opening again.
    if (!sharedFile()) keepFile(*h);
    return h;
}

void GenericDatabase::releaseHandle(HandlePtr handle) {
    if (!handle) return;
    bool wrote = handle->written();
    // Outside the counter lock, so that other handles open meanwhile and
    // concurrent writers share one sync.
    if (wrote && !handle->volatileWrites() && handle->table()) handle->table()->flush();
    LockGuard g(counterLock_);
    if (handle->deletedRows()) {
        // Adds one per handle, however many rows it deleted: a deleteAllWhere() that removes 500
        // rows counts as 1 against the pack threshold.
        ++deletionsSincePack_;
        packPending_ = true;
    }
    if (openHandles_ < 0)
        openHandles_ = 0;
    else if (openHandles_ > 0)
        --openHandles_;
    // With the count at 0 and counterLock_ still held, no other thread can get a new handle from
    // this object while the table is packed. The handle is closed only afterwards, because the
    // pack works through its table.
    if (openHandles_ == 0) applyPackingPolicy(*handle, wrote);
    handle->close();
}

// The caller holds counterLock_. Deletions that are pending but not above the threshold lead to
// neither a pack nor onWritten().
void GenericDatabase::applyPackingPolicy(TableHandle& handle, bool wrote) {
    if (packPending_ && deletionsSincePack_ > packThreshold_) {
        uint32_t now = kernel::tickCount();
        if (now - lastPackTime_ < kPackIntervalMs) {
            // Too soon after the last pack: the count loses a third, for example 90 becomes 60,
            // and packPending_ stays set. The pack is thus put off until a later release finds the
            // count above the threshold and the interval over.
            deletionsSincePack_ = deletionsSincePack_ * 2 / 3;
            return;
        }
        if (!handle.table()) return;
        lastPackTime_ = now;
        // Nothing may escape from here, since releaseHandle() is also called by the destructor of
        // HandleGuard, where an exception would end the process.
        try {
            if (handle.table()->pack() < 0)
                Trace(TraceCategory::General, TraceLevel::Error, kPackingError, path_.c_str());
            if (handle.table()->memoCompress() != 0)
                Trace(TraceCategory::General, TraceLevel::Error, kPackingMemoError, path_.c_str());
        } catch (...) {
            Trace(TraceCategory::General, TraceLevel::Exception, kPackingFatalError, path_.c_str());
        }
        // Reset after a failed pack as well, so the next try waits for new deletions rather than
        // following at the next release.
        deletionsSincePack_ = 0;
        packPending_ = false;
    } else if (!packPending_ && wrote) {
        onWritten();
    }
}

int32_t GenericDatabase::createTable() {
    const TagInfo* tags = tagInfo();
    HandlePtr h = newHandle();
    if (pathTooLong(path_)) {
        releaseHandle(std::move(h));
        return -1;
    }
    xbase::Context& cx = getEngineContext();
    std::unique_ptr<xbase::Table> t;
    {
        EngineSettings settings(cx, tags != nullptr);
        t = xbase::Table::create(cx, path_, fieldSpecs());
    }
    if (cx.errorCode != 0 || !t) {
        releaseHandle(std::move(h));
        return -1;
    }
    h->adopt(std::move(t));
    // The shared file outlives the handle released below, so the new table stays open for the next
    // openHandle().
    keepFile(*h);
    releaseHandle(std::move(h));
    return 0;
}

int32_t GenericDatabase::openAndPack() {
    buildPath();
    // Forces a real open by name, so the pack does not run on a file shared from earlier. Pack
    // failures are only traced; the table still counts as opened and the result is 0.
    dropFile();
    HandlePtr h = newHandle();
    xbase::Context& cx = getEngineContext();
    std::unique_ptr<xbase::Table> t;
    if (!pathTooLong(path_)) {
        EngineSettings settings(cx, false);
        t = xbase::Table::open(cx, path_);
    }
    if (cx.errorCode != 0 || !t) {
        releaseHandle(std::move(h));
        return -1;
    }
    if (t->pack() < 0) Trace(TraceCategory::General, TraceLevel::Error, kPackError, path_.c_str());
    if (t->memoCompress() != 0)
        Trace(TraceCategory::General, TraceLevel::Error, kPackMemoError, path_.c_str());
    t->unlock();
    // Read before adopt() takes the table, as t is null after the move.
    fieldsOnDisk_ = t->fieldCount();
    h->adopt(std::move(t));
    keepFile(*h);
    releaseHandle(std::move(h));
    return 0;
}

namespace {

void removeTable(const std::string& path) {
    xbase::removeFile(path + kDataExtension);
    xbase::removeFile(path + kMemoExtension);
}

// Gives the data and memo files of the table at path the second names old, after
// removing what an earlier conversion left there: 0 or -1 (nothing linked then).
int32_t linkAside(const std::string& path, const std::string& old) {
    for (const char* ext : {kLowerDataExtension, kLowerMemoExtension})
        xbase::removeFile(old + ext);
    // The table keeps its own name while it gains the second one, so it can be found at path
    // throughout. A missing memo file is fine; if linking an existing one fails, the data link is
    // taken back, so no half pair remains.
    if (xbase::linkFile(path + kLowerDataExtension, old + kLowerDataExtension) != 0) return -1;
    if (!xbase::findFile(path + kLowerMemoExtension).empty() &&
        xbase::linkFile(path + kLowerMemoExtension, old + kLowerMemoExtension) != 0) {
        xbase::removeFile(old + kLowerDataExtension);
        return -1;
    }
    return 0;
}

} // namespace

// Builds the new table completely under a temporary name and touches the old one only at the end.
// A failure before that removes the temporary files and leaves the old table in use under its
// name.
int32_t GenericDatabase::rebuildTable(const std::string& old, const RowCopy& copyRow) {
    const std::string temp = path_ + kTemporarySuffix;
    removeTable(temp); // left by a conversion cut short
    if (pathTooLong(temp) || pathTooLong(old)) return kUpgradeNotCreated;
    xbase::Context& cx = getEngineContext();
    {
        // This scope closes the created table before it is opened again below through a
        // TableHandle.
        std::unique_ptr<xbase::Table> created;
        {
            EngineSettings settings(cx, false);
            created = xbase::Table::create(cx, temp, fieldSpecs());
        }
        if (cx.errorCode != 0 || !created) {
            removeTable(temp);
            return kUpgradeNotCreated;
        }
    }
    int32_t result = 0;
    int32_t fields = 0;
    {
        // Both handles live only in this block, so they are closed before the files change names.
        TableHandle fresh(temp);
        HandleGuard current(*this, openHandle());
        if (fresh.open(cx) != 0) {
            result = kUpgradeNotOpened;
        } else if (!current) {
            result = kUpgradeOldNotOpened;
        } else {
            fields = fresh.fieldCount();
            result = runStorageStep(kUpgradeCopyFailed, [&] {
                // Walks live rows only, so rows marked deleted are not carried into the new table.
                int32_t rc = current->first(nullptr);
                for (; rc == 0; rc = current->next(nullptr)) {
                    if (int32_t a = fresh.appendStart()) throwStorageError(a);
                    copyRow(*current, fresh);
                    if (int32_t a = fresh.append()) throwStorageError(a);
                }
                if (rc < 0) throwStorageError(rc);
                // The copied rows must be on the disk before the new table takes over the name;
                // otherwise a crash could leave an incomplete table in place of the old one.
                fresh.syncWrites();
                return 0;
            });
        }
        fresh.close();
    }
    // openHandle() above may have published the old file. Kept, it would let later handles attach
    // to the replaced table.
    dropFile();
    // The second name is made before the replacement, so the old rows stay reachable once path_
    // names the new table.
    if (result == 0 && linkAside(path_, old) != 0) result = kUpgradeNotReplaced;
    if (result == 0 && xbase::replaceTable(path_, temp) != 0) result = kUpgradeNotReplaced;
    if (result != 0) {
        removeTable(temp);
        return result;
    }
    // No index file is used; one left by another tool goes aside with the table.
    xbase::removeFile(old + kLowerIndexExtension);
    xbase::renameFile(path_ + kLowerIndexExtension, old + kLowerIndexExtension);
    fieldsOnDisk_ = fields;
    return 0;
}

int32_t GenericDatabase::upgrade() {
    const int32_t n = [this] {
        int32_t k = 0;
        for (const FieldInfo* f = fieldInfo(); f && f->name; ++f)
            ++k;
        return k;
    }();
    return rebuildTable(path_ + kOldSuffix, [&](TableHandle& from, TableHandle& to) {
        // Columns are matched by position. With 10 declared and 8 on disk, fields 0 to 7 are
        // carried over and 8 and 9 get defaults, so a new column belongs at the end of the
        // declaration. Only texts pass through a conversion; numbers are copied as they are.
        const int32_t common = std::min(n, from.fieldCount());
        for (int32_t i = 0; i < n; ++i) {
            const char type = fieldType(i);
            const uint32_t width = fieldInfo()[i].width;
            if (type == 'C' || type == 'M') {
                if (i < common) {
                    std::optional<std::string> text;
                    from.getString(i, text);
                    upgradeConvertString(i, text, width);
                    to.setString(i, text);
                } else {
                    std::string buffer;
                    upgradeDefaultString(i, buffer, width);
                    to.setString(i, std::string_view(buffer));
                }
            } else if (type == 'N') {
                int32_t value = 0;
                if (i < common)
                    from.getLong(i, value);
                else
                    upgradeDefaultLong(i, value, width);
                to.setLong(i, value);
            }
        }
    });
}

int32_t GenericDatabase::readRecord(TableHandle& handle, PropertyBag& bag) {
    return runStorageStep(-1, [&] {
        int32_t n = bag.fieldCount();
        for (int32_t i = 0; i < n; ++i) {
            char type = fieldType(i);
            if (type == 'C' || type == 'M') {
                // A null pointer from the bag means the field is not wanted and is left out.
                // afterLoad() runs once the fields are filled, and not at all if a read throws; a
                // bag without fields gives 1.
                if (TextValue* s = bag.stringPtr(i)) handle.getString(i, *s);
            } else if (type == 'N') {
                if (uint32_t* p = bag.intPtr(i)) {
                    int32_t v = 0;
                    handle.getLong(i, v);
                    *p = uint32_t(v);
                }
            }
        }
        bag.afterLoad();
        return n > 0 ? 0 : 1;
    });
}

int32_t GenericDatabase::writeRecord(TableHandle& handle, PropertyBag& bag) {
    return runStorageStep(-1, [&] {
        int32_t n = bag.fieldCount();
        for (int32_t i = 0; i < n; ++i) {
            char type = fieldType(i);
            if (type == 'C' || type == 'M') {
                // A null text leaves the column alone, so an update keeps the stored value there.
                // Numbers have no such mark and are always written.
                if (const std::string* s = bag.getString(i))
                    handle.setString(i, std::string_view(*s));
            } else if (type == 'N') {
                handle.setLong(i, int32_t(bag.getInt(i)));
            }
        }
        return n > 0 ? 0 : 1;
    });
}

int32_t GenericDatabase::insert(PropertyBag& bag) {
    std::optional<std::string> filter;
    // Without a key filter the duplicate check below is skipped and the row is appended directly.
    // When the check finds the key, the result is 1 and nothing is added.
    if (!bag.skipKeyCheck()) filter = keyQuery(bag);
    return runTableOperation(*this, -1, [&](TableHandle& h) {
        std::optional<RelationGuard> relation;
        if (filter) {
            relation.emplace(h, *filter);
            // The check and the append hold one lock, so two inserts of one key
            // cannot both pass the check.
            h.lock();
            if (h.findFirst(relation->get())) {
                h.finish();
                return 1;
            }
        }
        if (int32_t rc = h.appendStart()) throwStorageError(rc);
        int32_t result = writeRecord(h, bag);
        if (result < 0) return -1; // nothing appended: the handle drops the new row
        if (int32_t rc = h.append()) throwStorageError(rc);
        h.finish();
        return result;
    });
}

int32_t GenericDatabase::selectAll(ObjectArray& array) {
    array.clear();
    const int32_t result = runTableOperation(*this, -1, [&](TableHandle& h) {
        int32_t r = 1;
        RefPtr<PropertyBag> probe = newRecord();
        if (probe) {
            uint32_t capacity = h.recordCount();
            array.allocate(int32_t(capacity));
            int32_t rc = h.first(nullptr);
            // Takes no more rows than recordCount() gave before the scan, which is the space
            // allocated, even if other writers append meanwhile. detach() hands the record to the
            // array.
            for (; rc == 0 && uint32_t(array.count()) < capacity; rc = h.next(nullptr)) {
                RefPtr<PropertyBag> record = newRecord();
                if (readRecord(h, *record) < 0) {
                    r = -1;
                    break;
                }
                array.push(record.detach());
            }
            if (rc < 0) throwStorageError(rc);
        }
        h.finish();
        return r;
    });
    // An empty table gives 1 rather than 0. After a failure the rows read so far stay in the array
    // beside the -1, so the caller has to look at the result and not just at the count.
    if (array.count() == 0) {
        array.clear();
        return result < 0 ? -1 : 1;
    }
    return result < 0 ? -1 : 0;
}

int32_t GenericDatabase::update(PropertyBag& bag) {
    std::optional<std::string> filter = updateQuery(bag);
    if (!filter) return 1;
    return runTableOperation(*this, -1, [&](TableHandle& h) {
        RelationGuard relation(h, *filter);
        // Find the row under the lock, so that what is overwritten is current.
        h.lock();
        // Only the first matching row is overwritten. No match gives 1, the same as a bag for
        // which updateQuery() yields no filter.
        if (!h.findFirst(relation.get())) return 1;
        if (writeRecord(h, bag) < 0) return -1; // never committed half written
        h.commit();
        h.finish();
        return 0;
    });
}

int32_t GenericDatabase::get(PropertyBag& bag) {
    std::optional<std::string> filter = getQuery(bag);
    if (!filter) return 1;
    return runTableOperation(*this, -1, [&](TableHandle& h) {
        RelationGuard relation(h, *filter);
        if (!h.findFirst(relation.get())) return 1;
        int32_t result = readRecord(h, bag) < 0 ? -1 : 0;
        h.finish();
        return result;
    });
}

// The 1 stands for a bag without a filter only; deleteFirstWhere() gives 0 whether or not a row
// matched.
int32_t GenericDatabase::remove(PropertyBag& bag) {
    std::optional<std::string> filter = removeQuery(bag);
    if (!filter) return 1;
    return deleteFirstWhere(*filter);
}

int32_t GenericDatabase::deleteAllWhere(std::string_view filter) {
    return runTableOperation(*this, -1, [&](TableHandle& h) {
        RelationGuard relation(h, filter);
        h.deleteMatching(*relation.get());
        h.finish();
        return 0;
    });
}

int32_t GenericDatabase::deleteFirstWhere(std::string_view filter) {
    return runTableOperation(*this, -1, [&](TableHandle& h) {
        RelationGuard relation(h, filter);
        // Locked before the search, so the row found cannot be changed by another writer before it
        // is marked.
        h.lock();
        if (h.findFirst(relation.get())) h.deleteCurrent();
        h.finish();
        return 0;
    });
}

int32_t GenericDatabase::findWhere(std::string_view filter) {
    return runTableOperation(*this, -1, [&](TableHandle& h) {
        RelationGuard relation(h, filter);
        const bool found = h.findFirst(relation.get());
        h.finish();
        // 0 means found, so the result must not be read as a truth value.
        return found ? 0 : 1;
    });
}

int32_t GenericDatabase::syncTable() {
    HandleGuard h(*this, openHandle());
    if (!h || !h->table()) return -1;
    return h->table()->flush() == 0 ? 0 : -1;
}

// Take the mark after the writes it should cover, then pass it to syncTable(mark). It is 0 when
// the table cannot be opened.
uint64_t GenericDatabase::writeMark() {
    HandleGuard h(*this, openHandle());
    return h && h->table() ? h->table()->writeMark() : 0;
}

int32_t GenericDatabase::syncTable(uint64_t mark) {
    HandleGuard h(*this, openHandle());
    if (!h || !h->table()) return -1;
    return h->table()->flushTo(mark) == 0 ? 0 : -1;
}

int32_t GenericDatabase::countWhere(std::string_view filter) {
    // Hands runTableOperation 0 where the other operations here hand it -1, as the result is a
    // count.
    return runTableOperation(*this, 0, [&](TableHandle& h) {
        RelationGuard relation(h, filter);
        int32_t n = h.countMatching(*relation.get());
        h.finish();
        return n;
    });
}
