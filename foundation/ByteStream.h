// The stream stack of spool files: a ByteStream device (a FileStream over a C FILE),
// a BufferedWriter or BufferedReader in front of it, and the typed BinaryWriter and
// BinaryReader interfaces (machine byte order, little-endian). Buffered results are a
// byte count or -1 device error, -2 device not usable, -3 no device, -4 bytes left.
// IoBuffer is the fixed buffer with read and write positions of the socket layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

inline constexpr int32_t kStreamDeviceError = -1;
inline constexpr int32_t kStreamNotUsable = -2;
inline constexpr int32_t kStreamNoDevice = -3;
inline constexpr int32_t kStreamBytesLeft = -4;

class ByteStream {
  public:
    virtual ~ByteStream() = default;
    // Bytes moved (fewer at the end of the device), or -1.
    virtual int32_t read(void* buffer, uint32_t n) = 0;
    virtual int32_t write(const void* buffer, uint32_t n) = 0;
    // 0 or -1.
    virtual int32_t flush() = 0;
    virtual bool good() { return true; }
};

// A device over a FILE that its creator opens and closes.
class FileStream : public ByteStream {
  public:
    explicit FileStream(FILE* file = nullptr) : file_(file) {}
    void setFile(FILE* file) { file_ = file; }
    FILE* file() const { return file_; }
    int32_t read(void* buffer, uint32_t n) override;
    int32_t write(const void* buffer, uint32_t n) override;
    int32_t flush() override;
    bool good() override;
    // 0 when the last transfer moved every byte, else the FILE's error indicator.
    int32_t error() const { return error_; }

  private:
    int32_t error_ = 0;
    FILE* file_;
};

class BinaryWriter {
  public:
    virtual ~BinaryWriter() = default;
    // Each gives 1 when every byte was taken, 0 when not, or a negative code.
    virtual int32_t put8(uint64_t v) = 0;
    virtual int32_t put4(uint32_t v) = 0;
    virtual int32_t put4(int32_t v) = 0;
    virtual int32_t put4(float v) = 0;
    virtual int32_t put2(uint16_t v) = 0;
    virtual int32_t put2(int16_t v) = 0;
    virtual int32_t put1(uint8_t v) = 0;
    virtual int32_t put1(int8_t v) = 0;
    // c, or -1 when the byte was not taken.
    virtual int32_t putChar(int32_t c) = 0;
};

class BinaryReader {
  public:
    virtual ~BinaryReader() = default;
    // Each gives 1 when every byte arrived, 0 when not, or a negative code; the
    // variable is written only as far as bytes arrived.
    virtual int32_t get8(uint64_t& v) = 0;
    virtual int32_t get4(uint32_t& v) = 0;
    virtual int32_t get4(int32_t& v) = 0;
    virtual int32_t get4(float& v) = 0;
    virtual int32_t get2(uint16_t& v) = 0;
    virtual int32_t get2(int16_t& v) = 0;
    virtual int32_t get1(uint8_t& v) = 0;
    virtual int32_t get1(int8_t& v) = 0;
    // The next byte as 0 to 255, or -1.
    virtual int32_t getChar() = 0;
};

// A buffer in front of a device it does not own. A buffer that could not be had
// leaves capacity 0, and every transfer then reports -2.
class BufferedStream {
  public:
    BufferedStream(uint32_t capacity, ByteStream* device);
    BufferedStream(const BufferedStream&) = delete;
    BufferedStream& operator=(const BufferedStream&) = delete;
    virtual ~BufferedStream() = default;
    uint32_t capacity() const { return capacity_; }
    uint32_t fill() const { return fill_; }
    ByteStream* device() const { return device_; }

  protected:
    // -3 without a device, -2 when it is not usable (or there is no buffer), else 0.
    int32_t check() const;
    uint32_t capacity_ = 0;
    uint32_t fill_ = 0;
    std::vector<uint8_t> buffer_;
    ByteStream* device_;
};

class BufferedWriter : public BufferedStream, public BinaryWriter {
  public:
    BufferedWriter(uint32_t capacity, ByteStream* device) : BufferedStream(capacity, device) {}
    // n, or a negative code; a device failure drops the buffered bytes.
    virtual int32_t write(const void* data, uint32_t n);
    // 0, or a negative code (-4 when bytes stay buffered).
    virtual int32_t flush();

    int32_t put8(uint64_t v) override { return put(&v, sizeof v); }
    int32_t put4(uint32_t v) override { return put(&v, sizeof v); }
    int32_t put4(int32_t v) override { return put(&v, sizeof v); }
    int32_t put4(float v) override { return put(&v, sizeof v); }
    int32_t put2(uint16_t v) override { return put(&v, sizeof v); }
    int32_t put2(int16_t v) override { return put(&v, sizeof v); }
    int32_t put1(uint8_t v) override { return put(&v, sizeof v); }
    int32_t put1(int8_t v) override { return put(&v, sizeof v); }
    int32_t putChar(int32_t c) override;

  private:
    int32_t put(const void* p, uint32_t n);
    // Writes the whole buffer to the device; -1 (buffer emptied) when it fails.
    int32_t drain();
};

class BufferedReader : public BufferedStream, public BinaryReader {
  public:
    BufferedReader(uint32_t capacity, ByteStream* device) : BufferedStream(capacity, device) {}
    // n, fewer at the end of the device, or a negative code.
    virtual int32_t read(void* data, uint32_t n);
    // Moves unread bytes to the front and reads into the free room: the device's result.
    virtual int32_t refill();

    int32_t get8(uint64_t& v) override { return get(&v, sizeof v); }
    int32_t get4(uint32_t& v) override { return get(&v, sizeof v); }
    int32_t get4(int32_t& v) override { return get(&v, sizeof v); }
    int32_t get4(float& v) override { return get(&v, sizeof v); }
    int32_t get2(uint16_t& v) override { return get(&v, sizeof v); }
    int32_t get2(int16_t& v) override { return get(&v, sizeof v); }
    int32_t get1(uint8_t& v) override { return get(&v, sizeof v); }
    int32_t get1(int8_t& v) override { return get(&v, sizeof v); }
    int32_t getChar() override;

  private:
    int32_t get(void* p, uint32_t n);
    uint32_t position_ = 0;
};

// A fixed buffer with a write position (bytes filled) and a read position (bytes
// consumed); consuming everything starts both again at 0.
class IoBuffer {
  public:
    explicit IoBuffer(uint32_t capacity) : data_(capacity) {}
    virtual ~IoBuffer() = default;
    virtual uint32_t capacity() const { return static_cast<uint32_t>(data_.size()); }
    virtual uint32_t available() const { return write_ - read_; }
    virtual uint32_t freeSpace() const { return capacity() - write_; }
    virtual uint8_t* writePtr() { return data_.data() + write_; }
    virtual void reset() { write_ = read_ = 0; }
    virtual uint8_t* data() { return data_.data(); }
    virtual bool full() const { return write_ == capacity(); }
    virtual void consume(uint32_t n);
    virtual void commit(uint32_t n);
    virtual uint8_t* readPtr() { return data_.data() + read_; }

  private:
    std::vector<uint8_t> data_;
    uint32_t write_ = 0;
    uint32_t read_ = 0;
};
