/*
 * Checks the alias and spam host tables on real files in a temporary directory. SPAMSystem derives
 * from AliasSystem, so the tests use whichever of the two suits them. The fixture points the mail
 * directory at the new place before building the tables, then creates and opens both. In the
 * results, addHost() gives 0 for a new name and 1 for one already listed, contains() gives 1 or 0,
 * and -1 means that the name or the storage was refused.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tier3/alias.h"

namespace {

// The live HOST values and the deleted count as python3-dbfread reads the file.
std::string dbfreadListing(const std::string& dbf) {
    const std::string cmd = std::string("/usr/bin/python3 ") + QUILLON_SOURCE_DIR +
                            "/tests/tier3/dbf_read.py '" + dbf + "'";
    std::string all;
    FILE* p = ::popen(cmd.c_str(), "r");
    // An empty listing makes the caller's comparison fail, so a reader that cannot be started is
    // still noticed.
    if (!p) return all;
    char buf[1024];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        all.append(buf, n);
    ::pclose(p);
    return all;
}

std::vector<std::string> names(const StringArray& a) {
    std::vector<std::string> out;
    for (const auto& item : a.items())
        out.push_back(item.value_or("<none>"));
    return out;
}

class HostLists : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/quillon-hosts.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = std::string(tmpl) + "/";
        // Must come before the tables are constructed, since they take their paths from the mail
        // directory.
        setMailDirectory(dir_);
        alias_ = std::make_unique<AliasSystem>();
        spam_ = std::make_unique<SPAMSystem>();
        // Opening has to fail while there is no file, and succeed only after createTable().
        for (AliasSystem* t : {alias_.get(), static_cast<AliasSystem*>(spam_.get())}) {
            ASSERT_NE(t->openAndPack(), 0); // nothing there yet
            ASSERT_EQ(t->createTable(), 0);
            ASSERT_EQ(t->openAndPack(), 0);
        }
    }
    void TearDown() override {
        // The tables are destroyed before their directory is removed.
        spam_.reset();
        alias_.reset();
        setMailDirectory("./");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string dir_;
    std::unique_ptr<AliasSystem> alias_;
    std::unique_ptr<SPAMSystem> spam_;
};

TEST_F(HostLists, EachTableHasItsOwnFileAndLayout) {
    EXPECT_EQ(alias_->name(), "AliasSystem");
    EXPECT_EQ(spam_->name(), "SPAMSystem");
    ASSERT_EQ(spam_->addHost("spam.example"), 0);
    ASSERT_EQ(alias_->addHost("alias.example"), 0);
    EXPECT_TRUE(std::filesystem::exists(dir_ + "AliasSystem.dbf") ||
                std::filesystem::exists(dir_ + "AliasSystem.DBF"));
    // The extension may be in either case, so the name that exists is picked before the outside
    // reader is called.
    const std::string spamFile = std::filesystem::exists(dir_ + "SPAMSystem.dbf")
                                     ? dir_ + "SPAMSystem.dbf"
                                     : dir_ + "SPAMSystem.DBF";
    // The first line gives the field as name, type and width; then come the live rows and the
    // count of deleted ones.
    EXPECT_EQ(dbfreadListing(spamFile), "HOST:C:64\nspam.example\ndeleted 0\n");
    EXPECT_EQ(spam_->contains("alias.example"), 0);
    EXPECT_EQ(alias_->contains("spam.example"), 0);
    EXPECT_EQ(alias_->contains("alias.example"), 1);
}

TEST_F(HostLists, AddTwiceKeepsOneRow) {
    EXPECT_EQ(alias_->addHost("mail.example.org"), 0);
    EXPECT_EQ(alias_->addHost("mail.example.org"), 1);
    StringArray all;
    ASSERT_EQ(alias_->loadAll(all), 0);
    EXPECT_EQ(names(all), std::vector<std::string>{"mail.example.org"});
}

TEST_F(HostLists, LookupsCompareExactly) {
    ASSERT_EQ(spam_->addHost("spam.example"), 0);
    struct Case {
        const char* host;
        int32_t contains;
    } cases[] = {
        {"spam.example", 1},
        {"SPAM.EXAMPLE", 0},
        {"Spam.example", 0},
        {"spam.exampl", 0},
        {"spam.example.", 0},
        {"x.spam.example", 0},
        {"spam.example ", 1}, // trailing blanks are padding
        {"", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(spam_->contains(c.host), c.contains) << c.host;
        // notContains() is the exact opposite for 0 and 1 only; on a storage error both return -1.
        EXPECT_EQ(spam_->notContains(c.host), c.contains ? 0 : 1) << c.host;
    }
}

// If a probe were pasted into a quoted filter, its own quote would end the text and the .OR. part
// would match other rows: contains() would report 1, and removeHost() would delete a.example.
TEST_F(HostLists, QuotesInANameCannotWidenTheFilter) {
    ASSERT_EQ(spam_->addHost("a.example"), 0);
    for (const char* probe : {"x\" .OR. HOST<>\"", "x' .OR. HOST<>'", "a.example\"+\""})
        EXPECT_EQ(spam_->contains(probe), 0) << probe;
    // Removing a name that is not listed counts as success, so only the check after it shows that
    // the row survived.
    EXPECT_EQ(spam_->removeHost("x\" .OR. HOST<>\""), 0);
    EXPECT_EQ(spam_->contains("a.example"), 1);
}

TEST_F(HostLists, TooLongNamesAreRefusedNeverCut) {
    const std::string exact(AliasSystem::kHostWidth, 'h');
    // Its first kHostWidth characters equal exact, so a name cut to the field would be found under
    // exact.
    const std::string longer = exact + ".example";
    EXPECT_EQ(alias_->addHost(longer), -1);
    EXPECT_EQ(alias_->contains(exact), 0); // no cut prefix was listed
    EXPECT_EQ(alias_->addHost(exact), 0);
    EXPECT_EQ(alias_->contains(exact), 1);
    // exact is now listed, so a lookup that cut its argument would wrongly find it here.
    EXPECT_EQ(alias_->contains(longer), 0);
}

TEST_F(HostLists, NoHostTouchesNothing) {
    EXPECT_EQ(alias_->addHost(""), 0);
    EXPECT_EQ(alias_->removeHost(""), 0);
    EXPECT_EQ(alias_->contains(""), 0);
    EXPECT_EQ(alias_->notContains(""), 1);
    StringArray all;
    ASSERT_EQ(alias_->loadAll(all), 0);
    EXPECT_EQ(all.count(), 0);
}

TEST_F(HostLists, RemoveDeletesEveryCopyAndAbsentIsFine) {
    ASSERT_EQ(alias_->addHost("a.example"), 0);
    ASSERT_EQ(alias_->addHost("b.example"), 0);
    // A second copy as an older server or another tool may have written it.
    {
        // addHost() would answer 1 and write nothing for a listed name, so the duplicate is
        // appended through a handle. The block ends the guard's life before removeHost() runs.
        HandleGuard h(*alias_, alias_->openHandle());
        ASSERT_TRUE(h);
        ASSERT_EQ(h->appendStart(), 0);
        h->setString(AliasSystem::HOST, std::string_view("a.example"));
        ASSERT_EQ(h->append(), 0);
        h->finish();
    }
    EXPECT_EQ(alias_->removeHost("a.example"), 0);
    EXPECT_EQ(alias_->contains("a.example"), 0);
    EXPECT_EQ(alias_->removeHost("a.example"), 0);
    EXPECT_EQ(alias_->removeHost("never.example"), 0);
    StringArray all;
    ASSERT_EQ(alias_->loadAll(all), 0);
    EXPECT_EQ(names(all), std::vector<std::string>{"b.example"});
}

TEST_F(HostLists, LoadAllInFileOrderSkippingDeletedRows) {
    for (const char* h : {"c.example", "a.example", "b.example", "d.example"})
        ASSERT_EQ(alias_->addHost(h), 0);
    // Takes a row from the middle: c, b, d must keep their order, neither sorted nor moved into
    // the gap.
    ASSERT_EQ(alias_->removeHost("a.example"), 0);
    StringArray all;
    ASSERT_EQ(alias_->loadAll(all), 0);
    EXPECT_EQ(names(all), (std::vector<std::string>{"c.example", "b.example", "d.example"}));
    for (const char* h : {"c.example", "b.example", "d.example"})
        ASSERT_EQ(alias_->removeHost(h), 0);
    // The array still holds three names from the last load, so a count of 0 also shows that
    // loadAll() starts afresh.
    ASSERT_EQ(alias_->loadAll(all), 0);
    EXPECT_EQ(all.count(), 0);
}

TEST_F(HostLists, MissingTableIsAStorageError) {
    std::error_code ec;
    // Matching on the name's start takes the table's files whatever their extension and leaves
    // those of SPAMSystem.
    for (const auto& entry : std::filesystem::directory_iterator(dir_))
        if (entry.path().filename().string().rfind("AliasSystem", 0) == 0)
            std::filesystem::remove(entry.path(), ec);
    EXPECT_EQ(alias_->addHost("a.example"), -1);
    EXPECT_EQ(alias_->contains("a.example"), -1);
    EXPECT_EQ(alias_->notContains("a.example"), -1);
    EXPECT_EQ(alias_->removeHost("a.example"), -1);
    StringArray all;
    // Filled beforehand so that the count of 0 proves a failed load empties the array too.
    all.resize(2);
    EXPECT_EQ(alias_->loadAll(all), -1);
    EXPECT_EQ(all.count(), 0);
    EXPECT_EQ(spam_->addHost("still.works"), 0);
}

TEST_F(HostLists, ConcurrentAddsOfOneNameLeaveOneRow) {
    std::vector<std::thread> threads;
    // Sized before the threads start, so each writes its own element and nothing is moved. No call
    // is expected to return -2, so a slot never written would stand out.
    std::vector<int32_t> results(8, -2);
    for (size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] { results[i] = spam_->addHost("race.example"); });
    for (auto& t : threads)
        t.join();
    int added = 0;
    for (int32_t r : results) {
        EXPECT_TRUE(r == 0 || r == 1) << r;
        added += r == 0;
    }
    // Exactly one thread may see 0; the other seven must find the row and report 1, which requires
    // the check and the append to act as one step.
    EXPECT_EQ(added, 1);
    StringArray all;
    ASSERT_EQ(spam_->loadAll(all), 0);
    EXPECT_EQ(all.count(), 1);
}

} // namespace
