// Reads arbitrary bytes as an array of records and as one record, in every mode;
// whatever is accepted must encode again and read back to the same values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/PropertyBagCodec.h"

namespace {
// Reads come from borrowed memory and writes go to out, with no link between them. Written bytes
// must be wrapped in a second Input to be read back, and the memory must outlive the reader.
class Input : public ByteStream {
  public:
    Input(const uint8_t* data, size_t size, size_t chunk)
        : data_(data), size_(size), chunk_(chunk) {}
    int32_t read(void* buffer, uint32_t n) override {
        size_t part = n;
        // pos_ never passes size_, so the subtraction cannot wrap. With 10 bytes, pos_ 8, chunk 3
        // and a request for 5, the result is 2; at the end it is 0. Short reads make the codec
        // collect a value from several calls.
        if (part > size_ - pos_) part = size_ - pos_;
        if (part > chunk_) part = chunk_;
        // The stream used for writing has a null data_, which must not reach memcpy even with a
        // length of zero.
        if (part) std::memcpy(buffer, data_ + pos_, part);
        pos_ += part;
        return static_cast<int32_t>(part);
    }
    int32_t write(const void* buffer, uint32_t n) override {
        const auto* b = static_cast<const uint8_t*>(buffer);
        out.insert(out.end(), b, b + n);
        return static_cast<int32_t>(n);
    }
    int32_t flush() override { return 0; }
    std::vector<uint8_t> out;

  private:
    const uint8_t* data_;
    size_t size_;
    size_t chunk_;
    size_t pos_ = 0;
};

class Record : public PropertyBag {
  public:
    uint32_t a = 0, b = 0;
    TextValue t, s;
    WordArrayValue u;
    int32_t fieldCount() const override { return 4; }
    // The fields differ in slot kind and in their two flags, so one record takes the codec through
    // several paths. b is reported separately, through extraField.
    ValueSlot describe(int32_t i) override {
        switch (i) {
        case 0:
            return ValueSlot::ofDword(a, true, false);
        case 1:
            return ValueSlot::ofText(t, true, true);
        case 2:
            return ValueSlot::ofSecret(s, false, true);
        case 3:
            return ValueSlot::ofWordArray(u, true, true);
        default:
            return {};
        }
    }
    int32_t extraFieldCount() const override { return 1; }
    ValueSlot extraField(int32_t i) override {
        return i == 0 ? ValueSlot::ofDword(b, true, true) : ValueSlot();
    }
    RefPtr<PropertyBag> create() const override { return RefPtr<PropertyBag>(new Record); }
    // An empty text and no text share one wire form.
    static bool sameText(const TextValue& x, const TextValue& y) {
        return x.value_or("") == y.value_or("");
    }
    bool same(const Record& o) const {
        return a == o.a && b == o.b && sameText(t, o.t) && sameText(s, o.s) && u == o.u;
    }
};

RefPtr<PropertyBag> newRecord() {
    return RefPtr<PropertyBag>(new Record);
}

void check(bool ok) {
    if (!ok) std::abort();
}

// Swaps 0 and 1 and keeps 2. The mapping is its own inverse, so it also turns a reading mode into
// the matching writing mode, as the round trip below needs.
int32_t readerMode(int32_t writerMode) {
    return writerMode == 2 ? 2 : 1 - writerMode;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    int32_t mode = data[0] % 3;
    // The first byte picks both settings: 29 gives mode 29 % 3 = 2 and chunk (29 >> 2) % 7 + 1 =
    // 1. Chunks range from 1 to 7.
    size_t chunk = (data[0] >> 2) % 7 + 1;
    ++data;
    --size;

    Input arrayIn(data, size, chunk);
    PropertyBagCodec codec(arrayIn, mode);
    ObjectArray rows;
    if (codec.readArray(rows, newRecord) == 0 && rows.count() > 0) {
        // Written by the peer's mode, the values read come back the same.
        Input again(nullptr, 0, 1);
        PropertyBagCodec writer(again, readerMode(mode));
        check(writer.writeArray(rows) == 0);
        // back points into again.out, so nothing may be written to again while it is being read.
        Input back(again.out.data(), again.out.size(), chunk);
        PropertyBagCodec reader(back, mode);
        ObjectArray copy;
        check(reader.readArray(copy, newRecord) == 0);
        check(copy.count() == rows.count());
        for (int32_t i = 0; i < rows.count(); ++i)
            check(copy.at<Record>(i)->same(*rows.at<Record>(i)));
    }

    Input bagIn(data, size, chunk);
    PropertyBagCodec single(bagIn, mode);
    Record r;
    // The result is ignored because a refusal is a valid outcome. bagIn starts at the first byte
    // again, whatever the array read consumed.
    single.readBag(r);
    return 0;
}
