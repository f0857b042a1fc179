/*
 * Tests how property bags and arrays of them are written to a stream and read back. A bag
 * describes its values slot by slot, and the codec walks the slots in order, so the wire holds
 * bare values without names or types and both ends must agree on the layout. The mode picks which
 * slots take part. Expected bytes are spelled out first, then round trips, then failing streams
 * and broken input, and last the bag's own copy and access methods.
 */
#include <gtest/gtest.h>

#include "SampleBags.h"
#include "TestSupport.h"
#include "foundation/PropertyBagCodec.h"

namespace {
// A DWORD and a text the server sends, and a text it only receives.
class MixedBag : public PropertyBag {
  public:
    uint32_t number = 5;
    TextValue sent = std::string("ab");
    TextValue received = std::string("xyz");
    int32_t fieldCount() const override { return 3; }
    // The first flag marks a value written in server mode, the second one written in client mode,
    // and kAllValues takes both kinds. An index past the end gives an empty slot.
    ValueSlot describe(int32_t i) override {
        if (i == 0) return ValueSlot::ofDword(number, true, false);
        if (i == 1) return ValueSlot::ofText(sent, true, false);
        if (i == 2) return ValueSlot::ofText(received, false, true);
        return {};
    }
    RefPtr<PropertyBag> create() const override { return RefPtr<PropertyBag>(new MixedBag); }
};

// Works n into several values so that bags with different numbers compare unequal. A one-digit n
// keeps the text at six characters, which the size sum in the array test relies on.
void fill(SampleBag& b, uint32_t n) {
    b.number = n;
    b.text = "text " + std::to_string(n);
    b.secret = std::string("s3cret");
    b.units = std::vector<uint16_t>{0x0102, 0xFFFF, uint16_t(n)};
    b.unnamed = 0xDEADBEEF;
    b.extra = 77;
}

std::vector<uint8_t> encode(PropertyBag& bag, int32_t mode) {
    MemoryStream s;
    PropertyBagCodec codec(s, mode);
    EXPECT_EQ(codec.writeBag(bag, true), 0);
    return s.output;
}

RefPtr<PropertyBag> newSample() {
    return RefPtr<PropertyBag>(new SampleBag);
}
} // namespace

TEST(PropertyBagCodec, WireFormOfAMixedBag) {
    MixedBag bag;
    // The number takes four bytes, high byte first. A text has a two-byte length that includes the
    // terminator, so "ab" is sent as length 3, the two letters and a zero.
    EXPECT_EQ(encode(bag, PropertyBagCodec::kServerMode), bytesOf({0, 0, 0, 5, 0, 3, 'a', 'b', 0}));
    EXPECT_EQ(encode(bag, PropertyBagCodec::kClientMode), bytesOf({0, 4, 'x', 'y', 'z', 0}));
    EXPECT_EQ(encode(bag, PropertyBagCodec::kAllValues),
              bytesOf({0, 0, 0, 5, 0, 3, 'a', 'b', 0, 0, 4, 'x', 'y', 'z', 0}));
}

TEST(PropertyBagCodec, WireFormOfEachKind) {
    SampleBag b;
    b.number = 258;
    b.text = std::string("");
    b.secret = std::nullopt;
    b.units = std::vector<uint16_t>{0x0102};
    b.unnamed = 0;
    b.extra = 0x01020304;
    EXPECT_EQ(encode(b, PropertyBagCodec::kAllValues),
              bytesOf({0, 0, 1, 2,    // DWORD big-endian
                       0, 0,          // empty text
                       0, 0,          // absent secret
                       0, 1, 2, 1,    // one unit, low byte first
                       0, 0, 0, 0,    // unnamed DWORD
                       1, 2, 3, 4})); // extra value
    b.units = std::nullopt;
    // The number takes bytes 0 to 3 and the two empty texts 4 to 7, so byte 9 is the low byte of
    // the unit count.
    EXPECT_EQ(encode(b, PropertyBagCodec::kAllValues)[9], 0); // absent array: count 0
}

TEST(PropertyBagCodec, BagRoundTripsInEveryMode) {
    for (int32_t mode : {PropertyBagCodec::kServerMode, PropertyBagCodec::kClientMode,
                         PropertyBagCodec::kAllValues}) {
        SampleBag out;
        fill(out, 9);
        MemoryStream s;
        PropertyBagCodec writer(s, mode);
        ASSERT_EQ(writer.writeBag(out, false), 0);
        EXPECT_EQ(s.flushes, 0);
        // The other end reads with the other side's mode.
        int32_t peer = mode == PropertyBagCodec::kAllValues ? mode : 1 - mode;
        MemoryStream in(s.output);
        in.chunk = 3; // arrives in small pieces, as over a socket
        PropertyBagCodec reader(in, peer);
        SampleBag back;
        ASSERT_EQ(reader.readBag(back), 0);
        EXPECT_TRUE(back == out) << mode;
        EXPECT_EQ(back.afterLoads, 1);
        // Bytes left over would be taken for the start of the next value on the same connection.
        EXPECT_EQ(in.consumed(), s.output.size());
    }
}

