/*
 * Turns filter and sort text into lists of terms once, then evaluates those lists against the raw
 * bytes of one record after another. A parse call loads the first token, and the parser then
 * descends from conditions to operands to terms, keeping one token of lookahead. Evaluation reads
 * fields in place through the offsets in the layout, which is kept by pointer and must outlive the
 * expression. Both parse calls set that one pointer, so a filter and a sort held in the same
 * object need the same layout. Evaluation changes nothing in the object.
 */
#include "platform/xbase/Expression.h"

#include <cstring>

namespace xbase {

namespace {

enum class Tok { End, Name, Number, Text, Plus, Equal, LessEqual, And };

struct Token {
    Tok kind = Tok::End;
    std::string text;
    int64_t number = 0;
};

char upper(char c) {
    return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isNameStart(char c) {
    return (upper(c) >= 'A' && upper(c) <= 'Z') || c == '_';
}
bool isNameChar(char c) {
    return isNameStart(c) || isDigit(c);
}

constexpr std::string_view kAnd = ".AND.";
// Eighteen nines, so a literal fits an int64_t with either sign.
constexpr int64_t kMaxLiteral = INT64_C(999999999999999999);

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && s.back() == ' ')
        s.remove_suffix(1);
    return s;
}

// Bit n lies in byte n / 8 of the null flags, lowest bit first: nullBit 10 tests mask 4 in the
// second byte.
bool isNull(const TableLayout& layout, const FieldLayout& f, const uint8_t* rec) {
    if (f.nullBit < 0 || layout.nullFlagsOffset < 0) return false;
    return rec[layout.nullFlagsOffset + f.nullBit / 8] & (1u << (f.nullBit % 8));
}

} // namespace

// Each grammar method expects its first token in tok_ already and leaves the token after its own
// part there. The text is only viewed, so it must outlive the parser.
class Expression::Parser {
  public:
    Parser(std::string_view text, const TableLayout& layout) : text_(text), layout_(layout) {}

