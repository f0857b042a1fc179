/*
 * Translates between header bytes and layout structures in both directions, and codes the numbers
 * and memo block references stored in records. For an existing table, headerLengthOf tells how
 * much to read, parseHeader checks it and fills the layout, and checkFileSize then fits the record
 * count to the file. For a new table, buildLayout assigns the offsets and buildHeader writes them
 * in the form parseHeader accepts. The functions keep no state between calls. A layout is usable
 * only after kOk, since a failed call may leave it partly filled.
 */
#include "platform/xbase/FileFormat.h"

#include <cstring>
#include <ctime>

namespace xbase {

namespace {

char upper(char c) {
    return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}

bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (upper(a[i]) != upper(b[i])) return false;
    return true;
}

// Stricter than parseHeader, which takes any printable name. Requiring a letter first also keeps
// new fields from clashing with the name of the null flags column.
bool validSpecName(std::string_view name) {
    if (name.empty() || name.size() > kMaxNameLength) return false;
    char first = upper(name[0]);
    if (first < 'A' || first > 'Z') return false;
    for (char c : name) {
        char u = upper(c);
        if (!((u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_')) return false;
    }
    return true;
}

// These types take an extra bit in the null flags, which parseHeader must count to place the bits
// of later fields.
bool variableLength(char type) {
    return type == 'V' || type == 'Q';
}
bool memoLike(char type) {
    return type == 'M' || type == 'G' || type == 'W';
}

} // namespace

int32_t TableLayout::find(std::string_view name) const {
    for (size_t i = 0; i < fields.size(); ++i)
        if (sameName(fields[i].name, name)) return int32_t(i);
    return -1;
}

uint32_t headerLengthOf(const uint8_t* data, size_t size) {
    if (size < kHeaderPrefixSize) return 0;
    uint8_t v = data[0];
    if (v != kVersionVfp && v != kVersionVfpAutoInc && v != kVersionVfpVarchar) return 0;
    // Little-endian: bytes 0x48 0x01 give 328, the length of a header with one field descriptor.
    return uint32_t(data[8]) | uint32_t(data[9]) << 8;
}

int32_t parseHeader(const uint8_t* data, size_t size, TableLayout& out) {
    out = TableLayout{};
    uint32_t headerLength = headerLengthOf(data, size);
    // Also catches the 0 that headerLengthOf returns for a bad prefix. The extra byte is room for
    // the terminator, and the upper bound keeps the reads below inside data.
    if (headerLength < kHeaderPrefixSize + 1 || headerLength > size) return kErrDamaged;
    out.version = data[0];
    out.recordCount = getLE32(data + 4);
    out.headerLength = headerLength;
    out.recordLength = uint32_t(data[10]) | uint32_t(data[11]) << 8;
    if (out.recordLength < 1) return kErrDamaged;

    size_t pos = kHeaderPrefixSize;
    // Offsets are summed from the widths, starting after the deleted mark; the offset stored in a
    // descriptor is not read.
    uint32_t offset = 1;
    int32_t nextBit = 0;
    bool terminated = false;
    size_t count = 0;
    while (pos < headerLength) {
        if (data[pos] == kHeaderTerminator) {
            terminated = true;
            break;
        }
        // The count includes the null flags column, although that one does not end up in fields.
        if (pos + kFieldDescriptorSize > headerLength || ++count > kMaxFields) return kErrDamaged;
        const uint8_t* d = data + pos;
        size_t nameLength = 0;
        // Reads at most eleven bytes. Reaching a length of 11 means that no zero ended the name,
        // which is refused below.
        while (nameLength <= kMaxNameLength && d[nameLength] != 0)
            ++nameLength;
        if (nameLength == 0 || nameLength > kMaxNameLength) return kErrDamaged;
        for (size_t i = 0; i < nameLength; ++i)
            if (d[i] < 0x21 || d[i] > 0x7E) return kErrDamaged;
        FieldLayout f;
        f.name.assign(reinterpret_cast<const char*>(d), nameLength);
        for (char& c : f.name)
            c = upper(c);
        f.type = upper(char(d[11]));
        f.width = d[16];
        f.decimals = d[17];
        f.flags = d[18];
        f.offset = offset;
        f.nullBit = -1;
        if (f.width == 0 || f.type < 0x21 || f.type > 0x7E) return kErrDamaged;
        switch (f.type) {
        case 'C':
            break;
        case 'N':
        case 'F':
            if (f.width > kMaxNumericWidth || f.decimals >= f.width) return kErrDamaged;
            break;
        case 'M':
            if (f.width != kMemoBinaryWidth && f.width != kMemoTextWidth) return kErrDamaged;
            break;
        default:
            break;
        }
        offset += f.width;
        // Checked for each field, so that no field accepted so far reaches past the record.
        if (offset > out.recordLength) return kErrDamaged;
        // Recognized by type, not by name, and kept out of fields so that field indexes count
        // visible fields only.
        if (f.type == kNullFlagsType) {
            if (out.nullFlagsOffset >= 0) return kErrDamaged;
            out.nullFlagsOffset = int32_t(f.offset);
            out.nullFlagsWidth = f.width;
        } else {
            // Bits go out in field order, the null bit before the length bit. A nullable C, a
            // nullable V and another nullable C get bits 0, 1 and 3, with bit 2 taken by the V.
            if (f.flags & kFieldFlagNullable) f.nullBit = nextBit++;
            if (variableLength(f.type)) ++nextBit;
            if (memoLike(f.type)) out.hasMemo = true;
            out.fields.push_back(std::move(f));
        }
        pos += kFieldDescriptorSize;
    }
    // The widths and the deleted mark must fill the record exactly; a gap at the end is damage
    // too.
    if (!terminated || out.fields.empty() || offset != out.recordLength) return kErrDamaged;
    // Ensures that each null bit lies inside the flags column, so testing one never reads outside
    // the record. Nine bits need two bytes.
    if (nextBit > 0 && (out.nullFlagsOffset < 0 || uint32_t(nextBit) > out.nullFlagsWidth * 8))
        return kErrDamaged;
    return kOk;
}

int32_t checkFileSize(TableLayout& layout, uint64_t size) {
    // A length of 1 would make the end mark look like a record; from 2 up, a remainder of 1 can
    // only be the mark.
    if (size < layout.headerLength || layout.recordLength < 2) return kErrDamaged;
    const uint64_t len = layout.recordLength;
    uint64_t body = size - layout.headerLength;
    // With a header of 328 and records of 11, a size of 362 leaves 34 bytes: three records and the
    // mark.
    if (body % len == 1) --body; // the end mark
    if (body % len != 0) return kErrDamaged;
    // Appends that a crash cut short: concurrent appends write their records
    // and the count before they share one sync, and the disk may have kept the
    // records without the count (they never were rows; the next append writes
    // over them) or the count without its records (those rows never were
    // synced, so no one was told they were stored).
    const uint64_t held = body / len;
    // The cast loses nothing, as held is below a 32-bit count here.
    if (held < layout.recordCount) layout.recordCount = uint32_t(held);
    return kOk;
}

// A nullable C of width 10 and an N of width 5 get offsets 1 and 11, the null flags take one byte
// at 16, the record is 17 long and the header 32 + 3 * 32 + 1 + 263 = 392.
int32_t buildLayout(const std::vector<FieldSpec>& specs, TableLayout& out) {
    out = TableLayout{};
    // One descriptor fewer than the maximum, which leaves room for the null flags column.
    if (specs.empty() || specs.size() >= kMaxFields) return kErrField;
    uint32_t offset = 1;
    int32_t nextBit = 0;
    for (const FieldSpec& s : specs) {
        // out holds the fields laid out so far, so find catches duplicates whatever their case.
        if (!validSpecName(s.name) || out.find(s.name) >= 0) return kErrField;
        FieldLayout f;
        f.name = s.name;
        for (char& c : f.name)
            c = upper(c);
        f.type = upper(s.type);
        f.width = s.width;
        f.decimals = s.decimals;
        f.flags = s.nullable ? kFieldFlagNullable : 0;
        f.nullBit = s.nullable ? nextBit++ : -1;
        switch (f.type) {
        case 'C':
            if (f.width < 1 || f.width > kMaxCharWidth || f.decimals != 0) return kErrField;
            break;
        case 'N':
            if (f.width < 1 || f.width > kMaxNumericWidth || f.decimals >= f.width)
                return kErrField;
            break;
        case 'M':
            // The width and decimals of the spec are ignored: new memo fields use the binary block
            // number.
            f.width = kMemoBinaryWidth;
            f.decimals = 0;
            out.hasMemo = true;
            break;
        default:
            return kErrField;
        }
        f.offset = offset;
        offset += f.width;
        out.fields.push_back(std::move(f));
    }
    size_t descriptors = specs.size();
    if (nextBit > 0) {
        out.nullFlagsOffset = int32_t(offset);
        // Rounds up to whole bytes: eight nullable fields take one byte, nine take two.
        out.nullFlagsWidth = uint32_t((nextBit + 7) / 8);
        offset += out.nullFlagsWidth;
        ++descriptors;
    }
    if (offset > kMaxRecordLength) return kErrField;
    out.recordLength = offset;
    out.headerLength =
        uint32_t(kHeaderPrefixSize + descriptors * kFieldDescriptorSize + 1 + kBacklinkSize);
    return kOk;
}

// The year goes into one byte as an offset, so 2024 is stored as 124. The date is local time.
void encodeCountAndDate(uint32_t count, uint8_t out[7]) {
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    out[0] = uint8_t(local.tm_year); // years since 1900
    out[1] = uint8_t(local.tm_mon + 1);
    out[2] = uint8_t(local.tm_mday);
    putLE32(out + 3, count);
}

std::string buildHeader(const TableLayout& layout) {
    std::string h(layout.headerLength, '\0');
    auto* p = reinterpret_cast<uint8_t*>(h.data());
    p[0] = layout.version;
    encodeCountAndDate(layout.recordCount, p + 1);
    // The header length has two bytes here. Layouts from buildLayout fit, since 255 descriptors
    // come to 8456 bytes.
    p[8] = uint8_t(layout.headerLength);
    p[9] = uint8_t(layout.headerLength >> 8);
    p[10] = uint8_t(layout.recordLength);
    p[11] = uint8_t(layout.recordLength >> 8);
    p[28] = layout.hasMemo ? kTableFlagMemo : 0;
    p[29] = kCodePageWindows1252;
    size_t pos = kHeaderPrefixSize;
    auto put = [&](std::string_view name, char type, uint32_t offset, uint32_t width,
                   uint32_t decimals, uint8_t flags) {
        uint8_t* d = p + pos;
        // The buffer starts as zeros and names have at most ten bytes, so byte 10 stays zero and
        // ends the name for parseHeader.
        memcpy(d, name.data(), name.size());
        d[11] = uint8_t(type);
        putLE32(d + 12, offset);
        d[16] = uint8_t(width);
        d[17] = uint8_t(decimals);
        d[18] = flags;
        pos += kFieldDescriptorSize;
    };
    for (const FieldLayout& f : layout.fields)
        put(f.name, f.type, f.offset, f.width, f.decimals, f.flags);
    // Written after the visible fields, matching its place in buildLayout; parseHeader derives
    // offsets from the order of descriptors.
    if (layout.nullFlagsOffset >= 0)
        put(kNullFlagsName, kNullFlagsType, uint32_t(layout.nullFlagsOffset), layout.nullFlagsWidth,
            0, kFieldFlagSystem | kFieldFlagBinary);
    p[pos] = kHeaderTerminator; // the backlink that follows stays zero
    return h;
}

// Only the first eight bytes of data are needed, while fileSize is that of the whole memo file.
int32_t parseMemoHeader(const uint8_t* data, size_t size, uint64_t fileSize, MemoHeader& out) {
    if (size < kMemoBlockHeader || fileSize < kMemoHeaderSize) return kErrDamaged;
    out.nextFree = getBE32(data);
    out.blockSize = uint32_t(data[6]) << 8 | uint32_t(data[7]);
    if (out.blockSize == 0) return kErrDamaged;
    // The next free block must start behind the header: with blocks of 64, 8 is the lowest valid
    // number and 7 (byte 448) is damage. The product is taken in 64 bits so it cannot wrap.
    if (uint64_t(out.nextFree) * out.blockSize < kMemoHeaderSize) return kErrDamaged;
    return kOk;
}

// The block size has two bytes in the file, so it must be from 1 to 65535 to be read back
// unchanged.
std::string buildMemoHeader(const MemoHeader& header) {
    std::string h(kMemoHeaderSize, '\0');
    auto* p = reinterpret_cast<uint8_t*>(h.data());
    putBE32(p, header.nextFree);
    p[6] = uint8_t(header.blockSize >> 8);
    p[7] = uint8_t(header.blockSize);
    return h;
}

// Rounds up, with blockSize above zero. For blocks of 64, a text of 56 bytes fills one block with
// its header and 57 bytes take two; an empty text still takes one.
uint64_t memoBlocksFor(size_t size, uint32_t blockSize) {
    return (kMemoBlockHeader + size + blockSize - 1) / blockSize;
}

// The length is stored in 32 bits, so the text must be shorter than 4 GiB. Bytes between its end
// and the end of the last block are left as they were.
void encodeMemoText(uint8_t* p, std::string_view text) {
    putBE32(p, kMemoTypeText);
    putBE32(p + 4, uint32_t(text.size()));
    memcpy(p + kMemoBlockHeader, text.data(), text.size());
}

} // namespace xbase

namespace xbase {

int64_t decodeNumber(const uint8_t* p, size_t width) {
    size_t i = 0;
    while (i < width && p[i] == ' ')
        ++i;
    bool negative = false;
    if (i < width && (p[i] == '-' || p[i] == '+')) negative = p[i++] == '-';
    uint64_t value = 0;
    // Stops at the first byte that is not a digit, so -12.50 gives -12.
    for (; i < width && p[i] >= '0' && p[i] <= '9'; ++i)
        if (value < (uint64_t(1) << 60)) value = value * 10 + (p[i] - '0');
    return negative ? -int64_t(value) : int64_t(value);
}

uint32_t decodeMemoBlock(const uint8_t* p, size_t width) {
    if (width == kMemoBinaryWidth) return getLE32(p);
    int64_t v = decodeNumber(p, width);
    // A number that cannot be a block reference reads as no memo, just as a blank field does.
    return (v < 0 || v > int64_t(UINT32_MAX)) ? 0 : uint32_t(v);
}

void encodeMemoBlock(uint8_t* p, size_t width, uint32_t block) {
    if (width == kMemoBinaryWidth) {
        putLE32(p, block);
        return;
    }
    // Digits are right-aligned: 42 in width 10 is eight blanks and 42. The largest 32-bit number
    // has ten digits, so it just fits kMemoTextWidth.
    std::string d = block ? std::to_string(block) : std::string();
    memset(p, ' ', width);
    memcpy(p + width - d.size(), d.data(), d.size());
}

} // namespace xbase
