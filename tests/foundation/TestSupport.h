// Helpers shared by the foundation tests: an in-memory byte stream with failure
// injection, and running a command for its output.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/ByteStream.h"

// Reads from a fixed input and collects what is written. Reads hand out at most
// chunk bytes at a time, like a socket; writes fail after failAfter bytes.
class MemoryStream : public ByteStream {
  public:
    explicit MemoryStream(std::vector<uint8_t> input = {}) : input_(std::move(input)) {}
    int32_t read(void* buffer, uint32_t n) override {
        ++reads;
        size_t part = std::min<size_t>({n, input_.size() - pos_, chunk});
        if (part) std::memcpy(buffer, input_.data() + pos_, part);
        pos_ += part;
        return static_cast<int32_t>(part);
    }
    int32_t write(const void* buffer, uint32_t n) override {
        ++writes;
        if (output.size() + n > failAfter) return -1;
        const auto* b = static_cast<const uint8_t*>(buffer);
        output.insert(output.end(), b, b + n);
        return static_cast<int32_t>(n);
    }
    int32_t flush() override {
        ++flushes;
        return failFlush ? -1 : 0;
    }
    bool good() override { return usable; }
    size_t consumed() const { return pos_; }

    std::vector<uint8_t> output;
    size_t chunk = SIZE_MAX;
    size_t failAfter = SIZE_MAX;
    bool failFlush = false;
    bool usable = true;
    int reads = 0, writes = 0, flushes = 0;

  private:
    std::vector<uint8_t> input_;
    size_t pos_ = 0;
};

inline std::vector<uint8_t> bytesOf(std::initializer_list<int> list) {
    std::vector<uint8_t> v;
    for (int b : list)
        v.push_back(static_cast<uint8_t>(b));
    return v;
}

// Standard output of a shell command; exit status in *status.
inline std::string runCommand(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int rc = ::pclose(p);
    if (status) *status = rc;
    return out;
}