    // Loads the next token into tok_; the end of the text is a Tok::End with kOk. An error leaves
    // Tok::End as well, so callers must look at the return code before the kind.
    int32_t next() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t'))
            ++pos_;
        tok_ = Token{};
        if (pos_ >= text_.size()) return kOk;
        char c = text_[pos_];
        // A dot can only open .AND., in either case, so fractions such as 1.5 are refused. The
        // dots delimit the word by themselves: A=1.AND.B=2 splits correctly without blanks.
        if (c == '.') {
            if (text_.size() - pos_ < kAnd.size()) return kErrSyntax;
            for (size_t i = 0; i < kAnd.size(); ++i)
                if (upper(text_[pos_ + i]) != kAnd[i]) return kErrSyntax;
            pos_ += kAnd.size();
            tok_.kind = Tok::And;
        } else if (c == '\'' || c == '"') {
            // The text runs to the next quote of the same kind. The other kind may appear inside,
            // but there is no escape for the quote in use.
            size_t end = text_.find(c, pos_ + 1);
            if (end == std::string_view::npos) return kErrSyntax;
            tok_.kind = Tok::Text;
            tok_.text = std::string(text_.substr(pos_ + 1, end - pos_ - 1));
            pos_ = end + 1;
        } else if (isDigit(c) ||
                   (c == '-' && pos_ + 1 < text_.size() && isDigit(text_[pos_ + 1]))) {
            // A minus counts only as the sign directly before a digit. There is no subtraction:
            // A-1 reads as a name followed by the number -1, which comparison and parseSort
            // reject.
            bool negative = c == '-';
            if (negative) ++pos_;
            int64_t v = 0;
            while (pos_ < text_.size() && isDigit(text_[pos_])) {
                int64_t d = text_[pos_++] - '0';
                // Tests before multiplying so that v cannot overflow. With seventeen nines in v
                // and d = 9 the bound is exactly v, so the digit is taken; one digit more fails.
                if (v > (kMaxLiteral - d) / 10) return kErrSyntax;
                v = v * 10 + d;
            }
            // Without this, 12AB would split into a number and a name.
            if (pos_ < text_.size() && isNameChar(text_[pos_])) return kErrSyntax;
            tok_.kind = Tok::Number;
            tok_.number = negative ? -v : v;
        } else if (isNameStart(c)) {
            size_t start = pos_;
            while (pos_ < text_.size() && isNameChar(text_[pos_]))
                ++pos_;
            tok_.kind = Tok::Name;
            tok_.text = std::string(text_.substr(start, pos_ - start));
        } else if (c == '+') {
            ++pos_;
            tok_.kind = Tok::Plus;
        } else if (c == '=') {
            ++pos_;
            tok_.kind = Tok::Equal;
        } else if (c == '<' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '=') {
            pos_ += 2;
            tok_.kind = Tok::LessEqual;
        } else {
            return kErrSyntax;
        }
        return kOk;
    }

    // Converts the current token to a term, reports through text whether it is a text or a number,
    // then advances. Fields of types other than C, M, N and F have no value here and give
    // kErrType.
    int32_t term(Term& t, bool& text) {
        switch (tok_.kind) {
        case Tok::Name: {
            int32_t i = layout_.find(tok_.text);
            if (i < 0) return kErrField;
            char type = layout_.fields[size_t(i)].type;
            if (type == 'C' || type == 'M')
                text = true;
            else if (type == 'N' || type == 'F')
                text = false;
            else
                return kErrType;
            t.isField = true;
            t.field = i;
            break;
        }
        case Tok::Number:
            t.number = tok_.number;
            text = false;
            break;
        case Tok::Text:
            t.literal = tok_.text;
            text = true;
            break;
        default:
            return kErrSyntax;
        }
        return next();
    }

    int32_t operand(Operand& op) {
        for (bool first = true;; first = false) {
            Term t;
            bool text = false;
            if (int32_t rc = term(t, text)) return rc;
            // The first term fixes the type of the operand and later ones must agree, because "+"
            // joins texts but adds numbers.
            if (!first && text != op.text) return kErrType;
            op.text = text;
            op.terms.push_back(std::move(t));
            if (tok_.kind != Tok::Plus) return kOk;
            if (int32_t rc = next()) return rc;
        }
    }

    // Success guarantees at least one term on either side and the same type on both, which is why
    // terms[0] can be read below and why matches looks at left.text alone.
    int32_t comparison(Comparison& c) {
        if (int32_t rc = operand(c.left)) return rc;
        if (tok_.kind != Tok::Equal && tok_.kind != Tok::LessEqual) return kErrSyntax;
        c.lessEqual = tok_.kind == Tok::LessEqual;
        if (int32_t rc = next()) return rc;
        if (int32_t rc = operand(c.right)) return rc;
        if (c.left.text != c.right.text) return kErrType;
        const Operand* f = &c.left;
        const Operand* l = &c.right;
        // Puts the field first so that 'X'=NAME takes the same short path as NAME='X'. If neither
        // side begins with a field, the isField test below turns the swapped pair away.
        if (!f->terms[0].isField) std::swap(f, l);
        // Memo fields are left out because their text is not in the record, where matches compares
        // directly.
        if (!c.lessEqual && f->terms.size() == 1 && l->terms.size() == 1 && f->terms[0].isField &&
            !l->terms[0].isField && layout_.fields[size_t(f->terms[0].field)].type == 'C') {
            c.directField = f->terms[0].field;
            c.directLiteral = std::string(trimBlanks(l->terms[0].literal));
        }
        return kOk;
    }

    Tok kind() const { return tok_.kind; }

  private:
    std::string_view text_;
    const TableLayout& layout_;
    size_t pos_ = 0;
    Token tok_;
};

