/*
 * Decodes encoded words found in headers and writes the MIME lines of multipart messages.
 * decodeEncodedWord checks the frame of the word and hands its content to the base64 or
 * quoted-printable decoder. For writing, one boundary from newMimeBoundary has to be used for the
 * header, the part headers and the closing line, in that order. Values from the caller pass
 * through headerSafe on their way to the file.
 */
#include "services/message/Mime.h"

#include "foundation/Md5Digest.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

// "=" also gives -1, so a caller has to deal with padding before it asks.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool isAsciiAlnum(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Characters that may not appear in an encoded word's charset.
bool badCharsetChar(unsigned char c) {
    return c <= 32 || c == 127 || std::strchr("(),./:;<=>?@[]", c) != nullptr;
}

int put(std::FILE* f, std::string_view text) {
    if (text.empty()) return 0;
    return std::fwrite(text.data(), 1, text.size(), f) == text.size() ? 0 : -1;
}

// Only the value is cleaned; the label goes out as given and must be a fixed text.
int putLine(std::FILE* f, std::string_view label, std::string_view value) {
    if (put(f, label) < 0 || put(f, headerSafe(value)) < 0 || put(f, "\r\n") < 0) return -1;
    return 0;
}

} // namespace

int decodeBase64(std::string_view in, std::string& out) {
    // Collected apart from out, so that a bad character late in the input leaves out unchanged.
    std::string bytes;
    uint32_t bits = 0;
    int count = 0; // characters in the current group
    for (char c : in) {
        if (c == '?') break;
        if (c == '=') break; // the group ends here, and the data with it
        int v = base64Value(c);
        if (v < 0) return -1;
        bits = (bits << 6) | uint32_t(v);
        if (++count == 4) {
            // Four characters of 6 bits make three bytes: "TWFu" gives 19, 22, 5 and 46, together
            // 0x4D616E, which is "Man".
            bytes.push_back(char(bits >> 16));
            bytes.push_back(char(bits >> 8));
            bytes.push_back(char(bits));
            bits = 0;
            count = 0;
        }
    }
    // A short last group still carries whole bytes.
    if (count == 2) {
        // 12 bits hold one byte and 4 spare bits: "TQ" gives "M". A single leftover character
        // holds no whole byte and is ignored without an error.
        bytes.push_back(char(bits >> 4));
    } else if (count == 3) {
        // 18 bits hold two bytes and 2 spare bits.
        bytes.push_back(char(bits >> 10));
        bytes.push_back(char(bits >> 2));
    }
    out += bytes;
    return int(bytes.size());
}

int decodeQuotedPrintable(std::string_view in, std::string& out, bool encodedWord) {
    // out may already hold text, which the returned count leaves out.
    size_t start = out.size();
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '_' && encodedWord) {
            out.push_back(' ');
        } else if (c == '=' && i + 2 < in.size() && hexValue(in[i + 1]) >= 0 &&
                   hexValue(in[i + 2]) >= 0) {
            // "=41" gives 4 * 16 + 1 = 65, the letter "A".
            out.push_back(char(hexValue(in[i + 1]) * 16 + hexValue(in[i + 2])));
            i += 2;
        } else if (c == '=') {
            // Kept as it stands, with the (at most two) characters after it.
            size_t n = std::min<size_t>(2, in.size() - i - 1);
            // The characters taken along are not looked at again: "==41" stays "==41", although
            // its last three would decode on their own.
            out.append(in.substr(i, n + 1));
            i += n;
        } else {
            out.push_back(c);
        }
    }
    return int(out.size() - start);
}

