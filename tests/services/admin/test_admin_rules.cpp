// The administration of mailing lists and their members, documents and the
// document prefix, auto-reply rules and external modules, byte for byte against
// the real services and tables in a private mail directory; the instance's prefix
// value and its save are a stand-in that can be made to fail.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "services/admin/AdminSession.h"
#include "services/control/CurrentSettings.h"
#include "services/control/HostIdentity.h"
#include "services/control/HostPolicy.h"
#include "services/control/ServerSettings.h"
#include "services/lists/MailingListService.h"
#include "services/local/AutoMailBack.h"
#include "services/local/DocumentSystem.h"
#include "tests/services/admin/AdminTestSupport.h"
#include "tests/services/routing/MailStoreFixture.h"
#include "tier3/MailingList.h"
#include "tier3/RuleTables.h"
#include "tier3/alias.h"

namespace {

using namespace admintest;

// Each field has a default, so a case names only what it is about and the rest goes out as zero or
// empty text.
struct ListFields {
    uint32_t token = 0;
    std::string title = {}, secret = {};
    uint32_t flags = 0;
    std::string join = {}, leave = {};
};

// A MailingListTitleRecord as a client sends it.
std::string list(const ListFields& f) {
    // The order here is the order on the wire. The number comes first even when a list is created,
    // where the service picks its own.
    return u32(f.token) + str(f.title) + str(f.secret) + u32(f.flags) + str(f.join) + str(f.leave);
}

// An AutoMailBackRecord or an ExternalModuleRecord: three texts and a number.
std::string rule(const std::string& a, const std::string& b, const std::string& c,
                 uint32_t flag = 0) {
    // Shared by operations 80 and 83 as user, subject, document, and by 101 and 103 as user, path,
    // command line.
    return str(a) + str(b) + str(c) + u32(flag);
}

// Builds the real list, document, auto-reply and module objects over the base fixture's store and
// drives them through one AdminSession. Requests go in as bytes; results are checked in the reply
// and, where a reply could hide something, in the tables themselves.
class AdminRulesTest : public MailStoreTest {
  protected:
    void SetUp() override {
        // The base must run first: the services below are built on its bag_.
        MailStoreTest::SetUp();
        ServerSettings s(nullptr);
        s.domainName = std::string("own.example");
        settings_.publish(s);
        policy_ = std::make_unique<HostPolicy>(settings_, identity_, aliasHosts_, spamHosts_);
        lists_ = std::make_unique<MailingListService>(*bag_, identity_, *policy_);
        documents_ = std::make_unique<DocumentSystem>(*bag_, identity_, settings_);
        autoReplies_ = std::make_unique<AutoMailBack>(*documents_);
        // The element type is spelled out because the five pointers have different table types. A
        // failed assertion here leaves SetUp early with admin_ still null, and gtest then skips
        // the test body.
        for (GenericDatabase* t : std::vector<GenericDatabase*>{
                 &lists_->titles(), &lists_->members(), &documents_->table(),
                 &autoReplies_->table(), &modules_}) {
            t->buildPath();
            ASSERT_EQ(t->createTable(), 0);
        }
        // Only what these operations need is filled in. The session gets plain pointers, so the
        // fixture keeps ownership and must keep the objects alive as long as admin_.
        AdminContext context;
        context.lists = lists_.get();
        context.documents = documents_.get();
        context.autoReplies = autoReplies_.get();
        context.modules = &modules_;
        context.documentPrefix = [this] { return instancePrefix_; };
        // The value and the counter change before the result is returned, so with saveWorks_ false
        // the new prefix is still in instancePrefix_ and the attempt is still counted.
        context.saveDocumentPrefix = [this](const std::string& prefix) {
            instancePrefix_ = prefix;
            ++saves_;
            return saveWorks_;
        };
        admin_ = std::make_unique<AdminSession>(std::move(context));
    }
    void TearDown() override {
        // Users go before what they use: the session points at the other services, autoReplies_
        // refers to documents_, and lists_ refers to policy_. All of them go before the base takes
        // down the store.
        admin_.reset();
        autoReplies_.reset();
        documents_.reset();
        lists_.reset();
        policy_.reset();
        MailStoreTest::TearDown();
    }
    std::string session(const std::string& request) { return admintest::session(*admin_, request); }
    std::string ops(const std::string& requests) { return admintest::ops(*admin_, requests); }
    // The records that a listing operation sends, which take its whole reply.
    template <class Record> std::vector<RefPtr<Record>> listed(uint16_t code) {
        // The reply must be exactly the records: a byte left over after the last one fails the
        // check, so a stray status or an extra field cannot go unnoticed.
        const std::string reply = ops(u16(code));
        size_t used = 0;
        auto out = records<Record>(reply, &used);
        EXPECT_EQ(used, reply.size()) << code;
        return out;
    }
    std::vector<RefPtr<MailingListTitleRecord>> lists() {
        return listed<MailingListTitleRecord>(30);
    }
    // A failed select gives -1, so a table that cannot be read does not pass for an empty one
    // where a test expects 0.
    int32_t count(GenericDatabase& table) {
        ObjectArray rows;
        return table.selectAll(rows) < 0 ? -1 : rows.count();
    }

