// Throughput of the generic table operations on a mailbox-shaped table of 1,000,
// 10,000 and 100,000 rows, indexed on its keys as the mail tables are: keyed
// insert (check and append, flushed to disk), keyed lookup, filtered count and
// keyed delete, in operations per second.
// Usage: xbase_bench [directory]   (default: a new directory under /tmp)
#include "tier3/GenericDatabase.h"
#include "tier3/QueryBuffer.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

namespace {

// The order is shared: describe() uses the same places counted from 0, and fill() addresses them
// counted from 1. Moving a field means changing all three. The entry with a null name ends the
// list.
const FieldInfo kFields[] = {{"MSGID1", 'N', 11, 0, false},   {"MSGID2", 'N', 11, 0, false},
                             {"MSGID3", 'N', 11, 0, false},   {"USER", 'C', 64, 0, false},
                             {"RECVTIME", 'N', 11, 0, false}, {"FILESIZE", 'N', 11, 0, false},
                             {"FLAGS", 'N', 11, 0, false},    {nullptr, 0, 0, 0, false}};

class Entry : public PropertyBag {
  public:
    uint32_t id1 = 0, id2 = 0, id3 = 0, time = 0, size = 0, flags = 0;
    TextValue user;
    int32_t fieldCount() const override { return 7; }
    ValueSlot describe(int32_t i) override {
        switch (i) {
        case 0:
            return ValueSlot::ofDword(id1, true, true);
        case 1:
            return ValueSlot::ofDword(id2, true, true);
        case 2:
            return ValueSlot::ofDword(id3, true, true);
        case 3:
            return ValueSlot::ofText(user, true, true);
        case 4:
            return ValueSlot::ofDword(time, true, true);
        case 5:
            return ValueSlot::ofDword(size, true, true);
        case 6:
            return ValueSlot::ofDword(flags, true, true);
        default:
            return {};
        }
    }
    RefPtr<PropertyBag> create() const override { return RefPtr<PropertyBag>(new Entry); }
};

class Box : public GenericDatabase {
  public:
    Box() : GenericDatabase("MailBox") {}
    const FieldInfo* fieldInfo() const override { return kFields; }
    const char* const* memoryIndexes() const override {
        static const char* const kIndexes[] = {"USER", "MSGID1", nullptr};
        return kIndexes;
    }
    RefPtr<PropertyBag> newRecord() override { return RefPtr<PropertyBag>(new Entry); }
    // The bag must be an Entry, as the cast is unchecked. All four key fields take part, with the
    // user padded to the 64 characters of its column.
    std::optional<std::string> keyQuery(PropertyBag& bag) override {
        auto& e = static_cast<Entry&>(bag);
        QueryBuffer q;
        q.format("USER=%p .AND. MSGID1=%ld .AND. MSGID2=%ld .AND. MSGID3=%ld", padded(e.user, 64),
                 e.id1, e.id2, e.id3);
        return q.take();
    }
};

// Builds row i from i alone, so calling it again with the same number gives the key of a stored
// row for lookup or removal. For the row numbers used here every value fits a signed 32-bit
// integer, so the casts in fill() keep it unchanged.
RefPtr<Entry> entry(uint32_t i) {
    RefPtr<Entry> e(new Entry);
    e->id1 = 0x5f000000u + i;
    e->id2 = i * 7919u;
    e->id3 = i;
    // With 500 users, a table of 1,000 rows holds 2 per user and one of 100,000 holds 200.
    e->user = "user" + std::to_string(i % 500);
    e->time = 900000000u + i;
    e->size = 1000 + i % 5000;
    return e;
}

double rate(int ops, const std::function<void(int)>& op) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < ops; ++i)
        op(i);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return ops / took.count();
}

// Fills the table quickly through the engine (one handle, one flush).
void fill(const std::string& path, uint32_t rows) {
    xbase::Context cx;
    auto t = xbase::Table::open(cx, path);
    if (!t) std::exit(1);
    for (uint32_t i = 0; i < rows; ++i) {
        RefPtr<Entry> e = entry(i);
        // Each row is started, given all seven fields and then appended. The unlock and the flush
        // follow once, after the last row.
        t->appendStart();
        t->field(1)->assignLong(int32_t(e->id1));
        t->field(2)->assignLong(int32_t(e->id2));
        t->field(3)->assignLong(int32_t(e->id3));
        t->field(4)->assign(*e->user);
        t->field(5)->assignLong(int32_t(e->time));
        t->field(6)->assignLong(int32_t(e->size));
        t->field(7)->assignLong(0);
        t->append();
    }
    t->unlock();
    t->flush();
}

} // namespace

// The exit status tells which step failed: 1 for setup, 2 insert, 3 lookup, 4 count and 5 delete.
int main(int argc, char** argv) {
    std::string base = argc > 1 ? argv[1] : std::string();
    if (base.empty()) {
        base = "/tmp/xbase-bench-XXXXXX";
        // mkdtemp replaces the X's inside base itself, so base then names the new directory.
        if (!mkdtemp(base.data())) return 1;
    }
    std::printf("%8s %14s %14s %14s %14s\n", "rows", "insert/s", "lookup/s", "count/s", "delete/s");
    for (uint32_t rows : {1000u, 10000u, 100000u}) {
        std::string dir = base + "/" + std::to_string(rows) + "/";
        std::filesystem::create_directories(dir);
        // The directory is set before the path is built, and the table must exist before fill()
        // opens it by name.
        setMailDirectory(dir);
        Box box;
        box.buildPath();
        if (box.createTable() != 0) return 1;
        fill(dir + "MailBox", rows);
        const int ops = rows >= 100000 ? 40 : 200;
        // Numbering starts at rows, just past the filled range 0 to rows - 1, so no new key is
        // already present.
        double insert = rate(ops, [&](int i) {
            if (box.insert(*entry(rows + uint32_t(i))) != 0) std::exit(2);
        });
        double lookup = rate(ops, [&](int i) {
            // Spreads the lookups over the table: 1,000 rows and 200 rounds give every fifth row,
            // 100,000 rows and 40 rounds every 2,500th.
            RefPtr<Entry> e = entry(uint32_t(i) * (rows / uint32_t(ops)));
            if (box.get(*e) != 0) std::exit(3);
        });
        // Every row has FLAGS 0 and even the smallest table covers all 500 users, so a count of
        // zero means an error.
        double count = rate(ops, [&](int i) {
            QueryBuffer q;
            std::string user = "user" + std::to_string(i % 500);
            q.format("USER=%p .AND. FLAGS=0", padded(user, 64));
            if (box.countWhere(q.text()) <= 0) std::exit(4);
        });
        // The same spacing shifted by one, rows 1, 6, 11 and so on at 1,000, so no row is removed
        // twice. It runs last because the other measurements need the rows.
        double remove = rate(ops, [&](int i) {
            if (box.remove(*entry(uint32_t(i) * (rows / uint32_t(ops)) + 1)) != 0) std::exit(5);
        });
        std::printf("%8u %14.0f %14.0f %14.0f %14.0f\n", rows, insert, lookup, count, remove);
        std::fflush(stdout);
    }
    // Only a directory made here is removed; one named by the caller keeps its tables.
    if (argc <= 1) std::filesystem::remove_all(base);
    return 0;
}
