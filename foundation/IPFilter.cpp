/*
 * Decides whether a peer address is served by testing it against a list of IPv4 ranges, and moves
 * that list to and from a stream socket and the registry. Threads share ranges_ and exclude_ under
 * lock_: queries and exports take it for reading, changes for writing, and reset relies on a
 * caller that already holds it. save and load take no lock themselves but build on binaryValue,
 * exclude and loadValues, which do. Loaded or received data replaces the old list rather than
 * merging with it.
 */
#include "foundation/IPFilter.h"

#include "foundation/StreamSocket.h"

namespace {

constexpr uint32_t kLoopbackNet = 127;
// Ranges reserved at once from a stream before they arrive.
constexpr uint32_t kReserveAhead = 1024;

uint32_t getLE32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
void putLE32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; ++i)
        v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

} // namespace

// The guard releases at the end of the body, before lock_ is destroyed as a member.
IPFilter::~IPFilter() {
    WriteGuard g(lock_);
    reset();
}

// With no ranges and the flag set, contains is false for any address, so allowed then accepts them
// all.
void IPFilter::reset() {
    ranges_.clear();
    ranges_.shrink_to_fit();
    exclude_ = 1;
}

int32_t IPFilter::add(uint32_t start, uint32_t extent) {
    WriteGuard g(lock_);
    if (ranges_.size() >= kMaxRanges) return -1;
    ranges_.push_back({start, extent});
    return 0;
}

// Later ranges move down one place, so an index kept from before may now name another range.
int32_t IPFilter::remove(uint32_t index) {
    WriteGuard g(lock_);
    if (index >= ranges_.size()) return -1;
    ranges_.erase(ranges_.begin() + index);
    return 0;
}

bool IPFilter::get(uint32_t index, IPRange& out) {
    ReadGuard g(lock_);
    if (index >= ranges_.size()) return false;
    out = ranges_[index];
    return true;
}

bool IPFilter::contains(uint32_t address) {
    ReadGuard g(lock_);
    for (const IPRange& r : ranges_) {
        // The end is computed wide so that a range never wraps to low addresses.
        uint64_t end = static_cast<uint64_t>(r.start) + r.extent;
        if (address >= r.start && address <= end) return true;
    }
    return false;
}

void IPFilter::clear() {
    WriteGuard g(lock_);
    reset();
}

// Copies under the other filter's lock and releases it before taking its own. Holding both would
// let two threads assigning in opposite directions deadlock.
void IPFilter::assign(IPFilter& other) {
    if (&other == this) return;
    std::vector<IPRange> ranges;
    uint8_t exclude;
    {
        ReadGuard g(other.lock_);
        ranges = other.ranges_;
        exclude = other.exclude_;
    }
    WriteGuard g(lock_);
    ranges_ = std::move(ranges);
    exclude_ = exclude;
}

bool IPFilter::allowed(uint32_t address) {
    if (address >> 24 == kLoopbackNet) return true;
    bool excluding;
    {
        ReadGuard g(lock_);
        excluding = exclude_ != 0;
    }
    // For an address inside a range, a set flag gives true != true, refused, and a clear flag
    // gives true != false, served.
    return contains(address) != excluding;
}

// Sends the flag byte, the count, then start and extent per range; read expects this same order.
int32_t IPFilter::write(StreamSocket* stream) {
    if (!stream) return -1;
    ReadGuard g(lock_);
    try {
        if (stream->writeU8(exclude_) < 0) return -1;
        if (stream->writeU32(static_cast<uint32_t>(ranges_.size())) < 0) return -1;
        for (const IPRange& r : ranges_)
            if (stream->writeU32(r.start) < 0 || stream->writeU32(r.extent) < 0) return -1;
    } catch (...) {
        return -1;
    }
    return 0;
}

int32_t IPFilter::read(StreamSocket* stream) {
    if (!stream) return -1;
    WriteGuard g(lock_);
    reset();
    try {
        uint8_t exclude;
        uint32_t count;
        if (stream->readU8(exclude) != 0 || stream->readU32(count) != 0) return -1;
        // The count comes from the peer: capped, and memory follows the ranges
        // that actually arrive.
        if (count > kMaxRanges) return -1;
        std::vector<IPRange> ranges;
        ranges.reserve(count < kReserveAhead ? count : kReserveAhead);
        for (uint32_t i = 0; i < count; ++i) {
            IPRange r;
            if (stream->readU32(r.start) != 0 || stream->readU32(r.extent) != 0) return -1;
            ranges.push_back(r);
        }
        // Moved in only once complete: an early return above leaves the reset state, not a partial
        // list.
        ranges_ = std::move(ranges);
        exclude_ = exclude;
    } catch (...) {
        reset();
        return -1;
    }
    return 0;
}

std::vector<uint8_t> IPFilter::binaryValue() {
    ReadGuard g(lock_);
    std::vector<uint8_t> v;
    v.reserve(ranges_.size() * kRangeBytes);
    for (const IPRange& r : ranges_) {
        putLE32(v, r.start);
        putLE32(v, r.extent);
    }
    return v;
}

void IPFilter::loadValues(const std::optional<std::vector<uint8_t>>& binary,
                          std::optional<uint32_t> exclude) {
    WriteGuard g(lock_);
    reset();
    if (binary) {
        // A trailing partial record is dropped: 20 bytes give 2 ranges.
        size_t n = binary->size() / kRangeBytes;
        if (n > kMaxRanges) n = kMaxRanges;
        ranges_.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            const uint8_t* p = binary->data() + i * kRangeBytes;
            ranges_.push_back({getLE32(p), getLE32(p + 4)});
        }
    }
    // Only the low byte counts, so 0x100 clears the flag; a missing value keeps the 1 from reset.
    if (exclude) exclude_ = static_cast<uint8_t>(*exclude & 0xFF);
}

uint8_t IPFilter::exclude() {
    ReadGuard g(lock_);
    return exclude_;
}

void IPFilter::setExclude(bool on) {
    WriteGuard g(lock_);
    exclude_ = on ? 1 : 0;
}

uint32_t IPFilter::count() {
    ReadGuard g(lock_);
    return static_cast<uint32_t>(ranges_.size());
}

int32_t IPFilter::save(HKEY key, const char* name) {
    if (!name) return -1;
    std::vector<uint8_t> value = binaryValue();
    // Both values are attempted even when the first write fails.
    const bool ranges =
        regWriteBinary(key, name, value.data(), static_cast<DWORD>(value.size())) == 0;
    const bool flag = regWriteDword(key, flagValueName(name).c_str(), exclude()) == 0;
    return ranges && flag ? 0 : -1;
}

void IPFilter::load(HKEY key, const char* name) {
    if (!name) {
        clear();
        return;
    }
    // The registry is read before any lock is taken; loadValues then applies both values under one
    // write lock.
    std::optional<std::vector<uint8_t>> value = regReadBinary(key, name);
    std::optional<uint32_t> flag;
    DWORD d = 0;
    if (regReadDword(key, flagValueName(name).c_str(), &d) == 0) flag = d;
    loadValues(value, flag);
}
