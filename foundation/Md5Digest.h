// The MD5 message digest of RFC 1321 with its lower-case hex form, and the random
// source behind message ids, MIME boundaries and APOP stamps: its state becomes the
// MD5 of the state and the tick count at every draw. Nothing here fails.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

inline constexpr size_t kMd5Size = 16;
using Md5Bytes = std::array<uint8_t, kMd5Size>;

class Md5Digest {
  public:
    Md5Digest() { init(); }
    virtual ~Md5Digest() = default;

    virtual void init();
    virtual void update(const void* bytes, size_t length);
    void update(std::string_view text) { update(text.data(), text.size()); }
    // Writes the digest and clears the whole context: a new digest needs init.
    virtual void final(uint8_t out[kMd5Size]);
    Md5Bytes final();
    // 32 lower-case hex digits.
    static std::string toHex(const uint8_t digest[kMd5Size]);
    static std::string toHex(const Md5Bytes& digest) { return toHex(digest.data()); }

    // One-shot digest of a byte string.
    static Md5Bytes of(std::string_view bytes);

  private:
    void transform(const uint8_t block[64]);
    uint32_t state_[4];
    uint32_t count_[2]; // bits processed, low word first
    uint8_t buffer_[64];
};

// Any thread may draw; draws are serialised so that their state updates never mix.
class RandomSource {
  public:
    virtual ~RandomSource() = default;
    // Stores value as the first state word, then draws once.
    virtual void seed(uint32_t value);
    virtual uint32_t next();

  private:
    std::mutex mutex_;
    Md5Digest md5_;
    uint8_t state_[kMd5Size] = {};
};

// The process-wide message-id source.
RandomSource& messageIdSource();
