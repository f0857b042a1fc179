// A query over one open table: a filter and an optional sort, walked from the
// first matching live row to the last. A sorted walk fixes its order at top()
// (ties keep file order); every step re-reads the row and passes over rows that
// were deleted or stopped matching meanwhile. Changing the current row never
// moves the walk. A filter that does not parse fails the walk, never matches.
// Where the table keeps an index on a field that the filter compares with a
// literal, only that key's rows are read (in record order), and the whole
// filter is still evaluated on each; a sort that an index keeps in order is
// walked along it, each row once. Results and order are those of a full scan.
#pragma once

#include "platform/xbase/Expression.h"
#include "platform/xbase/Table.h"

#include <string_view>
#include <vector>

namespace xbase {

class Relation {
  public:
    explicit Relation(Table& table) : table_(table) {}
    Relation(const Relation&) = delete;
    Relation& operator=(const Relation&) = delete;

    int32_t querySet(std::string_view filter);
    int32_t sortSet(std::string_view sort);
    // 0 on a row (the table's current row), kEof when no further row, negative on error.
    int32_t top();
    int32_t skip();
    Table& table() { return table_; }
    // The number of matching rows when an index answers the whole filter
    // without reading a row; false otherwise (walk to count).
    bool countIndexed(int32_t& n);

  private:
    enum class Mode { Scan, Order, Index };
    int32_t accept();
    int32_t scanUnsorted(int32_t rc);
    int32_t walkOrder();
    int32_t walkIndex();
    int32_t sortRows(const std::vector<uint32_t>* candidates);

    Table& table_;
    Expression filter_, sort_;
    bool hasFilter_ = false, hasSort_ = false;
    int32_t broken_ = 0;
    Mode mode_ = Mode::Scan;
    std::vector<uint32_t> order_;
    size_t pos_ = 0;
    // The walk along a sort index: the index, the last (key, row), the rows seen.
    const MemoryIndex* sortIndex_ = nullptr;
    int64_t indexKey_ = 0;
    uint32_t indexRow_ = 0;
    bool indexStart_ = true;
    std::vector<bool> visited_;
};

} // namespace xbase
