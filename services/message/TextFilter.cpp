#include "services/message/TextFilter.h"

#include <cassert>

namespace {

// Rows must be upper case and sorted: the lookup stops at the first row above a name.
constexpr bool wellFormed(std::span<const HeaderRule> table) {
    for (size_t i = 0; i < table.size(); ++i) {
        for (char c : table[i].name)
            if (c >= 'a' && c <= 'z') return false;
        if (i > 0 && !(table[i - 1].name < table[i].name)) return false;
    }
    return true;
}
static_assert(wellFormed(ScannedHeaderTable));
static_assert(ScannedHeaderTable.size() <= 16, "one seen-name bit per row");

constexpr int CR = '\r';
constexpr int LF = '\n';

// isspace in the C locale.
bool isSpace(int b) {
    return b == ' ' || (b >= 9 && b <= 13);
}
bool isLow(int b) {
    return b >= 0 && b <= 32;
}
char upper(int b) {
    return (b >= 'a' && b <= 'z') ? char(b - 'a' + 'A') : char(b);
}

// Hands back withheld bytes while pending is set. Returns true when it answered the
// call; false when the queue had run dry and a new byte must be filtered.
bool giveBack(TextFilterState& st, int& byte, int& result) {
    if (st.queue.empty()) {
        st.pending = 0;
        if (byte != -1) return false;
        result = st.state == kTextEnded ? -1 : 0;
        return true;
    }
    if (byte != -1) {
        // A byte that arrives while bytes are still owed goes behind them.
        uint8_t oldest = st.queue.pop();
        st.queue.push(uint8_t(byte));
        byte = oldest;
    } else {
        byte = st.queue.pop();
    }
    result = 1;
    return true;
}

// Ends the current withholding: the queued bytes, then byte (unless -1), go back.
int releaseWithheld(TextFilterState& st, int& byte) {
    if (byte != -1) {
        bool stored = st.queue.push(uint8_t(byte));
        assert(stored);
        (void)stored;
    }
    st.collecting = false;
    st.pending = 1;
    byte = st.queue.pop();
    return 1;
}

// Index of the row named name, or -1; rows are sorted, so the search stops at the
// first row above it.
int findRule(std::span<const HeaderRule> table, std::string_view name) {
    for (size_t i = 0; i < table.size(); ++i) {
        int c = table[i].name.compare(name);
        if (c == 0) return int(i);
        if (c > 0) break;
    }
    return -1;
}

bool startsSomeRule(std::span<const HeaderRule> table, char first) {
    for (const HeaderRule& r : table)
        if (!r.name.empty() && r.name.front() == first) return true;
    return false;
}

// Common head of the byte filters: owed bytes first, then the end of the text.
// Returns true when the call is already answered.
bool preamble(TextFilterState& st, int& byte, int& result) {
    if (st.pending != 0 && giveBack(st, byte, result)) return true;
    if (byte == -1) {
        result = st.state == kTextEnded ? -1 : 0;
        return true;
    }
    if (st.state == kTextEnded) {
        byte = -1;
        result = -1;
        return true;
    }
    return false;
}

int32_t limitStep(int32_t s, int b) {
    switch (s) {
    case 1:
        return b == CR ? 2 : b == LF ? 3 : 1;
    case 2:
        return b == CR ? 2 : b == LF ? 3 : b == '.' ? 4 : 1;
    case 3:
        return b == CR ? 6 : b == LF ? 7 : b == '.' ? 4 : 1;
    case 4:
        return b == CR ? 5 : 1;
    case 5:
        return b == CR ? 2 : b == LF ? kTextEnded : b == '.' ? 4 : 1;
    case 6:
    case 7:
        return b == CR ? 6 : b == LF ? 7 : b == '.' ? 9 : 8;
    case 8:
        return b == CR ? 6 : b == LF ? 7 : 8;
    case 9:
        return b == CR ? 10 : 8;
    case 10:
        return b == CR ? 10 : b == LF ? kTextEnded : b == '.' ? 9 : 8;
    default:
        return kTextEnded;
    }
}

int32_t endStep(int32_t s, int b) {
    switch (s) {
    case 3:
        return b == CR ? 2 : b == LF ? 3 : b == '.' ? 5 : 4;
    case 5:
        return b == CR ? 6 : b == LF ? kTextEnded : 4;
    case 6:
        return (b == CR || b == LF) ? kTextEnded : 4;
    case kTextEnded:
        return kTextEnded;
    default:
        return b == CR ? 2 : b == LF ? 3 : 4; // 1, 2, 4
    }
}

} // namespace

