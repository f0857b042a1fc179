// Our xBase engine: Visual FoxPro 3.0 tables (data file and memo file, no index
// files). A file is opened once per process and shared: each operation makes a
// cheap Table cursor on it, on its own thread's context. Failures are
// negative codes, also left in the context's error code; a damaged file fails
// the open and is never repaired or truncated on the quiet. Whole-table locks
// serialise every change within the process, and a lock file in the directory
// keeps a second process out. Pack and memo compression write new files, sync
// and rename them, so a crash leaves the old table or the new one.
#pragma once

#include "platform/xbase/FileFormat.h"
#include "platform/xbase/Index.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace xbase {

class TableFile;
class Table;

// A thread's engine state: its settings and its error code.
struct Context {
    int32_t errorCode = 0;
    bool autoOpen = false; // index files are never opened; kept for callers
    bool safety = true;    // create fails when the data file exists
    int32_t compatibility = 30;

    // Records the error (the first one stays until the code is reset) and returns it.
    int32_t fail(int32_t code) {
        if (code < 0 && errorCode >= 0) errorCode = code;
        return code;
    }
};

// One field of an open table (accessors are made by Table and live as long as it).
class Field {
  public:
    const std::string& name() const;
    char type() const;
    uint32_t width() const; // on disk: 4 for a memo field
    bool isNull() const;

    // Raw bytes of a C or N field; the text of a memo field.
    std::string text() const;
    // The number of an N field (and of any field read as digits).
    int64_t number() const;
    // C: cut to the width, padded with blanks. M: the whole text. N: a decimal number.
    int32_t assign(std::string_view text);
    // Right-aligned decimal digits; a value too wide for the field is kErrValue.
    int32_t assignLong(int64_t value);

  private:
    friend class Table;
    Field(Table& table, int32_t index) : table_(table), index_(index) {}
    Table& table_;
    int32_t index_;
};

class Table {
  public:
    // path: directory and table name without extension; the ".DBF" and ".FPT"
    // names are found whatever their case.
    static std::unique_ptr<Table> open(Context& cx, const std::string& path);
    static std::unique_ptr<Table> create(Context& cx, const std::string& path,
                                         const std::vector<FieldSpec>& fields);
    // A new cursor on a file that another Table opened: no name look-up, no recovery.
    static std::unique_ptr<Table> attach(Context& cx, std::shared_ptr<TableFile> file);
    std::shared_ptr<TableFile> sharedFile() const { return file_; }
    // Keeps in-memory indexes on these expressions (see Index.h) from now on,
    // built with one scan; expressions already kept are skipped. 0 or the
    // parse error of the first that cannot be indexed (nothing is added then).
    int32_t addIndexes(const std::vector<std::string>& expressions);
    ~Table();
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;

    int32_t close();
    Context& context() { return cx_; }
    const TableLayout& layout() const;

    int32_t fieldCount() const;
    Field* field(int32_t j);             // 1-based, nullptr out of range
    Field* field(std::string_view name); // nullptr when absent

    uint32_t recordCount() const;             // deleted rows included
    uint32_t recNo() const { return recNo_; } // 0 when on no row
    int32_t top();                            // 0 on a row, kEof when empty
    int32_t bottom();
    int32_t skip(int32_t n = 1); // 0, kEof past the end, kBof before the start
    int32_t go(uint32_t recNo);
    bool eof() const { return atEof_; }
    bool deleted() const;

    int32_t markDeleted();
    int32_t recall();
    int32_t blank();
    int32_t appendStart();
    int32_t append();
    int32_t write();   // a changed current row goes to disk; the row stays current
    int32_t discard(); // forgets uncommitted changes and a started append
    int32_t lockAll(); // waits for other threads; the current row is read again
    int32_t unlock();  // writes a changed row first
    bool locked() const { return locked_; }
    // To disk (fdatasync): returns once a sync that began after this cursor's
    // last write has ended; concurrent flushes share one sync.
    int32_t flush();
    // The file's write number now (it covers every write made so far), and a
    // flush that returns once a sync begun after that write has ended.
    uint64_t writeMark() const;
    int32_t flushTo(uint64_t mark);
    int32_t pack();
    int32_t memoCompress();

    // For expressions and relations.
    const uint8_t* recordBytes() const { return record_.data(); }
    int32_t memoText(int32_t field, std::string& text);

    // For relations: the rows that the indexes give for a filter (see Relation).
    // Candidates in record order, or false when no index answers any condition;
    // limit bounds how many rows a "<=" probe may give before it is passed over.
    bool indexCandidates(const Expression& filter, size_t limit, std::vector<uint32_t>& out);
    // The index that walks the sort's order (none when the table keeps none), and
    // its next row after (key, recNo). An index lives as long as its file.
    const MemoryIndex* sortIndex(const Expression& sort);
    bool sortIndexNext(const MemoryIndex& index, bool first, int64_t& key, uint32_t& recNo);

  private:
    friend class Field;
    friend class Relation;
    Table(Context& cx, std::shared_ptr<TableFile> file);
    int32_t load(uint32_t recNo, bool fresh);
    int32_t writePending();
    int32_t storeMemos();
    int32_t fail(int32_t code) { return cx_.fail(code); }
    void setNull(int32_t field, bool null);

    Context& cx_;
    std::shared_ptr<TableFile> file_;
    std::vector<std::unique_ptr<Field>> fields_;
    std::vector<uint8_t> record_;
    std::vector<std::optional<std::string>> pendingMemo_;
    uint32_t recNo_ = 0;
    bool atEof_ = false;
    bool changed_ = false;
    bool appending_ = false;
    bool locked_ = false;
    uint64_t lastWrite_ = 0;  // the file's write sequence of this cursor's last write
    uint32_t lastLoaded_ = 0; // read ahead only on a walk from one row to the next
    // Read-ahead of consecutive rows, valid while the file's generation stays.
    std::vector<uint8_t> chunk_;
    uint32_t chunkFirst_ = 0;
    uint32_t chunkCount_ = 0;
    uint64_t chunkGeneration_ = 0;
};

// Test hook: called with a step number at each point of a pack, a memo compression
// or a table replacement where a crash must leave a whole table behind.
using FaultHook = void (*)(int step);
void setFaultHook(FaultHook hook);

// Files beside a table, found whatever their case: "" when absent.
std::string findFile(const std::string& path);
// Renames or removes a file named whatever its case; 0 or -1.
int32_t renameFile(const std::string& from, const std::string& to);
int32_t removeFile(const std::string& path);
// Gives a file named whatever its case a second name (to, which must be free); 0 or -1.
int32_t linkFile(const std::string& from, const std::string& to);
// Puts the closed table at from (a path without extension) in the place of the one
// at path, whose files keep their names whatever their case: from's files take
// their ".new" names beside them and are committed as a memo compression commits,
// so a crash leaves the one table or the other whole under path. 0, or a negative
// code; a failure before the commit leaves the table at path as it was and removes
// from's files.
int32_t replaceTable(const std::string& path, const std::string& from);

constexpr char kDirectoryLockName[] = "quillon.lock";

} // namespace xbase
