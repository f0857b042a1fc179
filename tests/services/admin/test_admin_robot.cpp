// The administration of the POP3 robot's accounts byte for byte against a real
// account table in a private mail directory: the listing that never carries a
// password, the add whose recipient comes before the account, removal of every
// row of an account, the changes of password, recipient and flags, requests cut
// short, and a table that cannot be read.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "foundation/SettingsStore.h"
#include "services/admin/AdminSession.h"
#include "tests/services/admin/AdminTestSupport.h"
#include "tests/tier3/MailDirectoryFixture.h"
#include "tier3/POP3AgentBase.h"

namespace {

using namespace admintest;

// The tests fill this by position, so the order of the members matters: flags, then the account,
// then the recipient.
struct Account {
    uint32_t flags;
    std::string user, host;       // the remote mailbox
    std::string toUser, toDomain; // the local recipient
};

// One account of an operation-50 reply: flags, account, recipient.
std::string listed(const Account& a) {
    // The account comes first here, while an add request sends the recipient first. Both use the
    // same address form, so a mix-up would not show as a malformed message.
    return u32(a.flags) + addr(a.user, a.host) + addr(a.toUser, a.toDomain);
}

// Operation 51 as a client sends it: flags, recipient, account, password.
std::string add(const Account& a, const std::string& password) {
    // Each text is a two-byte length that counts the closing zero, then the text and that zero:
    // "joe" is sent as 00 04, the three letters and 00. An empty text is the length 0 alone.
    return u16(51) + u32(a.flags) + addr(a.toUser, a.toDomain) + addr(a.user, a.host) +
           str(password);
}

// The flags have bits 1 and 2 set and bit 0 clear, so the flag cases can both set a bit and clear
// some.
const Account kRemote{0x6, "remote", "pop.example.net", "joe", "example.org"};
const std::string kRemoteAddr = addr("remote", "pop.example.net");
const std::string kPassword = "Robot-Pw-1";

class AdminRobotTest : public MailDirectoryTest {
  protected:
    // The order matters: the fixture sets up the mail directory, the key must exist before the
    // table object takes it, and the path must be built before the file is created. Each test so
    // starts with an empty table.
    void SetUp() override {
        MailDirectoryTest::SetUp();
        deriveSettingsKey(key_, "/windows/system32", defaultSettingsConstant());
        agents_ = std::make_unique<POP3AgentBase>(key_);
        agents_->buildPath();
        ASSERT_EQ(agents_->createTable(), 0);
        admin_ = adminOver(agents_.get());
    }
    // The reverse of SetUp: the session was given a plain pointer to the table, so it goes before
    // the table, and both go before the fixture cleans up.
    void TearDown() override {
        admin_.reset();
        agents_.reset();
        MailDirectoryTest::TearDown();
    }
    // The context gets the table as a plain pointer, so the caller must keep it alive as long as
    // the session. A null pointer stands for a server without the table.
    static std::unique_ptr<AdminSession> adminOver(POP3AgentBase* agents) {
        AdminContext context;
        context.agents = agents;
        return std::make_unique<AdminSession>(std::move(context));
    }
    // This sends the bytes as they are, with no end-of-session operation, while ops() adds one.
    // The members hide the functions of the same name, hence the qualified calls.
    std::string session(const std::string& request) { return admintest::session(*admin_, request); }
    std::string ops(const std::string& requests) { return admintest::ops(*admin_, requests); }

    // Every row as "flag account recipient password", in table order.
    std::vector<std::string> rows() {
        int32_t count = 0;
        std::vector<AgentPtr> all;
        EXPECT_EQ(agents_->loadAll(count, all), 0);
        std::vector<std::string> out;
        for (const AgentPtr& a : all) {
            // With %#x zero prints as "0" without a prefix, which is why the expected rows hold
            // both "0x6" and "0".
            char flag[16];
            std::snprintf(flag, sizeof flag, "%#x", a->flag);
            out.push_back(std::string(flag) + " " + a->account.text() + " " +
                          a->localRecipient.text() + " " + a->password.value_or("-"));
        }
        return out;
    }
    // Reads the file itself rather than going through loadAll(), so it shows the password column
    // as stored, where rows() shows it deciphered.
    std::string file() { return dbfreadListing(dir_ + "POP3AgentBase.DBF"); }
    // A row appended directly: addAgent keeps one per account, older tables may not.
    void appendRow(const char* user, const char* host, const char* toUser) {
        // Flags and password are not set, so such a row reads back as "0" and "-".
        HandleGuard h(*agents_, agents_->openHandle());
        ASSERT_TRUE(h);
        ASSERT_EQ(h->appendStart(), 0);
        h->setString(POP3AgentBase::POP3USER, std::string_view(user));
        h->setString(POP3AgentBase::POP3HOST, std::string_view(host));
        h->setString(POP3AgentBase::FWDUSER, std::string_view(toUser));
        h->setString(POP3AgentBase::FWDHOST, std::string_view("example.org"));
        ASSERT_EQ(h->append(), 0);
    }

