// Writes and reads property bags, arrays of bags and whole tables on a byte stream
// for the administration protocol: values back to back in index order, numbers
// big-endian, texts as counted strings, no names or tags. Every stream failure or
// malformed input gives -1; counts off the wire are capped and bags are built only
// as their bytes arrive, so a hostile peer cannot make it allocate much.
#pragma once

#include <cstdint>
#include <functional>

#include "foundation/ByteBuffer.h"
#include "foundation/ByteStream.h"
#include "foundation/PropertyBag.h"

class PropertyBagCodec {
  public:
    // Which values take part: the server writes send values and reads receive
    // values, the client the other way round; mode 2 takes every value.
    static constexpr int32_t kServerMode = 0;
    static constexpr int32_t kClientMode = 1;
    static constexpr int32_t kAllValues = 2;
    // The 16-bit length counts the terminating zero.
    static constexpr size_t kMaxTextLength = 65534;
    // Most bags one array may carry (a table of users is far smaller).
    static constexpr uint32_t kMaxArrayCount = 1u << 20;

    using BagFactory = std::function<RefPtr<PropertyBag>()>;
    // Fills the array with every row of a table; false when the selection failed.
    using TableSelector = std::function<bool(ObjectArray&)>;

    explicit PropertyBagCodec(ByteStream& stream, int32_t mode = kServerMode)
        : stream_(stream), mode_(mode) {}
    virtual ~PropertyBagCodec() = default;

    // Every row the selector gives, as an array (an empty one when it fails).
    virtual int32_t writeTable(const TableSelector& selectAll);
    // The count, then each non-null bag; always flushes.
    virtual int32_t writeArray(const ObjectArray& array);
    virtual int32_t writeBag(PropertyBag& bag, bool flush);
    // A count of 0 leaves the array as it is; a failure leaves it empty.
    virtual int32_t readArray(ObjectArray& array, const BagFactory& factory);
    // The bag keeps the values read before a failure; afterLoad runs at the end.
    virtual int32_t readBag(PropertyBag& bag);
    virtual bool include(const ValueSlot& slot, bool writing) const;
    // One counted string: none for the length 0; a text without its terminating
    // zero is malformed (-1). Read as its bytes arrive.
    int32_t readCountedString(TextValue& text);

  private:
    int32_t writeValue(const ValueSlot& slot);
    int32_t readValue(const ValueSlot& slot);
    int32_t writeBytes(const void* p, size_t n);
    int32_t readBytes(void* p, size_t n);
    int32_t writeU32(uint32_t v);
    int32_t writeU16(uint16_t v);
    int32_t readU32(uint32_t& v);
    int32_t readU16(uint16_t& v);
    int32_t writeCountedString(const TextValue& text);

    ByteStream& stream_;
    int32_t mode_;
};
