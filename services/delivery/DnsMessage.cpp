/*
 * Converts domain names between dotted text and length-prefixed labels, builds the TCP query and
 * turns the bytes of an answer into sorted records. It does no I/O and keeps no state between
 * calls. parseDnsAnswer drives the reading side: it checks the header, lets dnsSkipQuestions move
 * a position past the questions, then hands that position to dnsParseAnswers. There, skipName
 * finds where a name ends in place, while dnsReadName follows compression pointers to get its
 * text. Offsets count from the first header byte, so the TCP length must be gone before parsing.
 */
#include "services/delivery/DnsMessage.h"

#include <algorithm>

namespace {

// Reads two bytes, high byte first, with no bounds check; callers prove beforehand that both lie
// inside the message.
uint16_t get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void put16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x >> 8));
    v.push_back(static_cast<uint8_t>(x));
}

constexpr uint8_t kPointerBits = 0xC0;
// Smallest record: a root owner name and the ten fixed bytes.
constexpr size_t kMinRecordSize = 11;

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Moves pos past a name as it stands (labels up to the zero byte, or a pointer).
bool skipName(const uint8_t* msg, size_t size, size_t& pos) {
    while (pos < size) {
        uint8_t b = msg[pos];
        if (b == 0) {
            ++pos;
            return true;
        }
        // A pointer is the last part of a name, so two bytes are passed and its target is not
        // followed.
        if ((b & kPointerBits) == kPointerBits) {
            if (pos + 2 > size) return false;
            pos += 2;
            return true;
        }
        if (b > kDnsMaxLabel) return false;
        // This may carry pos beyond size; the loop condition then ends the walk and the name
        // fails.
        pos += 1 + b;
    }
    return false;
}

} // namespace