    ByteBuffer key_;
    std::unique_ptr<POP3AgentBase> agents_;
    std::unique_ptr<AdminSession> admin_;
};

} // namespace

TEST_F(AdminRobotTest, ListingSendsEveryAccountInTableOrderButNoPassword) {
    // An empty table is answered with a count of 0 and nothing after it.
    EXPECT_EQ(ops(u16(50)), u32(0));
    const Account other{0, "ann", "mail.example.com", "ann", "example.org"};
    // Both requests go through one session, and each gets its own status in turn.
    EXPECT_EQ(ops(add(kRemote, kPassword) + add(other, "Ann-Pw-2")), kDone + kDone);
    const std::string reply = ops(u16(50));
    EXPECT_EQ(reply, u32(2) + listed(kRemote) + listed(other));
    // "Pw-" is part of both passwords, so one search covers the two accounts.
    EXPECT_EQ(reply.find("Pw-"), std::string::npos);
    // The table holds the passwords, enciphered.
    EXPECT_EQ(rows(),
              (std::vector<std::string>{"0x6 remote@pop.example.net joe@example.org " + kPassword,
                                        "0 ann@mail.example.com ann@example.org Ann-Pw-2"}));
    const std::string stored = file();
    EXPECT_EQ(stored.find("Pw-"), std::string::npos) << stored;
    EXPECT_NE(stored.find(POP3AgentBase::kCipherMarker), std::string::npos) << stored;
}

