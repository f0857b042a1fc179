// The administration of mailbox aliases, the server settings, the RAS phone book
// and the IP filters, byte for byte against the real tables, a real MailSystem
// whose settings and filters are saved into a private hive, and the simulated
// dialer's phone book in that hive.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "foundation/IPFilter.h"
#include "foundation/PropertyBagCodec.h"
#include "foundation/RasSession.h"
#include "foundation/Registry.h"
#include "platform/registry/Registry.h"
#include "services/admin/AdminSession.h"
#include "services/control/ServerSettings.h"
#include "services/local/MailBoxAliasResolver.h"
#include "services/server/MailSystem.h"
#include "tests/foundation/TestSupport.h"
#include "tests/services/admin/AdminTestSupport.h"
#include "tests/services/routing/MailStoreFixture.h"
#include "tier3/RuleTables.h"
#include "tier3/UserBase.h"

namespace {

using namespace admintest;

// SetUp opens this key as key_ and the failed-save test deletes it by the same path, so both must
// go on using this constant.
const char* const kInstanceKey = "SOFTWARE\\Tormac Workshop\\Quillon\\test";
const char* const kPhoneBook = "SYSTEM\\RAS\\Phonebook";

// The four strings stand in the same order in an add request, an update request and a row of the
// list reply, so this one helper builds both what is sent and what is expected.
std::string alias(const std::string& name, const std::string& fullName, const std::string& user,
                  const std::string& host) {
    return str(name) + str(fullName) + str(user) + str(host);
}

// The count goes first as a 32-bit value: names({"Backup", "Provider"}) is u32(2) and then the two
// strings.
std::string names(const std::vector<std::string>& list) {
    std::string out = u32(uint32_t(list.size()));
    for (const auto& n : list)
        out += str(n);
    return out;
}

// The extent is added to the start and is not a number of addresses: {0x0A000005, 0} still covers
// one address, 0x0A000005, and leaves 0x0A000006 outside.
struct Range {
    uint32_t start, extent;
};
// A filter in its stream form: the exclude byte, the count, then the ranges.
std::string filter(uint8_t exclude, const std::vector<Range>& ranges) {
    // With 1 the ranges are the addresses refused; with 0 they are the addresses admitted and
    // others are refused. So 1 with no ranges refuses nobody.
    std::string out(1, char(exclude));
    out += u32(uint32_t(ranges.size()));
    for (const Range& r : ranges)
        out += u32(r.start) + u32(r.extent);
    return out;
}

// A settings record as a client sends it: all 35 values.
std::string settingsRecord(ServerSettings& s) {
    // Encoded in client mode, the mode readBack decodes with, so a record built here can be
    // compared byte for byte with one built from settings that were read back.
    MemoryStream out;
    PropertyBagCodec codec(out, PropertyBagCodec::kClientMode);
    EXPECT_EQ(codec.writeBag(s, false), 0);
    return std::string(out.output.begin(), out.output.end());
}

// Wires one AdminSession to real tables, a real resolver and a real MailSystem through the
// callbacks and pointers of AdminContext. The tests send request bytes to the session and then
// look at the reply, the MailSystem and the registry key, so that a change is checked in all three
// places.
class AdminSettingsTest : public MailStoreTest {
  protected:
    void SetUp() override {
        MailStoreTest::SetUp();
        ::setenv(kHiveEnvVar, (dir_ + "hive").c_str(), 1);
        // The hive variable has to be set before this call, so that the key is created in the hive
        // under dir_.
        ASSERT_EQ(regOpenOrCreate(HKEY_LOCAL_MACHINE, kInstanceKey, &key_), 0);
        // The casts give the two tables one pointer type, which the braced list needs. The path is
        // built before the table is created there.
        for (GenericDatabase* t :
             {static_cast<GenericDatabase*>(&users_), static_cast<GenericDatabase*>(&aliases_)}) {
            t->buildPath();
            ASSERT_EQ(t->createTable(), 0);
        }
        // This user makes the name "dave" taken, which is why the alias test sees "DAVE" refused.
        UserRecord dave;
        dave.user = std::string("dave");
        ASSERT_EQ(users_.insert(dave), 0);
        resolver_ = std::make_unique<MailBoxAliasResolver>(aliases_, users_);
        system_ = std::make_unique<MailSystem>();
        // The callbacks below keep this raw pointer, so the MailSystem must outlive the session;
        // TearDown destroys them in that order.
        MailSystem* ms = system_.get();
        AdminContext context;
        // A callback and not a stored value: after replaceSettings the next call gives the
        // settings then in force.
        context.settings = [ms] { return ms->settings(); };
        context.aliases = resolver_.get();
        context.aliasTable = &aliases_;
        context.replaceSettings = [ms](ServerSettings& s) { ms->replaceSettings(s); };
        // These point at the filters inside the MailSystem's policy, so what operation 111 writes
        // is what the tests later ask with allowed().
        context.smtpFilter = &ms->policy().smtpFilter();
        context.pop3Filter = &ms->policy().pop3Filter();
        // Counts the call and still passes it on, so a test can check both how often the filters
        // were applied and what that did.
        context.applyFilters = [this, ms] {
            ++applied_;
            ms->applyFilters();
        };
        context.saveSettings = [this, ms] { return ms->saveSettings(key_); };
        // Only counts: a test can see that a session was asked for without one being started.
        context.startDialupSession = [this] { ++dials_; };
        context.rasEntries = RasSession::listEntryNames;
        admin_ = std::make_unique<AdminSession>(std::move(context));
    }
    void TearDown() override {
        // The session goes first because its context points at the resolver and into the
        // MailSystem. The key is closed after both, and the base fixture is torn down last.
        admin_.reset();
        system_.reset();
        resolver_.reset();
        RegCloseKey(key_);
        MailStoreTest::TearDown();
    }
    std::string session(const std::string& request) { return admintest::session(*admin_, request); }
    // Takes several requests run together and returns their replies run together, so one
    // comparison checks the results and their order. The namespace is spelled out because the
    // member hides the function of the same name.
    std::string ops(const std::string& requests) { return admintest::ops(*admin_, requests); }
    // The settings of an operation-71 reply, which take it whole.
    RefPtr<ServerSettings> readBack() {
        const std::string reply = ops(u16(71));
        MemoryStream in(std::vector<uint8_t>(reply.begin(), reply.end()));
        PropertyBagCodec codec(in, PropertyBagCodec::kClientMode);
        RefPtr<ServerSettings> s(new ServerSettings(nullptr));
        EXPECT_EQ(codec.readBag(*s), 0);
        // Fails when bytes are left over after the bag, which a successful readBag alone would not
        // show.
        EXPECT_EQ(in.consumed(), reply.size());
        return s;
    }
    uint32_t storedDword(const char* name) {
        // A start value that no test expects, so a read that fails cannot pass for a stored 0 or
        // 1.
        DWORD v = 0xDEADBEEF;
        EXPECT_EQ(regReadDword(key_, name, &v), 0) << name;
        return v;
    }