TEST(PropertyBagCodec, EmptyAndAbsentValuesRoundTrip) {
    SampleBag out;
    out.text = std::string(""); // empty and absent texts share the wire form
    out.secret = std::nullopt;
    out.units = std::vector<uint16_t>{};
    MemoryStream s;
    PropertyBagCodec codec(s, PropertyBagCodec::kAllValues);
    ASSERT_EQ(codec.writeBag(out, true), 0);
    MemoryStream in(s.output);
    PropertyBagCodec reader(in, PropertyBagCodec::kAllValues);
    SampleBag back;
    // Old texts show that an absent value on the wire clears the target and is not merely skipped.
    back.text = std::string("old");
    back.secret = std::string("old");
    ASSERT_EQ(reader.readBag(back), 0);
    EXPECT_EQ(back.text, std::nullopt);
    EXPECT_EQ(back.secret, std::nullopt);
    EXPECT_EQ(back.units, std::vector<uint16_t>{});
    // A present one-byte text (just the terminator) reads as the empty text.
    MemoryStream zero(bytesOf({0, 0, 0, 1, 0, 1, 0}));
    SampleBag z;
    z.send = z.receive = true;
    PropertyBagCodec r2(zero, PropertyBagCodec::kAllValues);
    EXPECT_EQ(r2.readBag(z), -1); // runs out after the text, but the text was read
    // A failed read is not rolled back: values read before the stream ran out stay in the bag.
    EXPECT_EQ(z.number, 1u);
    EXPECT_EQ(z.text, std::string());
}

TEST(PropertyBagCodec, ArraysOfBags) {
    ObjectArray rows;
    for (uint32_t i = 0; i < 5; ++i) {
        auto* b = new SampleBag;
        fill(*b, i);
        rows.push(b);
    }
    MemoryStream s;
    PropertyBagCodec codec(s, PropertyBagCodec::kAllValues);
    ASSERT_EQ(codec.writeArray(rows), 0);
    EXPECT_EQ(s.flushes, 1);
    // The number takes 4, each six-letter text 2 + 6 + 1, the three units 2 + 6, and the last two
    // values 4 each. That makes 38 bytes a bag.
    constexpr size_t kSampleSize = 4 + 9 + 9 + 8 + 4 + 4; // one filled bag on the wire
    ASSERT_EQ(s.output.size(), 4 + 5 * kSampleSize);
    EXPECT_EQ(std::vector<uint8_t>(s.output.begin(), s.output.begin() + 4), bytesOf({0, 0, 0, 5}));

    MemoryStream in(s.output);
    PropertyBagCodec reader(in, PropertyBagCodec::kAllValues);
    ObjectArray back;
    ASSERT_EQ(reader.readArray(back, newSample), 0);
    ASSERT_EQ(back.count(), 5);
    for (int32_t i = 0; i < 5; ++i)
        EXPECT_TRUE(*back.at<SampleBag>(i) == *rows.at<SampleBag>(i));

    // A failure in the middle of the third bag leaves the target empty.
    std::vector<uint8_t> cut(s.output.begin(),
                             s.output.begin() + static_cast<ptrdiff_t>(4 + 2 * kSampleSize + 10));
    // The cut keeps the count, two whole bags and 10 bytes of the third, which ends inside its
    // text. The two good bags are thrown away with it.
    MemoryStream broken(cut);
    PropertyBagCodec r2(broken, PropertyBagCodec::kAllValues);
    ObjectArray target;
    EXPECT_EQ(r2.readArray(target, newSample), -1);
    EXPECT_EQ(target.count(), 0);
}

TEST(PropertyBagCodec, EmptyArrayLeavesTheTargetAlone) {
    MemoryStream s;
    PropertyBagCodec codec(s, PropertyBagCodec::kAllValues);
    ObjectArray none;
    ASSERT_EQ(codec.writeArray(none), 0);
    EXPECT_EQ(s.output, bytesOf({0, 0, 0, 0}));
    MemoryStream in(s.output);
    PropertyBagCodec reader(in, PropertyBagCodec::kAllValues);
    ObjectArray target;
    // A count of zero returns success without clearing, so this bag must still be there
    // afterwards.
    target.push(new SampleBag);
    EXPECT_EQ(reader.readArray(target, newSample), 0);
    EXPECT_EQ(target.count(), 1);
}

TEST(PropertyBagCodec, WriteTableSendsEveryRowOrNone) {
    MemoryStream s;
    PropertyBagCodec codec(s, PropertyBagCodec::kAllValues);
    ASSERT_EQ(codec.writeTable([](ObjectArray& rows) {
        for (uint32_t i = 1; i <= 2; ++i) {
            auto* b = new SampleBag;
            fill(*b, i);
            rows.push(b);
        }
        return true;
    }),
              0);
    EXPECT_EQ(std::vector<uint8_t>(s.output.begin(), s.output.begin() + 4), bytesOf({0, 0, 0, 2}));
    MemoryStream f;
    PropertyBagCodec failing(f, PropertyBagCodec::kAllValues);
    // When the callback returns false, the rows it pushed are dropped and a count of zero goes
    // out. The call still gives 0, as the reader gets a well-formed empty array.
    ASSERT_EQ(failing.writeTable([](ObjectArray& rows) {
        rows.push(new SampleBag);
        return false;
    }),
              0);
    EXPECT_EQ(f.output, bytesOf({0, 0, 0, 0}));
}

