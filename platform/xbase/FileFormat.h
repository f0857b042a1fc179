// The Visual FoxPro 3.0 table layout: the data file header with its field
// descriptors and backlink, and the memo file header. Parsing never trusts the
// file: every count, width and offset is checked and a damaged header is an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace xbase {

// Engine error codes (negative; 0 is success). They reach callers through the
// per-thread context.
enum : int32_t {
    kOk = 0,
    kErrCreate = -20, // the file exists already, or could not be created
    kErrLock = -50,   // the mail directory is used by another process
    kErrOpen = -60,   // missing file or a name too long for a path
    kErrRead = -70,
    kErrWrite = -80,
    kErrDamaged = -120, // the header disagrees with itself or with the file's size
    kErrField = -210,   // unknown field or bad field description
    kErrValue = -300,   // a value too wide for its field
    kErrMemo = -380,    // a memo reference outside the memo file
    kErrSyntax = -410,  // an expression outside the accepted forms
    kErrType = -420,    // an expression that mixes texts and numbers
    kErrState = -930,   // no current row, or a call out of order
};

// Results of positioning calls besides 0 and the errors.
constexpr int32_t kBof = 2;
constexpr int32_t kEof = 3;

constexpr uint8_t kVersionVfp = 0x30;
constexpr uint8_t kVersionVfpAutoInc = 0x31;
constexpr uint8_t kVersionVfpVarchar = 0x32;
constexpr uint8_t kTableFlagMemo = 0x02;
constexpr uint8_t kCodePageWindows1252 = 0x03;
constexpr size_t kHeaderPrefixSize = 32;
constexpr size_t kFieldDescriptorSize = 32;
constexpr size_t kBacklinkSize = 263;
constexpr uint8_t kHeaderTerminator = 0x0D;
constexpr uint8_t kEofMarker = 0x1A;
constexpr size_t kMaxFields = 255;
constexpr size_t kMaxNameLength = 10;
constexpr uint32_t kMaxCharWidth = 254;
constexpr uint32_t kMaxNumericWidth = 20;
constexpr uint32_t kMemoBinaryWidth = 4; // block number, little-endian
constexpr uint32_t kMemoTextWidth = 10;  // older layout: block number in digits
constexpr uint32_t kMaxRecordLength = 65500;
constexpr uint8_t kFieldFlagSystem = 0x01;
constexpr uint8_t kFieldFlagNullable = 0x02;
constexpr uint8_t kFieldFlagBinary = 0x04;
constexpr char kNullFlagsName[] = "_NullFlags";
constexpr char kNullFlagsType = '0';

constexpr uint32_t kMemoBlockSize = 64;
constexpr uint32_t kMemoHeaderSize = 512;
constexpr uint32_t kMemoBlockHeader = 8; // type and length, big-endian
constexpr uint32_t kMemoTypeText = 1;

constexpr char kDeletedMark = '*';
constexpr char kLiveMark = ' ';

// A field as a table class describes it.
struct FieldSpec {
    std::string name;
    char type; // 'C', 'N' or 'M'
    uint32_t width;
    uint32_t decimals;
    bool nullable;
};

// A visible field as it lies in the record.
struct FieldLayout {
    std::string name; // upper case as stored
    char type;
    uint32_t offset; // from the start of the record (byte 0 is the deleted mark)
    uint32_t width;
    uint32_t decimals;
    uint8_t flags;
    int32_t nullBit; // bit in _NullFlags, -1 when the field is not nullable
};

struct TableLayout {
    uint8_t version = kVersionVfp;
    uint32_t recordCount = 0;
    uint32_t headerLength = 0;
    uint32_t recordLength = 1;
    bool hasMemo = false;
    std::vector<FieldLayout> fields; // visible fields only
    int32_t nullFlagsOffset = -1;
    uint32_t nullFlagsWidth = 0;

    // Index of a visible field by name (ASCII case-blind), -1 when absent.
    int32_t find(std::string_view name) const;
};

// Reads the header at the start of data (the whole header, headerLength bytes).
int32_t parseHeader(const uint8_t* data, size_t size, TableLayout& out);
// The header's length field alone, or 0 when the prefix is too short or wrong.
uint32_t headerLengthOf(const uint8_t* data, size_t size);
// Whether the file size fits whole records (an end mark may follow); records
// beyond the count are ignored, and a count beyond the records the file holds
// comes down to them: both are appends a crash cut short.
int32_t checkFileSize(TableLayout& layout, uint64_t size);
// Lays out a new table from its field list.
int32_t buildLayout(const std::vector<FieldSpec>& specs, TableLayout& out);
// The header bytes of a layout (record count included).
std::string buildHeader(const TableLayout& layout);
// Bytes 1 to 7 of the header: the date of the last change and the record count.
void encodeCountAndDate(uint32_t count, uint8_t out[7]);

struct MemoHeader {
    uint32_t nextFree = 0;
    uint32_t blockSize = kMemoBlockSize;
};
int32_t parseMemoHeader(const uint8_t* data, size_t size, uint64_t fileSize, MemoHeader& out);
std::string buildMemoHeader(const MemoHeader& header);
// The blocks that a memo text of size bytes takes, with its block header.
uint64_t memoBlocksFor(size_t size, uint32_t blockSize);
// A memo text as its first block starts: the block header, then the text (p has
// room for memoBlocksFor blocks).
void encodeMemoText(uint8_t* p, std::string_view text);

inline uint32_t getLE32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint32_t getBE32(const uint8_t* p) {
    return uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24;
}
inline void putLE32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
inline void putBE32(uint8_t* p, uint32_t v) {
    p[3] = uint8_t(v);
    p[2] = uint8_t(v >> 8);
    p[1] = uint8_t(v >> 16);
    p[0] = uint8_t(v >> 24);
}

} // namespace xbase

namespace xbase {

// The value of a numeric field: blanks, an optional sign and digits; a fraction
// is dropped, anything after the digits ignored, a blank field is 0.
int64_t decodeNumber(const uint8_t* p, size_t width);
// The memo block number of a memo field (binary or in digits); 0 means no memo.
uint32_t decodeMemoBlock(const uint8_t* p, size_t width);
// Stores block in a memo field the way decodeMemoBlock reads it (blank for 0 in digits).
void encodeMemoBlock(uint8_t* p, size_t width, uint32_t block);

} // namespace xbase