// The text mx.org becomes 2 m x 3 o r g 0, eight bytes with a count of 2. The object is reset to
// the empty name first and filled at the very end, so a failure part way leaves it empty.
bool LabelName::assign(const std::string& dotted) {
    bytes_.assign(1, 0);
    count_ = 0;
    std::string text = dotted;
    if (!text.empty() && text.back() == '.') text.pop_back();
    // A lone dot also ends up empty here but is refused, since dotted itself was not empty.
    if (text.empty()) return dotted.empty();
    std::vector<uint8_t> out;
    uint32_t n = 0;
    size_t start = 0;
    for (;;) {
        size_t dot = text.find('.', start);
        size_t end = dot == std::string::npos ? text.size() : dot;
        size_t len = end - start;
        if (len == 0 || len > kDnsMaxLabel) return false;
        out.push_back(static_cast<uint8_t>(len));
        out.insert(out.end(), text.begin() + static_cast<ptrdiff_t>(start),
                   text.begin() + static_cast<ptrdiff_t>(end));
        ++n;
        // The extra one reserves room for the final zero, which is added after the loop.
        if (out.size() + 1 > kDnsMaxNameBytes) return false;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    out.push_back(0);
    bytes_ = std::move(out);
    count_ = n;
    return true;
}

// For a.b.com, tail(1) steps over two bytes and yields b.com. With from at or above the label
// count, pos stops at the final zero and the result is the empty name.
LabelName LabelName::tail(uint32_t from) const {
    LabelName r;
    size_t pos = 0;
    for (uint32_t i = 0; i < from && i < count_; ++i)
        pos += 1 + bytes_[pos];
    r.bytes_.assign(bytes_.begin() + static_cast<ptrdiff_t>(pos), bytes_.end());
    r.count_ = from >= count_ ? 0 : count_ - from;
    return r;
}

std::optional<LabelName> LabelName::join(const LabelName& suffix) const {
    // This name's own final zero is dropped and the suffix brings the one that ends the result,
    // hence the minus one.
    size_t total = bytes_.size() - 1 + suffix.bytes_.size();
    if (total > kDnsMaxNameBytes) return std::nullopt;
    LabelName r;
    r.bytes_.assign(bytes_.begin(), bytes_.end() - 1);
    r.bytes_.insert(r.bytes_.end(), suffix.bytes_.begin(), suffix.bytes_.end());
    r.count_ = count_ + suffix.count_;
    return r;
}

std::string LabelName::dotted() const {
    std::string s;
    for (size_t pos = 0; pos < bytes_.size() && bytes_[pos] != 0; pos += 1 + bytes_[pos]) {
        if (!s.empty()) s += '.';
        s.append(reinterpret_cast<const char*>(&bytes_[pos + 1]), bytes_[pos]);
    }
    return s;
}

std::vector<uint8_t> buildDnsQuery(const LabelName& name, uint16_t type) {
    std::vector<uint8_t> q;
    if (name.empty()) return q;
    size_t n = name.bytes().size() - 1;
    // The prefix counts what follows it: 12 header bytes, n label bytes, the final zero, 2 for the
    // type and 2 for the class. For mx.org n is 7, so the prefix says 24 and the whole query takes
    // 26 bytes.
    put16(q, static_cast<uint16_t>(n + 17));
    put16(q, kDnsQueryId);
    put16(q, kDnsFlagsRecursionDesired);
    // One question; the answer, authority and additional counts that follow are zero.
    put16(q, 1);
    put16(q, 0);
    put16(q, 0);
    put16(q, 0);
    q.insert(q.end(), name.bytes().begin(), name.bytes().end());
    put16(q, type);
    put16(q, kDnsClassIN);
    return q;
}

bool dnsReadName(const uint8_t* msg, size_t size, size_t pos, std::string& out) {
    out.clear();
    int jumps = 0;
    while (pos < size) {
        uint8_t b = msg[pos];
        if (b == 0) {
            if (out.empty()) return false;
            // Each label was added with a dot before it, so one leading dot has to go.
            out.erase(0, 1);
            return true;
        }
        if ((b & kPointerBits) == kPointerBits) {
            if (pos + 1 >= size || ++jumps > kDnsMaxPointers) break;
            // The low 14 bits are an offset from the message start: C0 0C gives 12, the first byte
            // after the header. Targets may lie anywhere, so the jump count is what ends a loop.
            pos = static_cast<size_t>(b & 0x3F) << 8 | msg[pos + 1];
            continue;
        }
        if (b > kDnsMaxLabel) break; // the reserved label kinds
        // The label and the byte after it must lie inside the message.
        if (pos + 1 + b >= size) break;
        // out carries the leading dot, so its limit is one above that of the finished text.
        if (out.size() + 1 + b > kDnsMaxNameText + 1) break;
        out += '.';
        for (size_t i = 0; i < b; ++i)
            out += lower(static_cast<char>(msg[pos + 1 + i]));
        pos += 1 + b;
    }
    out.clear();
    return false;
}

bool dnsSkipQuestions(const uint8_t* msg, size_t size, size_t& pos, uint32_t count) {
    pos = kDnsHeaderSize;
    if (size < kDnsHeaderSize) return false;
    for (uint32_t i = 0; i < count; ++i) {
        if (!skipName(msg, size, pos)) return false;
        // The type and class of the question, two bytes each.
        pos += 4;
        if (pos > size) return false;
    }
    return pos < size;
}

bool dnsParseAnswers(const uint8_t* msg, size_t size, size_t pos, uint32_t count,
                     std::vector<DnsRecord>& records) {
    records.clear();
    if (pos >= size) return false;
    // Each record takes at least kMinRecordSize bytes, so the answer bounds the count.
    if (count > (size - pos) / kMinRecordSize) return false;
    records.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        DnsRecord r;
        // skipName moves pos to the fixed fields, so the start is kept for dnsReadName, which may
        // jump elsewhere.
        size_t start = pos;
        if (!skipName(msg, size, pos)) return false;
        if (!dnsReadName(msg, size, start, r.owner)) return false;
        // Type, class, TTL and data length take 2, 2, 4 and 2 bytes.
        if (pos + 10 > size) return false;
        r.type = get16(msg + pos);
        r.ttl = get32(msg + pos + 4);
        uint16_t rdlength = get16(msg + pos + 8);
        size_t data = pos + 10;
        if (data + rdlength > size) return false;
        switch (r.type) {
        case kDnsTypeA:
            if (rdlength < 4) return false;
            r.address = static_cast<uint32_t>(msg[data]) | msg[data + 1] << 8 |
                        msg[data + 2] << 16 | static_cast<uint32_t>(msg[data + 3]) << 24;
            break;
        case kDnsTypeMX:
            if (rdlength < 3) return false;
            r.preference = get16(msg + data);
            [[fallthrough]];
        case kDnsTypeCNAME:
        case kDnsTypeNS: {
            size_t namePos = r.type == kDnsTypeMX ? data + 2 : data;
            // The name must begin inside the record data, though its pointers may lead to other
            // parts of the message.
            if (namePos >= data + rdlength) return false;
            std::string t;
            if (!dnsReadName(msg, size, namePos, t)) return false;
            r.target = std::move(t);
            break;
        }
        default:
            break;
        }
        // The declared length decides where the next record starts, not the end of the name just
        // read.
        pos = data + rdlength;
        records.push_back(std::move(r));
    }
    return true;
}

int32_t parseDnsAnswer(const uint8_t* msg, size_t size, std::vector<DnsRecord>& records) {
    records.clear();
    if (!msg || size < kDnsHeaderSize) return kDnsMalformed;
    uint16_t flags = get16(msg + 2);
    if (flags & 0x000F) return kDnsRcode;
    uint32_t qd = get16(msg + 4);
    // Answer, authority and additional records are read as one run, so addresses sent along with
    // the MX records are kept too. The sum can reach 196605, which needs more than 16 bits.
    uint32_t count = static_cast<uint32_t>(get16(msg + 6)) + get16(msg + 8) + get16(msg + 10);
    if (count == 0) return kDnsEmpty;
    size_t pos = 0;
    if (!dnsSkipQuestions(msg, size, pos, qd) || !dnsParseAnswers(msg, size, pos, count, records)) {
        // A failure midway leaves the records parsed so far, which must not reach the caller.
        records.clear();
        return kDnsMalformed;
    }
    for (auto& r : records) {
        if (!r.target) continue;
        bool clean = !r.target->empty();
        for (unsigned char c : *r.target)
            clean = clean && c > 32 && c < 127;
        // The record itself stays in the list without a target, so users must test target before
        // reading it.
        if (!clean) r.target.reset();
    }
    // Records other than MX hold kNoPreference, 65535, and move to the end: 20, an address, 10
    // becomes 10, 20, the address. Equal preferences keep the order of the message.
    std::stable_sort(records.begin(), records.end(), [](const DnsRecord& a, const DnsRecord& b) {
        return a.preference < b.preference;
    });
    return kDnsFound;
}
