// Small text helpers shared by every layer: blanks and white space, tokens,
// numbers, keywords, ASCII case, paths, code-page conversion and the APOP stamp.
// Texts are byte strings; white space is the C "isspace" set (TAB LF VT FF CR blank).
// Helpers report bad input in their result; none of them throws on bad input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The seven delimiters of a token list, ascending: TAB LF VT FF CR blank comma.
inline constexpr std::string_view kTokenDelimiters{"\t\n\v\f\r ,", 7};

// True for the C locale's white space.
bool isSpaceByte(char c);

// True for an empty text or one of white space only; std::nullopt is blank too.
bool isBlank(std::string_view text);
bool isBlank(const std::optional<std::string>& text);
inline bool isBlank(const std::string& text) {
    return isBlank(std::string_view(text));
}
inline bool isBlank(const char* text) {
    return !text || isBlank(std::string_view(text));
}
// A copy, or no text when the text is blank.
std::optional<std::string> dupNonBlank(std::string_view text);
std::optional<std::string> dupNonBlank(const std::optional<std::string>& text);
inline std::optional<std::string> dupNonBlank(const std::string& text) {
    return dupNonBlank(std::string_view(text));
}
inline std::optional<std::string> dupNonBlank(const char* text) {
    return text ? dupNonBlank(std::string_view(text)) : std::nullopt;
}
// Lower-cases ASCII letters in place; other bytes stay.
std::string& lowerCase(std::string& text);
// The one case folding of names and addresses: ASCII letters only.
char asciiLower(char c);
// Equal texts regardless of ASCII letter case.
bool equalsIgnoreCase(std::string_view a, std::string_view b);
// The rest of the text from its first non-white-space byte; empty when none.
std::string_view skipChars(std::string_view text);
// Ends the text at its first byte below 32.
void cutAtControl(std::string& text);
// Outside text as a trace or an echo may carry it: every byte below 32 and DEL
// written as "\xHH", so that a peer cannot end or forge a log line.
std::string escapeControls(std::string_view text);
// Removes trailing white space in place.
void rtrim(std::string& text);
// Copies source and its terminator into a fixed buffer of size bytes. A source that
// does not fit is refused: the buffer gets "" and the result is false. A null or
// empty buffer does nothing and gives false.
bool copyString(char* destination, size_t size, std::string_view source);
// Appends the path separator "/" unless the path is empty or already ends with one.
void addBackslash(std::string& path);
// Byte equality, where a blank text counts as "".
bool sameText(std::string_view a, std::string_view b);
// True when c occurs in the ascending table (the scan stops at a larger entry).
bool inSortedChars(char c, std::string_view sortedTable);

// Copies the first token (bytes above 32 as signed chars, so 128-255 end it) after
// any white space into out, at most size-1 bytes. Returns the position in text just
// after the copied bytes, or nothing when size < 2 or no byte was copied.
std::optional<size_t> readToken(std::string_view text, std::string& out, size_t size);
// From position (advanced): 0 token of at most size-1 bytes copied, -1 end of
// text, -2 nothing copied.
int32_t nextToken(std::string_view text, size_t& position, std::string& out, size_t size);

inline constexpr int32_t kNumberRead = 0;
inline constexpr int32_t kNumberEnd = -1;
inline constexpr int32_t kNumberNoDigit = -2;
inline constexpr int32_t kNumberTooLarge = -3;
// A decimal number from position (advanced past white space and digits): 0 read,
// -1 end of text, -2 no digit (position at the offending byte), -3 larger than
// 2^32-1 (every digit consumed, value 0), so a huge number never wraps to a small one.
int32_t nextNumber(std::string_view text, size_t& position, uint32_t& value);

struct Keyword {
    std::string_view text;
    int32_t value;
};
inline constexpr int32_t kKeywordCaseSensitive = 1;
// The value of the first entry equal to word (case-sensitive in mode 1, ASCII
// case-blind otherwise); -1 when absent or the word is blank.
int32_t lookupKeyword(std::span<const Keyword> table, std::string_view word, int32_t mode);

// Splits the text, trimmed of white space at both ends, at any of the ascending
// delimiters; runs of delimiters make no empty tokens.
std::vector<std::string> tokenize(std::string_view text,
                                  std::string_view sortedDelimiters = kTokenDelimiters);

// A blank user clears both (0); otherwise lower-cases the user and either lower-cases
// a non-blank host (2) or makes the host "localhost" (1).
int32_t normalizeUserHost(std::optional<std::string>& user, std::optional<std::string>& host);

// Size of the file in bytes; 0 when its status cannot be read.
uint64_t fileSize(const std::string& path);

// Double-byte text to 16-bit units: a byte of 128 or more leads and pairs with the
// next byte (lead in the low eight bits); a lead byte at the end stands alone.
std::u16string dbcsToWide(std::string_view text);
// The system code page here is ISO 8859-1: bytes map one to one onto the first 256
// units; a unit beyond 255 becomes "?" on the way back.
std::u16string toWideString(std::string_view text);
std::string toNarrowString(std::u16string_view text);

// The APOP time stamp "<thread.TTTTTTTTTTmsR@host>" of the POP3 greeting: T counts
// seconds since 1980-01-01 in a calendar of 31-day months.
std::string makeUniqueStamp(std::string_view host);
// The T of makeUniqueStamp for the given local time fields.
uint32_t uniqueStampSeconds(uint32_t year, uint32_t month, uint32_t day, uint32_t hour,
                            uint32_t minute, uint32_t second);

// The trace text of a storage error: "DBF Error [code]".
std::string dbfErrorText(int32_t code);
// Traces a storage error of the given code (category 1, level 1).
void reportDbfError(int32_t code);
