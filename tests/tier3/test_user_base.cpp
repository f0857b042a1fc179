/*
 * Tests UserBase, the table of mail accounts, by calling it and reading the effect back through
 * another of its calls. SetUp gives each test an empty table in a temporary directory, and add
 * fills in the rows a test needs. Result codes differ between calls: 1 stands for an unknown user
 * in most of them, but getAccountType returns 1 for a known one. Names are stored in lower case,
 * and values too long for their field are refused. The last test looks at the file from outside,
 * for its permissions and layout.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/stat.h>

#include "tier3/UserBase.h"

namespace fs = std::filesystem;

namespace {

class UserBaseTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/quillon-users.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = std::string(tmpl) + "/";
        setMailDirectory(dir_);
        // users_ is constructed before SetUp runs, so its path has to be built again once the mail
        // directory is set, and before the table is created.
        users_.buildPath();
        ASSERT_EQ(users_.createTable(), 0);
        ASSERT_EQ(users_.openAndPack(), 0);
    }
    // users_ outlives this call, so its files are removed before the object is destroyed; POSIX
    // lets open files be unlinked.
    void TearDown() override {
        setMailDirectory("./");
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // An empty password leaves the field null instead of storing an empty string. The full name
    // keeps the spelling of the name as given, which shows later which of two adds was stored.
    int32_t add(const std::string& name, const std::string& password = "pw", uint32_t nt = 0,
                uint32_t flags = 0) {
        UserRecord r;
        r.user = name;
        if (!password.empty()) r.password = password;
        r.isNtAccount = nt;
        r.userFlag = flags;
        r.fullName = "Full " + name;
        return users_.addUser(r);
    }
    // Writes FORWARD and the address straight into the row, as an old client might.
    void rawForward(const std::string& name, int32_t mode, const std::string& user,
                    const std::string& host) {
        // Goes through updateUser because setForward would normalise the mode and address first. A
        // failed ASSERT in here ends only this helper, not the test that called it.
        ObjectArray all;
        ASSERT_EQ(users_.selectAll(all), 0);
        for (int32_t i = 0; i < all.count(); ++i) {
            auto* r = all.at<UserRecord>(i);
            if (r->user && *r->user == name) {
                r->forward = static_cast<uint32_t>(mode);
                // An empty argument becomes null, which is how a row with half an address is made.
                r->forwardUser = user.empty() ? std::nullopt : std::optional<std::string>(user);
                r->forwardHost = host.empty() ? std::nullopt : std::optional<std::string>(host);
                ASSERT_EQ(users_.updateUser(*r), 0);
            }
        }
    }
    std::string dir_;
    UserBase users_;
};

} // namespace

TEST_F(UserBaseTest, AddingOneNameTwiceKeepsOneRow) {
    EXPECT_EQ(add("Alice"), 0);
    // Both spellings become "alice", so the second add is a duplicate and the full name of the
    // first one stays.
    EXPECT_EQ(add("alice"), 1);
    UserRecord none;
    EXPECT_EQ(users_.addUser(none), 1);
    ObjectArray all;
    ASSERT_EQ(users_.selectAll(all), 0);
    ASSERT_EQ(all.count(), 1);
    EXPECT_EQ(*all.at<UserRecord>(0)->user, "alice");
    EXPECT_EQ(*all.at<UserRecord>(0)->fullName, "Full Alice");
}

TEST_F(UserBaseTest, ValuesThatDoNotFitAreRefusedNotCut) {
    // The USER field is 64 characters wide: 64 is the longest name that fits, and 65 is refused.
    EXPECT_EQ(add(std::string(64, 'a')), 0);
    EXPECT_EQ(add(std::string(65, 'b')), kUserValueTooLong);
    // A blank name is refused with 1, like a missing one, and not as too long.
    EXPECT_EQ(add("   "), 1);
    EXPECT_EQ(add("longpw", std::string(33, 'p')), kUserValueTooLong);
    EXPECT_EQ(add("fitpw", std::string(32, 'p')), 0);
    EXPECT_EQ(users_.checkPassword(std::string("fitpw"), std::string(32, 'p')), 0);
    // A refused change must leave the old password working; had the 33 characters been cut to 32,
    // the check below would fail.
    EXPECT_EQ(users_.setPassword(std::string("fitpw"), std::string(33, 'q')), kUserValueTooLong);
    EXPECT_EQ(users_.checkPassword(std::string("fitpw"), std::string(32, 'p')), 0);
    ObjectArray all;
    ASSERT_EQ(users_.selectAll(all), 0);
    // Only the 64-character name and "fitpw" were stored; the refused adds left no row.
    EXPECT_EQ(all.count(), 2);
}

TEST_F(UserBaseTest, PasswordChecks) {
    ASSERT_EQ(add("bob", "Secret"), 0);
    ASSERT_EQ(add("nt", "", 1), 0);
    ASSERT_EQ(add("empty", ""), 0);
    // 0 is a match, 1 an unknown user, 2 a wrong password and 3 an NT account, whatever password
    // is given for it. An account without a password matches nothing, so even an empty password
    // gives 2.
    struct Case {
        const char* user;
        const char* password;
        int32_t want;
    } cases[] = {
        {"bob", "Secret", 0}, {"bob", "secret", 2},  {"bob", "Secret2", 2},
        {"bob", "", 2},       {"nt", "anything", 3}, {"nt", "", 3},
        {"empty", "", 2},     {"empty", "x", 2},     {"ghost", "Secret", 1},
    };
    for (auto& c : cases)
        EXPECT_EQ(users_.checkPassword(std::string(c.user), c.password), c.want)
            << c.user << "/" << c.password;
    EXPECT_EQ(users_.checkPassword(std::nullopt, "x"), 1);
}

TEST_F(UserBaseTest, PasswordChangesAndNtToggle) {
    ASSERT_EQ(add("carol", "old"), 0);
    ASSERT_EQ(add("nt", "", 1), 0);
    EXPECT_EQ(users_.setPassword(std::string("nt"), "x"), 3);
    EXPECT_EQ(users_.setPassword(std::string("ghost"), "x"), 1);
    EXPECT_EQ(users_.setPassword(std::string("carol"), "new"), 0);
    std::optional<std::string> pw;
    EXPECT_EQ(users_.getPassword(std::string("carol"), pw), 0);
    EXPECT_EQ(pw, "new");
    EXPECT_EQ(users_.getPassword(std::string("nt"), pw), 2);
    // pw still held "new" from the call before, so this shows that a result of 2 clears the
    // output.
    EXPECT_FALSE(pw);
    EXPECT_EQ(users_.getPassword(std::string("ghost"), pw), 1);

    // Turning the account into an NT one drops its password, and turning it back does not restore
    // it: getPassword then returns 0 with no value.
    EXPECT_EQ(users_.toggleNtAccount(std::string("carol")), 0);
    int32_t nt = 0;
    uint32_t flags = 9;
    EXPECT_EQ(users_.getAccountType(std::string("carol"), nt, flags), 1);
    EXPECT_EQ(nt, 1);
    EXPECT_EQ(users_.getPassword(std::string("carol"), pw), 2);
    EXPECT_EQ(users_.toggleNtAccount(std::string("carol")), 0);
    EXPECT_EQ(users_.getPassword(std::string("carol"), pw), 0);
    EXPECT_FALSE(pw); // stays empty
    EXPECT_EQ(users_.toggleNtAccount(std::string("ghost")), 1);

    // A password of spaces is accepted, but afterwards the same spaces do not pass the check.
    EXPECT_EQ(users_.setPassword(std::string("carol"), "   "), 0);
    EXPECT_EQ(users_.checkPassword(std::string("carol"), "   "), 2);
}

TEST_F(UserBaseTest, AccountTypeOfUnknownAndNull) {
    int32_t nt = 0;
    uint32_t flags = 5;
    // An unknown user is reported as an NT account with flags 0. The variables start at 0 and 5,
    // so both are seen to be written.
    EXPECT_EQ(users_.getAccountType(std::string("ghost"), nt, flags), 0);
    EXPECT_EQ(nt, 1);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(users_.getAccountType(std::nullopt, nt, flags), 0);
    ASSERT_EQ(add("dave", "pw", 0, 6), 0);
    EXPECT_EQ(users_.getAccountType(std::string("dave"), nt, flags), 1);
    EXPECT_EQ(nt, 0);
    EXPECT_EQ(flags, 6u);
}

TEST_F(UserBaseTest, ForwardModesReadBackNormalised) {
    ASSERT_EQ(add("erin"), 0);
    // Starts at a value that no result has, so the 0 below must have been written by the call.
    int32_t mode = -1;
    email fwd;
    uint32_t flags = 7;
    EXPECT_EQ(users_.GetForward(std::string("erin"), mode, fwd, flags), 0);
    EXPECT_EQ(mode, 0);
    EXPECT_TRUE(fwd.isEmpty());
    EXPECT_EQ(flags, 0u);

    // Any mode other than the known ones is not passed on: 7 reads back as 1 when the row has a
    // full address, which comes back in lower case.
    rawForward("erin", 7, "Far", "Away.Example");
    EXPECT_EQ(users_.GetForward(std::string("erin"), mode, fwd, flags), 0);
    EXPECT_EQ(mode, 1);
    EXPECT_EQ(fwd.text(), "far@away.example");

    // A host without a user is no address, so the mode falls to 0, and fwd, still holding the
    // address from before, must be emptied.
    rawForward("erin", 2, "", "away.example");
    EXPECT_EQ(users_.GetForward(std::string("erin"), mode, fwd, flags), 0);
    EXPECT_EQ(mode, 0);
    EXPECT_TRUE(fwd.isEmpty());

    EXPECT_EQ(users_.GetForward(std::string("ghost"), mode, fwd, flags), 1);
    EXPECT_EQ(users_.GetForward(std::nullopt, mode, fwd, flags), 1);
}

TEST_F(UserBaseTest, SetForwardNormalisesModeAndAddress) {
    ASSERT_EQ(add("frank"), 0);
    int32_t mode = 0;
    uint32_t flags = 0;
    email fwd("x", "y.example"), got;
    // With an address present, mode 5 is stored as 1.
    EXPECT_EQ(users_.setForward(std::string("frank"), 5, fwd), 0);
    EXPECT_EQ(users_.GetForward(std::string("frank"), mode, got, flags), 0);
    EXPECT_EQ(mode, 1);
    EXPECT_EQ(got.text(), "x@y.example");

    email none;
    // Without an address there is nothing to forward to, so mode 2 is stored as 0.
    EXPECT_EQ(users_.setForward(std::string("frank"), 2, none), 0);
    EXPECT_EQ(users_.GetForward(std::string("frank"), mode, got, flags), 0);
    EXPECT_EQ(mode, 0);
    EXPECT_TRUE(got.isEmpty());

    email copy("c", "d.example");
    EXPECT_EQ(users_.setForward(std::string("frank"), 0, copy), 0);
    EXPECT_TRUE(copy.isEmpty()); // the caller's address is cleared
    EXPECT_EQ(users_.setForward(std::string("ghost"), 1, fwd), 1);

    // One character more than the 64 of the FWDUSER field.
    email tooLong(std::string(65, 'u'), "h.example");
    EXPECT_EQ(users_.setForward(std::string("frank"), 1, tooLong), kUserValueTooLong);
}

TEST_F(UserBaseTest, QuotaAndFlags) {
    ASSERT_EQ(add("gina", "pw", 0, 6), 0);
    uint32_t flags = 0;
    // A size of 0 alone does not say that the user is unknown; kUnknownUserFlag in the flags does.
    EXPECT_EQ(users_.getMaxSize(std::string("ghost"), &flags), 0);
    EXPECT_EQ(flags, kUnknownUserFlag);
    EXPECT_EQ(users_.setMaxSize(std::string("gina"), 100000), 0);
    EXPECT_EQ(users_.setMaxSize(std::string("ghost"), 1), 1);
    EXPECT_EQ(users_.getMaxSize(std::string("gina"), &flags), 100000);
    EXPECT_EQ(flags, 6u);

    // The second argument selects the bits, and selecting none is refused. Starting from 6,
    // setting bit 1 gives 7, and clearing bit 2 then gives 5.
    EXPECT_EQ(users_.setUserFlag(std::string("gina"), 0, 1), 1);
    EXPECT_EQ(users_.setUserFlag(std::string("gina"), 1, 1), 0);
    // Changing a flag must leave the size in the same row alone.
    EXPECT_EQ(users_.getMaxSize(std::string("gina"), &flags), 100000);
    EXPECT_EQ(flags, 7u);
    EXPECT_EQ(users_.setUserFlag(std::string("gina"), 2, 0), 0);
    users_.getMaxSize(std::string("gina"), &flags);
    EXPECT_EQ(flags, 5u);
    EXPECT_EQ(users_.setUserFlag(std::string(""), 1, 1), 1);
    EXPECT_EQ(users_.setUserFlag(std::string("ghost"), 1, 1), 1);
}

TEST_F(UserBaseTest, UpdateNeverChangesNameOrPassword) {
    ASSERT_EQ(add("hank", "keep"), 0);
    UserRecord r;
    r.user = "hank";
    r.password = "changed";
    r.maxSize = 42;
    // As an unsigned number this is 2147483649, more than int32_t can hold, and it must come back
    // from the numeric field with its top bit intact.
    r.userFlag = 0x80000001u;
    r.fullName = "Hank H";
    EXPECT_EQ(users_.updateUser(r), 0);
    // The record carried "changed", but updateUser ignores its password; setPassword is the call
    // that changes one.
    EXPECT_EQ(users_.checkPassword(std::string("hank"), "keep"), 0);
    uint32_t flags = 0;
    EXPECT_EQ(users_.getMaxSize(std::string("hank"), &flags), 42);
    EXPECT_EQ(flags, 0x80000001u);
    r.user = "ghost";
    EXPECT_EQ(users_.updateUser(r), 1);
    r.user.reset();
    EXPECT_EQ(users_.updateUser(r), 1);
}

TEST_F(UserBaseTest, DeleteUser) {
    ASSERT_EQ(add("ivy"), 0);
    // Deleting a user who does not exist counts as success, while a null name is refused.
    EXPECT_EQ(users_.deleteUser(std::string("ghost")), 0);
    EXPECT_EQ(users_.deleteUser(std::nullopt), 1);
    EXPECT_EQ(users_.deleteUser(std::string("ivy")), 0);
    EXPECT_EQ(users_.checkPassword(std::string("ivy"), "pw"), 1);
}

TEST_F(UserBaseTest, NamesWithQuotesMatchOnlyThemselves) {
    // The name holds both kinds of quote, so quoting it with either one alone would end the
    // filter's text early. "o" is the part before the first quote and must survive the delete.
    ASSERT_EQ(add("o'neil\"x"), 0);
    ASSERT_EQ(add("o"), 0);
    EXPECT_EQ(users_.checkPassword(std::string("o'neil\"x"), "pw"), 0);
    EXPECT_EQ(users_.deleteUser(std::string("o'neil\"x")), 0);
    EXPECT_EQ(users_.checkPassword(std::string("o"), "pw"), 0);
}

TEST_F(UserBaseTest, FileIsPrivateAndReadsInDbfread) {
    ASSERT_EQ(add("jack", "pw1"), 0);
    struct stat st {};
    ASSERT_EQ(::stat((dir_ + "UserBase.DBF").c_str(), &st), 0);
    // The file holds the passwords, so only its owner may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string cmd = "/usr/bin/python3 " + std::string(QUILLON_SOURCE_DIR) +
                            "/tests/tier3/dbf_read.py '" + dir_ + "UserBase.DBF'";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    size_t n;
    // Reads to the end of the output before pclose, so the script cannot block on a full pipe.
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0);
    // The first line lists the fields. DBF field names hold at most ten characters, hence
    // IS_NT_ACCO.
    EXPECT_EQ(out.substr(0, out.find('\n')),
              "USER:C:64\tIS_NT_ACCO:N:1\tPASSWD:C:32\tFULLNAME:M:4\tFORWARD:N:1\tFWDUSER:C:64"
              "\tFWDHOST:C:64\tMAX_SIZE:N:11\tMAX_DAY:N:11\tUSER_FLAG:N:11\tMAX_VPOP3:N:11");
    // The columns follow the field order: user, NT account 0, password, full name, forward mode 0.
    EXPECT_NE(out.find("jack\t0\tpw1\tFull jack\t0"), std::string::npos) << out;
}