    HKEY key_ = nullptr;
    // The tables are declared before the objects that refer to them, so they are destroyed after
    // them.
    UserBase users_;
    MailBoxAlias aliases_;
    std::unique_ptr<MailBoxAliasResolver> resolver_;
    std::unique_ptr<MailSystem> system_;
    std::unique_ptr<AdminSession> admin_;
    int applied_ = 0, dials_ = 0;
};

} // namespace

// Operation 60 lists the aliases, 61 adds one, 62 removes one by name and 63 replaces the row that
// has the given name.
TEST_F(AdminSettingsTest, AliasesAreAddedListedUpdatedAndRemoved) {
    EXPECT_EQ(ops(u16(60)), u32(0));
    // A user's name, in any case, and a blank name are refused.
    EXPECT_EQ(ops(u16(61) + alias("Sales", "Sales Desk", "bob", "example.org") + u16(61) +
                  alias("DAVE", "", "bob", "example.org") + u16(61) +
                  alias("  ", "", "bob", "example.org") + u16(61) +
                  alias("help", "", "carol", "example.net")),
              kDone + kRefused + kRefused + kDone);
    // The count is 2 because the two refused requests left no row, and "Sales" comes back as
    // "sales" because the name is lower-cased when it is added.
    EXPECT_EQ(ops(u16(60)), u32(2) + alias("sales", "Sales Desk", "bob", "example.org") +
                                alias("help", "", "carol", "example.net"));
    // The resolver finds the new alias at once, with no reload between the request and the lookup.
    email target;
    EXPECT_EQ(resolver_->resolve("sales", target), 0);
    EXPECT_EQ(target.user(), "bob");

    // An update never adds: "nobody" is refused, and the last list below shows no row for it.
    EXPECT_EQ(ops(u16(63) + alias("sales", "Sales", "ann", "example.com") + u16(63) +
                  alias("nobody", "", "ann", "example.com")),
              kDone + kRefused);
    // The name to remove is lower-cased; a blank one removes nothing, and one that
    // is gone already is done as the table gives it.
    EXPECT_EQ(ops(u16(62) + str("HELP") + u16(62) + str("") + u16(62) + str("help")),
              kDone + kRefused + kDone);
    EXPECT_EQ(ops(u16(60)), u32(1) + alias("sales", "Sales", "ann", "example.com"));
}

