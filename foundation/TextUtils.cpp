/*
 * Decides about text byte by byte and builds the larger helpers on those decisions. isSpaceByte,
 * asciiLower and inSortedChars judge or fold single bytes; blank tests, trimming, comparison,
 * keyword lookup and splitting rest on them. nextToken and nextNumber advance a position that the
 * caller owns, so successive calls walk through one text. No variable state is kept here;
 * makeUniqueStamp draws on the clock, the thread id and messageIdSource for its varying parts.
 */
#include "foundation/TextUtils.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/Md5Digest.h"
#include "foundation/Trace.h"
#include "platform/kernel/Clock.h"
#include "platform/kernel/Thread.h"

namespace {
constexpr std::string_view kLocalHost = "localhost";

// Returns pos unchanged when it is already at or past the end, so callers must compare the result
// with the size before reading a byte.
size_t skipSpace(std::string_view text, size_t pos) {
    while (pos < text.size() && isSpaceByte(text[pos]))
        ++pos;
    return pos;
}
} // namespace

char asciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    return true;
}

bool isSpaceByte(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool isBlank(std::string_view text) {
    for (char c : text)
        if (!isSpaceByte(c)) return false;
    return true;
}

bool isBlank(const std::optional<std::string>& text) {
    return !text || isBlank(*text);
}

std::optional<std::string> dupNonBlank(std::string_view text) {
    if (isBlank(text)) return std::nullopt;
    // Only the blank test looks at white space; the copy is untrimmed, so " a " stays " a ".
    return std::string(text);
}

std::optional<std::string> dupNonBlank(const std::optional<std::string>& text) {
    if (isBlank(text)) return std::nullopt;
    return text;
}

std::string& lowerCase(std::string& text) {
    for (char& c : text)
        c = asciiLower(c);
    return text;
}

std::string_view skipChars(std::string_view text) {
    return text.substr(skipSpace(text, 0));
}

void cutAtControl(std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        // The cast keeps bytes 128 to 255, which are negative where char is signed and would
        // otherwise count as below 32.
        if (static_cast<unsigned char>(text[i]) < 32) {
            text.resize(i);
            return;
        }
    }
}

std::string escapeControls(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 32 && c != 127) {
            out.push_back(ch);
            continue;
        }
        out += "\\x";
        // High half first, then low: a line feed (10) gives kHex[0] and kHex[10], hence "\x0A".
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    return out;
}

void rtrim(std::string& text) {
    size_t n = text.size();
    while (n > 0 && isSpaceByte(text[n - 1]))
        --n;
    text.resize(n);
}

bool copyString(char* destination, size_t size, std::string_view source) {
    if (!destination || size == 0) return false;
    // Equality is refused too, because the terminator needs a byte: a buffer of 4 holds at most 3
    // characters.
    if (source.size() >= size) {
        destination[0] = '\0';
        return false;
    }
    // memcpy requires that source does not overlap the destination buffer.
    std::memcpy(destination, source.data(), source.size());
    destination[source.size()] = '\0';
    return true;
}

void addBackslash(std::string& path) {
    if (!path.empty() && path.back() != '/') path.push_back('/');
}

bool sameText(std::string_view a, std::string_view b) {
    // Only the local views change. White space around other text still counts, so "a" and "a "
    // differ.
    if (isBlank(a)) a = {};
    if (isBlank(b)) b = {};
    return a == b;
}

bool inSortedChars(char c, std::string_view sortedTable) {
    for (char entry : sortedTable) {
        if (entry == c) return true;
        // Compared as unsigned, so the table must ascend by byte value 0 to 255; an entry out of
        // order could end the scan before a match.
        if (static_cast<unsigned char>(entry) > static_cast<unsigned char>(c)) return false;
    }
    return false;
}

std::optional<size_t> readToken(std::string_view text, std::string& out, size_t size) {
    out.clear();
    if (size < 2) return std::nullopt;
    size_t pos = skipSpace(text, 0);
    // The size limit leaves room for a terminator in a caller's buffer. A control byte such as 1
    // is not white space, so skipSpace stops on it, nothing is copied and the result is empty.
    while (pos < text.size() && out.size() < size - 1 && static_cast<signed char>(text[pos]) > 32)
        out.push_back(text[pos++]);
    if (out.empty()) return std::nullopt;
    return pos;
}

int32_t nextToken(std::string_view text, size_t& position, std::string& out, size_t size) {
    out.clear();
    position = skipSpace(text, position);
    if (position >= text.size()) return -1;
    // A long token is cut, not skipped: with size 4, "abcdef" gives "abc" and the next call gives
    // "def". With size 0 or 1 nothing is copied and position stays on the token, so repeating the
    // call makes no progress.
    while (position < text.size() && size > 0 && out.size() < size - 1 &&
           !isSpaceByte(text[position]))
        out.push_back(text[position++]);
    return out.empty() ? -2 : 0;
}

