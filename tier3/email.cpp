/*
 * Parses, normalizes and compares mail addresses, and cuts single words out of header-like text.
 * parsePath and parse run the state machine in addressStep through scanAddress, which collects the
 * user and domain parts; assign then hands them to normalize, which has the last word on whether
 * they form an address. An address without a valid user is kept as two empty strings, so isEmpty
 * looks at the user alone. WordToken works separately, with its own scanners that move a position
 * shared with the caller.
 */
#include "tier3/email.h"

#include <new>

#include "foundation/TextUtils.h"
#include "foundation/Trace.h"

namespace {

bool isSpaceChar(unsigned char c) {
    return isSpaceByte(static_cast<char>(c));
}
bool isLetter(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}

// A part passes when it is 1 to kAddressPartMax bytes, each above 0x20.
bool validPart(const std::string& part) {
    if (part.empty() || part.size() > kAddressPartMax) return false;
    for (unsigned char c : part)
        if (c <= 0x20) return false;
    return true;
}

constexpr size_t kNone = std::string_view::npos;

// Runs the address machine over text from the given state. closeRequired: the text
// must reach the ">" that closes the path; otherwise an open part runs to the end.
int32_t scanAddress(std::string_view text, int32_t state, bool closeRequired, std::string& user,
                    std::string& domain) {
    size_t userStart = kNone;
    size_t domainStart = kNone;
    bool closed = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == 0) break; // the end of a C text
        const int32_t next = addressStep(state, c);
        if (next == kAddressStepError) return kAddressInvalid;
        if (next == kAddressStepRoute) return kAddressSourceRoute;
        if (state == 2 && next == 10) return kAddressNullPath;
        if (state == 2 && next == 4) userStart = i;
        if (state == 4 && next != 4) user.assign(text.substr(userStart, i - userStart));
        // Set only on leaving state 6, so in an address literal it stays on the "[" although state
        // 7 comes again after each dot.
        if (state == 6 && (next == 7 || next == 8)) domainStart = i;
        if (state == 8 && next != 8) domain.assign(text.substr(domainStart, i - domainStart));
        if (next == 15 && state != 15) domain.assign(text.substr(domainStart, i + 1 - domainStart));
        state = next;
        // Scanning stops at the ">", so whatever follows it is left to the caller.
        if (state == 10) {
            closed = true;
            break;
        }
    }
    if (!closed) {
        if (closeRequired) return kAddressInvalid;
        if (userStart == kNone) return kAddressInvalid;
        // A part that was still open has not been cut yet. In states 5 and 9 a space has already
        // ended the part, and in state 15 the "]" has.
        if (state == 4) user.assign(text.substr(userStart));
        if (domainStart != kNone && (state == 8 || state == 7 || (state >= 11 && state <= 14)))
            domain.assign(text.substr(domainStart));
    }
    return kAddressParsed;
}

bool isSpecialChar(unsigned char c, std::string_view specials) {
    return inSortedChars(static_cast<char>(c), specials);
}

} // namespace

bool isAtomChar(unsigned char c) {
    // Bytes from 0x80 up pass, so a user part may hold them, while a domain takes only ASCII
    // letters, digits, "-" and ".". The dot is refused here; callers that allow it test for it
    // themselves.
    if (c < 0x20 || c == ' ' || c == 0x7F) return false;
    switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '.':
    case '[':
    case ']':
        return false;
    default:
        return true;
    }
}

bool isQText(unsigned char c) {
    return c >= 0x01 && c <= 0x7F && c != '\r' && c != '\n' && c != '"' && c != '\\';
}

