// In-memory indexes of one table file: for an expression of fields (one field,
// or number fields joined by "+"), the live rows by key, each key's rows in
// record order. They are built with one scan when a table asks for them and
// kept exact by every write under the file's latch; nothing is stored on disk.
// A text index answers equality (trailing blanks ignored, as filters compare);
// a number index also answers "<=" bounds and walks rows in key order.
#pragma once

#include "platform/xbase/Expression.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace xbase {

class MemoryIndex {
  public:
    // 0, or the parse error of an expression outside the indexable forms (memo
    // fields, literals, texts joined by "+").
    int32_t parse(std::string_view expression, const TableLayout& layout);
    const std::string& expression() const { return expression_; }
    const std::vector<int32_t>& fields() const { return fields_; }
    bool text() const { return text_; }

    void add(uint32_t recNo, const uint8_t* row);
    void remove(uint32_t recNo, const uint8_t* row);
    bool sameKey(const uint8_t* a, const uint8_t* b) const;
    void clear();

    // The rows whose key equals the probe's literal (none when absent).
    const std::vector<uint32_t>* equal(const IndexProbe& probe) const;
    // How many rows have a number key <= bound, counting no further than limit.
    size_t countUpTo(int64_t bound, size_t limit) const;
    // The rows with a number key <= bound, in record order.
    void rowsUpTo(int64_t bound, std::vector<uint32_t>& out) const;
    // The first row after (key, recNo) in key order, ties in record order;
    // from the start when first. False past the last row.
    bool next(bool first, int64_t& key, uint32_t& recNo) const;

  private:
    std::string textKey(const uint8_t* row) const;
    int64_t numberKey(const uint8_t* row) const;

    std::string expression_;
    const TableLayout* layout_ = nullptr;
    Expression expr_;
    std::vector<int32_t> fields_;
    bool text_ = false;
    std::unordered_map<std::string, std::vector<uint32_t>> texts_;
    std::map<int64_t, std::vector<uint32_t>> numbers_;
};

} // namespace xbase
