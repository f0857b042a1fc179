// A mail address: a user part and a domain part, normalized to ASCII lower case,
// with "localhost" for a missing domain; the parser of SMTP paths and header
// addresses, and the RFC 822 word scanner of the list commands. Nothing here
// throws on bad input: parsers return a code and leave an empty address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Results of email::parse and email::parsePath.
inline constexpr int32_t kAddressParsed = 0;
inline constexpr int32_t kAddressInvalid = 1;
inline constexpr int32_t kAddressSourceRoute = 2; // "<@relay:...>", refused
inline constexpr int32_t kAddressNullPath = 3;    // "<>"

// A part longer than this is emptied by email::normalize.
inline constexpr size_t kAddressPartMax = 65;
// The width of the user and domain fields of the mail tables. A longer part cannot
// be stored and is refused by the tables (cutting it would name someone else).
inline constexpr size_t kAddressFieldWidth = 64;

inline constexpr std::string_view kDefaultDomain = "localhost";

// An empty part stands for "no text": after normalize either both parts are empty
// or both hold 1 to kAddressPartMax bytes above 0x20 with no upper-case ASCII letter.
class email {
  public:
    email() = default;
    // Copies of the non-blank parts, normalized.
    email(std::string_view user, std::string_view domain);
    email(const email& other);
    virtual ~email() = default;

    virtual void clear();
    // Hands both parts to the caller; this address is empty afterwards.
    virtual std::pair<std::string, std::string> detach();
    virtual void normalize();
    // Takes the two texts as they are, then normalizes.
    virtual void assign(std::string user, std::string domain);
    virtual void assignFrom(const email& other);
    // Copies the non-blank parts, then normalizes.
    virtual void assignCopy(std::string_view user, std::string_view domain);
    virtual bool isEmpty() const;
    // Gives this address's parts to other and leaves this one empty.
    virtual void moveTo(email& other);
    // Both parts equal regardless of ASCII letter case.
    virtual bool equals(const email& other) const;
    email& operator=(const email& other);

    // The path in angle brackets of SMTP and header addresses ("<joe@host>").
    int32_t parsePath(std::string_view text);
    // An address after its "<", the closing ">" optional.
    int32_t parse(std::string_view text);
    // parsePath; any result but kAddressParsed leaves the address empty.
    int32_t parseOrClear(std::string_view text);

    const std::string& user() const { return user_; }
    const std::string& domain() const { return domain_; }
    // Both parts fit fields of the given width.
    bool fits(size_t width = kAddressFieldWidth) const;
    // "user@domain", or "" for an empty address.
    std::string text() const;

  private:
    std::string user_;
    std::string domain_;
};

// State machine of the path parser: the state after c in state, kAddressStepError on
// a character that cannot stand there, kAddressStepRoute for a source route.
inline constexpr int32_t kAddressStepError = 100;
inline constexpr int32_t kAddressStepRoute = 101;
int32_t addressStep(int32_t state, unsigned char c);

bool isAtomChar(unsigned char c);
bool isQText(unsigned char c);

// Scanner codes of WordToken.
inline constexpr int32_t kWordRead = 0;
inline constexpr int32_t kWordBadChar = 1;
inline constexpr int32_t kWordTextEnded = 2;
inline constexpr int32_t kWordNothing = 4;
inline constexpr int32_t kWordAtSpecial = 5;
inline constexpr int32_t kWordAtDelimiter = 6;

// Reads one RFC 822 word (a dot-atom or a quoted string) that must end at one of
// the caller's specials (given in ascending order).
class WordToken {
  public:
    virtual ~WordToken() = default;
    // The last word read; empty when none.
    virtual const std::string& text() const { return word_; }
    // Reads a word at position (advanced) in text: kWordRead with the word in text(),
    // or a scanner code and no word.
    virtual int32_t parseWord(std::string_view text, size_t& position, std::string_view specials);
    bool hasWord() const { return hasWord_; }

  protected:
    virtual int32_t scanAtom(std::string_view text, size_t& position, std::string_view specials);
    virtual int32_t scanDotAtom(std::string_view text, size_t& position, std::string_view specials);
    virtual int32_t scanQuoted(std::string_view text, size_t& position, std::string_view specials);

  private:
    std::string word_;
    bool hasWord_ = false;
};

// Stream form of addresses in the administration protocol, over any stream with
// writeCountedString, readCountedString and writeU32 (the socket's counted strings:
// a 16-bit length counting the terminating zero; no text is the length 0).

// The user, then the domain: -1 when a write failed, else the last write's result.
template <class Stream> int32_t writeEmail(Stream& stream, const email& address) {
    if (stream.writeCountedString(address.user()) < 0) return -1;
    return stream.writeCountedString(address.domain());
}

// Two counted strings taken as user and domain (normalized): 0, or -1 with the
// address unchanged when a read failed.
template <class Stream> int32_t readEmail(Stream& stream, email& address) {
    std::optional<std::string> user, domain;
    if (stream.readCountedString(user) < 0) return -1;
    if (stream.readCountedString(domain) < 0) return -1;
    address.assign(user.value_or(std::string()), domain.value_or(std::string()));
    return 0;
}

// A 32-bit count, then each first text and, when second is given, the matching
// second text (a missing one written as empty). The first failure stops; the
// result is the last write's.
template <class Stream>
int32_t writeAddressArrays(Stream& stream, const std::vector<std::string>& first,
                           const std::vector<std::string>* second) {
    int32_t r = stream.writeU32(static_cast<uint32_t>(first.size()));
    for (size_t i = 0; i < first.size() && r >= 0; ++i) {
        r = stream.writeCountedString(first[i]);
        if (r >= 0 && second)
            r = stream.writeCountedString(i < second->size() ? std::string_view((*second)[i])
                                                             : std::string_view());
    }
    return r;
}
