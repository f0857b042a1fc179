// In-memory indexes: every query that an index answers gives the rows, in the
// order, that a full scan gives, after any mix of appends, changes, deletes,
// recalls, a pack and a reopen; and a sort index walks each row once even when
// the walk changes the keys it sorts on.
#include "XbaseTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

using namespace xbase;
using xbasetest::TempDir;

namespace {

std::vector<FieldSpec> indexedFields() {
    return {
        {"ID", 'N', 11, 0, false},  {"USER", 'C', 16, 0, true},  {"PRI", 'N', 1, 0, false},
        {"DUE", 'N', 11, 0, false}, {"NOTE", 'M', 10, 0, false},
    };
}

const std::vector<std::string> kIndexes = {"ID", "USER", "PRI", "DUE", "PRI+DUE"};
const char* const kUsers[] = {"ann", "bob", "carol", "dave", "Ann", "bob smith"};

class ScanRow : public RowSource {
  public:
    explicit ScanRow(Table& t) : t_(t) {}
    const uint8_t* recordBytes() const override { return t_.recordBytes(); }
    int32_t memoText(int32_t f, std::string& text) override { return t_.memoText(f, text); }

  private:
    Table& t_;
};

// What a relation gives, as record numbers (a negative entry is its error).
std::vector<int64_t> walk(Table& table, const std::string& filter, const std::string& sort) {
    Relation rel(table);
    std::vector<int64_t> out;
    if (int32_t rc = rel.querySet(filter)) return {rc};
    if (!sort.empty())
        if (int32_t rc = rel.sortSet(sort)) return {rc};
    int32_t rc = rel.top();
    for (; rc == 0; rc = rel.skip())
        out.push_back(table.recNo());
    if (rc < 0) out.push_back(rc);
    return out;
}

// The same answer from a plain scan of every row with the parsed expressions.
std::vector<int64_t> scan(Table& table, const std::string& filter, const std::string& sort) {
    Expression f, s;
    EXPECT_EQ(f.parseFilter(filter, table.layout()), 0) << filter;
    if (!sort.empty()) {
        EXPECT_EQ(s.parseSort(sort, table.layout()), 0) << sort;
    }
    ScanRow row(table);
    std::vector<std::pair<int64_t, int64_t>> hits;
    for (int32_t rc = table.top(); rc == 0; rc = table.skip(1)) {
        if (table.deleted() || f.matches(row) != 1) continue;
        SortKey k;
        if (!sort.empty()) s.sortKey(row, k);
        hits.emplace_back(k.number, table.recNo());
    }
    std::stable_sort(hits.begin(), hits.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<int64_t> out;
    for (const auto& h : hits)
        out.push_back(h.second);
    return out;
}

std::string quoted(const std::string& s, size_t pad) {
    return "'" + s + std::string(pad, ' ') + "'";
}

// Every indexed form of query against the scan, and the indexed counts.
void expectExact(Table& table, int64_t maxId, int64_t maxDue) {
    std::vector<std::pair<std::string, std::string>> queries;
    for (const char* u : kUsers) {
        queries.push_back({"USER=" + quoted(u, 0), ""});
        queries.push_back({"USER=" + quoted(u, 16 - std::string(u).size()), "DUE"});
        queries.push_back({"USER=" + quoted(u, 3) + " .AND. PRI=3", "PRI+DUE"});
    }
    queries.push_back({"USER=''", ""});
    for (int64_t id = 0; id <= maxId; id += 3) {
        queries.push_back({"ID=" + std::to_string(id), ""});
        queries.push_back({std::to_string(id) + "=ID .AND. PRI<=4", ""});
    }
    for (int64_t due = -1; due <= maxDue + 1; due += maxDue / 7 + 1) {
        queries.push_back({"DUE<=" + std::to_string(due), ""});
        queries.push_back({"PRI=0 .AND. DUE<=" + std::to_string(due), "PRI+DUE"});
        queries.push_back({"PRI<=" + std::to_string(due % 10), "DUE"});
    }
    queries.push_back({"PRI=9", "PRI+DUE"});
    queries.push_back({"ID=ID", "PRI+DUE"}); // no literal: the sort index alone
    for (const auto& [filter, sort] : queries) {
        std::vector<int64_t> want = scan(table, filter, sort);
        EXPECT_EQ(walk(table, filter, sort), want) << filter << " / " << sort;
        Relation rel(table);
        ASSERT_EQ(rel.querySet(filter), 0);
        int32_t n = -1;
        if (rel.countIndexed(n)) {
            EXPECT_EQ(size_t(n), want.size()) << filter;
        }
    }
}

} // namespace

TEST(XbaseIndex, QueriesAnswerAsAScanDoesThroughChangesPackAndReopen) {
    TempDir dir;
    Context cx;
    std::mt19937 rng(20261219);
    const int64_t maxId = 40, maxDue = 500;
    auto pick = [&](int64_t n) { return int64_t(rng() % uint64_t(n)); };
    auto table = Table::create(cx, dir / "IX", indexedFields());
    ASSERT_TRUE(table);
    ASSERT_EQ(table->addIndexes(kIndexes), 0);

    auto fill = [&](Table& t) {
        t.field(1)->assignLong(pick(maxId + 1));
        if (pick(8) != 0) // now and then a row without a user (null)
            t.field(2)->assign(kUsers[pick(std::size(kUsers))]);
        t.field(3)->assignLong(pick(10));
        t.field(4)->assignLong(pick(maxDue + 1));
        t.field(5)->assign(std::string(size_t(pick(90)), 'x'));
    };
    auto mix = [&](Table& t, int steps) {
        for (int i = 0; i < steps; ++i) {
            const uint32_t n = t.recordCount();
            const int64_t op = n == 0 ? 0 : pick(10);
            if (op < 4) {
                ASSERT_EQ(t.appendStart(), 0);
                fill(t);
                ASSERT_EQ(t.append(), 0);
                t.unlock();
                continue;
            }
            ASSERT_EQ(t.go(uint32_t(1 + pick(n))), 0);
            t.lockAll();
            if (op < 7) {
                // Change one or two keys; some changes write the same key again.
                if (pick(2)) t.field(4)->assignLong(pick(maxDue + 1));
                if (pick(2)) t.field(2)->assign(kUsers[pick(std::size(kUsers))]);
                if (pick(3) == 0) t.field(3)->assignLong(pick(10));
                ASSERT_EQ(t.write(), 0);
            } else if (op < 9) {
                ASSERT_EQ(t.markDeleted(), 0);
            } else {
                ASSERT_EQ(t.recall(), 0);
            }
            t.unlock();
        }
    };

    mix(*table, 600);
    expectExact(*table, maxId, maxDue);
    ASSERT_EQ(table->pack(), 0);
    table->unlock();
    expectExact(*table, maxId, maxDue);
    mix(*table, 300);
    expectExact(*table, maxId, maxDue);

    // A cursor on the same file sees the same indexes; a reopen builds them anew.
    auto second = Table::attach(cx, table->sharedFile());
    ASSERT_TRUE(second);
    mix(*second, 100);
    expectExact(*table, maxId, maxDue);
    second.reset();
    table.reset();
    table = Table::open(cx, dir / "IX");
    ASSERT_TRUE(table);
    ASSERT_EQ(table->addIndexes(kIndexes), 0);
    expectExact(*table, maxId, maxDue);
    mix(*table, 200);
    ASSERT_EQ(table->memoCompress(), 0);
    table->unlock();
    expectExact(*table, maxId, maxDue);
}

TEST(XbaseIndex, ASortIndexWalkVisitsEveryRowOnceWhileItsKeysChange) {
    TempDir dir;
    Context cx;
    auto table = Table::create(cx, dir / "W", indexedFields());
    ASSERT_TRUE(table);
    ASSERT_EQ(table->addIndexes({"DUE"}), 0);
    for (int i = 0; i < 50; ++i) {
        table->appendStart();
        table->field(1)->assignLong(i);
        table->field(4)->assignLong(i);
        table->append();
        table->unlock();
    }
    // Each visited row moves behind every other: a walk along the index must
    // still end, having seen each row once.
    Relation rel(*table);
    ASSERT_EQ(rel.querySet("ID<=1000"), 0);
    ASSERT_EQ(rel.sortSet("DUE"), 0);
    std::vector<uint32_t> seen;
    int64_t next = 1000;
    int32_t rc = rel.top();
    for (; rc == 0 && seen.size() < 200; rc = rel.skip()) {
        seen.push_back(table->recNo());
        table->lockAll();
        table->field(4)->assignLong(next++);
        table->unlock();
    }
    EXPECT_EQ(rc, kEof);
    std::sort(seen.begin(), seen.end());
    ASSERT_EQ(seen.size(), 50u);
    for (uint32_t i = 0; i < 50; ++i)
        EXPECT_EQ(seen[i], i + 1);
}

TEST(XbaseIndex, ExpressionsThatCannotBeIndexedAreRefusedAndAddNothing) {
    TempDir dir;
    Context cx;
    auto table = Table::create(cx, dir / "R", indexedFields());
    ASSERT_TRUE(table);
    for (const char* bad : {"NOTE", "USER+USER", "7", "NOSUCH", "ID+"}) {
        cx.errorCode = 0;
        EXPECT_LT(table->addIndexes({"ID", bad}), 0) << bad;
        Relation rel(*table);
        ASSERT_EQ(rel.querySet("ID=1"), 0);
        int32_t n = -1;
        EXPECT_FALSE(rel.countIndexed(n)) << bad; // "ID" was not added either
    }
}
