// The base of every mail table: one object per table file in the mail directory,
// with the generic operations (create, open and pack, insert, select, update, get,
// remove, find, count and delete by filter) over short-lived table handles on the
// calling thread's engine context. The file itself is opened once and shared by
// every handle, with in-memory indexes on the keys the table class names. Storage errors become
// VGDatabaseException inside an operation, are traced as "DBF Error [%d]" and reported as -1 (0 for
// counts); nothing is left open or locked. Packing after deletions follows a
// rate-limited policy when the last handle of the table closes.
#pragma once

#include "foundation/ByteBuffer.h"
#include "foundation/LockBase.h"
#include "foundation/PackedTime.h"
#include "foundation/PropertyBag.h"
#include "platform/xbase/Relation.h"
#include "platform/xbase/Table.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

constexpr int32_t kRelationErrorCode = 10;    // no query relation could be made
constexpr int32_t kDefaultPackThreshold = 90; // deleting handles before a pack
constexpr uint32_t kPackIntervalMs = 600000;  // at most one pack in 10 minutes
constexpr size_t kMaxTablePath = 260;         // longer paths are refused
constexpr int32_t kEngineCompatibility = 30;  // Visual FoxPro 3.0 files

// What an upgrade gives when it cannot convert a file (which then stays as it was).
enum UpgradeResult : int32_t {
    kUpgradeNotReplaced = -1, // the old files could not be kept or replaced
    kUpgradeNotCreated = -2,  // the new table could not be created
    kUpgradeNotOpened = -3,   // the new table could not be opened
    kUpgradeOldNotOpened = -4,
    kUpgradeCopyFailed = -5, // a row could not be read or written, or the sync failed
};

// The storage error: the engine context's (negative) code, or 10.
class VGDatabaseException {
  public:
    explicit VGDatabaseException(int32_t code) : code_(code) {}
    int32_t code() const { return code_; }

  private:
    int32_t code_;
};

// The calling thread's engine context, made on its first table call and kept
// until the thread ends; its per-call settings are put back on every call.
xbase::Context& getEngineContext();
// Throws the context's error code when it is below 0.
void checkDbError();
// Throws the storage error of a failed engine call that gave code: the context's
// own code when it holds one, else code.
[[noreturn]] void throwStorageError(int32_t code);
// Traces a storage error as "DBF Error [%d]".
void traceStorageError(const VGDatabaseException& e);

// The mail directory ("/"-terminated) that table paths start with; "./" until set.
void setMailDirectory(const std::string& directory);
std::string mailDirectory();

// One field of a table class's list; the list ends with an entry without a name.
struct FieldInfo {
    const char* name;
    char type; // 'C', 'N' or 'M'
    uint32_t width;
    uint32_t decimals;
    bool nullable;
};

// An index tag description; no table has any.
struct TagInfo {
    const char* name;
};

class TableHandle;
using HandlePtr = std::unique_ptr<TableHandle>;

// One opening of one table file for one operation. Field numbers count from 0.
// Every failing engine call throws VGDatabaseException.
class TableHandle {
  public:
    explicit TableHandle(std::string path);
    virtual ~TableHandle();
    TableHandle(const TableHandle&) = delete;
    TableHandle& operator=(const TableHandle&) = delete;

    // 0, -1 engine error, -2 a field accessor could not be made.
    virtual int32_t open(xbase::Context& cx);
    // The same on a file that is open already.
    int32_t attach(xbase::Context& cx, std::shared_ptr<xbase::TableFile> file);
    virtual void deleteCurrent();
    // 0 on a live row, above 0 none, below 0 engine error.
    virtual int32_t first(xbase::Relation* relation);
    virtual int32_t next(xbase::Relation* relation);
    // first as a plain answer: true on a live row, false on none; an engine error throws.
    bool findFirst(xbase::Relation* relation);
    virtual bool recNo();
    virtual int32_t appendStart();
    virtual int32_t append();
    // Writes the changed current row and releases the lock; the row stays current.
    virtual void commit();
    // Locks the whole table before a row is changed in place; the row is read again.
    virtual void lock();
    virtual void finish() {}
    // Drops what was not committed, then closes.
    virtual void close();
    virtual void setTime(int32_t i, const SystemTime& time);
    virtual void setString(int32_t i, const std::optional<std::string>& text);
    virtual void setString(int32_t i, std::string_view text);
    virtual void setLong(int32_t i, int32_t value);
    virtual void getLong(int32_t i, int32_t& value);
    virtual void getTime(int32_t i, SystemTime& time);
    // The field without trailing bytes of 0x20 or below; no text when nothing is left.
    virtual void getString(int32_t i, std::optional<std::string>& text);
    // The field as a plain text ("" for none) or number, for readers that need no more.
    std::string text(int32_t i) {
        std::optional<std::string> t;
        getString(i, t);
        return t.value_or(std::string());
    }
    int32_t number(int32_t i) {
        int32_t v = 0;
        getLong(i, v);
        return v;
    }
    virtual int32_t countMatching(xbase::Relation& relation);
    virtual int32_t deleteMatching(xbase::Relation& relation);
    virtual int32_t deleteAll();
    virtual int32_t fieldCount();
    // Returns once what this handle wrote is on the disk; a failed sync throws.
    void syncWrites();
    // append, then syncWrites with syncNow, else setVolatileWrites (the caller
    // syncs the table before it tells anyone); storage errors throw.
    void appendStored(bool syncNow);
    virtual bool written() const { return written_; }
    bool deletedRows() const { return deleted_; }
    // Writes that need not reach the disk when the handle is released (the
    // server puts them right at start); other written handles are synced then.
    void setVolatileWrites() { volatile_ = true; }
    bool volatileWrites() const { return volatile_; }
    uint32_t recordCount();
    const std::string& path() const { return path_; }
    xbase::Table* table() { return table_.get(); }

