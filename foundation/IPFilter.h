// Which peer addresses a listener serves: IPv4 ranges and an exclude flag (set: the
// ranges are refused; clear: only they are served); loopback is always served.
// Stored as two registry values, sent as a stream; a stream that fails or claims
// more ranges than kMaxRanges gives -1 and leaves the filter empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/LockBase.h"
#include "foundation/Registry.h"

class StreamSocket;

// start through start+extent inclusive, host byte order.
struct IPRange {
    uint32_t start;
    uint32_t extent;
};

class IPFilter {
  public:
    // As many as the largest registry value holds.
    static constexpr uint32_t kMaxRanges = 131072;
    static constexpr size_t kRangeBytes = 8;
    static constexpr char kExcludeSuffix[] = "Exclude";

    IPFilter() = default;
    IPFilter(const IPFilter&) = delete;
    IPFilter& operator=(const IPFilter&) = delete;
    virtual ~IPFilter();

    // Appends a range; -1 when the filter is full.
    virtual int32_t add(uint32_t start, uint32_t extent);
    // Removes the range at index; -1 when there is none.
    virtual int32_t remove(uint32_t index);
    virtual bool get(uint32_t index, IPRange& out);
    // Exact for ranges in any order; a range never wraps past 255.255.255.255.
    virtual bool contains(uint32_t address);
    virtual void clear();
    virtual void assign(IPFilter& other);
    // address in host byte order.
    virtual bool allowed(uint32_t address);
    virtual int32_t write(StreamSocket* stream);
    virtual int32_t read(StreamSocket* stream);
    // The REG_BINARY value `name` and the REG_DWORD `name`+"Exclude"; save gives
    // -1 when a write failed, and missing values leave the reset state on load.
    virtual int32_t save(HKEY key, const char* name);
    virtual void load(HKEY key, const char* name);
    // Registry form: ranges as 8 little-endian bytes each (start, extent), and the
    // exclude byte under the name followed by "Exclude".
    std::vector<uint8_t> binaryValue();
    void loadValues(const std::optional<std::vector<uint8_t>>& binary,
                    std::optional<uint32_t> exclude);
    // Frees the ranges; exclude 1. The caller holds the write lock.
    void reset();
    static std::string flagValueName(const std::string& name) { return name + kExcludeSuffix; }

    uint8_t exclude();
    void setExclude(bool on);
    uint32_t count();

  private:
    std::vector<IPRange> ranges_;
    uint8_t exclude_ = 1;
    ReadWriteLock lock_;
};