TEST_F(AdminRobotTest, AddTakesTheRecipientBeforeTheAccountAndOneRowPerAccount) {
    struct Case {
        const char* what;
        std::string request;
        std::string status;
        std::vector<std::string> rows;
    };
    // The cases build on each other in one table: each expected list holds the rows left by the
    // cases before it.
    const std::string base = "0x6 remote@pop.example.net joe@example.org " + kPassword;
    const Case cases[] = {
        {"the addresses normalized",
         add({0x6, "Remote", "POP.Example.Net", "JOE", "Example.ORG"}, kPassword),
         kDone,
         {base}},
        {"the same account in other case",
         add({0x1, "REMOTE", "pop.example.NET", "ann", "example.org"}, "x"),
         kRefused,
         {base}},
        // The fields in the order of the listing: the two addresses change places.
        {"account before recipient",
         u16(51) + u32(0) + addr("ann", "mail.example.com") + addr("ann", "example.org") + str("y"),
         kDone,
         {base, "0 ann@example.org ann@mail.example.com y"}},
        {"no password",
         u16(51) + u32(0) + addr("bob", "example.org") + addr("bob", "pop.test") + u16(0),
         kDone,
         {base, "0 ann@example.org ann@mail.example.com y", "0 bob@pop.test bob@example.org -"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ops(c.request), c.status) << c.what;
        EXPECT_EQ(rows(), c.rows) << c.what;
    }
}

TEST_F(AdminRobotTest, DeleteRemovesEveryRowOfTheAccount) {
    // The two rows of the account stand on both sides of another one on the same host, so the
    // removal has to go on past a row it keeps and compare the user as well as the host.
    appendRow("remote", "pop.example.net", "joe");
    appendRow("ann", "pop.example.net", "ann");
    appendRow("remote", "pop.example.net", "carol");
    // One status answers the request, however many rows it removes, and the account is matched
    // without regard to case.
    EXPECT_EQ(ops(u16(52) + addr("Remote", "POP.example.net")), kDone);
    EXPECT_EQ(rows(), std::vector<std::string>{"0 ann@pop.example.net ann@example.org -"});
}

TEST_F(AdminRobotTest, ChangesReachTheAccountAndOnlyTheirFields) {
    struct Case {
        const char* what;
        std::string request;
        std::string status;
        std::string row; // of remote@pop.example.net afterwards
    };
    const std::string unchanged = "0x6 remote@pop.example.net joe@example.org " + kPassword;
    // The flags request carries a mask, then a value, and only bits in the mask change. From 0x6,
    // mask 1 with value 1 gives 0x7; mask 6 with value 1 clears both bits and gives 0, the value's
    // bit 0 lying outside the mask; mask 0 changes nothing.
    const Case cases[] = {
        {"password", u16(53) + kRemoteAddr + str("New-Pw-3"), kDone,
         "0x6 remote@pop.example.net joe@example.org New-Pw-3"},
        {"no password", u16(53) + kRemoteAddr + u16(0), kDone,
         "0x6 remote@pop.example.net joe@example.org -"},
        {"recipient", u16(54) + kRemoteAddr + addr("Ann", "Example.COM"), kDone,
         "0x6 remote@pop.example.net ann@example.com " + kPassword},
        {"account in other case",
         u16(54) + addr("REMOTE", "Pop.Example.Net") + addr("bob", "example.org"), kDone,
         "0x6 remote@pop.example.net bob@example.org " + kPassword},
        {"flag bit set", u16(55) + kRemoteAddr + u32(0x1) + u32(0x1), kDone,
         "0x7 remote@pop.example.net joe@example.org " + kPassword},
        {"value outside the mask", u16(55) + kRemoteAddr + u32(0x6) + u32(0x1), kDone,
         "0 remote@pop.example.net joe@example.org " + kPassword},
        {"no mask", u16(55) + kRemoteAddr + u32(0) + u32(0xFFFFFFFF), kDone, unchanged},
        {"password, no account", u16(53) + addr("nobody", "pop.example.net") + str("z"), kRefused,
         unchanged},
        {"recipient, no account", u16(54) + addr("remote", "other.example") + addr("a", "b.c"),
         kRefused, unchanged},
        {"flags, no account", u16(55) + addr("", "") + u32(1) + u32(1), kRefused, unchanged},
    };
    for (const Case& c : cases) {
        // The account is removed and added again so that each case starts from the same row. On
        // the first round the table is still empty, so this also requires that deleting an unknown
        // account answers done, unlike the changes, which are refused.
        ASSERT_EQ(ops(u16(52) + kRemoteAddr + add(kRemote, kPassword)), kDone + kDone);
        EXPECT_EQ(ops(c.request), c.status) << c.what;
        // Comparing the whole table also shows that a refused change has not added a row.
        EXPECT_EQ(rows(), std::vector<std::string>{c.row}) << c.what;
    }
    // A changed password is enciphered too.
    EXPECT_EQ(ops(u16(53) + kRemoteAddr + str("New-Pw-3")), kDone);
    EXPECT_EQ(file().find("New-Pw-3"), std::string::npos);
}

TEST_F(AdminRobotTest, ARequestCutShortFailsTheSessionAndChangesNothing) {
    ASSERT_EQ(ops(add(kRemote, kPassword)), kDone);
    // The delete stands last because the three changes before it need the account.
    const std::string requests[] = {
        add({0, "ann", "mail.example.com", "ann", "example.org"}, "Ann-Pw-2"),
        u16(53) + kRemoteAddr + str("New-Pw-3"),
        u16(54) + kRemoteAddr + addr("bob", "example.org"),
        u16(55) + kRemoteAddr + u32(0x1) + u32(0x1),
        u16(52) + kRemoteAddr,
    };
    for (const std::string& request : requests) {
        const std::vector<std::string> before = rows();
        // Every proper prefix is tried, from one byte of the operation number to all but the last
        // byte.
        for (size_t cut = 1; cut < request.size(); ++cut) {
            // Nothing may follow the greeting, not even a refusal. The + 0 turns the low byte of
            // the operation number into an int, so a failure prints 51 and not a character.
            EXPECT_EQ(session(request.substr(0, cut)), "") << request[1] + 0 << " cut " << cut;
            ASSERT_EQ(rows(), before) << request[1] + 0 << " cut " << cut;
        }
        // Whole, the same request is served and changes the table.
        EXPECT_EQ(ops(request), kDone) << request[1] + 0;
        // Shows that the whole request does change the table; without this, the unchanged rows
        // after each cut would prove nothing.
        EXPECT_NE(rows(), before) << request[1] + 0;
    }
}

TEST_F(AdminRobotTest, ATableThatCannotBeReadListsNoAccountAndRefusesEveryChange) {
    // The mail directory is switched only around buildPath(), so this table points into a
    // directory that does not exist while all else keeps the real one.
    POP3AgentBase missing(key_);
    setMailDirectory(dir_ + "absent/");
    missing.buildPath();
    setMailDirectory(dir_);
    // A table whose file is not there, and a server without the table.
    for (POP3AgentBase* table : {&missing, static_cast<POP3AgentBase*>(nullptr)}) {
        // The null table comes last in the list, so the session left in admin_ at the end no
        // longer points to the local table object.
        admin_ = adminOver(table);
        EXPECT_EQ(ops(u16(50)), u32(0));
        // A refused operation does not end the session. Its arguments must still be read in full,
        // or the next operation number would be taken from the wrong place and the five statuses
        // would not come out.
        EXPECT_EQ(ops(add(kRemote, kPassword) + u16(52) + kRemoteAddr + u16(53) + kRemoteAddr +
                      str("x") + u16(54) + kRemoteAddr + addr("a", "b.c") + u16(55) + kRemoteAddr +
                      u32(1) + u32(1)),
                  kRefused + kRefused + kRefused + kRefused + kRefused);
    }
}