bool WithheldQueue::push(uint8_t b) {
    if (full()) return false;
    bytes_[(head_ + count_) % kWithheldLimit] = b;
    ++count_;
    return true;
}

uint8_t WithheldQueue::pop() {
    assert(count_ > 0);
    uint8_t b = bytes_[head_];
    head_ = (head_ + 1) % kWithheldLimit;
    if (--count_ == 0) head_ = 0;
    return b;
}

int32_t textStep(int32_t s, int b) {
    switch (s) {
    case 1:
        if (b == CR || b == LF) return 13;
        if (isLow(b) || isSpace(b) || b == '.' || b == ':' || b == ';') return 9;
        return 2;
    case 2:
        if (b == CR) return 7;
        if (b == LF) return 8;
        if (b == ':') return 4;
        if (isSpace(b)) return 5;
        if (isLow(b) || b == '.' || b == ';') return 6;
        return 2;
    case 4:
        if (b == CR) return 7;
        if (b == LF) return 8;
        return isSpace(b) ? 4 : 6;
    case 5:
        if (b == CR) return 7;
        if (b == LF) return 8;
        if (isSpace(b)) return 5;
        return b == ':' ? 4 : 6;
    case 6:
        return b == CR ? 7 : b == LF ? 8 : 6;
    case 7:
    case 8:
        if (b == CR) return 13;
        if (b == LF) return s == 7 ? 8 : 13;
        if (b == '.') return 11;
        if (isLow(b) || isSpace(b) || b == ':' || b == ';') return 9;
        return 2;
    case 9:
        if (b == CR) return 7;
        if (b == LF) return 8;
        return isSpace(b) ? 9 : 10;
    case 10:
        return b == CR ? 7 : b == LF ? 8 : 10;
    case 11:
    case 12:
        if (b == CR) return s == 11 ? 12 : 7;
        if (b == LF) return kTextEnded;
        return isSpace(b) ? 4 : 6;
    case 13:
        if (b == CR || b == LF) return 13;
        return b == '.' ? 15 : 17;
    case 15:
    case 16:
        if (b == CR) return s == 15 ? 16 : 13;
        if (b == LF) return kTextEnded;
        return 17;
    case 17:
        return (b == CR || b == LF) ? 13 : 17;
    default:
        return kTextEnded;
    }
}

namespace {

// A header name starts: withheld while some rule could still name it.
int startHeaderName(TextFilterState& st, int& byte, std::span<const HeaderRule> table) {
    st.dropping = false;
    st.nameLength = 0;
    st.headerCount = st.headerCount == 0 ? 1 : 2;
    st.collecting = startsSomeRule(table, upper(byte));
    if (st.collecting) {
        st.queue.push(uint8_t(byte));
        st.name[st.nameLength++] = upper(byte);
        byte = -1;
    }
    return 0;
}

// The withheld name ended at its colon: its rule counts it or drops the field;
// any other field goes on as it came.
int applyRule(TextFilterState& st, int& byte, std::span<const HeaderRule> table,
              uint32_t& counter) {
    int row = findRule(table, std::string_view(st.name.data(), st.nameLength));
    if (row >= 0) {
        st.seenNames |= uint16_t(1u << row);
        if (table[row].action == HeaderAction::Count) ++counter;
        if (table[row].action == HeaderAction::Drop) {
            st.queue.clear();
            st.collecting = false;
            st.dropping = true;
            byte = -1;
            return 0;
        }
    }
    return releaseWithheld(st, byte);
}

// One byte while a name is withheld.
int withholdNameByte(TextFilterState& st, int& byte, int32_t prev,
                     std::span<const HeaderRule> table, size_t width, uint32_t& counter) {
    if (st.state == 4 && (prev == 2 || prev == 5)) return applyRule(st, byte, table, counter);
    if (st.state == 2) {
        if (st.nameLength + 1 >= width) return releaseWithheld(st, byte); // outgrown
        st.name[st.nameLength++] = upper(byte);
        st.queue.push(uint8_t(byte));
        byte = -1;
        return 0;
    }
    if (st.state == 5) {
        st.queue.push(uint8_t(byte));
        byte = -1;
        // Never lose a withheld byte: a full queue ends the withholding.
        if (st.queue.full()) return releaseWithheld(st, byte);
        return 0;
    }
    return releaseWithheld(st, byte);
}

} // namespace

