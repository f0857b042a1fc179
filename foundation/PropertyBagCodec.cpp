/*
 * Turns property bags into bytes and back. Arrays are a count followed by bags, a bag is its
 * included values in index order, and each value is encoded by its kind. Because nothing on the
 * wire names a value, both ends must describe the same fields in the same order and use matching
 * modes. Everything passes through writeBytes and readBytes, which finish partial transfers and
 * turn a stream failure into -1.
 */
#include "foundation/PropertyBagCodec.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {
// Bytes read from the stream in one step, so that a length off the wire is never
// allocated before its bytes arrive.
constexpr size_t kReadChunk = 4096;
} // namespace

bool PropertyBagCodec::include(const ValueSlot& slot, bool writing) const {
    switch (mode_) {
    case kServerMode:
        // The two modes mirror each other, so what a server writes is exactly what a client reads
        // for the same slot flags.
        return writing ? slot.send() : slot.receive();
    case kClientMode:
        return writing ? slot.receive() : slot.send();
    default:
        return true;
    }
}

int32_t PropertyBagCodec::writeBytes(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    while (n > 0) {
        // The stream reports its progress as a signed 32-bit number, so one step never asks for
        // more than that can hold.
        uint32_t part = static_cast<uint32_t>(std::min<size_t>(n, INT32_MAX));
        int32_t r = stream_.write(b, part);
        // A result of 0 also counts as failure; otherwise a stream that makes no progress would
        // keep the loop running forever.
        if (r <= 0) return -1;
        b += r;
        n -= static_cast<size_t>(r);
    }
    return 0;
}

int32_t PropertyBagCodec::readBytes(void* p, size_t n) {
    auto* b = static_cast<uint8_t*>(p);
    while (n > 0) {
        uint32_t part = static_cast<uint32_t>(std::min<size_t>(n, INT32_MAX));
        int32_t r = stream_.read(b, part);
        // The end of the stream before n bytes have arrived is an error too, so a caller never
        // sees a partly read number as valid.
        if (r <= 0) return -1;
        b += r;
        n -= static_cast<size_t>(r);
    }
    return 0;
}

int32_t PropertyBagCodec::writeU32(uint32_t v) {
    const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    return writeBytes(b, 4);
}

int32_t PropertyBagCodec::writeU16(uint16_t v) {
    const uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    return writeBytes(b, 2);
}

int32_t PropertyBagCodec::readU32(uint32_t& v) {
    uint8_t b[4];
    if (readBytes(b, 4) < 0) return -1;
    v = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
    return 0;
}

int32_t PropertyBagCodec::readU16(uint16_t& v) {
    uint8_t b[2];
    if (readBytes(b, 2) < 0) return -1;
    v = static_cast<uint16_t>(b[0] << 8 | b[1]);
    return 0;
}

int32_t PropertyBagCodec::writeCountedString(const TextValue& text) {
    // A text ends at its first zero byte, as it does for every reader.
    std::string_view t = text ? std::string_view(*text) : std::string_view();
    // Without a zero byte, find gives npos and substr keeps the whole text.
    t = t.substr(0, t.find('\0'));
    // An absent text and an empty one are both sent as length 0, so both are read back as absent.
    if (t.empty()) return writeU16(0);
    if (t.size() > kMaxTextLength) return -1; // never wrapped into a shorter length
    // "abc" goes out as the length 4, the three letters and a zero. The largest text, 65534 bytes,
    // gives 65535, which just fits the 16-bit length.
    if (writeU16(static_cast<uint16_t>(t.size() + 1)) < 0) return -1;
    if (writeBytes(t.data(), t.size()) < 0) return -1;
    return writeBytes("", 1);
}

int32_t PropertyBagCodec::readCountedString(TextValue& text) {
    text.reset();
    uint16_t length = 0;
    if (readU16(length) < 0) return -1;
    if (length == 0) return 0;
    std::string bytes;
    while (bytes.size() < length) {
        // A length of 10000 is read as 4096, 4096 and 1808 bytes, so memory grows only as data
        // arrives.
        size_t part = std::min<size_t>(kReadChunk, length - bytes.size());
        size_t at = bytes.size();
        bytes.resize(at + part);
        if (readBytes(bytes.data() + at, part) < 0) return -1;
    }
    // A text must end with its terminating zero; a missing one is malformed.
    if (bytes.back() != '\0') return -1;
    // The text is cut at its first zero, which may come before the last byte. A length of 1
    // holding just the zero yields a present but empty text.
    bytes.resize(bytes.find('\0'));
    text = std::move(bytes);
    return 0;
}