// One step of the machine: 1 waits for "<", 2 for the user, 4 is inside it, 5 after it, 6 follows
// the "@", 8 is inside a host name, 9 after the domain, and 7 and 11 to 15 cover a literal in
// brackets. State 10 is the end and has no case, so the caller must stop there.
int32_t addressStep(int32_t state, unsigned char c) {
    const bool space = isSpaceChar(c);
    switch (state) {
    case 1:
        if (c == ' ') return 1;
        if (c == '<') return 2;
        break;
    case 2:
        if (space) return 2;
        if (c == '@') return 3;
        if (c == '>') return 10;
        if (isAtomChar(c)) return 4;
        break;
    case 3:
        return kAddressStepRoute;
    case 4:
        if (isAtomChar(c) || c == '.') return 4;
        if (space) return 5;
        if (c == '@') return 6;
        if (c == '>') return 10;
        break;
    case 5:
        if (space) return 5;
        if (c == '@') return 6;
        if (c == '>') return 10;
        break;
    case 6:
        if (space) return 6;
        if (c == '[') return 7;
        if (c == '>') return 10;
        if (isLetter(c) || isDigit(c)) return 8;
        break;
    case 7:
        if (space) return 7;
        if (isDigit(c)) return 11;
        break;
    case 8:
        if (isLetter(c) || isDigit(c) || c == '-' || c == '.') return 8;
        if (space) return 9;
        if (c == '>') return 10;
        break;
    case 9:
        if (space) return 9;
        if (c == '>') return 10;
        break;
    case 11:
    case 12:
        // The state counts the digits of a group: 11, 12 and 13 stand for one, two and three.
        // State 13 accepts no further digit, so "[1270" fails at the "0".
        if (isDigit(c)) return state + 1;
        if (c == '.') return 7;
        if (c == ']') return 15;
        if (space) return 14;
        break;
    case 13:
        if (c == '.') return 7;
        if (space) return 14;
        if (c == ']') return 15;
        break;
    case 14:
        if (space) return 14;
        if (c == ']') return 15;
        break;
    case 15:
        if (space) return 9;
        if (c == '>') return 10;
        break;
    default:
        break;
    }
    return kAddressStepError;
}

email::email(std::string_view user, std::string_view domain) {
    assignCopy(user, domain);
}

email::email(const email& other) : user_(other.user_), domain_(other.domain_) {}

void email::clear() {
    user_.clear();
    domain_.clear();
}

std::pair<std::string, std::string> email::detach() {
    std::pair<std::string, std::string> parts{std::move(user_), std::move(domain_)};
    // Moved-from strings have no guaranteed content, so they are emptied explicitly.
    clear();
    return parts;
}

// Leaves either a complete address in lower case or nothing. "Joe" with "Example.COM" becomes
// "joe" with "example.com"; a blank domain is replaced by kDefaultDomain; a bad user or a bad
// domain clears both parts. Running out of memory is traced and not passed on.
void email::normalize() {
    try {
        if (isBlank(user_) || !validPart(user_)) {
            clear();
            return;
        }
        lowerCase(user_);
        if (isBlank(domain_)) {
            domain_.assign(kDefaultDomain);
        } else if (!validPart(domain_)) {
            clear();
            return;
        }
        lowerCase(domain_);
    } catch (const std::bad_alloc&) {
        Trace(TraceCategory::General, TraceLevel::Exception, "D> Exception: email:normalize()");
    }
}

void email::assign(std::string user, std::string domain) {
    user_ = std::move(user);
    domain_ = std::move(domain);
    normalize();
}

void email::assignFrom(const email& other) {
    assignCopy(other.user_, other.domain_);
}

void email::assignCopy(std::string_view user, std::string_view domain) {
    // Clears before it reads, so user and domain must not point into this object's own strings;
    // operator= tests for self-assignment for that reason.
    clear();
    if (!isBlank(user)) user_.assign(user);
    if (!isBlank(domain)) domain_.assign(domain);
    normalize();
}

bool email::isEmpty() const {
    return isBlank(user_);
}

void email::moveTo(email& other) {
    // Without this test the clear below would wipe the address that is to be moved.
    if (&other == this) return;
    other.clear();
    other.user_ = std::move(user_);
    other.domain_ = std::move(domain_);
    clear();
}

bool email::equals(const email& other) const {
    return equalsIgnoreCase(user_, other.user_) && equalsIgnoreCase(domain_, other.domain_);
}

email& email::operator=(const email& other) {
    if (&other != this) assignFrom(other);
    return *this;
}

// Needs the form "<user@domain>", with only blanks before the "<". The object is cleared first, so
// it is empty after any failure.
int32_t email::parsePath(std::string_view text) {
    clear();
    if (text.empty()) return kAddressInvalid;
    std::string user, domain;
    const int32_t r = scanAddress(text, 1, true, user, domain);
    if (r != kAddressParsed) return r;
    assign(std::move(user), std::move(domain));
    // assign can still empty the address, for instance when the user is longer than
    // kAddressPartMax, which the scan does not check.
    if (isEmpty()) {
        clear();
        return kAddressInvalid;
    }
    return kAddressParsed;
}

