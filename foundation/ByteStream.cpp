/*
 * Moves bytes between callers and a device through a fixed buffer. The writer collects bytes and
 * passes them on when the buffer fills or is flushed, and the reader refills once everything
 * buffered is used up. Both first ask check() whether device and buffer are usable, and negative
 * results are errors throughout. IoBuffer keeps only a read and a write offset, with read never
 * passing write.
 */
#include "foundation/ByteStream.h"

#include <algorithm>
#include <cstring>
#include <new>

int32_t FileStream::read(void* buffer, uint32_t n) {
    if (!file_) return -1;
    size_t moved = std::fread(buffer, 1, n, file_);
    // A short count alone is no error: at end of file ferror is 0, so error_ stays 0.
    error_ = moved == n ? 0 : std::ferror(file_);
    return static_cast<int32_t>(moved);
}

int32_t FileStream::write(const void* buffer, uint32_t n) {
    if (!file_) return -1;
    size_t moved = std::fwrite(buffer, 1, n, file_);
    error_ = moved == n ? 0 : std::ferror(file_);
    return static_cast<int32_t>(moved);
}

int32_t FileStream::flush() {
    if (!file_ || std::fflush(file_) != 0) return -1;
    return 0;
}

bool FileStream::good() {
    return file_ && std::ferror(file_) == 0;
}

BufferedStream::BufferedStream(uint32_t capacity, ByteStream* device) : device_(device) {
    try {
        buffer_.resize(capacity);
        // Set only after the resize succeeds; a capacity of 0 makes check() report the stream as
        // not usable.
        capacity_ = capacity;
    } catch (const std::bad_alloc&) {
        capacity_ = 0;
    }
}

int32_t BufferedStream::check() const {
    if (!device_) return kStreamNoDevice;
    if (capacity_ == 0 || !device_->good()) return kStreamNotUsable;
    return 0;
}

int32_t BufferedWriter::drain() {
    uint32_t done = 0;
    while (done < fill_) {
        int32_t r = device_->write(buffer_.data() + done, fill_ - done);
        // A device that takes nothing counts as failed, otherwise the loop would never end. The
        // buffered bytes are dropped.
        if (r <= 0) {
            fill_ = 0;
            return kStreamDeviceError;
        }
        done += static_cast<uint32_t>(r);
    }
    fill_ = 0;
    return 0;
}

int32_t BufferedWriter::write(const void* data, uint32_t n) {
    if (int32_t c = check()) return c;
    if (n == 0) return 0;
    if (n > static_cast<uint32_t>(INT32_MAX)) n = INT32_MAX;
    const auto* in = static_cast<const uint8_t*>(data);
    uint32_t taken = 0;
    while (taken < n) {
        uint32_t part = std::min(n - taken, capacity_ - fill_);
        std::memcpy(buffer_.data() + fill_, in + taken, part);
        fill_ += part;
        taken += part;
        // Draining as soon as the buffer is full leaves room for at least one byte in each round.
        // With capacity 8 and 5 bytes held, writing 10 copies 3, drains, and keeps the other 7.
        if (fill_ == capacity_ && drain() < 0) return kStreamDeviceError;
    }
    return static_cast<int32_t>(n);
}

int32_t BufferedWriter::flush() {
    if (fill_ == 0) return 0;
    if (int32_t c = check()) return c;
    // Tries the device once, unlike drain(). If it takes 6 of 10 bytes, the other 4 move to the
    // front and kStreamBytesLeft tells the caller to flush again. A device error keeps the bytes.
    int32_t r = device_->write(buffer_.data(), fill_);
    if (r < 0) return kStreamDeviceError;
    uint32_t written = std::min(static_cast<uint32_t>(r), fill_);
    std::memmove(buffer_.data(), buffer_.data() + written, fill_ - written);
    fill_ -= written;
    if (device_->flush() < 0) return kStreamDeviceError;
    return fill_ > 0 ? kStreamBytesLeft : 0;
}

int32_t BufferedWriter::put(const void* p, uint32_t n) {
    int32_t r = write(p, n);
    if (r < 0) return r;
    return static_cast<uint32_t>(r) == n ? 1 : 0;
}

// Writes the low byte but returns c as given: 0x141 writes 0x41 and returns 0x141.
int32_t BufferedWriter::putChar(int32_t c) {
    auto b = static_cast<uint8_t>(c);
    return write(&b, 1) == 1 ? c : -1;
}

int32_t BufferedReader::refill() {
    if (int32_t c = check()) return c;
    uint32_t unread = fill_ - position_;
    // Unread bytes slide to the front so that the free space is one run at the end.
    std::memmove(buffer_.data(), buffer_.data() + position_, unread);
    fill_ = unread;
    position_ = 0;
    if (fill_ == capacity_) return 0;
    int32_t r = device_->read(buffer_.data() + fill_, capacity_ - fill_);
    // The limit keeps fill_ within the buffer even if the device reports more than was asked for.
    if (r > 0) fill_ += std::min(static_cast<uint32_t>(r), capacity_ - fill_);
    return r;
}

int32_t BufferedReader::read(void* data, uint32_t n) {
    if (int32_t c = check()) return c;
    if (n == 0) return 0;
    if (n > static_cast<uint32_t>(INT32_MAX)) n = INT32_MAX;
    auto* out = static_cast<uint8_t*>(data);
    uint32_t copied = 0;
    while (copied < n) {
        if (position_ == fill_) {
            position_ = fill_ = 0;
            int32_t r = refill();
            if (r < 0) return r;
            // The device has no more for now, so the caller gets the shorter count.
            if (r == 0) break;
        }
        uint32_t part = std::min(n - copied, fill_ - position_);
        std::memcpy(out + copied, buffer_.data() + position_, part);
        position_ += part;
        copied += part;
    }
    if (position_ == fill_) position_ = fill_ = 0;
    return static_cast<int32_t>(copied);
}

int32_t BufferedReader::get(void* p, uint32_t n) {
    int32_t r = read(p, n);
    if (r < 0) return r;
    return static_cast<uint32_t>(r) == n ? 1 : 0;
}

int32_t BufferedReader::getChar() {
    uint8_t b = 0;
    // A byte 0xFF comes back as 255, so it cannot be mistaken for the -1 of end or error.
    return read(&b, 1) == 1 ? b : -1;
}

void IoBuffer::consume(uint32_t n) {
    // Limiting n to the unread bytes first keeps the sum from overflowing: with read 2 and write
    // 10, consuming 20 stops at 10.
    read_ = std::min(write_, read_ + std::min(n, write_ - read_));
    if (read_ == write_) reset();
}

void IoBuffer::commit(uint32_t n) {
    // Stops at the capacity: with 12 of 16 bytes used, committing 10 adds 4.
    write_ += std::min(n, capacity() - write_);
}
