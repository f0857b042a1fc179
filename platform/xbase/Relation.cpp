#include "platform/xbase/Relation.h"

#include <algorithm>

namespace xbase {

namespace {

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
    while (pos_ < order_.size()) {
        if (order_[pos_] > table_.recordCount()) {   // the row went (the table shrank)
            ++pos_;
            continue;
        }
        if (int32_t rc = table_.go(order_[pos_])) return rc;
        int32_t m = accept();
        if (m < 0) return m;
        if (m > 0) return kOk;
        ++pos_;
    }
    table_.skip(int32_t(table_.recordCount()) + 1);   // stand past the end
    return kEof;
}

int32_t Relation::top() {
    if (broken_) return table_.fail(broken_);
    if (!hasSort_) return scanUnsorted(table_.top());
    struct Entry {
        SortKey key;
        uint32_t recNo;
    };
    std::vector<Entry> entries;
    TableRow row(table_);
    for (int32_t rc = table_.top(); rc != kEof; rc = table_.skip(1)) {
        if (rc) return rc;
        int32_t m = accept();
        if (m < 0) return m;
        if (m == 0) continue;
        Entry e;
        e.recNo = table_.recNo();
        if (int32_t k = sort_.sortKey(row, e.key)) return table_.fail(k);
        entries.push_back(std::move(e));
    }
    if (sort_.textSort())
        std::stable_sort(entries.begin(), entries.end(),
                         [](const Entry& a, const Entry& b) { return a.key.text < b.key.text; });
    else
        std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
            return a.key.number < b.key.number;
        });
    order_.clear();
    order_.reserve(entries.size());
    for (const Entry& e : entries) order_.push_back(e.recNo);
    pos_ = 0;
    return walkOrder();
}

int32_t Relation::skip() {
    if (broken_) return table_.fail(broken_);
    if (!hasSort_) {
        if (table_.eof()) return kEof;
        return scanUnsorted(table_.skip(1));
    }
    ++pos_;
    return walkOrder();
}

} // namespace xbase
