// The MX resolver's answer parser and name handling over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "services/delivery/DnsMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> msg(data, data + size); // exact-size copy so overreads are caught
    std::vector<DnsRecord> records;
    int32_t code = parseDnsAnswer(msg.data(), msg.size(), records);
    // Records may only come with kDnsFound; other codes must leave the list empty.
    if (code != kDnsFound && !records.empty()) __builtin_trap();
    // Starting at 1 lets empty and one-record lists pass. Equal neighbours are fine: 10, 10, 20
    // passes, while 20, 10 traps.
    for (size_t i = 1; i < records.size(); ++i)
        if (records[i - 1].preference > records[i].preference) __builtin_trap();
    for (const auto& r : records) {
        if (r.owner.empty() || r.owner.size() > kDnsMaxNameText) __builtin_trap();
        if (r.target && (r.target->empty() || r.target->size() > kDnsMaxNameText)) __builtin_trap();
    }
    LabelName name;
    if (name.assign(std::string(reinterpret_cast<const char*>(data), size))) {
        if (name.bytes().size() > kDnsMaxNameBytes) __builtin_trap();
        std::vector<uint8_t> q = buildDnsQuery(name, kDnsTypeMX);
        // A non-empty name adds exactly its own bytes to a fixed 18, so 20 name bytes must give a
        // 38-byte query.
        if (!name.empty() && q.size() != name.bytes().size() + 18) __builtin_trap();
        for (uint32_t k = 0; k <= name.labelCount(); ++k) {
            // k runs up to labelCount itself, so three labels try tails 0 to 3. A refused join is
            // acceptable; a joined name must stay within the limit.
            auto joined = name.join(name.tail(k));
            if (joined && joined->bytes().size() > kDnsMaxNameBytes) __builtin_trap();
        }
    }
    return 0;
}
