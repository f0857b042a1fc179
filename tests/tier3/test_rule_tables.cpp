/*
 * Checks the ExternalModule table through insert, update, get and hasModule, working on a file in
 * the test's own directory. Each test opens an empty table with openTable, passes rows in as
 * ModuleRow and compares result codes: 0 for done or found, 1 for refused or not found. Two tests
 * also compare a listing of the file, which pins the stored layout and shows that refused rows
 * left nothing behind.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "tests/tier3/MailDirectoryFixture.h"
#include "tier3/RuleTables.h"

namespace {

// Any of the rule tables, created and opened in the test's own mail directory.
class RuleTables : public MailDirectoryTest {
  protected:
    // A new table object over a freshly created file.
    template <class Table> std::unique_ptr<Table> openTable() {
        auto table = std::make_unique<Table>();
        // EXPECT is used because gtest's ASSERT macros need a function returning void; after a
        // failure here the table is still returned.
        EXPECT_EQ(table->createTable(), 0);
        EXPECT_EQ(table->openAndPack(), 0);
        return table;
    }
};

// A module row for the tables' key and program fields.
struct ModuleRow : ExternalModuleRecord {
    ModuleRow(TextValue u, TextValue path, TextValue arguments = std::nullopt) {
        user = std::move(u);
        modulePath = std::move(path);
        cmdLine = std::move(arguments);
    }
};

TEST_F(RuleTables, ExternalModuleHasModuleFindsOnlyAStoredUser) {
    auto modules = openTable<ExternalModule>();
    ASSERT_TRUE(modules);
    ModuleRow joe("joe", "/usr/local/bin/filter", "-v");
    ASSERT_EQ(modules->insert(joe), 0);
    EXPECT_EQ(modules->hasModule(TextValue("joe")), 0);
    // A prefix, a longer name, blanks and null must all miss, so the whole name has to match.
    for (const TextValue& other : {TextValue("ann"), TextValue("jo"), TextValue("joey"),
                                   TextValue(""), TextValue("  "), TextValue()})
        EXPECT_EQ(modules->hasModule(other), 1) << other.value_or("(none)");
    // The user is the key: a valid path does not help a second "joe".
    ModuleRow again("joe", "/bin/other");
    EXPECT_EQ(modules->insert(again), 1);
    EXPECT_EQ(dbfreadListing(dir_ + "ExternalModule.DBF"),
              "USER:C:64\tMODULEPATH:M:4\tCMDLINE:M:4\tFLAG:N:11\n"
              "joe\t/usr/local/bin/filter\t-v\t0\ndeleted 0\n");
}

TEST_F(RuleTables, ExternalModuleRefusesAModulePathThatIsNotAbsolute) {
    auto modules = openTable<ExternalModule>();
    ASSERT_TRUE(modules);
    struct Case {
        TextValue path;
        int32_t result;
    };
    // The accepted path comes last, since once a row for joe is stored a further insert would be
    // refused as a duplicate.
    const Case cases[] = {
        {"bin/filter", 1}, {"./filter", 1},   {"filter", 1},      {" /bin/filter", 1},
        {"", 1},           {std::nullopt, 1}, {"/bin/filter", 0},
    };
    for (const Case& c : cases) {
        ModuleRow r("joe", c.path);
        EXPECT_EQ(modules->insert(r), c.result) << c.path.value_or("(none)");
        EXPECT_EQ(modules->hasModule(TextValue("joe")), c.result) << c.path.value_or("(none)");
    }
    // An update to a relative path is refused as well and keeps the stored row.
    ModuleRow relative("joe", "tmp/evil");
    EXPECT_EQ(modules->update(relative), 1);
    // The path starts as null, so the value compared below can only have come from the table.
    ModuleRow stored("joe", std::nullopt);
    ASSERT_EQ(modules->get(stored), 0);
    EXPECT_EQ(stored.modulePath, TextValue("/bin/filter"));
    ModuleRow absolute("joe", "/bin/other", "a b");
    EXPECT_EQ(modules->update(absolute), 0);
    ASSERT_EQ(modules->get(stored), 0);
    EXPECT_EQ(stored.modulePath, TextValue("/bin/other"));
    EXPECT_EQ(stored.cmdLine, TextValue("a b"));
}

TEST_F(RuleTables, ExternalModuleStoresTheUserLowerCased) {
    auto modules = openTable<ExternalModule>();
    ASSERT_TRUE(modules);
    ModuleRow r("Joe.Smith", "/bin/filter");
    ASSERT_EQ(modules->insert(r), 0);
    // insert changes the caller's record too, not just the stored row.
    EXPECT_EQ(r.user, TextValue("joe.smith"));
    // Lookups are byte for byte: callers lower-case the name first.
    EXPECT_EQ(modules->hasModule(TextValue("joe.smith")), 0);
    EXPECT_EQ(modules->hasModule(TextValue("Joe.Smith")), 1);
    ModuleRow same("JOE.SMITH", "/bin/other");
    EXPECT_EQ(modules->insert(same), 1);
    ModuleRow blank("   ", "/bin/filter");
    EXPECT_EQ(modules->insert(blank), 1);
    EXPECT_EQ(dbfreadListing(dir_ + "ExternalModule.DBF"),
              "USER:C:64\tMODULEPATH:M:4\tCMDLINE:M:4\tFLAG:N:11\n"
              "joe.smith\t/bin/filter\t\t0\ndeleted 0\n");
}

} // namespace