    // The plain members stand before policy_ and the services, which refer to them, so they are
    // built earlier and destroyed later. identity_ is initialised with the address of settings_.
    CurrentSettings settings_;
    HostIdentity identity_{&settings_};
    AliasSystem aliasHosts_;
    SPAMSystem spamHosts_;
    ExternalModule modules_;
    std::unique_ptr<HostPolicy> policy_;
    std::unique_ptr<MailingListService> lists_;
    std::unique_ptr<DocumentSystem> documents_;
    std::unique_ptr<AutoMailBack> autoReplies_;
    std::unique_ptr<AdminSession> admin_;
    // The two prefix callbacks read and write this string. It is kept apart from the prefix in
    // documents_, so a test can tell whether both were changed.
    std::string instancePrefix_;
    int saves_ = 0;
    bool saveWorks_ = true;
};

} // namespace

TEST_F(AdminRulesTest, ListsAreNumberedFromOneAndRefusedByName) {
    // With no lists the reply is a zero count and nothing after it; a listing carries no status.
    EXPECT_EQ(ops(u16(30)), u32(0));
    // The client's number is never taken; a blank or taken name creates nothing.
    EXPECT_EQ(ops(u16(31) + list({.token = 55, .title = "  "}) + u16(31) +
                  list({.token = 55, .title = "News", .secret = "X1"}) + u16(31) +
                  list({.title = "NEWS"}) + u16(31) + list({.title = "club"})),
              u32(0x7FFFFFFF) + kRefused + u32(1) + kDone + u32(0xFFFFFFFF) + kRefused + u32(2) +
                  kDone);
    // Two of the four requests created a list. "NEWS" was refused because names are stored in
    // lower case and "News" already held that one; the refused requests used up no number, so
    // "club" got 2.
    auto all = listed<MailingListTitleRecord>(30);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]->token, 1u);
    EXPECT_EQ(all[0]->title, "news");
    EXPECT_EQ(all[0]->secret, "x1"); // the client sees the secret name
    EXPECT_EQ(all[0]->flags, 0u);    // secret-address
    EXPECT_EQ(all[1]->title, "club");
    // The empty secret name comes back as an absent text.
    EXPECT_FALSE(all[1]->secret);
    EXPECT_EQ(all[1]->flags, kListMembersOnly); // no secret name: members-only

    // The lowest free number is taken again.
    EXPECT_EQ(ops(u16(32) + u32(1) + u16(31) + list({.title = "third"})), kDone + u32(1) + kDone);
}

