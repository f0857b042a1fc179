/*
 * Keeps a table of host names, used under two table names, and answers whether a name is listed.
 * Lookups and removals build the same padded HOST filter, so they agree on what counts as the same
 * host. addHost checks for a copy before it appends, and loadAll walks the whole table into an
 * array.
 */
#include "tier3/alias.h"

#include <optional>
#include <vector>

#include "foundation/TextUtils.h"
#include "tier3/QueryBuffer.h"

namespace {

const FieldInfo kFields[] = {
    {"HOST", 'C', AliasSystem::kHostWidth, 0, false},
    {nullptr, 0, 0, 0, false},
};

std::string hostFilter(const std::string& host) {
    QueryBuffer q;
    q.format("HOST=%p", padded(host, AliasSystem::kHostWidth));
    return q.take();
}

} // namespace

AliasSystem::AliasSystem() : GenericDatabase(kTableName) {}

// The base constructor has already set up the AliasSystem name, so the path must be built again
// after the name is changed.
SPAMSystem::SPAMSystem() {
    setName(kTableName);
    buildPath();
}

const FieldInfo* AliasSystem::fieldInfo() const {
    return kFields;
}

const char* const* AliasSystem::memoryIndexes() const {
    static const char* const kIndexes[] = {"HOST", nullptr};
    return kIndexes;
}

int32_t AliasSystem::addHost(const std::string& host) {
    if (isBlank(host)) return 0;
    // A cut name would list some other host.
    if (host.size() > kHostWidth) return -1;
    const std::string filter = hostFilter(host);
    // Covers the count and the append, so that two callers cannot both find the host missing and
    // add it twice.
    WriteGuard lock(*this);
    return runTableOperation(*this, -1, [&](TableHandle& h) {
        {
            // The inner block releases the relation before the append starts.
            RelationGuard relation(h, filter);
            if (h.countMatching(*relation.get()) > 0) {
                h.finish();
                return 1;
            }
        }
        if (int32_t rc = h.appendStart()) throwStorageError(rc);
        h.setString(HOST, std::string_view(host));
        if (int32_t rc = h.append()) throwStorageError(rc);
        h.finish();
        return 0;
    });
}

int32_t AliasSystem::removeHost(const std::string& host) {
    if (isBlank(host)) return 0;
    return deleteAllWhere(hostFilter(host));
}

int32_t AliasSystem::find(const std::string& host) {
    if (isBlank(host)) return 1;
    return findWhere(hostFilter(host));
}

int32_t AliasSystem::contains(const std::string& host) {
    const int32_t r = find(host);
    // Turns find's 0 for a match into 1 and its 1 into 0; errors stay -1.
    return r < 0 ? -1 : (r == 0 ? 1 : 0);
}

int32_t AliasSystem::notContains(const std::string& host) {
    return find(host);
}

int32_t AliasSystem::loadAll(StringArray& hosts) {
    hosts.clear();
    std::vector<std::optional<std::string>> items;
    {
        ReadGuard lock(*this);
        const int32_t r = runTableOperation(*this, -1, [&](TableHandle& h) {
            const uint32_t count = h.recordCount();
            items.reserve(count);
            int32_t rc = h.first(nullptr);
            // Stops at the count read beforehand, even if next would go on.
            for (; rc == 0 && items.size() < count; rc = h.next(nullptr)) {
                std::optional<std::string> text;
                h.getString(HOST, text);
                items.push_back(std::move(text));
            }
            if (rc < 0) throwStorageError(rc);
            h.finish();
            return 0;
        });
        if (r < 0) return -1;
    }
    // Reached only after a complete read, so an error leaves the caller's array empty.
    hosts.attach(std::move(items));
    return 0;
}
