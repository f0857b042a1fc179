/*
 * Walks the rows of a table that pass a filter, in file order or sorted, and leaves the table
 * standing on each row found. top() picks one of three ways and skip() goes on in it: scanning the
 * file, following a list of record numbers, or stepping along a sort index. All three put their
 * rows through accept(), so a listed row that was deleted since is passed over. While broken_
 * holds a parse error, top() and skip() fail.
 */
#include "platform/xbase/Relation.h"

#include <algorithm>
#include <cstdint>

namespace xbase {

namespace {

// Below this many candidates a filter's index beats walking a sort index.
constexpr size_t kSmallCandidates = 64;

// Shows the table's current row to an expression. It keeps no bytes itself, so one object can
// serve a whole walk.
class TableRow : public RowSource {
  public:
    explicit TableRow(Table& t) : table_(t) {}
    const uint8_t* recordBytes() const override { return table_.recordBytes(); }
    int32_t memoText(int32_t field, std::string& text) override {
        return table_.memoText(field, text);
    }

  private:
    Table& table_;
};

} // namespace

int32_t Relation::querySet(std::string_view filter) {
    hasFilter_ = true;
    broken_ = filter_.parseFilter(filter, table_.layout());
    return broken_ ? table_.fail(broken_) : kOk;
}

int32_t Relation::sortSet(std::string_view sort) {
    hasSort_ = true;
    int32_t rc = sort_.parseSort(sort, table_.layout());
    if (rc) broken_ = rc;
    return rc ? table_.fail(rc) : kOk;
}

// 1 when the current row is live and matches.
int32_t Relation::accept() {
    if (table_.deleted()) return 0;
    if (!hasFilter_) return 1;
    TableRow row(table_);
    int32_t m = filter_.matches(row);
    // A negative result is an error in evaluating the filter and must not be taken for 0, a row
    // that does not match.
    return m < 0 ? table_.fail(m) : m;
}

int32_t Relation::scanUnsorted(int32_t rc) {
    while (rc == kOk) {
        int32_t m = accept();
        if (m < 0) return m;
        if (m > 0) return kOk;
        rc = table_.skip(1);
    }
    return rc == kBof ? kEof : rc;
}

int32_t Relation::walkOrder() {
    // pos_ stays on the row that was returned; skip() moves it on before it calls here.
    while (pos_ < order_.size()) {
        if (order_[pos_] > table_.recordCount()) { // the row went (the table shrank)
            ++pos_;
            continue;
        }
        if (int32_t rc = table_.go(order_[pos_])) return rc;
        int32_t m = accept();
        if (m < 0) return m;
        if (m > 0) return kOk;
        ++pos_;
    }
    table_.skip(int32_t(table_.recordCount()) + 1); // stand past the end
    return kEof;
}

int32_t Relation::walkIndex() {
    for (;;) {
        if (!table_.sortIndexNext(*sortIndex_, indexStart_, indexKey_, indexRow_)) {
            table_.skip(int32_t(table_.recordCount()) + 1); // stand past the end
            return kEof;
        }
        indexStart_ = false;
        if (indexRow_ > table_.recordCount()) continue;
        // Record numbers index the bitmap directly: row 10 makes room for 0 to 20.
        if (indexRow_ >= visited_.size()) visited_.resize(size_t(indexRow_) * 2 + 1, false);
        // A row whose key grows during the walk moves ahead in the index and comes up again; it is
        // passed over then.
        if (visited_[indexRow_]) continue;
        visited_[indexRow_] = true;
        if (int32_t rc = table_.go(indexRow_)) return rc;
        int32_t m = accept();
        if (m < 0) return m;
        if (m > 0) return kOk;
    }
}

// The sorted order of the matching rows among the candidates (all rows when none).
int32_t Relation::sortRows(const std::vector<uint32_t>* candidates) {
    struct Entry {
        SortKey key;
        uint32_t recNo;
    };
    std::vector<Entry> entries;
    TableRow row(table_);
    auto take = [&]() -> int32_t {
        int32_t m = accept();
        if (m <= 0) return m;
        Entry e;
        e.recNo = table_.recNo();
        if (int32_t k = sort_.sortKey(row, e.key)) return table_.fail(k);
        entries.push_back(std::move(e));
        return kOk;
    };
    if (candidates) {
        for (uint32_t r : *candidates) {
            if (r > table_.recordCount()) continue;
            if (int32_t rc = table_.go(r)) return rc;
            if (int32_t rc = take(); rc < 0) return rc;
        }
    } else {
        for (int32_t rc = table_.top(); rc != kEof; rc = table_.skip(1)) {
            if (rc) return rc;
            if (int32_t t = take(); t < 0) return t;
        }
    }
    // Candidates and scan both run in record order, so a stable sort keeps rows with equal keys in
    // file order.
    if (sort_.textSort())
        std::stable_sort(entries.begin(), entries.end(),
                         [](const Entry& a, const Entry& b) { return a.key.text < b.key.text; });
    else
        std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
            return a.key.number < b.key.number;
        });
    order_.clear();
    order_.reserve(entries.size());
    for (const Entry& e : entries)
        order_.push_back(e.recNo);
    return kOk;
}

int32_t Relation::top() {
    if (broken_) return table_.fail(broken_);
    mode_ = Mode::Scan;
    order_.clear();
    pos_ = 0;
    visited_.clear();
    // A sort kept by an index is walked along it unless the filter's own index
    // narrows the rows to a small part of the table.
    sortIndex_ = hasSort_ ? table_.sortIndex(sort_) : nullptr;
    const bool sortIndexed = sortIndex_ != nullptr;
    // With 1000 rows the filter's index must name at most 250 to be preferred to the sort index;
    // with 100 rows the floor of 64 applies. Without a sort index every number of candidates is
    // accepted.
    const size_t narrow =
        sortIndexed ? std::max<size_t>(kSmallCandidates, table_.recordCount() / 4) : SIZE_MAX;
    std::vector<uint32_t> candidates;
    const bool indexed = hasFilter_ && table_.indexCandidates(filter_, narrow, candidates) &&
                         candidates.size() <= narrow;
    if (sortIndexed && !indexed) {
        mode_ = Mode::Index;
        indexStart_ = true;
        return walkIndex();
    }
    if (!hasSort_) {
        if (!indexed) return scanUnsorted(table_.top());
        mode_ = Mode::Order;
        order_ = std::move(candidates);
        return walkOrder();
    }
    mode_ = Mode::Order;
    if (int32_t rc = sortRows(indexed ? &candidates : nullptr)) return rc;
    return walkOrder();
}

int32_t Relation::skip() {
    if (broken_) return table_.fail(broken_);
    switch (mode_) {
    case Mode::Scan:
        if (table_.eof()) return kEof;
        return scanUnsorted(table_.skip(1));
    case Mode::Order:
        ++pos_;
        return walkOrder();
    case Mode::Index:
        return walkIndex();
    }
    return kEof;
}

bool Relation::countIndexed(int32_t& n) {
    // Candidates are exact only for a filter of one condition; with more, each row would have to
    // be tested.
    if (broken_ || !hasFilter_ || filter_.conditionCount() != 1) return false;
    // A change still pending in the current row is not in the index yet, so it is written before
    // counting.
    if (table_.write() != kOk) return false;
    std::vector<uint32_t> candidates;
    if (!table_.indexCandidates(filter_, SIZE_MAX, candidates)) return false;
    n = int32_t(std::min<size_t>(candidates.size(), INT32_MAX));
    return true;
}

} // namespace xbase