// In "=?utf-8?B?TWFu?=" q is 7, the encoding letter is at 8 and the content runs from 10 to 13;
// text becomes "Man" and the result is 3.
int decodeEncodedWord(std::string& text) {
    if (text.size() < 2 || text[0] != '=' || text[1] != '?') return -1;
    size_t q = text.find('?', 2);
    if (q == std::string::npos) return -1;
    for (size_t i = 2; i < q; ++i)
        if (badCharsetChar((unsigned char)text[i])) return -1;
    // This bound also covers the read of the encoding letter at q + 1.
    if (q + 2 >= text.size() || text[q + 2] != '?') return -1;
    char enc = text[q + 1];
    bool base64 = enc == 'B' || enc == 'b';
    if (!base64 && enc != 'Q' && enc != 'q') return -1;
    size_t begin = q + 3;
    // The search starts behind the "?" that follows the encoding letter; otherwise "?Q?=41" would
    // already look like the end.
    size_t end = text.find("?=", begin);
    // The first end mark must close the whole text, so a word with anything after it, even a
    // second word, is refused.
    if (end == std::string::npos || end + 2 != text.size()) return -1;
    std::string_view encoded(text.data() + begin, end - begin);
    std::string decoded;
    int n;
    if (base64) {
        // decodeBase64 stops at "=" and would not notice bad characters behind it, so the whole
        // content is checked first.
        for (char c : encoded)
            if (!isAsciiAlnum(c) && c != '+' && c != '/' && c != '=') return -1;
        n = decodeBase64(encoded, decoded);
    } else {
        n = decodeQuotedPrintable(encoded, decoded, true);
    }
    if (n < 0) return -1;
    // encoded points into text, so text may be replaced only once decoding is done.
    text = std::move(decoded);
    return n;
}

std::string headerSafe(std::string_view value) {
    std::string s(value);
    // Each such byte becomes one blank, so the length stays the same and CR LF turns into two
    // blanks.
    for (char& c : s)
        if (c == '\r' || c == '\n' || c == '\0') c = ' ';
    return s;
}

std::string formatMimeBoundary(const uint16_t (&v)[6]) {
    // The result has a fixed length of 58 characters, because each value fills exactly four hex
    // digits.
    char buf[64];
    std::snprintf(buf, sizeof buf, "------===QUILLON===%04X.%04X.%04X.%04X.%04X.%04X===QUILLON",
                  unsigned(v[0]), unsigned(v[1]), unsigned(v[2]), unsigned(v[3]), unsigned(v[4]),
                  unsigned(v[5]));
    return buf;
}

int writeMimeHeader(std::FILE* file, std::string_view boundary, std::string_view contentType,
                    std::string_view transferEncoding) {
    if (!file) return -1;
    std::string text = "MIME-Version: 1.0\r\nContent-Type: ";
    text += contentType.empty() ? std::string("multipart/mixed") : headerSafe(contentType);
    // The blanks at the start of the next line make it a continuation of Content-Type.
    text += ";\r\n     boundary=\"";
    text += headerSafe(boundary);
    text += "\"\r\n";
    if (put(file, text) < 0) return -1;
    if (!transferEncoding.empty() &&
        putLine(file, "Content-Transfer-Encoding: ", transferEncoding) < 0)
        return -1;
    return 0;
}

int writeMimePartHeader(std::FILE* file, std::string_view boundary, std::string_view type,
                        std::string_view encoding, std::string_view description,
                        std::string_view disposition) {
    if (!file) return -1;
    // The leading line end belongs to the boundary, so the preceding part need not end with one.
    // Directly after writeMimeHeader it forms the empty line that ends the message header.
    if (put(file, "\r\n--") < 0 || put(file, headerSafe(boundary)) < 0 || put(file, "\r\n") < 0)
        return -1;
    const std::pair<std::string_view, std::string_view> lines[] = {
        {"Content-Type: ", type},
        {"Content-Transfer-Encoding: ", encoding},
        {"Content-Description: ", description},
        {"Content-Disposition: ", disposition},
    };
    for (const auto& [label, value] : lines)
        if (!value.empty() && putLine(file, label, value) < 0) return -1;
    // Written even when no header line was given, since it separates the part's header from its
    // body.
    return put(file, "\r\n");
}

int writeMimeClosing(std::FILE* file, std::string_view boundary) {
    if (!file) return -1;
    // The two dashes after the boundary mark the end of the last part.
    if (put(file, "\r\n--") < 0 || put(file, headerSafe(boundary)) < 0 || put(file, "--\r\n") < 0)
        return -1;
    return 0;
}

std::string newMimeBoundary() {
    uint16_t v[6];
    // Six draws from the shared source, each cut to its low 16 bits to fit a group of the
    // boundary.
    for (uint16_t& x : v)
        x = uint16_t(messageIdSource().next() & 0xFFFF);
    return formatMimeBoundary(v);
}
