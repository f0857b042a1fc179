// Feeds arbitrary message text to the byte filters and the decoders, and checks
// what callers rely on: a filter that drops nothing loses and adds nothing, the
// header filter only removes bytes, the limiter and the end-line stripper give a
// prefix of the text, and a refused encoded word is left as it was.
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "services/message/HeaderAccess.h"
#include "services/message/Mime.h"
#include "services/message/TextFilter.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// Runs a filter the way its callers do; consumed counts the input bytes taken.
template <class F> std::string drive(std::string_view in, size_t& consumed, bool& ended, F filter) {
    std::string out;
    size_t i = 0;
    int last = 0;
    ended = false;
    for (;;) {
        int b;
        if (last == 1) {
            b = -1;
        } else if (i < in.size()) {
            b = (unsigned char)in[i++];
        } else {
            break;
        }
        last = filter(b);
        if (b != -1) {
            check(b >= 0 && b <= 255);
            out.push_back(char(b));
        }
        if (last == -1) {
            ended = true;
            break;
        }
        check(last == 0 || last == 1);
    }
    consumed = i;
    return out;
}

bool isSubsequence(std::string_view small, std::string_view big) {
    size_t j = 0;
    for (char c : big)
        if (j < small.size() && small[j] == c) ++j;
    return j == small.size();
}

constexpr std::array<HeaderRule, 4> kKeepAll{{
    {"FROM", HeaderAction::Count},
    {"MESSAGE-ID", HeaderAction::None},
    {"RECEIVED", HeaderAction::Count},
    {"X-UIDL", HeaderAction::None},
}};

void filters(std::string_view text, uint8_t control) {
    size_t consumed = 0;
    bool ended = false;

    TextFilterState keep;
    uint32_t counted = 0;
    std::string same = drive(text, consumed, ended, [&](int& b) {
        return filterHeaders(keep, b, kKeepAll, kHeaderNameWidth, counted);
    });
    // A text that stops inside a header name still holds that name's bytes.
    while (!ended && !keep.queue.empty())
        same.push_back(char(keep.queue.pop()));
    check(same == text.substr(0, consumed));

    TextFilterState st;
    uint32_t received = 0;
    std::string filtered =
        drive(text, consumed, ended, [&](int& b) { return filterHeaders(st, b, received); });
    check(filtered.size() <= consumed && isSubsequence(filtered, text.substr(0, consumed)));
    check(received <= consumed);

    TextFilterState lim;
    uint32_t lines = 0, limit = control % 8;
    std::string limited =
        drive(text, consumed, ended, [&](int& b) { return limitBodyLines(lim, b, limit, lines); });
    // Only the completed line end and the end line may be added.
    size_t common = 0;
    while (common < limited.size() && common < consumed && limited[common] == text[common])
        ++common;
    check(limited.size() - common <= 5);

    TextFilterState dot;
    std::string stripped = drive(text, consumed, ended, [&](int& b) { return dotStuff(dot, b); });
    check(stripped == text.substr(0, stripped.size()));

    TextFilterState end;
    for (char c : text)
        if (detectEndOfData(end, (unsigned char)c) == -1) break;
}

void decoders(std::string_view text) {
    std::string word(text);
    if (decodeEncodedWord(word) < 0) check(word == text);
    std::string out;
    int n = decodeBase64(text, out);
    check(n < 0 ? out.empty() : size_t(n) == out.size());
    out.clear();
    n = decodeQuotedPrintable(text, out, true);
    check(size_t(n) == out.size() && out.size() <= text.size());
    check(headerSafe(text).find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
}

void lookups(std::string_view text) {
    int fd = memfd_create("spool", MFD_CLOEXEC);
    if (fd < 0) return;
    if (write(fd, text.data(), text.size()) == ssize_t(text.size())) {
        std::string path = "/proc/self/fd/" + std::to_string(fd);
        std::string value;
        int r = findHeader(path, "Subject", value, 64);
        check((r == 1) == !value.empty() && value.size() <= 64);
        check(value.find_first_of("\r\n") == std::string::npos);
        email a;
        int32_t result = 0;
        headerAddress(path, "from", 2048, a, result);
    }
    close(fd);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    filters(text, data[0]);
    decoders(text);
    lookups(text);
    return 0;
}
