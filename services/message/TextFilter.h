// Byte filters that message text passes through one byte at a time: the header
// filter (drops or counts named header lines), the header-name scanner, the body
// line limiter, the end-of-text detector and the end-line stripper. Filters never
// fail: they pass a byte, withhold it for later, or end the text.
//
// Calling convention of every filter: the caller passes a byte (0..255) or -1 to
// ask for withheld bytes. The filter may replace the byte by -1 (nothing to write
// now). Result -1 means the text has ended, 1 that withheld bytes are being given
// back (call again with -1 before reading the next byte), 0 otherwise.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// Bytes a filter may withhold at once; a run that would exceed it is given back.
constexpr size_t kWithheldLimit = 1024;
// Width of a header-name buffer: names of up to kHeaderNameWidth-1 characters.
constexpr size_t kHeaderNameWidth = 19;
// The text-machine state that marks the end of the text (the "." line).
constexpr int32_t kTextEnded = 100;

// What the header filter does with a named header line.
enum class HeaderAction : uint8_t { None = 0, Drop = 1, Count = 2 };

struct HeaderRule {
    std::string_view name; // upper case; rows sorted by name
    HeaderAction action;
};

// The headers the SMTP receiver watches. Constant: sessions share it read-only.
inline constexpr std::array<HeaderRule, 11> ScannedHeaderTable{{
    {"DATE", HeaderAction::None},
    {"FROM", HeaderAction::None},
    {"MESSAGE-ID", HeaderAction::Drop},
    {"RECEIVED", HeaderAction::Count},
    {"REPLY-TO", HeaderAction::None},
    {"RETURN-PATH", HeaderAction::None},
    {"RETURN-RECEIPT-TO", HeaderAction::None},
    {"SUBJECT", HeaderAction::None},
    {"TO", HeaderAction::None},
    {"X-PRIORITY", HeaderAction::None},
    {"X-UIDL", HeaderAction::Drop},
}};

// Bits of TextFilterState::seenNames for ScannedHeaderTable, one per row.
enum ScannedHeaderBit : uint16_t {
    kSeenDate = 1u << 0,
    kSeenFrom = 1u << 1,
    kSeenMessageId = 1u << 2,
    kSeenReceived = 1u << 3,
    kSeenReplyTo = 1u << 4,
    kSeenReturnPath = 1u << 5,
    kSeenReturnReceiptTo = 1u << 6,
    kSeenSubject = 1u << 7,
    kSeenTo = 1u << 8,
    kSeenXPriority = 1u << 9,
    kSeenXUidl = 1u << 10,
};

// FIFO of withheld bytes, at most kWithheldLimit.
class WithheldQueue {
  public:
    bool empty() const { return count_ == 0; }
    bool full() const { return count_ == kWithheldLimit; }
    size_t size() const { return count_; }
    // False (and nothing stored) when full.
    bool push(uint8_t b);
    // The oldest byte; the queue must not be empty.
    uint8_t pop();
    void clear() { head_ = count_ = 0; }

  private:
    std::array<uint8_t, kWithheldLimit> bytes_{};
    size_t head_ = 0;
    size_t count_ = 0;
};

// The state of one filter run; one thread each. A new state starts the text.
struct TextFilterState {
    uint32_t nameLength = 0;
    int32_t state = 1;
    bool dropping = false;
    bool collecting = false;
    bool inBody = false;
    // 0 nothing withheld; 1 withheld bytes are being given back; 2 the same, for
    // bytes the machine has already stepped past (end-line stripper).
    uint8_t pending = 0;
    // 1 at the first header line, 2 from the second on.
    uint8_t headerCount = 0;
    std::array<char, 64> name{};
    uint16_t seenNames = 0;
    WithheldQueue queue;
};

// One step of the header-section text machine.
int32_t textStep(int32_t state, int byte);

// Drops or counts the header lines named in table (action Drop or Count); counter
// grows by one per counted line. Withholds a header name that may be in the table
// until it is decided. width is the name buffer width (at most 64).
int filterHeaders(TextFilterState& st, int& byte, std::span<const HeaderRule> table, size_t width,
                  uint32_t& counter);
inline int filterHeaders(TextFilterState& st, int& byte, uint32_t& counter) {
    return filterHeaders(st, byte, ScannedHeaderTable, kHeaderNameWidth, counter);
}
// True while filterHeaders passes every byte but CR and LF out unchanged and stays
// as it is (inside a body line, nothing withheld), so that such runs may skip it.
bool filterPassesBodyBytes(const TextFilterState& st);
// Feeds one byte and hands every byte that comes out (withheld ones included) to
// put; the last step's result (negative once the text has ended).
template <class Put>
int filterHeadersInto(TextFilterState& st, int byte, std::span<const HeaderRule> table,
                      size_t width, uint32_t& counter, Put&& put) {
    int r = filterHeaders(st, byte, table, width, counter);
    if (byte != -1) put(byte);
    while (r == 1) {
        byte = -1;
        r = filterHeaders(st, byte, table, width, counter);
        if (byte != -1) put(byte);
    }
    return r;
}

// Steps the text machine only; collecting is set while a header name is being
// read (from its first byte to the ":" after it). -1 at the end of the text.
int scanHeaderNames(TextFilterState& st, int& byte);

// Passes the text until counter (lines after the header section, the empty line
// included) reaches limit, then completes the line end and appends "." CR LF.
int limitBodyLines(TextFilterState& st, int& byte, uint32_t limit, uint32_t& counter);

// Steps the end-line machine; -1 when the byte completed the "." line.
int detectEndOfData(TextFilterState& st, int byte);

// Passes a stored text but removes its closing "." line; -1 at that line.
int dotStuff(TextFilterState& st, int& byte);
