/*
 * Turns a format and its arguments into a filter expression. walk reads the format once, passing
 * plain characters to out and texts to literal; each builder supplies these two and so decides
 * where the result goes and how a text is quoted. formatInto uses one pair of quotes for a text
 * and can fail on it, while formatArgs changes quotes within the text. walk must take arguments
 * exactly as conversionsMatch in the header counts them, so a new conversion has to be added to
 * both.
 */
#include "tier3/QueryBuffer.h"

#include <algorithm>
#include <cstring>

namespace queryformat {

namespace {

constexpr char kApostrophe = '\'';
constexpr char kDoubleQuote = '"';

// The walk over a format shared by both builders; emit writes the literals.
template <class Out, class Literal>
void walk(std::string_view format, const Arg* args, size_t count, bool paddedTakesArgument,
          Out&& out, Literal&& literal) {
    size_t next = 0;
    // Gives null once the arguments are used up, and the conversion then writes nothing.
    auto take = [&]() -> const Arg* { return next < count ? &args[next++] : nullptr; };
    for (size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        if (c != '%') {
            out(c);
            continue;
        }
        if (++i >= format.size()) return; // a lone % ends the expression
        char conv = lower(format[i]);
        if (conv == '%') {
            out('%');
        } else if (conv == 'd') {
            // Numbers are signed by now: makeArg turns the unsigned 4294967295 into -1, and that
            // is what gets written.
            if (const Arg* a = take())
                for (char d : std::to_string(a->number))
                    out(d);
        } else if (conv == 'l') {
            if (i + 1 < format.size() && lower(format[i + 1]) == 'd') {
                ++i;
                if (const Arg* a = take())
                    for (char d : std::to_string(a->number))
                        out(d);
            } else if (i + 1 < format.size() && isLetter(format[i + 1])) {
                out('%');
                out(format[i]);
                out(format[i + 1]);
                ++i;
            }
        } else if (conv == 's') {
            if (const Arg* a = take()) literal(*a, false);
        } else if (conv == 'p' && paddedTakesArgument) {
            if (const Arg* a = take()) literal(*a, true);
        }
        // any other conversion disappears with its %
    }
}

} // namespace

int32_t formatInto(char* out, std::string_view format, const Arg* args, size_t count) {
    if (!out) return 0;
    size_t n = 0;
    bool unquotable = false;
    walk(
        format, args, count, false, [&](char c) { out[n++] = c; },
        [&](const Arg& a, bool) {
            if (!a.text) return;
            std::string_view t(a.text, a.length);
            // A text with an apostrophe goes into double quotes. With both kinds inside, neither
            // pair can enclose it, and the result becomes -1.
            bool hasApostrophe = t.find(kApostrophe) != std::string_view::npos;
            if (hasApostrophe && t.find(kDoubleQuote) != std::string_view::npos) unquotable = true;
            char q = hasApostrophe ? kDoubleQuote : kApostrophe;
            out[n++] = q;
            memcpy(out + n, t.data(), t.size());
            n += t.size();
            out[n++] = q;
        });
    // The buffer needs room for this terminator and for two quotes around each text.
    out[n] = '\0';
    return unquotable ? -1 : int32_t(n);
}

} // namespace queryformat

QueryBuffer::QueryBuffer(uint32_t capacity) : capacity_(capacity ? capacity : kDefaultCapacity) {
    text_.reserve(capacity_);
}

std::string QueryBuffer::take() {
    std::string t = std::move(text_);
    // A moved-from string has no guaranteed content, so it is emptied explicitly.
    text_.clear();
    return t;
}

void QueryBuffer::formatArgs(std::string_view format, const queryformat::Arg* args, size_t count) {
    using namespace queryformat;
    std::string out;
    // The constructor replaces a capacity of 0, so the subtraction cannot wrap.
    out.reserve(capacity_ - 1);
    walk(
        format, args, count, true, [&](char c) { out.push_back(c); },
        [&](const Arg& a, bool pad) {
            // A missing text writes not even quotes: A=%s becomes A=, whereas an empty text gives
            // A=''.
            if (!a.text) return;
            std::string_view t(a.text, a.length);
            // A quote that equals the current delimiter closes the segment and
            // opens the next one with the other quote.
            char delimiter = kApostrophe;
            // Starting with the quote that does not come first in the text saves a switch. The
            // text a'b"c becomes "a'b"+'"c', two literals joined by a plus.
            size_t first = t.find_first_of("'\"");
            if (first != std::string_view::npos && t[first] == kApostrophe)
                delimiter = kDoubleQuote;
            out.push_back(delimiter);
            for (char c : t) {
                if (c == delimiter) {
                    char other = delimiter == kApostrophe ? kDoubleQuote : kApostrophe;
                    out.push_back(delimiter);
                    out.push_back('+');
                    out.push_back(other);
                    delimiter = other;
                }
                out.push_back(c);
            }
            // The blanks go inside the literal: ab at width 5 gives 'ab   '. A longer text is not
            // cut.
            if (pad && a.width > t.size()) out.append(a.width - t.size(), ' ');
            out.push_back(delimiter);
        });
    capacity_ = std::max<uint32_t>(capacity_, uint32_t(out.size() + 1));
    // text_ is replaced only at the end, so an argument may refer to this buffer's own earlier
    // text.
    text_ = std::move(out);
}
