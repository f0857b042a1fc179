// Feeds arbitrary bytes to the path parser, the open address parser and the word
// scanner, and checks the invariants that callers rely on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tier3/email.h"

namespace {

void checkAddress(const email& a, int32_t result) {
    if (result != kAddressParsed) {
        if (!a.user().empty() || !a.domain().empty()) std::abort();
        return;
    }
    if (a.user().empty() || a.domain().empty()) std::abort();
    for (const std::string* part : {&a.user(), &a.domain()}) {
        if (part->size() > kAddressPartMax) std::abort();
        for (unsigned char c : *part)
            if (c <= 0x20 || (c >= 'A' && c <= 'Z')) std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    email a;
    int32_t r = a.parsePath(text);
    if (r < 0 || r > 3) std::abort();
    checkAddress(a, r);
    email again;
    // What the parser accepts, written back as a path, parses to the same address.
    if (r == kAddressParsed &&
        (again.parsePath("<" + a.text() + ">") != kAddressParsed || !again.equals(a)))
        std::abort();
    r = a.parse(text);
    if (r < 0 || r > 3) std::abort();
    checkAddress(a, r);

    WordToken w;
    size_t pos = 0;
    const int32_t wr = w.parseWord(text, pos, ">");
    if (pos > text.size()) std::abort();
    if ((wr == kWordRead) != w.hasWord()) std::abort();
    if (wr == kWordRead && w.text().empty()) std::abort();
    return 0;
}
