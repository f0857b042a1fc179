// Value files and the resolver configuration come from disk: decoding them must
// never read out of bounds, and a decoded value must encode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/registry/HiveFiles.h"
#include "platform/registry/ResolvConf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    registry::StoredValue v;
    if (registry::decodeValue(bytes, v)) {
        if (registry::encodeValue(v.type, v.name, v.data.data(), v.data.size()) != bytes)
            std::abort();
    }
    registry::parseResolvConf(bytes);
    if (registry::escapeName(bytes).size() > registry::kMaxEscapedName) std::abort();
    return 0;
}
