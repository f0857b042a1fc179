// Shared fixture pieces of the engine tests: a private directory per test and
// a small table layout that has every field kind the mail tables use.
#pragma once

#include "platform/xbase/Relation.h"
#include "platform/xbase/Table.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace xbasetest {

inline std::string makeTempDir() {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/xbase-XXXXXX";
    char* made = mkdtemp(tmpl.data());
    return made ? std::string(made) : std::string();
}

struct TempDir {
    std::string path = makeTempDir();
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

inline std::vector<xbase::FieldSpec> sampleFields() {
    return {
        {"USER", 'C', 64, 0, false},    {"NUM", 'N', 11, 0, false},     {"FLAG", 'N', 1, 0, false},
        {"SUBJECT", 'M', 10, 0, false}, {"FROMNAME", 'C', 64, 0, true},
    };
}

} // namespace xbasetest