// List 1 takes the changes. List 2 is there to make a name clash and to show that changes to its
// neighbour leave it alone.
TEST_F(AdminRulesTest, ChangesOfOneList) {
    // Created with kListOpen so that the masked flag change below has a bit to preserve.
    ASSERT_EQ(ops(u16(31) + list({.title = "news", .flags = kListOpen})), u32(1) + kDone);
    ASSERT_EQ(ops(u16(31) + list({.title = "club"})), u32(2) + kDone);
    // The cases run in order on the same list and their effects add up; the state is checked once
    // after the loop. Operation 35 takes the list, a mask and a value: with mask 0x3 and value 0x7
    // the two low bits are set, and bit 0x4 of the value is not taken.
    struct Case {
        const char* what;
        std::string request;
        std::string reply;
    } cases[] = {
        {"rename", u16(33) + u32(1) + str("Daily"), kDone},
        {"rename to a blank name", u16(33) + u32(1) + str("  "), kRefused},
        {"rename to another list's name", u16(33) + u32(1) + str("club"), kRefused},
        {"rename no list", u16(33) + u32(9) + str("other"), kRefused},
        {"secret name", u16(34) + u32(1) + str("Hidden"), kDone},
        {"secret name of no list", u16(34) + u32(9) + str("x"), kRefused},
        {"flags", u16(35) + u32(1) + u32(0x3) + u32(0x7), kDone},
        {"flags of no list", u16(35) + u32(9) + u32(1) + u32(1), kRefused},
        {"documents", u16(36) + u32(1) + str("Welcome") + str("Bye"), kDone},
        {"documents of no list", u16(36) + u32(9) + str("a") + str("b"), kRefused},
        {"update without a name", u16(37) + list({.token = 1}), kRefused},
        {"update of no list", u16(37) + list({.token = 9, .title = "x"}), kRefused},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ops(c.request), c.reply) << c.what;
    auto all = lists();
    ASSERT_EQ(all.size(), 2u);
    // The refused renames came after "Daily" and left it in place.
    EXPECT_EQ(all[0]->title, "daily");
    EXPECT_EQ(all[0]->secret, "hidden");
    // The kListOpen given at creation survives, because the flag change touches only the bits in
    // its mask.
    EXPECT_EQ(all[0]->flags, kListOpen | 0x3);
    EXPECT_EQ(all[0]->joinDocument, "welcome");
    EXPECT_EQ(all[0]->leaveDocument, "bye");
    EXPECT_EQ(all[1]->title, "club");

    // An update takes everything but the number and the public name.
    EXPECT_EQ(ops(u16(37) + list({.token = 1,
                                  .title = "ignored",
                                  .secret = "Other",
                                  .flags = 0x10,
                                  .join = "Hello"})),
              kDone);
    // The number in the record chose the list; the title "ignored" was not stored.
    all = lists();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]->title, "daily");
    EXPECT_EQ(all[0]->secret, "other");
    // Unlike operation 35, an update has no mask: 0x10 replaces the whole value and the earlier
    // kListOpen and 0x3 bits are gone.
    EXPECT_EQ(all[0]->flags, 0x10u);
    EXPECT_EQ(all[0]->joinDocument, "hello");
    // The update left this text empty, which clears the earlier "bye" instead of keeping it.
    EXPECT_FALSE(all[0]->leaveDocument);
}

TEST_F(AdminRulesTest, MembersJoinLeaveAndGoWithTheirList) {
    ASSERT_EQ(ops(u16(31) + list({.title = "news"})), u32(1) + kDone);
    // No members, and no such list: the count alone.
    EXPECT_EQ(ops(u16(40) + u32(1) + u16(40) + u32(9)), u32(0) + u32(0));
    // Five joins in one session: Ann is stored, the same address in lower case is a duplicate,
    // list 9 does not exist, an empty address is refused, and Bob is stored. A refusal does not
    // end the session, so the last join still works.
    EXPECT_EQ(ops(u16(41) + u32(1) + addr("Ann", "A.Example") + u16(41) + u32(1) +
                  addr("ann", "a.example") + u16(41) + u32(9) + addr("bob", "b.example") + u16(41) +
                  u32(1) + addr("", "") + u16(41) + u32(1) + addr("bob", "b.example")),
              kDone + kRefused + kRefused + kRefused + kDone);
    // The reply is a count followed by the addresses, which are held in lower case in both the
    // name and the domain.
    EXPECT_EQ(ops(u16(40) + u32(1)), u32(2) + addr("ann", "a.example") + addr("bob", "b.example"));
    // "ANN" finds the member stored as "ann". Bob's removal is refused because it names list 9; he
    // is a member of list 1.
    EXPECT_EQ(ops(u16(42) + u32(1) + addr("ANN", "a.example") + u16(42) + u32(9) +
                  addr("bob", "b.example")),
              kDone + kRefused);
    EXPECT_EQ(ops(u16(40) + u32(1)), u32(1) + addr("bob", "b.example"));

    // Bob is still a member at this point, so the deletion has a member row to clear.
    EXPECT_EQ(ops(u16(32) + u32(1)), kDone);
    EXPECT_EQ(ops(u16(30)), u32(0));
    // Read from the table itself, since operation 40 sends a zero count for a list that does not
    // exist and would not show rows left behind.
    EXPECT_EQ(count(lists_->members()), 0);
}

