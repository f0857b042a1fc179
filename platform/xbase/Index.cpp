/*
 * Keeps a table's live rows in memory, grouped by the value of an index expression. parse()
 * settles whether keys are texts or numbers, and add() and remove() then work on the hash map of
 * texts or the ordered map of numbers. Both derive the key from the row's bytes, so remove() must
 * get the bytes the row was added with. Each bucket holds rising record numbers without duplicates
 * and is dropped once empty, which lets next() take a bucket's front unchecked.
 */
#include "platform/xbase/Index.h"

#include <algorithm>

namespace xbase {

namespace {

// A stored row's bytes; index expressions hold no memo fields.
class BytesRow : public RowSource {
  public:
    explicit BytesRow(const uint8_t* row) : row_(row) {}
    const uint8_t* recordBytes() const override { return row_; }
    int32_t memoText(int32_t, std::string&) override { return kErrState; }

  private:
    const uint8_t* row_;
};

void insertSorted(std::vector<uint32_t>& rows, uint32_t recNo) {
    // Scans and appends bring rising record numbers, so a push at the back usually does; a row
    // that comes to its key later needs the search.
    if (rows.empty() || rows.back() < recNo) {
        rows.push_back(recNo);
        return;
    }
    auto it = std::lower_bound(rows.begin(), rows.end(), recNo);
    if (it == rows.end() || *it != recNo) rows.insert(it, recNo);
}

// True when the bucket is empty afterwards.
bool eraseSorted(std::vector<uint32_t>& rows, uint32_t recNo) {
    auto it = std::lower_bound(rows.begin(), rows.end(), recNo);
    if (it != rows.end() && *it == recNo) rows.erase(it);
    return rows.empty();
}

} // namespace

int32_t MemoryIndex::parse(std::string_view expression, const TableLayout& layout) {
    if (int32_t rc = expr_.parseSort(expression, layout)) return rc;
    expression_ = std::string(expression);
    layout_ = &layout;
    fields_ = expr_.sortFields();
    text_ = expr_.textSort();
    // A text key comes from exactly one field, while several number fields can share one number
    // key.
    if (fields_.empty() || (text_ && fields_.size() != 1)) return kErrSyntax;
    for (int32_t f : fields_)
        if (layout.fields[size_t(f)].type == 'M') return kErrType;
    return kOk;
}

std::string MemoryIndex::textKey(const uint8_t* row) const {
    BytesRow r(row);
    SortKey k;
    expr_.sortKey(r, k);
    size_t n = k.text.size();
    // A field of width 5 holding "AB   " gets the key "AB", and a blank field the empty key.
    while (n > 0 && k.text[n - 1] == ' ')
        --n;
    k.text.resize(n);
    return std::move(k.text);
}

int64_t MemoryIndex::numberKey(const uint8_t* row) const {
    BytesRow r(row);
    SortKey k;
    expr_.sortKey(r, k);
    return k.number;
}

bool MemoryIndex::sameKey(const uint8_t* a, const uint8_t* b) const {
    return text_ ? textKey(a) == textKey(b) : numberKey(a) == numberKey(b);
}

void MemoryIndex::add(uint32_t recNo, const uint8_t* row) {
    if (text_)
        insertSorted(texts_[textKey(row)], recNo);
    else
        insertSorted(numbers_[numberKey(row)], recNo);
}

void MemoryIndex::remove(uint32_t recNo, const uint8_t* row) {
    if (text_) {
        auto it = texts_.find(textKey(row));
        if (it != texts_.end() && eraseSorted(it->second, recNo)) texts_.erase(it);
    } else {
        auto it = numbers_.find(numberKey(row));
        if (it != numbers_.end() && eraseSorted(it->second, recNo)) numbers_.erase(it);
    }
}

void MemoryIndex::clear() {
    texts_.clear();
    numbers_.clear();
}

const std::vector<uint32_t>* MemoryIndex::equal(const IndexProbe& probe) const {
    // nullptr means that this index cannot answer the probe; the empty list means that it can and
    // no row has the key.
    if (probe.text != text_ || probe.lessEqual) return nullptr;
    static const std::vector<uint32_t> none;
    if (text_) {
        auto it = texts_.find(probe.literal);
        return it == texts_.end() ? &none : &it->second;
    }
    auto it = numbers_.find(probe.number);
    return it == numbers_.end() ? &none : &it->second;
}

size_t MemoryIndex::countUpTo(int64_t bound, size_t limit) const {
    size_t n = 0;
    // The result can pass limit by part of a bucket: buckets of 3 and 4 rows with limit 5 give 7.
    for (auto it = numbers_.begin(); it != numbers_.end() && it->first <= bound && n <= limit; ++it)
        n += it->second.size();
    return n;
}

void MemoryIndex::rowsUpTo(int64_t bound, std::vector<uint32_t>& out) const {
    out.clear();
    for (auto it = numbers_.begin(); it != numbers_.end() && it->first <= bound; ++it)
        out.insert(out.end(), it->second.begin(), it->second.end());
    std::sort(out.begin(), out.end());
}

bool MemoryIndex::next(bool first, int64_t& key, uint32_t& recNo) const {
    // The position is a key and a record number, not an iterator, so the map may change between
    // calls. If the key's bucket is gone, lower_bound lands on the next larger key.
    auto it = first ? numbers_.begin() : numbers_.lower_bound(key);
    if (!first && it != numbers_.end() && it->first == key) {
        auto r = std::upper_bound(it->second.begin(), it->second.end(), recNo);
        if (r != it->second.end()) {
            recNo = *r;
            return true;
        }
        ++it;
    }
    if (it == numbers_.end()) return false;
    key = it->first;
    recNo = it->second.front();
    return true;
}

} // namespace xbase
