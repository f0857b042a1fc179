// DNS messages of the MX resolver, as pure functions over bytes: names in label
// form, the TCP query, and the answer parser. Answers are hostile input: every
// record must lie inside the message, label lengths above 63 and pointer loops
// fail the whole answer, and nothing is allocated on the strength of a count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

constexpr uint16_t kDnsQueryId = 0x1234;
constexpr uint16_t kDnsFlagsRecursionDesired = 0x0100;
constexpr uint16_t kDnsTypeA = 1;
constexpr uint16_t kDnsTypeNS = 2;
constexpr uint16_t kDnsTypeCNAME = 5;
constexpr uint16_t kDnsTypeMX = 15;
constexpr uint16_t kDnsClassIN = 1;
constexpr size_t kDnsHeaderSize = 12;
constexpr size_t kDnsMaxLabel = 63;
// Label form including the final zero byte.
constexpr size_t kDnsMaxNameBytes = 255;
// Dotted text of a name read from an answer.
constexpr size_t kDnsMaxNameText = 255;
// More compression pointers than a name can have labels means a loop.
constexpr int kDnsMaxPointers = 128;
constexpr uint16_t kNoPreference = 0xFFFF;
constexpr uint32_t kNoAddress = 0xFFFFFFFFu;

// Codes shared by the answer parser and the resolver.
enum DnsCode : int32_t {
    kDnsFound = 0,     // the answer holds records
    kDnsEmpty = 1,     // empty message or no records; no server configured
    kDnsMalformed = 2, // empty name, short or unparsable answer
    kDnsRcode = 3,     // the answer carries a non-zero RCODE
    kDnsNoServer = 4,  // no server with that index
    kDnsFailed = -1,   // no connection, socket error, aborted, exception
};

// A domain name in label form: each label preceded by its length, then a zero.
class LabelName {
  public:
    // Builds the label form of a dotted text; false (and empty) when a label is
    // empty or longer than 63, or the whole does not fit a DNS name. One final dot
    // is allowed. An empty text gives the empty name.
    bool assign(const std::string& dotted);
    // The labels of this name from label `from` on (0-based).
    LabelName tail(uint32_t from) const;
    // This name followed by another; none when the result is too long for DNS.
    std::optional<LabelName> join(const LabelName& suffix) const;

    const std::vector<uint8_t>& bytes() const { return bytes_; } // with the final zero
    uint32_t labelCount() const { return count_; }
    bool empty() const { return count_ == 0; }
    std::string dotted() const;

  private:
    std::vector<uint8_t> bytes_{0};
    uint32_t count_ = 0;
};

struct DnsRecord {
    std::string owner;
    uint16_t type = 0;
    uint32_t ttl = 0;
    std::optional<std::string> target;
    uint32_t address = kNoAddress; // as the four bytes stand in the message
    uint16_t preference = kNoPreference;
};

// The TCP form of a question (2-byte length prefix first); empty for an empty name.
std::vector<uint8_t> buildDnsQuery(const LabelName& name, uint16_t type);

// Reads a possibly compressed name at pos; lower case, no final dot.
bool dnsReadName(const uint8_t* msg, size_t size, size_t pos, std::string& out);
// Moves pos past the header and `count` questions; false when they run past the end.
bool dnsSkipQuestions(const uint8_t* msg, size_t size, size_t& pos, uint32_t count);
// Parses `count` resource records from pos into records.
bool dnsParseAnswers(const uint8_t* msg, size_t size, size_t pos, uint32_t count,
                     std::vector<DnsRecord>& records);
// The whole answer (without its TCP length): header checks, records, targets that
// hold a control or non-ASCII byte dropped, records sorted by MX preference.
int32_t parseDnsAnswer(const uint8_t* msg, size_t size, std::vector<DnsRecord>& records);