// Empty text and a trailing .AND. both fail, since term finds Tok::End where a value is due. A
// filter that parsed therefore has at least one condition.
int32_t Expression::parseFilter(std::string_view text, const TableLayout& layout) {
    layout_ = &layout;
    conditions_.clear();
    Parser p(text, layout);
    if (int32_t rc = p.next()) return rc;
    for (;;) {
        Comparison c;
        if (int32_t rc = p.comparison(c)) return rc;
        conditions_.push_back(std::move(c));
        if (p.kind() == Tok::End) return kOk;
        if (p.kind() != Tok::And) return kErrSyntax;
        if (int32_t rc = p.next()) return rc;
    }
}

int32_t Expression::parseSort(std::string_view text, const TableLayout& layout) {
    layout_ = &layout;
    sort_ = Operand{};
    Parser p(text, layout);
    if (int32_t rc = p.next()) return rc;
    if (int32_t rc = p.operand(sort_)) return rc;
    // The operand stops at the first token that is not a plus; anything left over, such as a
    // comparison, is an error.
    return p.kind() == Tok::End ? kOk : kErrSyntax;
}

// The view in out may point into the record, a literal or scratch, so it holds only while all
// three stay unchanged. Comparing two operands needs a scratch string for each.
int32_t Expression::textValue(const Operand& op, RowSource& row, std::string& scratch,
                              std::string_view& out) const {
    const uint8_t* rec = row.recordBytes();
    auto termText = [&](const Term& t, std::string& memo, std::string_view& v) -> int32_t {
        if (!t.isField) {
            v = t.literal;
            return kOk;
        }
        const FieldLayout& f = layout_->fields[size_t(t.field)];
        // A null field gives an empty text, not blanks of its width, so in a joined text the
        // following term moves up.
        if (isNull(*layout_, f, rec)) {
            v = {};
        } else if (f.type == 'M') {
            if (int32_t rc = row.memoText(t.field, memo)) return rc;
            v = memo;
        } else {
            // The padding is kept: a field of width 5 holding AB, joined with 'X', gives AB, three
            // blanks and X.
            v = std::string_view(reinterpret_cast<const char*>(rec + f.offset), f.width);
        }
        return kOk;
    };
    // A single term needs no copy of a literal or character field; only a memo fills scratch.
    if (op.terms.size() == 1) return termText(op.terms[0], scratch, out);
    scratch.clear();
    // Memo text needs its own buffer, as reading it into scratch would overwrite the terms joined
    // so far.
    std::string memo;
    for (const Term& t : op.terms) {
        std::string_view v;
        if (int32_t rc = termText(t, memo, v)) return rc;
        scratch.append(v);
    }
    out = scratch;
    return kOk;
}

int64_t Expression::numberValue(const Operand& op, RowSource& row) const {
    const uint8_t* rec = row.recordBytes();
    // Sums wrap rather than overflow; field values stay far below the limit.
    uint64_t sum = 0;
    for (const Term& t : op.terms) {
        if (!t.isField) {
            sum += uint64_t(t.number);
            continue;
        }
        const FieldLayout& f = layout_->fields[size_t(t.field)];
        // A null field adds nothing, so on its own it equals 0.
        if (!isNull(*layout_, f, rec)) sum += uint64_t(decodeNumber(rec + f.offset, f.width));
    }
    return int64_t(sum);
}

