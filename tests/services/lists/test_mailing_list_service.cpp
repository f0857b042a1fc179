/*
 * Checks list mail from the posting to the queued copies: one helper runs the header-stripping
 * copy over temporary files, and a fixture builds the list service on the mail store tables and
 * sends it postings with real spool files. Tests make a list, keep the number it was given for
 * membership calls, and address postings and mail commands by the list's name. What happened is
 * read from the result code, the growth in spool files and the membership table.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "services/control/CurrentSettings.h"
#include "services/control/HostIdentity.h"
#include "services/control/HostPolicy.h"
#include "services/lists/MailingListService.h"
#include "tests/services/routing/MailStoreFixture.h"
#include "tier3/alias.h"

namespace {

// Runs the copy on real streams and returns what it wrote. Both files are rewound between writing
// and reading, because they share one position for both; without that the copy would start at the
// end of its input and the result would read as empty.
std::string stripped(const std::string& text, uint32_t mask) {
    std::FILE* in = std::tmpfile();
    std::FILE* out = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), in);
    std::rewind(in);
    EXPECT_EQ(copyMessageStripHeaders(out, in, mask), 0);
    std::string got;
    std::rewind(out);
    // The character is held in an int so that a 0xFF byte in the text is not taken for EOF.
    for (int c; (c = std::fgetc(out)) != EOF;)
        got += static_cast<char>(c);
    std::fclose(in);
    std::fclose(out);
    return got;
}

TEST(CopyMessageStripHeaders, DropsChosenLinesWithTheirContinuations) {
    // Each line sets a trap: continuations by blanks and by a tab, header names in odd case, a
    // Subject whose value looks like a Cc header, and a Cc line after the blank line. The last two
    // have to survive every mask.
    const std::string posting = "Received: from a\r\n  by b\r\n"
                                "cc: <x@y>,\r\n\t<z@y>\r\n"
                                "From: <joe@a.example>\r\n"
                                "MESSAGE-ID: <1@a>\r\n"
                                "Date: today\r\n"
                                "Return-Path: <joe@a.example>\r\n"
                                "Return-Receipt-To: <joe@a.example>\r\n"
                                "To: <news@own.example>\r\n"
                                "Subject: Cc: not a header\r\n"
                                "\r\n"
                                "Cc: in the body\r\n"
                                ".\r\n";
    // With 0x69 the cc line goes together with its folded second line, and so do MESSAGE-ID,
    // Return-Path and Return-Receipt-To. Adding 0x80 and 0x04 takes From and To as well. A mask of
    // 0 must give the posting back byte for byte.
    struct Case {
        uint32_t mask;
        std::string want;
    } cases[] = {
        {0x69, "Received: from a\r\n  by b\r\nFrom: <joe@a.example>\r\nDate: today\r\n"
               "To: <news@own.example>\r\nSubject: Cc: not a header\r\n\r\nCc: in the body\r\n"
               ".\r\n"},
        {0x69 | 0x80 | 0x04,
         "Received: from a\r\n  by b\r\nDate: today\r\nSubject: Cc: not a header\r\n\r\n"
         "Cc: in the body\r\n.\r\n"},
        {0, posting},
    };
    for (const Case& c : cases)
        EXPECT_EQ(stripped(posting, c.mask), c.want) << c.mask;
    // A text without its end mark gets one.
    EXPECT_EQ(stripped("Subject: s\r\n\r\nbody", 0x69), "Subject: s\r\n\r\nbody\r\n.\r\n");
}

class ListServiceTest : public MailStoreTest {
  protected:
    // The base set-up comes first because the service is built on its bag_. The policy follows the
    // published settings, and the service comes last since it is given the policy.
    void SetUp() override {
        MailStoreTest::SetUp();
        ServerSettings s(nullptr);
        s.domainName = std::string("own.example");
        settings_.publish(s);
        policy_ = std::make_unique<HostPolicy>(settings_, identity_, alias_, spam_);
        lists_ = std::make_unique<MailingListService>(*bag_, identity_, *policy_);
        ASSERT_EQ(lists_->titles().createTable(), 0);
        ASSERT_EQ(lists_->members().createTable(), 0);
        // alias_ and spam_ are constructed with the fixture, before the base set-up has run, so
        // their paths are built here, ahead of creating the alias table.
        alias_.buildPath();
        spam_.buildPath();
        ASSERT_EQ(alias_.createTable(), 0);
    }
    // Releases in the reverse order of building: the service was given the policy and the bag, so
    // it goes before both.
    void TearDown() override {
        lists_.reset();
        policy_.reset();
        MailStoreTest::TearDown();
    }
    // Returns the number that createList puts into the record's token. A failure is reported with
    // EXPECT, since ASSERT cannot be used in a function that returns a value.
    int32_t make(const char* title, uint32_t flags, const char* secret = nullptr) {
        MailingListTitleRecord r;
        r.title = title;
        if (secret) r.secret = secret;
        r.flags = flags;
        EXPECT_EQ(lists_->createList(r), 0);
        return static_cast<int32_t>(r.token);
    }
    // A posting to user@own.example from sender, with its spool file.
    int32_t post(const std::string& user, const email& sender, const std::string& subject = "hi") {
        Envelope env;
        const std::string text = "From: <" + sender.text() + ">\r\nSubject: " + subject +
                                 "\r\nTo: <" + user + "@own.example>\r\n\r\nbody\r\n.\r\n";
        DeliveryJob job;
        job.messageId = write(env, text, {{user, "own.example"}});
        job.sender = sender;
        job.recipient = email(user, "own.example");
        // Marks the message as having a Subject line, which the text above always has; the mail
        // commands are given in that line.
        job.headerFlags = 0x10;
        return lists_->processListMail(job);
    }
    // Declared before identity_, which is initialised with its address.
    CurrentSettings settings_;
    HostIdentity identity_{&settings_};
    AliasSystem alias_;
    SPAMSystem spam_;
    std::unique_ptr<HostPolicy> policy_;
    std::unique_ptr<MailingListService> lists_;
};

// Result 1 means no such list, 2 a refused posting and 0 a posting taken. The list "news" refuses
// eve under its name but takes her mail under its secret "x1". Mail with an empty sender is taken
// by the open list, yet no copy is made.
TEST_F(ListServiceTest, PostingsByKindAndMembership) {
    const int32_t secretList = make("news", 0, "x1");
    const int32_t closed = make("club", kListMembersOnly);
    const int32_t open = make("open", kListOpen);
    // Ann is the one member of each list, so an accepted posting makes exactly one copy: two new
    // files with the posting's own.
    for (int32_t n : {secretList, closed, open})
        ASSERT_EQ(lists_->subscribe(n, email("ann", "a.example")), 0);
    const email ann("ann", "a.example"), eve("eve", "e.example");
    struct Case {
        const char* to;
        email sender;
        int32_t result;
        size_t newFiles; // the posting's own spool file and the copy
    } cases[] = {
        {"nolist", eve, 1, 1}, {"news", eve, 2, 1}, {"x1", eve, 0, 2},       {"club", eve, 2, 1},
        {"club", ann, 0, 2},   {"open", eve, 0, 2}, {"open", email(), 0, 1},
    };
    for (const Case& c : cases) {
        // Measured anew for each case, because the files of earlier postings stay in the spool.
        const size_t before = spoolFiles();
        EXPECT_EQ(post(c.to, c.sender), c.result) << c.to << " " << c.sender.text();
        EXPECT_EQ(spoolFiles() - before, c.newFiles) << c.to << " " << c.sender.text();
    }
}

TEST_F(ListServiceTest, JoinAndLeaveByMail) {
    const int32_t n = make("open", kListOpen | kListJoinByMail | kListLeaveByMail);
    const email carol("carol", "c.example");
    const size_t before = spoolFiles();
    EXPECT_EQ(post("open", carol, "SUB"), 0);
    EXPECT_EQ(lists_->members().isSubscribed(n, carol), 1);
    EXPECT_EQ(spoolFiles() - before, 2u); // the mail and the answer, no copy
    // A member's second join is no command: the mail is distributed.
    EXPECT_EQ(post("open", carol, "subscribe"), 0);
    EXPECT_EQ(post("open", carol, "unsub"), 0);
    EXPECT_EQ(lists_->members().isSubscribed(n, carol), 0);
    // More words after the command make it an ordinary subject. The list is open, so the mail is
    // still taken with 0, but carol stays outside.
    EXPECT_EQ(post("open", carol, "subscribe me"), 0);
    EXPECT_EQ(lists_->members().isSubscribed(n, carol), 0);
}

TEST_F(ListServiceTest, NoListJoinsOrFeedsItself) {
    const int32_t open = make("open", kListOpen | kListJoinByMail);
    make("other", kListOpen);
    // With 1 as the last argument the list's own flags decide, and "other" was made without
    // kListJoinByMail. The next two requests are refused for the address instead: it is another
    // list's, and "localhost" counts as this host just as own.example does.
    EXPECT_EQ(lists_->requestSubscribe("other", email("x", "a.example"), 1),
              MailingListService::kCommandNotAllowed);
    EXPECT_EQ(lists_->requestSubscribe("open", email("other", "own.example"), 1),
              MailingListService::kCommandNotAllowed);
    EXPECT_EQ(lists_->requestSubscribe("open", email("other", "localhost"), 1),
              MailingListService::kCommandNotAllowed);
    EXPECT_EQ(lists_->requestSubscribe("open", email("x", "a.example"), 1), 0);
    EXPECT_EQ(lists_->requestSubscribe("none", email("x", "a.example"), 1), 1);
    // Its own address posting to it.
    EXPECT_EQ(post("open", email("open", "own.example"), "sub"), 2);
    EXPECT_EQ(lists_->members().isSubscribed(open, email("open", "own.example")), 0);
    // Administration may still subscribe anyone.
    EXPECT_EQ(lists_->subscribe(open, email("y", "a.example")), 0);
    EXPECT_EQ(lists_->requestUnsubscribe("open", email("y", "a.example"), 1),
              MailingListService::kCommandNotAllowed);
    // The same request that was refused with 1 goes through with 0, although the list lacks
    // kListLeaveByMail.
    EXPECT_EQ(lists_->requestUnsubscribe("open", email("y", "a.example"), 0), 0);
}

TEST_F(ListServiceTest, DeletedListLeavesNoMembersForTheReusedNumber) {
    const int32_t n = make("a", kListOpen);
    ASSERT_EQ(lists_->subscribe(n, email("ann", "a.example")), 0);
    EXPECT_EQ(lists_->deleteList(n), 0);
    // The freed number is given out again at once. Had the deletion left ann's row behind, she
    // would now be a member of "b" without ever joining it.
    EXPECT_EQ(make("b", kListOpen), n);
    EXPECT_EQ(lists_->members().isSubscribed(n, email("ann", "a.example")), 0);
}

} // namespace
