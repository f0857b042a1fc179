/*
 * Exercises the two mailing list tables: MailingListTitles, with a row per list, and
 * SubscriberBase, with a row per member, tied together by the list number. The fixture creates
 * both in a temporary mail directory, and make() adds a list and returns the number it was given.
 * The tests cover numbering, titles, posting flags, address resolution, documents and membership,
 * up to copying the members into an Envelope. Mind the return codes: the title lookups answer 0
 * for found, whereas isSubscribed() answers 1 for yes.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/foundation/TestSupport.h"
#include "tier3/MailingList.h"

namespace {

// Returns the script's text unparsed, so a test can compare field layout, rows and deleted count
// in one go.
std::string dbfreadListing(const std::string& dbf) {
    return runCommand(std::string("/usr/bin/python3 ") + QUILLON_SOURCE_DIR +
                      "/tests/tier3/dbf_read.py '" + dbf + "'");
}

class ListTables : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/quillon-lists.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = std::string(tmpl) + "/";
        setMailDirectory(dir_);
        titles_ = std::make_unique<MailingListTitles>();
        members_ = std::make_unique<SubscriberBase>();
        // The casts give both pointers one common type, which the braced list needs. Each table is
        // created before it is opened.
        for (GenericDatabase* t : {static_cast<GenericDatabase*>(titles_.get()),
                                   static_cast<GenericDatabase*>(members_.get())}) {
            ASSERT_EQ(t->createTable(), 0);
            ASSERT_EQ(t->openAndPack(), 0);
        }
    }
    void TearDown() override {
        members_.reset();
        titles_.reset();
        setMailDirectory("./");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // A null secret leaves the optional unset, which is not the same as an empty string. create()
    // writes the number it chose into the record's token.
    int32_t make(const char* title, const char* secret, uint32_t flags) {
        MailingListTitleRecord r;
        r.title = title;
        if (secret) r.secret = secret;
        r.flags = flags;
        EXPECT_EQ(titles_->create(r), 0);
        return static_cast<int32_t>(r.token);
    }
    std::string dir_;
    std::unique_ptr<MailingListTitles> titles_;
    std::unique_ptr<SubscriberBase> members_;
};

TEST_F(ListTables, FieldLayoutsAsDbfreadReadsThem) {
    // The first list in an empty table gets number 1, the number used for the member below. Title,
    // secret and address are stored in lower case, and 0x80 reads back as 128.
    make("News", "X1", 0x80);
    ASSERT_EQ(members_->subscribe(1, email("Joe", "Example.COM")), 0);
    EXPECT_EQ(dbfreadListing(dir_ + "MailingListTitles.DBF"),
              "TITLE_TOKE:N:11\tTITLE_TEXT:C:64\tTITLE_PASS:C:64\tTITLE_FLAG:N:11\t"
              "SUB_DOCU:M:4\tUNSUB_DOCU:M:4\n1\tnews\tx1\t128\t\t\ndeleted 0\n");
    EXPECT_EQ(dbfreadListing(dir_ + "SubscriberBase.DBF"),
              "TITLE_TOKE:N:11\tSUB_USER:C:64\tSUB_HOST:C:64\tFAIL_COUNT:N:11\n"
              "1\tjoe\texample.com\t0\ndeleted 0\n");
}

TEST_F(ListTables, CreateTakesSmallestUnusedNumberAndRefusesTakenOrBlankTitles) {
    EXPECT_EQ(make("a", nullptr, 0), 1);
    EXPECT_EQ(make("b", nullptr, 0), 2);
    EXPECT_EQ(make("c", nullptr, 0), 3);
    // Deleting list 2 leaves a gap between 1 and 3, and the next list fills it instead of getting
    // number 4.
    ASSERT_EQ(titles_->deleteList(2), 0);
    EXPECT_EQ(make("d", nullptr, 0), 2);
    MailingListTitleRecord same;
    // Titles are compared in lower case, so "A" collides with the existing "a" and gives 1. A
    // blank title gives -1 and sets the token to -1.
    same.title = "A";
    EXPECT_EQ(titles_->create(same), 1);
    MailingListTitleRecord blank;
    blank.title = "  ";
    EXPECT_EQ(titles_->create(blank), -1);
    EXPECT_EQ(static_cast<int32_t>(blank.token), -1);
    EXPECT_EQ(titles_->titleExists(std::string("  ")), 1);
    // A title that another list has is refused; a list may keep its own.
    EXPECT_EQ(titles_->setTitle(1, std::string("c")), 1);
    EXPECT_EQ(titles_->setTitle(1, std::string("a")), 0);
    EXPECT_EQ(titles_->setTitle(1, std::string("e")), 0);
    EXPECT_EQ(titles_->titleExists(std::string("e")), 0);
    EXPECT_EQ(titles_->tokenExists(3), 0);
    EXPECT_EQ(titles_->tokenExists(9), 1);
    EXPECT_EQ(titles_->tokenExists(kNoList), 1);
}

TEST_F(ListTables, NormalizeSetsThePostingMode) {
    // Without a secret and without 0x80, the flags gain 0x100. A usable secret leaves 0 alone,
    // 0x180 is reduced to 0x80, and a secret of one space counts as none, so 0x400 becomes 0x500.
    struct Case {
        const char* secret;
        uint32_t flags;
        uint32_t want;
    } cases[] = {{nullptr, 0, 0x100}, {"x1", 0, 0}, {"x1", 0x180, 0x80}, {" ", 0x400, 0x500}};
    for (const Case& c : cases) {
        MailingListTitleRecord r;
        r.title = "News";
        if (c.secret) r.secret = c.secret;
        r.flags = c.flags;
        r.normalize();
        EXPECT_EQ(r.flags, c.want) << (c.secret ? c.secret : "none");
        EXPECT_EQ(*r.title, "news");
    }
}

TEST_F(ListTables, ResolveAddressKinds) {
    const int32_t n = make("news", "x1", 0);
    make("open", nullptr, 0x80);
    make("closed", nullptr, 0x100);
    make("same", "same", 0);
    MailingListTitleRecord r;
    // For a list with a secret and no flags, the secret resolves to 1 and the title to 2. A list
    // with 0x80 gives 3 and one with 0x100 gives 4; a secret equal to the title also gives 3.
    // "NEWS" finds nothing, so the local part must already be in lower case.
    struct Case {
        const char* local;
        int32_t kind;
    } cases[] = {{"x1", 1},     {"news", 2}, {"NEWS", 0},   {"open", 3},
                 {"closed", 4}, {"same", 3}, {"nobody", 0}, {"", 0}};
    for (const Case& c : cases)
        EXPECT_EQ(titles_->resolveAddress(c.local, r), c.kind) << c.local;
    // Turning on 0x80 opens the list: its secret stops being an address, and its title now
    // resolves to 3.
    ASSERT_EQ(titles_->setFlags(n, 0x80, 0x80), 0);
    EXPECT_EQ(titles_->resolveAddress("x1", r), 0);
    EXPECT_EQ(titles_->resolveAddress("news", r), 3);
    EXPECT_EQ(static_cast<int32_t>(r.token), n);
}

TEST_F(ListTables, DocumentsAndUpdate) {
    const int32_t n = make("news", nullptr, 0x80);
    std::optional<std::string> doc;
    // A document that was not set is no error: the call succeeds and leaves the optional empty. An
    // unknown list gives 1.
    EXPECT_EQ(titles_->getDocument(n, 0, doc), 0);
    EXPECT_FALSE(doc);
    ASSERT_EQ(titles_->setDocument(n, 1, std::string("Bye")), 0);
    EXPECT_EQ(titles_->getDocument(n, 1, doc), 0);
    EXPECT_EQ(doc.value_or(""), "bye");
    EXPECT_EQ(titles_->getDocument(99, 1, doc), 1);
    MailingListTitleRecord r;
    // update() finds the row by token. The record's title is left unset, and the lookup by "news"
    // below shows that the stored title survives.
    r.token = static_cast<uint32_t>(n);
    r.secret = "s";
    r.flags = 0x3;
    ASSERT_EQ(titles_->update(r), 0);
    uint32_t flags = 0;
    std::optional<std::string> secret;
    int32_t number = 0;
    ASSERT_EQ(titles_->lookupTitle(std::string("news"), number, &secret, &flags), 0);
    EXPECT_EQ(number, n);
    EXPECT_EQ(secret.value_or(""), "s");
    EXPECT_EQ(flags, 0x3u);
    EXPECT_EQ(titles_->lookupTitle(std::string("none"), number), 1);
    // A failed lookup overwrites the number from the earlier success, so a stale list number
    // cannot be used by mistake.
    EXPECT_EQ(number, kNoList);
}

TEST_F(ListTables, MembersJoinOnceAndLeave) {
    EXPECT_EQ(members_->subscribe(1, email("joe", "a.example")), 0);
    // Case does not make a new member. The same code 1 also covers list number 0 and an empty
    // address.
    EXPECT_EQ(members_->subscribe(1, email("JOE", "A.example")), 1);
    EXPECT_EQ(members_->subscribe(0, email("joe", "a.example")), 1);
    EXPECT_EQ(members_->subscribe(1, email()), 1);
    EXPECT_EQ(members_->isSubscribed(1, email("joe", "a.example")), 1);
    EXPECT_EQ(members_->isSubscribed(2, email("joe", "a.example")), 0);
    // Removing an address that is not a member succeeds and leaves the existing member in place.
    EXPECT_EQ(members_->unsubscribe(1, email("ann", "a.example")), 0);
    std::vector<SubscriberAddress> all;
    EXPECT_EQ(members_->getMembers(1, all), 0);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].text(), "joe@a.example");
    EXPECT_EQ(members_->unsubscribe(1, email("joe", "a.example")), 0);
    EXPECT_EQ(members_->isSubscribed(1, email("joe", "a.example")), 0);
}

// Sixteen threads try to add the same member; checking for the row and adding it must act as one
// step, or several rows would appear.
TEST_F(ListTables, ParallelJoinsGiveOneRow) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([this] { members_->subscribe(1, email("joe", "a.example")); });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(members_->countWhere("TITLE_TOKE=1"), 1);
}

TEST_F(ListTables, CollectMembersAddsRecipientsAndSkipsUnusableRows) {
    Envelope env;
    // Starts at -1 to prove that the call sets the count to 0 for a list without members.
    int32_t count = -1;
    EXPECT_EQ(members_->collectMembers(1, env, count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(env.recipientCount(), 0u);
    ASSERT_EQ(members_->subscribe(1, email("ann", "a.example")), 0);
    // An empty host becomes "localhost" in the envelope. The member of list 2 must not be
    // collected for list 1.
    ASSERT_EQ(members_->subscribe(1, email("bob", "")), 0);
    ASSERT_EQ(members_->subscribe(1, email("<>", "b.example")), 0);
    ASSERT_EQ(members_->subscribe(1, email("cy", "c.example")), 0);
    ASSERT_EQ(members_->subscribe(2, email("dan", "d.example")), 0);
    EXPECT_EQ(members_->collectMembers(1, env, count), 0);
    std::vector<std::string> got;
    for (const auto& r : env.recipients())
        got.push_back(r->text());
    // The reported count has to match the recipients the envelope really accepted, not the rows
    // read from the table.
    EXPECT_EQ(count, static_cast<int32_t>(got.size()));
    EXPECT_NE(std::find(got.begin(), got.end(), "ann@a.example"), got.end());
    EXPECT_NE(std::find(got.begin(), got.end(), "bob@localhost"), got.end());
    EXPECT_NE(std::find(got.begin(), got.end(), "cy@c.example"), got.end());
}

} // namespace