int32_t PropertyBagCodec::writeValue(const ValueSlot& slot) {
    if (const uint32_t* d = slot.asDword()) return writeU32(*d);
    if (const TextValue* t = slot.asText()) return writeCountedString(*t);
    if (const WordArrayValue* a = slot.asWordArray()) {
        size_t n = *a ? (*a)->size() : 0;
        if (n > UINT16_MAX) return -1;
        // The count is in units, not bytes, and is big-endian, while the units that follow are
        // little-endian: 0x1234 is sent as 34 12. An absent array is sent as count 0.
        if (writeU16(static_cast<uint16_t>(n)) < 0) return -1;
        std::vector<uint8_t> bytes;
        bytes.reserve(2 * n);
        for (size_t i = 0; i < n; ++i) {
            uint16_t u = (**a)[i];
            bytes.push_back(static_cast<uint8_t>(u));
            bytes.push_back(static_cast<uint8_t>(u >> 8));
        }
        return writeBytes(bytes.data(), bytes.size());
    }
    return 0;
}

int32_t PropertyBagCodec::readValue(const ValueSlot& slot) {
    if (uint32_t* d = slot.asDword()) {
        uint32_t v = 0;
        if (readU32(v) < 0) return -1;
        *d = v;
        return 0;
    }
    if (TextValue* t = slot.asText()) return readCountedString(*t);
    if (WordArrayValue* a = slot.asWordArray()) {
        a->reset();
        uint16_t n = 0;
        if (readU16(n) < 0) return -1;
        std::vector<uint16_t> units;
        uint8_t chunk[kReadChunk];
        size_t left = size_t{n} * 2;
        while (left > 0) {
            // Both the remaining size and the chunk size are even, so a 16-bit unit is never split
            // between two chunks.
            size_t part = std::min(left, sizeof chunk);
            if (readBytes(chunk, part) < 0) return -1;
            for (size_t i = 0; i < part; i += 2)
                units.push_back(static_cast<uint16_t>(chunk[i] | chunk[i + 1] << 8));
            left -= part;
        }
        *a = std::move(units);
        return 0;
    }
    return 0;
}

int32_t PropertyBagCodec::writeBag(PropertyBag& bag, bool flush) {
    // Exceptions thrown while describing or writing values become -1 here. Bytes already handed to
    // the stream are not taken back.
    try {
        for (int32_t i = 0; i < bag.fieldCount(); ++i) {
            ValueSlot slot = bag.describe(i);
            if (slot.present() && include(slot, true) && writeValue(slot) < 0) return -1;
        }
        for (int32_t i = 0; i < bag.extraFieldCount(); ++i) {
            ValueSlot slot = bag.extraField(i);
            if (slot.present() && include(slot, true) && writeValue(slot) < 0) return -1;
        }
        if (flush && stream_.flush() < 0) return -1;
        return 0;
    } catch (...) {
        return -1;
    }
}

int32_t PropertyBagCodec::readBag(PropertyBag& bag) {
    for (int32_t i = 0; i < bag.fieldCount(); ++i) {
        ValueSlot slot = bag.describe(i);
        if (slot.present() && include(slot, false) && readValue(slot) < 0) return -1;
    }
    for (int32_t i = 0; i < bag.extraFieldCount(); ++i) {
        ValueSlot slot = bag.extraField(i);
        if (slot.present() && include(slot, false) && readValue(slot) < 0) return -1;
    }
    bag.afterLoad();
    return 0;
}

int32_t PropertyBagCodec::writeArray(const ObjectArray& array) {
    int32_t n = 0;
    // Null elements are left out of the count because the second loop skips them; a count that
    // included them would make the reader wait for bags that never come.
    for (int32_t i = 0; i < array.count(); ++i)
        if (array.at<PropertyBag>(i)) ++n;
    if (writeU32(static_cast<uint32_t>(n)) < 0) return -1;
    for (int32_t i = 0; i < array.count(); ++i) {
        PropertyBag* bag = array.at<PropertyBag>(i);
        if (!bag) continue;
        // Bags are written unflushed, and a single flush follows the last one.
        if (int32_t r = writeBag(*bag, false); r < 0) return r;
    }
    return stream_.flush() < 0 ? -1 : 0;
}

int32_t PropertyBagCodec::readArray(ObjectArray& array, const BagFactory& factory) {
    uint32_t n = 0;
    if (readU32(n) < 0) return -1;
    if (n == 0) return 0;
    // Clearing comes after the test for 0, so an empty reply keeps the old contents while an
    // excessive count drops them.
    array.clear();
    if (n > kMaxArrayCount) return -1;
    for (uint32_t i = 0; i < n; ++i) {
        RefPtr<PropertyBag> bag = factory();
        if (!bag || readBag(*bag) < 0) {
            array.clear();
            return -1;
        }
        array.push(bag.detach());
    }
    return 0;
}

int32_t PropertyBagCodec::writeTable(const TableSelector& selectAll) {
    ObjectArray rows;
    // Rows gathered before a failed selection are dropped, so the peer receives a count of 0 and
    // not a partial table.
    if (!selectAll || !selectAll(rows)) rows.clear();
    return writeArray(rows);
}