int32_t nextNumber(std::string_view text, size_t& position, uint32_t& value) {
    value = 0;
    position = skipSpace(text, position);
    if (position >= text.size()) return kNumberEnd;
    bool digit = false, overflow = false;
    uint64_t v = 0;
    while (position < text.size() && text[position] >= '0' && text[position] <= '9') {
        digit = true;
        v = v * 10 + static_cast<uint64_t>(text[position] - '0');
        // Resetting v keeps it within 32 bits before each multiplication, so the 64-bit sum cannot
        // overflow however many digits follow. The overflow flag stays set: 4294967295 is read,
        // 4294967296 is refused even though v ends at 0.
        if (v > UINT32_MAX) {
            overflow = true;
            v = 0;
        }
        ++position;
    }
    if (!digit) return kNumberNoDigit;
    if (overflow) return kNumberTooLarge;
    value = static_cast<uint32_t>(v);
    return kNumberRead;
}

int32_t lookupKeyword(std::span<const Keyword> table, std::string_view word, int32_t mode) {
    // Without this test an empty word would match a table entry with empty text.
    if (isBlank(word)) return -1;
    for (const Keyword& k : table) {
        bool equal =
            mode == kKeywordCaseSensitive ? k.text == word : equalsIgnoreCase(k.text, word);
        if (equal) return k.value;
    }
    return -1;
}

std::vector<std::string> tokenize(std::string_view text, std::string_view sortedDelimiters) {
    std::vector<std::string> tokens;
    // Trimming matters when white space is not among the delimiters: " a , b " split at a comma
    // alone gives "a " and " b", the inner blanks kept. A blank text leaves end at 0 and gives no
    // tokens.
    size_t end = text.size();
    while (end > 0 && isSpaceByte(text[end - 1]))
        --end;
    size_t pos = skipSpace(text.substr(0, end), 0);
    while (pos < end) {
        if (inSortedChars(text[pos], sortedDelimiters)) {
            ++pos;
            continue;
        }
        size_t start = pos;
        while (pos < end && !inSortedChars(text[pos], sortedDelimiters))
            ++pos;
        tokens.emplace_back(text.substr(start, pos - start));
    }
    return tokens;
}

int32_t normalizeUserHost(std::optional<std::string>& user, std::optional<std::string>& host) {
    if (isBlank(user)) {
        user.reset();
        host.reset();
        return 0;
    }
    // isBlank is true for an absent text, so past that test the optional holds a value and may be
    // dereferenced.
    lowerCase(*user);
    if (!isBlank(host)) {
        lowerCase(*host);
        return 2;
    }
    host = std::string(kLocalHost);
    return 1;
}

uint64_t fileSize(const std::string& path) {
    struct stat st {};
    // An empty file also gives 0, so the result alone does not tell it from a failed stat.
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

std::u16string dbcsToWide(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 128 || i + 1 == text.size()) {
            out.push_back(lead);
            continue;
        }
        auto trail = static_cast<unsigned char>(text[++i]);
        // Packs the two bytes without any table lookup: 0xB0 then 0xA1 gives 0xA1B0. The trail
        // byte is taken whatever its value, even below 128.
        out.push_back(static_cast<char16_t>(lead | (trail << 8)));
    }
    return out;
}

std::u16string toWideString(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (char c : text)
        out.push_back(static_cast<unsigned char>(c));
    return out;
}

std::string toNarrowString(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char16_t u : text)
        out.push_back(u < 256 ? static_cast<char>(u) : '?');
    return out;
}

uint32_t uniqueStampSeconds(uint32_t year, uint32_t month, uint32_t day, uint32_t hour,
                            uint32_t minute, uint32_t second) {
    // Unsigned arithmetic wraps modulo 2^32, as the stamp is defined.
    uint32_t t = 31u * (12u * year + month) + day;
    // The constant sets the zero point. For 1980-01-01 00:00:00 the day count is 736592, and
    // 736592 * 1440 + 13049344 is 2^30; times 60 that is 15 * 2^32, which wraps to 0.
    t = (t * 24u + hour) * 60u + minute + 13049344u;
    return t * 60u + second;
}

std::string makeUniqueStamp(std::string_view host) {
    kernel::SystemTime now = kernel::localTime();
    uint32_t t = uniqueStampSeconds(now.year, now.month, now.day, now.hour, now.minute, now.second);
    uint32_t r = messageIdSource().next();
    char head[64];
    // Only T is padded; milliseconds and r follow it without separators, so thread 7, T 60, 5 ms
    // and r 9 give "<7.000000006059@". Five fixed-width 32-bit fields would still fit, and the
    // host is appended outside the buffer, so its length is not limited by it.
    std::snprintf(head, sizeof head, "<%u.%010u%u%u@",
                  static_cast<unsigned>(kernel::currentThreadId()), t,
                  static_cast<unsigned>(now.milliseconds), r);
    std::string stamp(head);
    stamp.append(host);
    stamp.push_back('>');
    return stamp;
}

std::string dbfErrorText(int32_t code) {
    return "DBF Error [" + std::to_string(code) + "]";
}

void reportDbfError(int32_t code) {
    // The temporary string lives until the call returns, which keeps the c_str() pointer valid for
    // Trace.
    Trace(TraceCategory::General, TraceLevel::Exception, "%s", dbfErrorText(code).c_str());
}