TEST_F(AdminRulesTest, Documents) {
    // The second request differs only in case and remark and is refused, so the name alone decides
    // what is a duplicate. The third has a blank name.
    EXPECT_EQ(ops(u16(90) + str("Price") + str("Our Prices") + u16(90) + str("price") + str("") +
                  u16(90) + str(" ") + str("x")),
              kDone + kRefused + kRefused);
    auto all = listed<DocumentRecord>(91);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]->name, "price");
    // The remark is folded to lower case as well, not just the name.
    EXPECT_EQ(all[0]->remark, "our prices");
    // Adding a document by name and remark attaches no message to it.
    EXPECT_EQ(all[0]->hasMessage, 0u);
    // The name is matched without regard to case. The second removal is refused because the first
    // already took the document, which differs from operation 2, where deleting an unknown user is
    // reported as done.
    EXPECT_EQ(ops(u16(92) + str("PRICE") + u16(92) + str("price") + u16(92) + str("")),
              kDone + kRefused + kRefused);
    EXPECT_EQ(ops(u16(91)), u32(0));
}

TEST_F(AdminRulesTest, TheDocumentPrefix) {
    // An absent prefix is sent as a text of length zero.
    EXPECT_EQ(ops(u16(93)), u16(0));
    // Exactly at the limit; the case with one more "p" is the first length over it.
    const std::string longest(DocumentSystem::kMaxPrefix, 'p');
    // Each case starts from the prefix the one before it left. The refused one therefore expects
    // "doc-" from the first case, and no save, because the length is checked before anything is
    // stored.
    struct Case {
        const char* what;
        std::string text;
        std::string reply;
        std::string prefix; // in force and in the instance value afterwards
        int saves;
    } cases[] = {
        {"lower-cased", "Doc-", kDone, "doc-", 1},
        {"too long for the documents", longest + "p", kRefused, "doc-", 0},
        {"the longest held", longest, kDone, longest, 1},
        {"blank", "   ", kDone, "", 1},
        {"absent", "", kDone, "", 1},
    };
    for (const Case& c : cases) {
        // Cleared for each case so that the count is that of one request.
        saves_ = 0;
        EXPECT_EQ(ops(u16(94) + str(c.text)), c.reply) << c.what;
        // The prefix is checked in three places: the document service, the instance value, and the
        // reply to operation 93. A change that reached only one of them would fail.
        EXPECT_EQ(documents_->prefix(), c.prefix) << c.what;
        EXPECT_EQ(instancePrefix_, c.prefix) << c.what;
        EXPECT_EQ(saves_, c.saves) << c.what;
        EXPECT_EQ(ops(u16(93)), str(c.prefix)) << c.what;
    }
    // A failed save leaves the change in force; the client is told it is done.
    saveWorks_ = false;
    EXPECT_EQ(ops(u16(94) + str("New-")), kDone);
    EXPECT_EQ(documents_->prefix(), "new-");
}

TEST_F(AdminRulesTest, AutoReplyRules) {
    // A rule needs a user and an existing document.
    EXPECT_EQ(ops(u16(80) + rule("Joe", "Price List", "price", 7)), kRefused);
    // Added through the service, since only the rule operations are under test here. The request
    // refused above is accepted once the document exists.
    ASSERT_EQ(documents_->addDocument(std::string("price"), std::nullopt), 0);
    // The second rule has the same user and subject as the first once "Joe" is folded, so it is
    // refused. The third has no user. The fourth is a different rule for the same user, because
    // its subject is blank.
    EXPECT_EQ(ops(u16(80) + rule("Joe", "Price List", "price", 7) + u16(80) +
                  rule("joe", "Price List", "price") + u16(80) + rule("", "x", "price") + u16(80) +
                  rule("joe", "", "price")),
              kDone + kRefused + kRefused + kDone);
    auto all = listed<AutoMailBackRecord>(81);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]->user, "joe");
    // The subject keeps its capitals while the user name is lower-cased.
    EXPECT_EQ(all[0]->subject, "Price List");
    EXPECT_EQ(all[0]->docName, "price");
    EXPECT_EQ(all[0]->flag, 7u);
    EXPECT_EQ(all[1]->subject, "*"); // a blank subject answers any subject

    // A change is held to the same condition as an addition: the new document must exist. The same
    // request passes after it is added.
    EXPECT_EQ(ops(u16(83) + rule("JOE", "Price List", "other")), kRefused);
    ASSERT_EQ(documents_->addDocument(std::string("other"), std::nullopt), 0);
    EXPECT_EQ(ops(u16(83) + rule("JOE", "Price List", "other")), kDone);
    all = listed<AutoMailBackRecord>(81);
    // The change rewrote the rule found by user and subject; it did not add a third one.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]->docName, "other");

    // A rule is removed by its subject as it was stored, in its own case.
    EXPECT_EQ(ops(u16(82) + str("Joe") + str("Price List") + u16(82) + str("joe") + str("") +
                  u16(82) + str("") + str("x")),
              kDone + kDone + kRefused);
    // Both rules are gone, so the empty subject in the second removal did reach the rule stored as
    // "*".
    EXPECT_EQ(ops(u16(81)), u32(0));
}

