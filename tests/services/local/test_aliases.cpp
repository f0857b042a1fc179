/*
 * Runs the alias resolver over alias and user tables in a private temporary directory. Names go in
 * through addAlias, which checks them against both tables, and come out through hasAlias and
 * resolve, where 0 means found and 1 means not.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "services/local/MailBoxAliasResolver.h"

namespace {

class AliasResolverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/quillon-aliases.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = std::string(tmpl) + "/";
        // Set before the table objects are made, so that the tables are created in the private
        // directory.
        setMailDirectory(dir_);
        aliases_ = std::make_unique<MailBoxAlias>();
        users_ = std::make_unique<UserBase>();
        ASSERT_EQ(aliases_->createTable(), 0);
        ASSERT_EQ(users_->createTable(), 0);
        UserRecord ann;
        ann.user = "ann";
        ASSERT_EQ(users_->addUser(ann), 0);
        resolver_ = std::make_unique<MailBoxAliasResolver>(*aliases_, *users_);
    }
    // The resolver was given both tables, so it goes first. The files are removed only when no
    // object uses them.
    void TearDown() override {
        resolver_.reset();
        users_.reset();
        aliases_.reset();
        setMailDirectory("./");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // A null host leaves fwdHost unset, which differs from an empty text.
    int32_t add(const TextValue& name, const char* user, const char* host) {
        MailBoxAliasRecord r;
        r.user = name;
        r.fwdUser = user;
        if (host) r.fwdHost = host;
        return resolver_->addAlias(r);
    }

    std::string dir_;
    std::unique_ptr<MailBoxAlias> aliases_;
    std::unique_ptr<UserBase> users_;
    std::unique_ptr<MailBoxAliasResolver> resolver_;
};

// "Sales" is stored in lower case, so its other spellings count as taken; "ann" is refused as a
// user.
TEST_F(AliasResolverTest, AddAliasRefusesUsersBlanksAndTakenNames) {
    struct Case {
        TextValue name;
        int32_t want;
    } cases[] = {
        {std::string("Sales"), 0}, {std::string("sales"), 1}, {std::string("SALES"), 1},
        {std::string("ann"), 1},   {std::string("ANN"), 1},   {std::string(""), 1},
        {std::string("   "), 1},   {std::nullopt, 1},         {std::string("Help"), 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(add(c.name, "Bob", "Example.NET"), c.want) << c.name.value_or("<none>");
    // The field is compared at its full width: 11 characters and 53 blanks make 64. The two rows
    // are Sales and Help.
    EXPECT_EQ(aliases_->countWhere("FWDHOST='Example.NET" + std::string(53, ' ') + "'"), 2);
    EXPECT_EQ(resolver_->hasAlias("ann"), 1);
    EXPECT_EQ(resolver_->hasAlias("sales"), 0);
    EXPECT_EQ(resolver_->hasAlias("Sales"), 1); // names are looked up as they come
    EXPECT_EQ(resolver_->hasAlias(""), 1);
}

TEST_F(AliasResolverTest, ResolveGivesTheNormalisedTarget) {
    ASSERT_EQ(add(std::string("sales"), "Bob", "Example.NET"), 0);
    ASSERT_EQ(add(std::string("nohost"), "carl", nullptr), 0);
    struct Case {
        const char* name;
        int32_t want;
        const char* target;
    } cases[] = {
        {"sales", 0, "bob@example.net"}, {"nohost", 0, "carl@localhost"},
        {"Sales", 1, "old@example.org"}, {"sale", 1, "old@example.org"},
        {"", 1, "old@example.org"},
    };
    for (const Case& c : cases) {
        // Made afresh for each case, so that a miss can be seen to leave the caller's target
        // untouched.
        email target("old", "example.org");
        EXPECT_EQ(resolver_->resolve(c.name, target), c.want) << c.name;
        EXPECT_EQ(target.text(), c.target) << c.name;
    }
}

} // namespace
