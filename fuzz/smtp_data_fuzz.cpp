// The DATA phase's line normaliser: whatever the peer sends, the stored text has
// only CR LF line ends, a line holding a lone "." only as the end line, and the
// end comes exactly at the first CR LF "." CR LF. Taking the runs that plainRun
// allows as they are gives the same text and the same end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "services/smtp/SMTPSession.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    DataLines lines;
    std::string out;
    const std::string wire = "\r\n" + std::string(reinterpret_cast<const char*>(data), size);
    size_t ended = std::string::npos;
    for (size_t i = 0; i < size; ++i) {
        if (lines.push(data[i], [&](uint8_t b) { out.push_back(static_cast<char>(b)); })) {
            ended = i;
            break;
        }
    }
    const size_t realEnd = wire.find("\r\n.\r\n");
    const size_t expected = realEnd == std::string::npos ? std::string::npos : realEnd + 5 - 2 - 1;
    if (ended != expected) std::abort();
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '\r' && (i + 1 >= out.size() || out[i + 1] != '\n')) std::abort();
        if (out[i] == '\n' && (i == 0 || out[i - 1] != '\r')) std::abort();
    }
    DataLines runs;
    std::string runOut;
    size_t runEnded = std::string::npos;
    for (size_t i = 0; i < size;) {
        if (const size_t run = runs.plainRun(data + i, size - i)) {
            runOut.append(reinterpret_cast<const char*>(data) + i, run);
            i += run;
            continue;
        }
        if (runs.push(data[i], [&](uint8_t b) { runOut.push_back(static_cast<char>(b)); })) {
            runEnded = i;
            break;
        }
        ++i;
    }
    if (runEnded != ended || runOut != out) std::abort();
    const std::string stored = "\r\n" + out;
    const size_t dot = stored.find("\r\n.\r\n");
    if (dot != std::string::npos && (ended == std::string::npos || dot + 5 != stored.size()))
        std::abort();
    return 0;
}
