/*
 * Reads single headers from a spool file and copies messages without chosen headers, both by
 * running the bytes through the TextFilter state machine. findHeader does the reading for the
 * lookups: headerAddress decodes its value and cuts an address out of it, and messagePriority
 * takes a digit. copyMessageStripHeaders turns a bit mask into a rule table for
 * copyWithoutHeaders.
 */
#include "services/message/HeaderAccess.h"

#include <array>
#include <cstdio>
#include <memory>

#include "foundation/TextUtils.h"
#include "services/message/Mime.h"
#include "services/message/TextFilter.h"

namespace {

// The longest name below has 17 characters; the filter holds names of up to width - 1, here 18.
constexpr size_t kListHeaderWidth = 19;
// Row i belongs to mask bit i, so 0x80 is row 7, "TO". The rows must also stay sorted for the
// filter's lookup, so a new name in the middle shifts the kStrip bits after it.
constexpr std::array<std::string_view, 8> kListHeaderNames{
    "CC", "DATE", "FROM", "MESSAGE-ID", "REPLY-TO", "RETURN-PATH", "RETURN-RECEIPT-TO", "TO"};

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Longest header name kept for comparison; longer ones match nothing we look for.
constexpr size_t kNameMax = 256;

bool isBlankByte(char c) {
    return c == ' ' || c == '\t';
}

} // namespace

// Follows the states of textStep: 2 within a name, 5 blanks after it, 4 after the colon, 6 within
// the value. The first matching header ends the search even when its value is empty, and
// continuation lines are not read.
int findHeader(const std::string& path, std::string_view name, std::string& out, size_t size) {
    out.clear();
    FilePtr file(std::fopen(path.c_str(), "rbe"));
    if (!file) return -1;

    TextFilterState st;
    std::string current;
    bool capturing = false;
    for (int c; (c = std::getc(file.get())) != EOF;) {
        const int32_t prev = st.state;
        int b = c;
        if (scanHeaderNames(st, b) == -1 || st.inBody) break;
        if (capturing) {
            if (st.state == 4) continue; // blanks before the value
            if (st.state != 6) break;    // the line has ended
            if (out.size() < size) out.push_back(char(c));
            continue;
        }
        if (st.state == 2) {
            if (prev != 2) current.clear();
            // Growth stops at 257 characters, so a longer name cannot equal a searched name of up
            // to 256.
            if (current.size() <= kNameMax) current.push_back(char(c));
        } else if (st.state == 4 && (prev == 2 || prev == 5)) {
            capturing = equalsIgnoreCase(current, name);
        }
    }
    return out.empty() ? 0 : 1;
}

std::string cutHeaderAddress(std::string_view v) {
    size_t lt = v.find('<');
    std::string_view inner;
    if (lt != std::string_view::npos) {
        size_t end = v.find_first_of("> \t", lt + 1);
        inner =
            v.substr(lt + 1, end == std::string_view::npos ? std::string_view::npos : end - lt - 1);
    } else {
        size_t at = v.find('@');
        if (at == std::string_view::npos) at = 0;
        size_t begin = v.find_last_of(" \t", at);
        begin = begin == std::string_view::npos ? 0 : begin + 1;
        size_t end = v.find_first_of("> \t", at);
        inner =
            v.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
    }
    std::string framed = "<";
    framed += inner;
    framed += '>';
    return framed;
}

int headerAddress(const std::string& path, std::string_view name, size_t size, email& address,
                  int32_t& parseResult) {
    std::string value;
    // The test keeps the unsigned subtraction from wrapping; with a size of 3 or less nothing is
    // kept and the result is 0.
    int found = findHeader(path, name, value, size > 3 ? size - 3 : 0);
    if (found < 1) return found;
    // The result can be ignored because a value that is no encoded word stays unchanged. Blanks
    // are skipped afterwards, since decoding can produce leading ones.
    decodeEncodedWord(value);
    size_t first = 0;
    while (first < value.size() && isBlankByte(value[first]))
        ++first;
    if (first == value.size()) return 0;
    // The return value is 1 even when parsing fails, so callers must also look at parseResult.
    parseResult = address.parsePath(cutHeaderAddress(std::string_view(value).substr(first)));
    return 1;
}

int messagePriority(const MessageId& id, uint8_t& priority) {
    priority = 0;
    std::string value;
    // A file that cannot be opened counts as a missing header here.
    if (findHeader(id.emlPath(), "X-PRIORITY", value, kPriorityValueMax) != 1) return 0;
    // "3 (Normal)" gives 3 and "10" gives 1; a value without a digit leaves 0.
    for (char c : value)
        if (c >= '0' && c <= '9') {
            priority = uint8_t((c - '0') % 10);
            break;
        }
    return 1;
}

int returnReceiptTo(const MessageId& id, email& address) {
    int32_t result = -1;
    if (headerAddress(id.emlPath(), "Return-Receipt-To", kReceiptBufferSize, address, result) != 1)
        return 0;
    return result == kAddressParsed ? 1 : 0;
}

int32_t copyMessageStripHeaders(std::FILE* destination, std::FILE* source, uint32_t mask) {
    std::array<HeaderRule, kListHeaderNames.size()> table{};
    for (size_t i = 0; i < table.size(); ++i)
        table[i] = {kListHeaderNames[i], (mask >> i) & 1 ? HeaderAction::Drop : HeaderAction::None};
    return copyWithoutHeaders(destination, source, table, kListHeaderWidth);
}

int32_t copyWithoutHeaders(std::FILE* destination, std::FILE* source,
                           std::span<const HeaderRule> table, size_t width) {
    TextFilterState st;
    uint32_t counter = 0;
    int32_t result = 0;
    bool ended = false;
    auto put = [&](int b) {
        // -1 stands for a byte that the filter withheld or dropped.
        if (b != -1 && std::fputc(b, destination) == EOF) result = -1;
    };
    while (result == 0) {
        const int c = std::fgetc(source);
        if (c == EOF) {
            if (std::ferror(source)) result = -1;
            break;
        }
        if (filterHeadersInto(st, c, table, width, counter, put) < 0) {
            ended = true;
            break;
        }
    }
    // The source ran out before the filter saw an end mark, so one is added.
    if (!ended && std::fputs("\r\n.\r\n", destination) == EOF) result = -1;
    return result;
}