TEST_F(AdminSettingsTest, WrittenSettingsAreValidatedInForceSavedAndReadBackWhole) {
    ServerSettings next(nullptr);
    // Three values outside their limits, each corrected in its own way: 0 retries becomes the
    // default 100, an interval of 1 is raised to the minimum 3, and a time-out of 1000 goes to
    // 600000.
    next.maxSendRetry = 0;
    next.reSendInterval = 1;
    next.tcpTimeOut = 1000;
    next.domainName = std::string("Mail.Example");
    next.admPasswd = std::string("new-secret");
    next.dialupPassword = std::string("dial-secret");
    EXPECT_EQ(ops(u16(72) + settingsRecord(next)), kDone);

    auto now = system_->settings();
    EXPECT_EQ(now->maxSendRetry, 100u);
    EXPECT_EQ(now->reSendInterval, 3u);
    EXPECT_EQ(now->tcpTimeOut, 600000u);
    EXPECT_EQ(now->domainName, "mail.example");
    // The key must hold the corrected values, not the ones that were sent.
    EXPECT_EQ(storedDword("MAXSendRetry"), 100u);
    EXPECT_EQ(storedDword("ReSendInterval"), 3u);
    EXPECT_EQ(storedDword("TCPTimeOut"), 600000u);

    // The client gets every value, the secrets too, so that it can write them back.
    RefPtr<ServerSettings> back = readBack();
    EXPECT_EQ(back->maxSendRetry, 100u);
    EXPECT_EQ(back->reSendInterval, 3u);
    EXPECT_EQ(back->tcpTimeOut, 600000u);
    EXPECT_EQ(back->domainName, "mail.example");
    EXPECT_EQ(back->admPasswd, "new-secret");
    EXPECT_EQ(back->dialupPassword, "dial-secret");
    // Comparing the encoded records also covers the fields not checked by name above. The cast is
    // needed because settingsRecord takes a non-const reference.
    EXPECT_EQ(settingsRecord(*back), settingsRecord(const_cast<ServerSettings&>(*now)));
    EXPECT_EQ(dials_, 0);
}

// The top bit of operatingMode is a request to dial and the rest is the mode: 0x80000001 is stored
// as 1 and dials, while 0x80000002 is stored as 2 and does not.
TEST_F(AdminSettingsTest, TheDialFlagStartsASessionOnlyInModeOneAndIsNeverStored) {
    struct Case {
        uint32_t sent, stored;
        int dials;
    };
    for (const Case& c : std::vector<Case>{
             {0x80000001u, 1, 1}, {0x80000002u, 2, 0}, {1, 1, 0}, {0x80000000u, 0, 0}}) {
        // The counter belongs to the fixture and would otherwise add up over the cases.
        dials_ = 0;
        ServerSettings next(nullptr);
        next.operatingMode = c.sent;
        EXPECT_EQ(ops(u16(72) + settingsRecord(next)), kDone) << std::hex << c.sent;
        EXPECT_EQ(system_->settings()->operatingMode, c.stored) << std::hex << c.sent;
        EXPECT_EQ(storedDword("OperatingMode"), c.stored) << std::hex << c.sent;
        EXPECT_EQ(readBack()->operatingMode, c.stored) << std::hex << c.sent;
        EXPECT_EQ(dials_, c.dials) << std::hex << c.sent;
    }
}

