// The two host-name lists of an instance, "AliasSystem" (further names that count
// as this instance's own) and "SPAMSystem" (hosts whose mail is refused): one
// HOST field each, compared exactly as stored (case counts). Results: 0/1 as each
// operation says, -1 storage error (traced "DBF Error [%d]"); nothing is left open
// or locked. A name too long for the field is refused, never cut.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/ByteBuffer.h"
#include "tier3/GenericDatabase.h"

class AliasSystem : public GenericDatabase {
  public:
    static constexpr const char* kTableName = "AliasSystem";
    static constexpr int32_t HOST = 0;
    static constexpr uint32_t kHostWidth = 64;

    AliasSystem();
    ~AliasSystem() override = default;

    const FieldInfo* fieldInfo() const override;
    const char* const* memoryIndexes() const override;

    // 0 added, 1 listed already, -1 storage error or a name longer than the field;
    // 0 and nothing done without a host.
    int32_t addHost(const std::string& host);
    // 0 (also when absent or without a host), -1 storage error. Every copy goes.
    int32_t removeHost(const std::string& host);
    // 1 listed, 0 not listed or no host, -1 storage error.
    int32_t contains(const std::string& host);
    // 0 listed, 1 not listed or no host, -1 storage error.
    int32_t notContains(const std::string& host);
    // 0 with every listed name in file order, -1 storage error (the array empty).
    int32_t loadAll(StringArray& hosts);

  private:
    // 0 a live row matches, 1 none, -1 storage error.
    int32_t find(const std::string& host);
};

// The refused hosts: the same table under its own name.
class SPAMSystem : public AliasSystem {
  public:
    static constexpr const char* kTableName = "SPAMSystem";
    SPAMSystem();
};