TEST(PropertyBagCodec, WriteFailures) {
    SampleBag b;
    fill(b, 1);
    MemoryStream s;
    s.failAfter = 5;
    PropertyBagCodec codec(s, PropertyBagCodec::kAllValues);
    EXPECT_EQ(codec.writeBag(b, false), -1);
    MemoryStream f;
    // The values themselves can be written here. The failing flush alone has to turn the result
    // into -1.
    f.failFlush = true;
    PropertyBagCodec flushing(f, PropertyBagCodec::kAllValues);
    EXPECT_EQ(flushing.writeBag(b, true), -1);
    // A text too long for its 16-bit length is refused, never wrapped.
    MemoryStream big;
    PropertyBagCodec c2(big, PropertyBagCodec::kAllValues);
    b.text = std::string(PropertyBagCodec::kMaxTextLength, 'x');
    EXPECT_EQ(c2.writeBag(b, false), 0);
    // Clears the accepted bag's bytes so that the size check below counts only the refused one.
    big.output.clear();
    b.text = std::string(PropertyBagCodec::kMaxTextLength + 1, 'x');
    EXPECT_EQ(c2.writeBag(b, false), -1);
    EXPECT_EQ(big.output.size(), 4u); // only the DWORD before it went out
}

// Truncated and hostile inputs: each gives -1, never a crash or a large allocation.
TEST(PropertyBagCodec, BrokenInputsAreRefused) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool array;
    };
    // Most bag rows begin with a good number so that the failure falls in a later value. In the
    // odd unit row, one unit is announced but just one of its two bytes follows.
    const Case cases[] = {
        {"empty stream", {}, false},
        {"short DWORD", bytesOf({0, 0, 1}), false},
        {"text longer than the stream", bytesOf({0, 0, 0, 1, 0xFF, 0xFF, 'a', 'b'}), false},
        {"text without its terminator", bytesOf({0, 0, 0, 1, 0, 2, 'a', 'b'}), false},
        {"units longer than the stream", bytesOf({0, 0, 0, 1, 0, 0, 0, 0, 0xFF, 0xFF, 1, 2}),
         false},
        {"odd unit bytes", bytesOf({0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 7}), false},
        {"short array count", bytesOf({0, 0}), true},
        {"huge array count", bytesOf({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1}), true},
        {"count above the cap", bytesOf({0x00, 0x10, 0x00, 0x01}), true},
        {"count larger than the bags sent", bytesOf({0, 0, 0, 3, 0, 0, 0, 1}), true},
    };
    for (const Case& c : cases) {
        MemoryStream in(c.bytes);
        PropertyBagCodec reader(in, PropertyBagCodec::kAllValues);
        if (c.array) {
            ObjectArray target;
            // Starts with one bag so that a target left alone can be told from one that was
            // emptied.
            target.push(new SampleBag);
            EXPECT_EQ(reader.readArray(target, newSample), -1) << c.what;
            // An unreadable count leaves the target as it was; anything later empties it.
            EXPECT_EQ(target.count(), c.bytes.size() < 4 ? 1 : 0) << c.what;
        } else {
            SampleBag b;
            EXPECT_EQ(reader.readBag(b), -1) << c.what;
            // The after-load hook runs only when the whole bag has been read.
            EXPECT_EQ(b.afterLoads, 0) << c.what;
        }
    }
}

TEST(PropertyBag, CopyFromAndFreeValues) {
    SampleBag src;
    fill(src, 3);
    src.text = std::string("   ");
    SampleBag dst;
    dst.secret = std::string("old");
    EXPECT_EQ(dst.copyFrom(src), 0);
    EXPECT_EQ(dst.text, std::nullopt); // a blank text becomes absent
    EXPECT_EQ(dst.secret, src.secret);
    EXPECT_EQ(dst.units, src.units);
    EXPECT_EQ(dst.extra, src.extra);
    // Copying runs the after-load hook once, just as a complete read does.
    EXPECT_EQ(dst.afterLoads, 1);
    EXPECT_EQ(dst.getInt(0), 3u);
    // Asking for the wrong kind of value is no error: a text slot reads as 0, and a number slot
    // gives a null string.
    EXPECT_EQ(dst.getInt(1), 0u);
    ASSERT_NE(dst.getString(2), nullptr);
    EXPECT_EQ(*dst.getString(2), "s3cret");
    EXPECT_EQ(dst.getString(0), nullptr);
    EXPECT_EQ(dst.intPtr(1), nullptr);
    // Points at the bag's own member, so writing through it changes the bag.
    EXPECT_EQ(dst.stringPtr(2), &dst.secret);
    EXPECT_EQ(dst.describe(99).kind(), ValueKind::None);
    // Puts the values back to those of a new bag, which the comparison below checks.
    dst.freeValues();
    SampleBag empty;
    EXPECT_TRUE(dst == empty);
}