TEST_F(AdminSettingsTest, FiltersAreReadWrittenAppliedAndSaved) {
    // Nothing configured: both filters refuse nobody (exclude, no ranges).
    EXPECT_EQ(ops(u16(110)), filter(1, {}) + filter(1, {}));
    // The first filter refuses one address and one block; the second admits nothing outside its
    // block. Both meanings of the exclude byte are thus checked below.
    const std::string smtp = filter(1, {{0x0A000005, 0}, {0xC0A80000, 255}});
    const std::string pop3 = filter(0, {{0x0A000000, 255}});
    EXPECT_EQ(ops(u16(111) + smtp + pop3), kDone);
    // One request carries both filters and applies them once, not once per filter.
    EXPECT_EQ(applied_, 1);
    EXPECT_EQ(ops(u16(110)), smtp + pop3);
    EXPECT_FALSE(system_->policy().smtpFilter().allowed(0x0A000005));
    EXPECT_TRUE(system_->policy().smtpFilter().allowed(0x0A000006));
    EXPECT_TRUE(system_->policy().pop3Filter().allowed(0x0A000006));
    EXPECT_FALSE(system_->policy().pop3Filter().allowed(0x0B000001));

    // The stored value is start and extent pairs in little-endian order with no count: 0x0A000005
    // is 5, 0, 0, 10 and its extent is four zeros. The exclude setting is kept in a value of its
    // own.
    auto stored = regReadBinary(key_, HostPolicy::kSmtpFilterName);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored,
              (std::vector<uint8_t>{5, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0xA8, 0xC0, 255, 0, 0, 0}));
    EXPECT_EQ(storedDword("SMTPFilterExclude"), 1u);
    EXPECT_EQ(storedDword("POP3FilterExclude"), 0u);
}

TEST_F(AdminSettingsTest, CutFiltersFailTheSessionAndChangeNeither) {
    const std::string smtp = filter(1, {{0x0A000005, 0}});
    // Puts a known state in force first, so that the checks below can tell "unchanged" from
    // "empty".
    EXPECT_EQ(ops(u16(111) + smtp + filter(1, {})), kDone);
    // A count that the ranges behind it do not fill, in either filter.
    for (const std::string& cut :
         {filter(1, {}).substr(0, 1) + u32(2) + u32(0x0B000001) + u32(0),
          filter(0, {}) + std::string(1, '\0') + u32(1) + u32(0x0B000001)}) {
        // The first record promises two ranges and carries one. In the second the SMTP filter is
        // whole and the POP3 filter is cut, so the SMTP part must not be taken over either.
        EXPECT_EQ(session(u16(111) + cut), "");
        EXPECT_EQ(ops(u16(110)), smtp + filter(1, {}));
    }
    // The one call comes from the good request at the top.
    EXPECT_EQ(applied_, 1);
}

TEST_F(AdminSettingsTest, AFailedSaveLeavesTheChangeInForceAndStillAnswersDone) {
    // Deletes the key while key_ is still open, so that saving through key_ fails; the next line
    // makes sure that it does.
    ASSERT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, kInstanceKey), 0);
    EXPECT_FALSE(system_->saveSettings(key_));
    ServerSettings next(nullptr);
    next.maxMailSize = 4096;
    const std::string smtp = filter(1, {{0x0A000005, 0}});
    EXPECT_EQ(ops(u16(72) + settingsRecord(next) + u16(111) + smtp + filter(1, {})), kDone + kDone);
    // 4096 lies within the limits for this field, so the value in force is exactly the one sent.
    EXPECT_EQ(system_->settings()->maxMailSize, 4096u);
    EXPECT_FALSE(system_->policy().smtpFilter().allowed(0x0A000005));
}

TEST_F(AdminSettingsTest, RasEntriesComeFromThePhoneBookInItsOrder) {
    // No phone book, or an empty one: the flag 0 and the count 0.
    EXPECT_EQ(ops(u16(73)), u32(0) + u32(0));
    HKEY book = nullptr;
    ASSERT_EQ(regOpenOrCreate(HKEY_LOCAL_MACHINE, kPhoneBook, &book), 0);
    EXPECT_EQ(ops(u16(73)), u32(0) + u32(0));
    // Created in the opposite order to the one expected, so the reply must follow the phone book's
    // listing and not the order of creation.
    for (const char* entry : {"Provider", "Backup"}) {
        HKEY k = nullptr;
        ASSERT_EQ(regOpenOrCreate(book, entry, &k), 0);
        RegCloseKey(k);
    }
    RegCloseKey(book);
    EXPECT_EQ(ops(u16(73)), u32(1) + names({"Backup", "Provider"}));
}

// The context is left empty, so there is no callback to ask for entries; the reply is the same as
// for a missing phone book.
TEST(AdminRasEntries, WithoutTheDialerTheFlagAndCountAreZero) {
    AdminSession admin{AdminContext{}};
    EXPECT_EQ(ops(admin, u16(73)), u32(0) + u32(0));
}