int filterHeaders(TextFilterState& st, int& byte, std::span<const HeaderRule> table, size_t width,
                  uint32_t& counter) {
    assert(table.size() <= 16 && width >= 2 && width <= st.name.size() && wellFormed(table));
    int result = 0;
    if (preamble(st, byte, result)) return result;

    const int32_t prev = st.state;
    st.state = textStep(prev, byte);
    if (st.state == kTextEnded) {
        st.dropping = false;
        return -1;
    }
    if (st.state >= 13) {
        st.inBody = true;
        st.dropping = false;
        return st.collecting ? releaseWithheld(st, byte) : 0;
    }
    if (st.state == 11) st.dropping = false;
    if (st.state == 2 && prev != 2) return startHeaderName(st, byte, table);
    if (st.collecting) return withholdNameByte(st, byte, prev, table, width, counter);
    if (st.dropping) byte = -1;
    return 0;
}

bool filterPassesBodyBytes(const TextFilterState& st) {
    // 17: within a body line, where only CR and LF move the machine.
    return st.state == 17 && st.pending == 0 && !st.collecting;
}

int scanHeaderNames(TextFilterState& st, int& byte) {
    int result = 0;
    if (preamble(st, byte, result)) return result;
    const int32_t prev = st.state;
    st.state = textStep(prev, byte);
    if (st.state == kTextEnded) return -1;
    if (st.state >= 13) st.inBody = true;
    if (st.state == 2 && prev != 2) {
        st.collecting = true;
        st.headerCount = st.headerCount == 0 ? 1 : 2;
    } else if (st.state != 2 && st.state != 5) {
        st.collecting = false;
    }
    return 0;
}

int limitBodyLines(TextFilterState& st, int& byte, uint32_t limit, uint32_t& counter) {
    int result = 0;
    if (preamble(st, byte, result)) return result;
    const int32_t prev = st.state;
    st.state = limitStep(prev, byte);
    if (st.state == kTextEnded) return -1;
    if (st.state != 7) return 0;
    ++counter;
    if (counter < limit) return 0;
    // Complete the line end, add the end line, and end the text.
    if (prev != 6) {
        byte = CR;
        st.queue.push(LF);
    }
    for (uint8_t b : {uint8_t('.'), uint8_t(CR), uint8_t(LF)})
        st.queue.push(b);
    st.state = kTextEnded;
    st.pending = 1;
    return 1;
}

int detectEndOfData(TextFilterState& st, int byte) {
    if (byte == -1) return st.state == kTextEnded ? -1 : 0;
    st.state = endStep(st.state, byte);
    return st.state == kTextEnded ? -1 : 0;
}

int dotStuff(TextFilterState& st, int& byte) {
    int result = 0;
    if (preamble(st, byte, result)) return result;
    st.state = endStep(st.state, byte);
    switch (st.state) {
    case kTextEnded:
        st.queue.clear();
        byte = -1;
        return -1;
    case 5:
    case 6:
        st.queue.push(uint8_t(byte));
        byte = -1;
        return 0;
    default:
        if (st.queue.empty()) return 0;
        // Not the end line after all: the held bytes go out unchanged before this one.
        st.queue.push(uint8_t(byte));
        st.pending = 2;
        byte = st.queue.pop();
        return 1;
    }
}
