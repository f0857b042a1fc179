// Filter and sort expressions over one table, in exactly the forms the query
// builder writes: field names, integers and quoted texts joined by "+", compared
// with "=" or "<=", conditions joined by ".AND.". Anything else fails to parse
// (syntax, unknown field, texts mixed with numbers); a parsed filter never errs
// on a row except when a memo cannot be read.
#pragma once

#include "platform/xbase/FileFormat.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace xbase {

// The row an expression is evaluated on.
class RowSource {
  public:
    virtual ~RowSource() = default;
    virtual const uint8_t* recordBytes() const = 0;
    // The memo text of visible field i; 0 or a negative error code.
    virtual int32_t memoText(int32_t field, std::string& text) = 0;
};

struct SortKey {
    int64_t number = 0;
    std::string text;
};

// A condition of a filter that an in-memory index can answer: one field
// compared with literals only ("FIELD=lit" either way round, or "FIELD<=number").
struct IndexProbe {
    int32_t field = -1;
    bool lessEqual = false;
    bool text = false;
    std::string literal; // a text literal without its trailing blanks
    int64_t number = 0;
};

class Expression {
  public:
    // Each returns 0, kErrSyntax, kErrField or kErrType.
    int32_t parseFilter(std::string_view text, const TableLayout& layout);
    int32_t parseSort(std::string_view text, const TableLayout& layout);

    // 1 the row matches, 0 it does not, negative on a memo error.
    int32_t matches(RowSource& row) const;
    int32_t sortKey(RowSource& row, SortKey& key) const;
    bool textSort() const { return sort_.text; }

    // The filter's conditions that an index can answer, and how many there are in all.
    std::vector<IndexProbe> probes() const;
    size_t conditionCount() const { return conditions_.size(); }
    // The fields of a sort made of fields only, in order; empty otherwise.
    std::vector<int32_t> sortFields() const;

  private:
    struct Term {
        bool isField = false;
        int32_t field = -1;
        std::string literal;
        int64_t number = 0;
    };
    struct Operand {
        bool text = false;
        std::vector<Term> terms;
    };
    struct Comparison {
        Operand left, right;
        bool lessEqual = false;
        // A character field compared for equality with one literal: the common
        // case, compared in place.
        int32_t directField = -1;
        std::string directLiteral; // without its trailing blanks
    };
    class Parser;

    int32_t textValue(const Operand& op, RowSource& row, std::string& scratch,
                      std::string_view& out) const;
    int64_t numberValue(const Operand& op, RowSource& row) const;

    const TableLayout* layout_ = nullptr;
    std::vector<Comparison> conditions_;
    Operand sort_;
};

} // namespace xbase
