// A query over one open table: a filter and an optional sort, walked from the
// first matching live row to the last. A sorted walk fixes its order at top()
// (ties keep file order); every step re-reads the row and passes over rows that
// were deleted or stopped matching meanwhile. Changing the current row never
// moves the walk. A filter that does not parse fails the walk, never matches.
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

private:
    int32_t accept();
    int32_t scanUnsorted(int32_t rc);
    int32_t walkOrder();

    Table& table_;
    Expression filter_, sort_;
    bool hasFilter_ = false, hasSort_ = false;
    int32_t broken_ = 0;
    std::vector<uint32_t> order_;
    size_t pos_ = 0;
};

} // namespace xbase