// Stops at the first condition that fails, so a memo named only in later conditions is not read
// for that row. With no conditions every row matches.
int32_t Expression::matches(RowSource& row) const {
    std::string leftScratch, rightScratch;
    const uint8_t* rec = row.recordBytes();
    for (const Comparison& c : conditions_) {
        bool ok;
        if (c.directField >= 0) {
            const FieldLayout& f = layout_->fields[size_t(c.directField)];
            const size_t n = c.directLiteral.size();
            if (isNull(*layout_, f, rec)) {
                // Agrees with textValue: null equals only a literal that is empty once its
                // trailing blanks are gone.
                ok = n == 0;
            } else {
                const uint8_t* p = rec + f.offset;
                // The length test comes first to keep memcmp inside the field. For 'AB' against
                // width 5, two bytes are compared and the other three must be blank, so ABC fails
                // at its third byte.
                ok = n <= f.width && memcmp(p, c.directLiteral.data(), n) == 0;
                for (size_t i = n; ok && i < f.width; ++i)
                    ok = p[i] == ' ';
            }
        } else if (c.left.text) {
            std::string_view l, r;
            if (int32_t rc = textValue(c.left, row, leftScratch, l)) return rc;
            if (int32_t rc = textValue(c.right, row, rightScratch, r)) return rc;
            // Trailing blanks are dropped on both sides so that fields of different widths compare
            // equal. What remains is compared byte by byte, and case counts.
            l = trimBlanks(l);
            r = trimBlanks(r);
            ok = c.lessEqual ? l.compare(r) <= 0 : l == r;
        } else {
            int64_t l = numberValue(c.left, row), r = numberValue(c.right, row);
            ok = c.lessEqual ? l <= r : l == r;
        }
        if (!ok) return 0;
    }
    return 1;
}

// Gives at most one probe per condition, in filter order, so a result as long as conditionCount
// covers the whole filter. To agree with matches, an index has to treat a null field as an empty
// text or 0.
std::vector<IndexProbe> Expression::probes() const {
    std::vector<IndexProbe> out;
    auto literalsOnly = [](const Operand& op) {
        for (const Term& t : op.terms)
            if (t.isField) return false;
        return true;
    };
    for (const Comparison& c : conditions_) {
        const Operand* f = &c.left;
        const Operand* l = &c.right;
        if (!(f->terms.size() == 1 && f->terms[0].isField)) {
            if (c.lessEqual) continue; // "lit<=FIELD" is not a bound from above
            std::swap(f, l);
        }
        // Needed again after the swap: A+B=C arrives here with C as the field, but the other side
        // is not made of literals.
        if (f->terms.size() != 1 || !f->terms[0].isField || !literalsOnly(*l)) continue;
        const FieldLayout& fl = layout_->fields[size_t(f->terms[0].field)];
        if (fl.type == 'M' || (c.lessEqual && f->text)) continue;
        IndexProbe p;
        p.field = f->terms[0].field;
        p.lessEqual = c.lessEqual;
        p.text = f->text;
        if (p.text) {
            for (const Term& t : l->terms)
                p.literal += t.literal;
            // Trimmed after joining, so blanks inside stay: 'A '+'B ' becomes A, a blank and B.
            p.literal = std::string(trimBlanks(p.literal));
        } else {
            uint64_t sum = 0; // wraps as numberValue does
            for (const Term& t : l->terms)
                sum += uint64_t(t.number);
            p.number = int64_t(sum);
        }
        out.push_back(std::move(p));
    }
    return out;
}

// One literal makes the whole list empty. Several numeric fields are listed too, though sortKey
// adds them up rather than ordering by one after the other; textSort tells the cases apart.
std::vector<int32_t> Expression::sortFields() const {
    std::vector<int32_t> fields;
    for (const Term& t : sort_.terms) {
        if (!t.isField) return {};
        fields.push_back(t.field);
    }
    return fields;
}

// Sets only the member of key that textSort selects and leaves the other as it was. Text keys keep
// their trailing blanks, and the text is copied because the view may point into the record or
// scratch.
int32_t Expression::sortKey(RowSource& row, SortKey& key) const {
    if (!sort_.text) {
        key.number = numberValue(sort_, row);
        return kOk;
    }
    std::string scratch;
    std::string_view v;
    if (int32_t rc = textValue(sort_, row, scratch, v)) return rc;
    key.text.assign(v);
    return kOk;
}

} // namespace xbase