TEST_F(AdminRulesTest, ExternalModules) {
    // The path must be absolute and the user must be given. The last request is refused although
    // its path is valid, because joe already has a module: a user holds one at most.
    EXPECT_EQ(ops(u16(101) + rule("Joe", "bin/relative", "") + u16(101) +
                  rule("", "/bin/true", "") + u16(101) +
                  rule("Joe", "/usr/bin/filter", "-q --all", 3) + u16(101) +
                  rule("joe", "/bin/true", "")),
              kRefused + kRefused + kDone + kRefused);
    auto all = listed<ExternalModuleRecord>(100);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]->user, "joe");
    EXPECT_EQ(all[0]->modulePath, "/usr/bin/filter");
    EXPECT_EQ(all[0]->cmdLine, "-q --all");
    EXPECT_EQ(all[0]->flag, 3u);

    // A change checks the path just as an addition does. The second request sends an empty command
    // line and flag 5.
    EXPECT_EQ(
        ops(u16(103) + rule("JOE", "relative", "") + u16(103) + rule("JOE", "/bin/cat", "", 5)),
        kRefused + kDone);
    all = listed<ExternalModuleRecord>(100);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]->modulePath, "/bin/cat");
    EXPECT_EQ(all[0]->cmdLine, "-q --all"); // an absent text leaves its field as it was
    EXPECT_EQ(all[0]->flag, 5u);
    // An empty user name is refused; "JOE" removes the module stored under "joe".
    EXPECT_EQ(ops(u16(102) + str("") + u16(102) + str("JOE")), kRefused + kDone);
    EXPECT_EQ(ops(u16(100)), u32(0));
}

// A request that is not read whole is not carried out, and the session ends.
TEST_F(AdminRulesTest, CutRequestsChangeNothing) {
    // One list and a prefix are set up first, so a request that was half carried out would have
    // something to damage.
    ASSERT_EQ(ops(u16(31) + list({.title = "news"})), u32(1) + kDone);
    ASSERT_EQ(ops(u16(94) + str("doc-")), kDone);
    // Both records are valid when whole, so it is the cut alone that stops them.
    const std::string oneList = list({.title = "other"});
    const std::string oneModule = rule("joe", "/bin/true", "");
    // The cuts fall inside a number, inside a text and between fields. The length of a text counts
    // its closing zero: length 4 with the three bytes of "new" is one byte short.
    struct Case {
        const char* what;
        std::string request;
    } cases[] = {
        {"half a list", u16(31) + oneList.substr(0, oneList.size() - 2)},
        {"rename without its name", u16(33) + u32(1)},
        {"flags without the value", u16(35) + u32(1) + u32(1)},
        {"documents without the leaving one", u16(36) + u32(1) + str("welcome")},
        {"member without its domain", u16(41) + u32(1) + str("ann")},
        {"members of half a number", u16(40) + u16(0)},
        {"document without its remark", u16(90) + str("price")},
        {"prefix without its zero", u16(94) + u16(4) + "new"},
        {"half a module", u16(101) + oneModule.substr(0, oneModule.size() - 1)},
        {"rule removal without its subject", u16(82) + str("joe")},
    };
    for (const Case& c : cases) {
        // An empty reply means that not even a refusal is sent; a refusal would suggest that the
        // session goes on.
        EXPECT_EQ(session(c.request), "") << c.what;
        // The same AdminSession must still serve a new request after the broken one.
        auto all = lists();
        ASSERT_EQ(all.size(), 1u) << c.what;
        EXPECT_EQ(all[0]->title, "news") << c.what;
        // This and the flags below are what the cut operations 36 and 35 would have changed.
        EXPECT_FALSE(all[0]->joinDocument) << c.what;
        EXPECT_EQ(all[0]->flags, kListMembersOnly) << c.what;
        // The tables are counted directly, so a row stored before the missing bytes were noticed
        // would show up.
        EXPECT_EQ(count(lists_->members()), 0) << c.what;
        EXPECT_EQ(count(documents_->table()), 0) << c.what;
        EXPECT_EQ(count(modules_), 0) << c.what;
        EXPECT_EQ(documents_->prefix(), "doc-") << c.what;
    }
}