  private:
    friend class GenericDatabase;
    xbase::Field* field(int32_t i);
    void unlock();
    // Marks the live rows of relation (all with none) deleted: how many.
    int32_t deleteRows(xbase::Relation* relation);
    int32_t adopt(std::unique_ptr<xbase::Table> table);

    std::unique_ptr<xbase::Table> table_;
    std::vector<xbase::Field*> fields_;
    std::string path_;
    bool deleted_ = false;
    bool written_ = false;
    bool volatile_ = false;
};

// Owns one query relation on a handle's table and frees it when it goes.
class RelationGuard {
  public:
    // Makes the relation with the filter (and a sort when given); throws the
    // storage error when the table is missing (10) or the filter is refused.
    RelationGuard(TableHandle& handle, std::string_view filter, std::string_view sort = {});
    ~RelationGuard() { free(); }
    RelationGuard(const RelationGuard&) = delete;
    RelationGuard& operator=(const RelationGuard&) = delete;

    xbase::Relation* get() { return relation_.get(); }
    void free() { relation_.reset(); }

  private:
    std::unique_ptr<xbase::Relation> relation_;
};

class GenericDatabase;

// Releases a handle through its table's policy when it goes out of scope.
class HandleGuard {
  public:
    HandleGuard(GenericDatabase& db, HandlePtr handle) : db_(db), handle_(std::move(handle)) {}
    ~HandleGuard();
    HandleGuard(const HandleGuard&) = delete;
    HandleGuard& operator=(const HandleGuard&) = delete;
    TableHandle* operator->() const { return handle_.get(); }
    TableHandle& operator*() const { return *handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

  private:
    GenericDatabase& db_;
    HandlePtr handle_;
};

class GenericDatabase : public ReadWriteLock {
  public:
    explicit GenericDatabase(std::string name);
    ~GenericDatabase() override = default;

    virtual int32_t createTable();
    virtual int32_t openAndPack();
    virtual int32_t closeTable() { return 0; }
    virtual int32_t reserved() { return 0; }
    virtual int32_t insert(PropertyBag& bag);
    virtual int32_t selectAll(ObjectArray& array);
    virtual int32_t update(PropertyBag& bag);
    virtual int32_t get(PropertyBag& bag);
    virtual int32_t remove(PropertyBag& bag);
    virtual RefPtr<PropertyBag> newRecord() { return {}; }
    virtual void setPackThreshold(int32_t n);
    // Rebuilds the file in the current layout, copying every live row by field
    // position; the old files stay as name + "_Old". 0, or a negative UpgradeResult.
    virtual int32_t upgrade();
    // The frame of every upgrade: a new table under a temporary name gets copyRow(old
    // row, new row) for every live row of the file and is synced; only then are the
    // files kept under old (a path without extension, replacing what was there) and
    // the new table put in their place, so that a crash leaves the one table or the
    // other. On any failure the file stays as it was and the new table goes.
    using RowCopy = std::function<void(TableHandle& from, TableHandle& to)>;
    int32_t rebuildTable(const std::string& old, const RowCopy& copyRow);
    virtual void upgradeConvertString(int32_t, std::optional<std::string>&, uint32_t) {}
    virtual void upgradeDefaultLong(int32_t, int32_t& value, uint32_t) { value = 0; }
    virtual void upgradeDefaultString(int32_t, std::string& buffer, uint32_t) { buffer.clear(); }
    virtual bool wasUpgraded() const { return upgraded_; }
    virtual std::optional<std::string> keyQuery(PropertyBag&) { return std::nullopt; }
    virtual std::optional<std::string> updateQuery(PropertyBag& bag) { return keyQuery(bag); }
    virtual std::optional<std::string> getQuery(PropertyBag& bag) { return keyQuery(bag); }
    virtual std::optional<std::string> removeQuery(PropertyBag& bag) { return keyQuery(bag); }
    virtual int32_t readRecord(TableHandle& handle, PropertyBag& bag);
    virtual int32_t writeRecord(TableHandle& handle, PropertyBag& bag);
    virtual HandlePtr newHandle();
    virtual HandlePtr openHandle();
    virtual void releaseHandle(HandlePtr handle);
    virtual const FieldInfo* fieldInfo() const = 0;
    virtual void buildPath();
    virtual void removeFiles();
    virtual const TagInfo* tagInfo() const { return nullptr; }
    // Expressions (a field, or number fields joined by "+") that the engine keeps
    // indexed in memory for this table; ends with a null entry. None in the base.
    virtual const char* const* memoryIndexes() const { return nullptr; }
    virtual void onWritten() {}

