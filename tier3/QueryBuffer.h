// Builds the filter texts of the tables from a format and typed arguments: %d and
// %ld take a 32-bit number, %s a text (quoted so that no quote inside it can end
// the literal), %p a text padded to a field width. The format is checked against
// the arguments at compile time, so no call can pass a wrong type. Nothing here
// fails on input; formatQuery reports a text it cannot quote with -1.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

// A text compared with a blank-padded character field of the given width.
struct PaddedText {
    const std::string* text; // null: no text
    uint32_t width;
};
inline PaddedText padded(const std::string& text, uint32_t width) {
    return {&text, width};
}
inline PaddedText padded(const std::optional<std::string>& text, uint32_t width) {
    return {text ? &*text : nullptr, width};
}

namespace queryformat {

enum class ArgKind { Number, Text, Padded, Invalid };

template <class T> constexpr ArgKind kindOf() {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, int32_t> || std::is_same_v<U, uint32_t>)
        return ArgKind::Number;
    else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view> ||
                       std::is_same_v<U, std::optional<std::string>> ||
                       std::is_same_v<U, const char*> || std::is_same_v<U, char*> ||
                       (std::is_array_v<U> && std::is_same_v<std::remove_extent_t<U>, char>))
        return ArgKind::Text;
    else if constexpr (std::is_same_v<U, PaddedText>)
        return ArgKind::Padded;
    else
        return ArgKind::Invalid;
}

constexpr char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}
constexpr bool isLetter(char c) {
    return (lower(c) >= 'a' && lower(c) <= 'z');
}

// The argument kind that each conversion of the format takes, in order.
// paddedTakesArgument: formatQuery drops %p without taking an argument.
template <size_t N>
constexpr bool conversionsMatch(std::string_view format, const ArgKind (&kinds)[N], size_t count,
                                bool paddedTakesArgument) {
    size_t next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') continue;
        if (++i >= format.size()) break;
        char c = lower(format[i]);
        ArgKind want = ArgKind::Invalid;
        if (c == 'd') {
            want = ArgKind::Number;
        } else if (c == 'l') {
            if (i + 1 < format.size() && lower(format[i + 1]) == 'd') {
                ++i;
                want = ArgKind::Number;
            } else if (i + 1 < format.size() && isLetter(format[i + 1])) {
                ++i;
            }
        } else if (c == 's') {
            want = ArgKind::Text;
        } else if (c == 'p' && paddedTakesArgument) {
            want = ArgKind::Padded;
        }
        if (want == ArgKind::Invalid) continue;
        if (next >= count || kinds[next] != want) return false;
        ++next;
    }
    return next == count;
}

// A format text checked at compile time against the argument types.
template <bool PaddedTakesArgument, class... Args> class Format {
  public:
    template <size_t N> consteval Format(const char (&text)[N]) : text_(text, N - 1) {
        constexpr ArgKind kinds[] = {kindOf<Args>()..., ArgKind::Invalid};
        if (!conversionsMatch(text_, kinds, sizeof...(Args), PaddedTakesArgument))
            throw "query format and arguments disagree";
    }
    std::string_view text() const { return text_; }

  private:
    std::string_view text_;
};

// One argument after the compile-time check.
struct Arg {
    ArgKind kind = ArgKind::Invalid;
    int32_t number = 0;
    const char* text = nullptr; // null: no text
    size_t length = 0;
    uint32_t width = 0;
};

inline Arg makeArg(int32_t v) {
    return {ArgKind::Number, v, nullptr, 0, 0};
}
inline Arg makeArg(uint32_t v) {
    return {ArgKind::Number, int32_t(v), nullptr, 0, 0};
}
inline Arg makeArg(const std::string& s) {
    return {ArgKind::Text, 0, s.data(), s.size(), 0};
}
inline Arg makeArg(std::string_view s) {
    return {ArgKind::Text, 0, s.data(), s.size(), 0};
}
inline Arg makeArg(const std::optional<std::string>& s) {
    return s ? makeArg(*s) : Arg{ArgKind::Text, 0, nullptr, 0, 0};
}
inline Arg makeArg(const char* s) {
    return {ArgKind::Text, 0, s, s ? std::char_traits<char>::length(s) : 0, 0};
}
inline Arg makeArg(PaddedText p) {
    return {ArgKind::Padded, 0, p.text ? p.text->data() : nullptr, p.text ? p.text->size() : 0,
            p.width};
}

int32_t formatInto(char* out, std::string_view format, const Arg* args, size_t count);

} // namespace queryformat

// Writes the expression into out (which must be large enough) and returns its
// length; 0 when out is missing, -1 when a %s text held both kinds of quote (the
// text is written all the same). %p is dropped and takes no argument.
template <class... Args>
int32_t formatQuery(char* out, queryformat::Format<false, std::type_identity_t<Args>...> format,
                    const Args&... args) {
    queryformat::Arg list[] = {queryformat::makeArg(args)..., queryformat::Arg{}};
    return queryformat::formatInto(out, format.text(), list, sizeof...(Args));
}

// An owned, growing expression text.
class QueryBuffer {
  public:
    static constexpr uint32_t kDefaultCapacity = 1024;

    explicit QueryBuffer(uint32_t capacity = kDefaultCapacity);
    virtual ~QueryBuffer() = default;

    template <class... Args>
    void format(queryformat::Format<true, std::type_identity_t<Args>...> format,
                const Args&... args) {
        queryformat::Arg list[] = {queryformat::makeArg(args)..., queryformat::Arg{}};
        formatArgs(format.text(), list, sizeof...(Args));
    }

    const std::string& text() const { return text_; }
    uint32_t capacity() const { return capacity_; }
    // Hands the finished text to the caller; the buffer is empty afterwards.
    std::string take();

  private:
    void formatArgs(std::string_view format, const queryformat::Arg* args, size_t count);
    std::string text_;
    uint32_t capacity_;
};
