/*
 * Checks the three tables behind automatic replies: rules that map a user and subject to a
 * document name, the documents with their message ids, and mailbox aliases. A rule lookup tries
 * the exact subject and falls back to the user's "*" rule. The document it names leads to a
 * message id, which swapMessage replaces while handing back the old one. In all three tables 0
 * means done or found, and 1 means a duplicate on insert or no match on lookup. The tables share
 * one global mail directory, which the fixture points at a scratch directory for each test.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tests/foundation/TestSupport.h"
#include "tier3/RuleTables.h"

namespace {

// Reads the file with a separate script, so a layout mistake that the table code makes in both
// writing and reading would still show.
std::string dbfreadListing(const std::string& dbf) {
    return runCommand(std::string("/usr/bin/python3 ") + QUILLON_SOURCE_DIR +
                      "/tests/tier3/dbf_read.py '" + dbf + "'");
}

// Subjects that hold both quote kinds and operator text of the filter language.
const char* const kQuoteTricks[] = {"a' .OR. \"b", "x\" .OR. USER='y"};

class ReplyTables : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name into this array, so it cannot be a string literal. The
        // slash is added afterwards because file names are appended directly to the directory.
        char tmpl[] = "/tmp/quillon-rules.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = std::string(tmpl) + "/";
        setMailDirectory(dir_);
        rules_ = std::make_unique<AutoMailBackBase>();
        docs_ = std::make_unique<DocBase>();
        aliases_ = std::make_unique<MailBoxAlias>();
        for (GenericDatabase* t : {static_cast<GenericDatabase*>(rules_.get()),
                                   static_cast<GenericDatabase*>(docs_.get()),
                                   static_cast<GenericDatabase*>(aliases_.get())})
            ASSERT_EQ(t->createTable(), 0);
    }
    void TearDown() override {
        // The tables are released before their directory is removed, and the global directory
        // setting is put back so that later tests do not point at a deleted path.
        aliases_.reset();
        docs_.reset();
        rules_.reset();
        setMailDirectory("./");
        // With an error code, a failed removal is ignored instead of throwing out of TearDown.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    int32_t rule(const char* user, const char* subject, const char* doc, uint32_t flag = 0) {
        AutoMailBackRecord r;
        r.user = user;
        r.subject = subject;
        r.docName = doc;
        r.flag = flag;
        return rules_->insert(r);
    }
    // Leaves the remark absent when none is given, which is not the same as storing an empty one.
    int32_t document(const char* name, const char* remark = nullptr) {
        DocumentRecord r;
        r.name = name;
        if (remark) r.remark = remark;
        return docs_->insert(r);
    }
    int32_t alias(const char* name, const char* fwdUser, const char* fwdHost) {
        MailBoxAliasRecord r;
        r.user = name;
        r.fullName = "Sales desk";
        r.fwdUser = fwdUser;
        r.fwdHost = fwdHost;
        return aliases_->insert(r);
    }
    // The DOCUNAME findRule gives for the user and subject, or "<result>".
    std::string found(const char* user, const std::string& subject) {
        AutoMailBackRecord r;
        r.user = user;
        r.subject = subject;
        // The record is both question and answer: user and subject select the rule, and findRule
        // fills in the document name. A failure is put in angle brackets so that it cannot be
        // mistaken for a name used in these tests.
        const int32_t result = rules_->findRule(r);
        if (result != 0) return "<" + std::to_string(result) + ">";
        return r.docName.value_or("<none>");
    }

    std::string dir_;
    std::unique_ptr<AutoMailBackBase> rules_;
    std::unique_ptr<DocBase> docs_;
    std::unique_ptr<MailBoxAlias> aliases_;
};

TEST_F(ReplyTables, FieldLayoutsAsDbfreadReadsThem) {
    ASSERT_EQ(rule("ann", "Price list", "price", 7), 0);
    ASSERT_EQ(document("price", "What it costs"), 0);
    // The id is set through swapMessage after the insert, which is how the listing comes to show
    // 1, 2 and 3.
    MessageId id(1, 2, 3);
    ASSERT_EQ(docs_->swapMessage(std::string("price"), id), 0);
    ASSERT_EQ(alias("sales", "bob", "example.net"), 0);
    EXPECT_EQ(dbfreadListing(dir_ + "AutoMailBackBase.DBF"),
              "USER:C:64\tSUBJECT:M:4\tDOCUNAME:C:64\tFLAG:N:11\n"
              "ann\tPrice list\tprice\t7\ndeleted 0\n");
    EXPECT_EQ(dbfreadListing(dir_ + "Documents.DBF"),
              "NAME:C:64\tREMARK:M:4\tRETR_COUNT:N:11\tFLAG:N:11\tMSGID1:N:11\tMSGID2:N:11\t"
              "MSGID3:N:11\nprice\tWhat it costs\t0\t0\t1\t2\t3\ndeleted 0\n");
    EXPECT_EQ(dbfreadListing(dir_ + "MailBoxAlias.DBF"),
              "USER:C:64\tFULLNAME:M:4\tFWDUSER:C:64\tFWDHOST:C:64\n"
              "sales\tSales desk\tbob\texample.net\ndeleted 0\n");
}

TEST_F(ReplyTables, ExactSubjectWinsOverTheAnyRule) {
    // The "*" rule goes in first, so a lookup that took the first fitting row would return "any"
    // for every subject of ann.
    ASSERT_EQ(rule("ann", "*", "any"), 0);
    ASSERT_EQ(rule("ann", "Price list", "price"), 0);
    ASSERT_EQ(rule("bob", "hello", "greeting"), 0);
    ASSERT_EQ(rule("quote", kQuoteTricks[0], "first"), 0);
    ASSERT_EQ(rule("quote", kQuoteTricks[1], "second"), 0);
    ASSERT_EQ(rule("quote", "it's \"here\"", "third"), 0);
    // ann has a "*" rule, so her misses end there, while bob and quote have none and get 1. The
    // subjects a, b and x are fragments of the quote texts and would match if the filter broke
    // those texts apart.
    struct Case {
        const char* user;
        std::string subject;
        const char* want;
    } cases[] = {
        {"ann", "Price list", "price"},
        {"ann", "price list", "any"}, // the subject compares exactly
        {"ann", "Price", "any"},      // no prefix match
        {"ann", "*", "any"},
        {"bob", "hello", "greeting"},
        {"bob", "hello there", "<1>"},
        {"carl", "*", "<1>"},
        {"quote", kQuoteTricks[0], "first"},
        {"quote", kQuoteTricks[1], "second"},
        {"quote", "it's \"here\"", "third"},
        {"quote", "a", "<1>"},
        {"quote", "b", "<1>"},
        {"quote", "x", "<1>"},
        {"quote", "*", "<1>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(found(c.user, c.subject), c.want) << c.user << " [" << c.subject << "]";
    // The subject's operator text never reaches another user's rules.
    EXPECT_EQ(found("y", kQuoteTricks[1]), "<1>");

    // The result is 0 when the user has at least one rule. Empty, blank and absent names all give
    // 1.
    struct Has {
        TextValue user;
        int32_t want;
    } has[] = {{std::string("ann"), 0}, {std::string("quote"), 0}, {std::string("carl"), 1},
               {std::string(""), 1},    {std::string("  "), 1},    {std::nullopt, 1}};
    for (const Has& h : has)
        EXPECT_EQ(rules_->hasRules(h.user), h.want) << h.user.value_or("<none>");
}

TEST_F(ReplyTables, SetDocumentChangesOnlyTheNamedRule) {
    ASSERT_EQ(rule("ann", "*", "any"), 0);
    ASSERT_EQ(rule("ann", kQuoteTricks[0], "first"), 0);
    // Here "*" names the rule stored under that subject and does not act as a wildcard. The
    // subject "nothing" has no rule of its own, so the call gives 1 and does not fall back to the
    // "*" rule as findRule would.
    struct Case {
        const char* subject;
        const char* doc;
        int32_t want;
    } cases[] = {{kQuoteTricks[0], "changed", 0}, {"*", "other", 0}, {"nothing", "x", 1}};
    for (const Case& c : cases) {
        AutoMailBackRecord r;
        r.user = "ann";
        r.subject = c.subject;
        r.docName = c.doc;
        EXPECT_EQ(rules_->setDocument(r), c.want) << c.subject;
    }
    EXPECT_EQ(found("ann", kQuoteTricks[0]), "changed");
    EXPECT_EQ(found("ann", "anything"), "other");
    EXPECT_EQ(found("ann", "nothing"), "other");
    // Still two rows, so the documents were changed in place and no rule was added. The filter
    // pads ann with 61 blanks to fill the 64 characters of the field.
    EXPECT_EQ(rules_->countWhere("USER='ann" + std::string(61, ' ') + "'"), 2);
}

TEST_F(ReplyTables, DuplicateKeysAreRefused) {
    ASSERT_EQ(rule("ann", "*", "any"), 0);
    ASSERT_EQ(document("price"), 0);
    ASSERT_EQ(alias("sales", "bob", "example.net"), 0);
    // The inserts run while this array is being built, and a braced list is evaluated from first
    // to last. The order matters: the second quote subject is a duplicate only because the entry
    // before it was stored.
    struct Case {
        const char* what;
        int32_t result;
        int32_t want;
    } cases[] = {
        {"same user and subject", rule("ann", "*", "other"), 1},
        {"same user, other subject", rule("ann", "hello", "other"), 0},
        {"other user, same subject", rule("bob", "*", "any"), 0},
        {"quote subject", rule("ann", kQuoteTricks[0], "q"), 0},
        {"quote subject again", rule("ann", kQuoteTricks[0], "q2"), 1},
        {"same document name", document("price", "again"), 1},
        {"other document name", document("prices"), 0},
        {"same alias", alias("sales", "carl", "example.org"), 1},
        {"other alias", alias("sale", "carl", "example.org"), 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.result, c.want) << c.what;
    // The first "*" rule and the three accepted inserts make 4, so the refused ones left no row
    // behind. For documents it is price and prices, which makes 2.
    EXPECT_EQ(rules_->countWhere("FLAG=0"), 4);
    EXPECT_EQ(docs_->countWhere("FLAG=0"), 2);
}

TEST_F(ReplyTables, BlankNamesExistNowhere) {
    ASSERT_EQ(document("price"), 0);
    ASSERT_EQ(alias("sales", "bob", "example.net"), 0);
    // Here 0 means that the name exists. Documents and aliases are looked up separately, so each
    // name is found in one table only, and "pric" shows that the start of a name is not enough.
    struct Case {
        TextValue name;
        int32_t doc, alias;
    } cases[] = {{std::string("price"), 0, 1}, {std::string("sales"), 1, 0},
                 {std::string("pric"), 1, 1},  {std::string(""), 1, 1},
                 {std::string("   "), 1, 1},   {std::nullopt, 1, 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(docs_->exists(c.name), c.doc) << c.name.value_or("<none>");
        EXPECT_EQ(aliases_->exists(c.name), c.alias) << c.name.value_or("<none>");
    }
}

TEST_F(ReplyTables, SwapMessageGivesBackTheStoredId) {
    ASSERT_EQ(document("price"), 0);
    // Returns the stored id together with hasMessage, so the checks below cover both. A new
    // document gives an empty id and 0.
    auto read = [&]() {
        DocumentRecord r;
        r.name = "price";
        EXPECT_EQ(docs_->get(r), 0);
        return std::make_pair(r.messageId(), r.hasMessage);
    };
    EXPECT_EQ(read(), std::make_pair(MessageId(), uint32_t(0)));

    // The last part is above the signed 32-bit range and has to come back unchanged from a signed
    // field.
    MessageId id(0x11, 0x22, 0xFFFFFFF0);
    ASSERT_EQ(docs_->swapMessage(std::string("price"), id), 0);
    EXPECT_EQ(id, MessageId()); // no text before
    EXPECT_EQ(read(), std::make_pair(MessageId(0x11, 0x22, 0xFFFFFFF0), uint32_t(1)));

    MessageId next(4, 5, 6);
    // The argument goes both ways: it brings 4, 5, 6 in and leaves with the id stored before, so
    // the caller learns which message was replaced.
    ASSERT_EQ(docs_->swapMessage(std::string("price"), next), 0);
    EXPECT_EQ(next, MessageId(0x11, 0x22, 0xFFFFFFF0));
    EXPECT_EQ(read(), std::make_pair(MessageId(4, 5, 6), uint32_t(1)));

    // Without the document the caller's id stays.
    MessageId kept(7, 8, 9);
    EXPECT_EQ(docs_->swapMessage(std::string("none"), kept), 1);
    EXPECT_EQ(kept, MessageId(7, 8, 9));

    // A swap back to no text clears hasMessage.
    MessageId none;
    ASSERT_EQ(docs_->swapMessage(std::string("price"), none), 0);
    EXPECT_EQ(read(), std::make_pair(MessageId(), uint32_t(0)));
}

TEST(ReplyRecords, AliasForwardTakesNoBlankTexts) {
    MailBoxAliasRecord r;
    r.setForward(std::string("  "), std::string("example.net"));
    EXPECT_FALSE(r.fwdUser.has_value());
    EXPECT_EQ(r.fwdHost, "example.net");
    // Each call replaces both halves. The host from the first call is gone after this one, and a
    // blank or absent half does not keep the other from being set.
    r.setForward(std::string("bob"), std::nullopt);
    EXPECT_EQ(r.fwdUser, "bob");
    EXPECT_FALSE(r.fwdHost.has_value());
}

} // namespace