    // 0 (also when nothing matched) or -1.
    int32_t deleteAllWhere(std::string_view filter);
    int32_t deleteFirstWhere(std::string_view filter);
    // 0 a live row matches, 1 none, -1 storage error.
    int32_t findWhere(std::string_view filter);
    // Matching live rows; 0 also on a storage error.
    int32_t countWhere(std::string_view filter);
    // Returns once every row written so far is on the disk: 0, or -1.
    int32_t syncTable();
    // The same for the rows written before writeMark gave its mark (0 when the
    // table cannot be opened: any sync covers it).
    uint64_t writeMark();
    int32_t syncTable(uint64_t mark);

    const std::string& name() const { return name_; }
    const std::string& path() const { return path_; }
    int32_t fieldsOnDisk() const { return fieldsOnDisk_; }
    // Field type of value i from the field list; 0 beyond its end.
    char fieldType(int32_t i) const;

    // For tests and the packing policy's observers.
    int32_t openHandles() const;
    int32_t deletionsSincePack() const;
    bool packPending() const;

  protected:
    void setName(std::string name) { name_ = std::move(name); }
    void setUpgraded(bool upgraded) { upgraded_ = upgraded; }
    void setFieldsOnDisk(int32_t n) { fieldsOnDisk_ = n; }

  private:
    std::vector<xbase::FieldSpec> fieldSpecs() const;
    void applyPackingPolicy(TableHandle& handle, bool wrote);
    // Shares the handle's file with later handles, with the table's indexes.
    void keepFile(TableHandle& handle);
    std::shared_ptr<xbase::TableFile> sharedFile() const;
    void dropFile();

    std::string name_;
    std::string path_;
    mutable CriticalLock counterLock_;
    int32_t openHandles_ = 0;
    int32_t deletionsSincePack_ = 0;
    bool packPending_ = false;
    int32_t packThreshold_ = kDefaultPackThreshold;
    uint32_t lastPackTime_;
    int32_t fieldsOnDisk_ = 0;
    bool upgraded_ = false;
    mutable std::mutex fileMutex_;
    std::shared_ptr<xbase::TableFile> file_;
};

// Runs step and gives its result. A storage error that it throws is traced and,
// like any other exception, gives failed instead.
template <class Step> int32_t runStorageStep(int32_t failed, Step&& step) {
    try {
        return step();
    } catch (const VGDatabaseException& e) {
        traceStorageError(e);
    } catch (...) {
    }
    return failed;
}

// One operation on db's table: body(handle) on a handle opened for it alone and
// released on every path. body's result; failed when the table cannot be opened
// or body throws (a storage error traced, as in runStorageStep).
template <class Body> int32_t runTableOperation(GenericDatabase& db, int32_t failed, Body&& body) {
    return runStorageStep(failed, [&]() -> int32_t {
        HandleGuard handle(db, db.openHandle());
        if (!handle) return failed;
        return body(*handle);
    });
}

// act(handle) on the first live row that filter selects: 1 when there is none, else
// act's result; -1 after a storage error. With change the table is locked first
// and what act sets is committed when it gives 0.
template <class Act>
int32_t onMatchingRow(GenericDatabase& db, std::string_view filter, bool change, Act&& act) {
    return runTableOperation(db, -1, [&](TableHandle& h) {
        RelationGuard relation(h, filter);
        if (change) h.lock();
        int32_t result = 1;
        if (h.findFirst(relation.get())) {
            result = act(h);
            if (change && result == 0) h.commit();
        }
        relation.free();
        h.finish();
        return result;
    });
}