int32_t email::parse(std::string_view text) {
    clear();
    if (text.empty()) return kAddressInvalid;
    std::string user, domain;
    // Starting in state 2 means the "<" is already behind: the text begins with the user, and a
    // "<" in it is an error.
    const int32_t r = scanAddress(text, 2, false, user, domain);
    if (r != kAddressParsed) return r;
    assign(std::move(user), std::move(domain));
    if (isEmpty() || isBlank(domain_)) {
        clear();
        return kAddressInvalid;
    }
    return kAddressParsed;
}

int32_t email::parseOrClear(std::string_view text) {
    const int32_t r = parsePath(text);
    if (r != kAddressParsed) clear();
    return r;
}

bool email::fits(size_t width) const {
    return user_.size() <= width && domain_.size() <= width;
}

std::string email::text() const {
    if (isEmpty()) return {};
    return user_ + "@" + domain_;
}

// Reads one word and leaves position on the character that ended it. For " joe.smith@x" with "@"
// among the specials, the blank is skipped, the scan stops at 10, and the word is "joe.smith".
// Quotes and backslashes stay in the word. A failed call leaves no word but may have moved
// position.
int32_t WordToken::parseWord(std::string_view text, size_t& position, std::string_view specials) {
    word_.clear();
    hasWord_ = false;
    while (position < text.size() && isSpaceChar(static_cast<unsigned char>(text[position])))
        ++position;
    if (position >= text.size() || text[position] == 0) return kWordNothing;
    const unsigned char first = static_cast<unsigned char>(text[position]);
    if (isSpecialChar(first, specials)) return kWordNothing;
    const size_t start = position;
    int32_t code;
    if (first == '"') {
        code = scanQuoted(text, position, specials);
        if (code == kWordAtDelimiter) {
            const bool atSpecial =
                position < text.size() &&
                isSpecialChar(static_cast<unsigned char>(text[position]), specials);
            // A closing quote must be followed directly by a special character.
            if (!atSpecial) return kWordBadChar;
        }
    } else {
        code = scanDotAtom(text, position, specials);
    }
    if (code != kWordAtSpecial && code != kWordAtDelimiter) return code;
    word_.assign(text.substr(start, position - start));
    hasWord_ = true;
    return kWordRead;
}

int32_t WordToken::scanAtom(std::string_view text, size_t& position, std::string_view specials) {
    // Refuses an empty atom, so a leading dot and the second dot in "a..b" both fail.
    if (position < text.size() && text[position] == '.') return kWordBadChar;
    while (true) {
        if (position >= text.size() || text[position] == 0) return kWordTextEnded;
        const unsigned char c = static_cast<unsigned char>(text[position]);
        if (isSpecialChar(c, specials)) return kWordAtSpecial;
        if (c == '.') return kWordAtDelimiter;
        // The character after a backslash is taken unchecked, even a dot or a special one. This
        // must come before isAtomChar, which refuses the backslash.
        if (c == '\\') {
            ++position;
            if (position >= text.size() || text[position] == 0) return kWordTextEnded;
            ++position;
            continue;
        }
        if (!isAtomChar(c)) return kWordBadChar;
        ++position;
    }
}

int32_t WordToken::scanDotAtom(std::string_view text, size_t& position, std::string_view specials) {
    if (position >= text.size() || text[position] == 0) return kWordNothing;
    while (true) {
        const int32_t code = scanAtom(text, position, specials);
        if (code != kWordAtDelimiter) return code;
        ++position; // the "." that ended the atom
        // A dot at the very end counts as a finished word: "joe." is read, whereas "joe" gives
        // kWordTextEnded.
        if (position >= text.size() || text[position] == 0) return code;
    }
}

int32_t WordToken::scanQuoted(std::string_view text, size_t& position, std::string_view specials) {
    ++position; // the opening quote
    while (true) {
        if (position >= text.size() || text[position] == 0) return kWordTextEnded;
        const unsigned char c = static_cast<unsigned char>(text[position]);
        // Among the specials only ">" may stand inside quotes; the others end the scan where they
        // are.
        if (c != '>' && isSpecialChar(c, specials)) return kWordAtSpecial;
        if (c == '"') {
            ++position;
            return kWordAtDelimiter;
        }
        // The backslash is not quoted text here, so unlike in an atom it cannot escape the next
        // character.
        if (!isQText(c)) return kWordBadChar;
        ++position;
    }
}
