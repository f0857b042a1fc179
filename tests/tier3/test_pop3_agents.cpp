/*
 * Checks the table of remote mailboxes from which mail is collected, including how passwords are
 * stored and how accounts are handed out. Accounts go in through addAgent, or as raw rows where a
 * test needs contents that addAgent would not write. takeIdle and takeDue pick a row and mark it
 * busy, and clearBusy frees the rows again. Whether an account is due depends on its stored time
 * and on the hand-set clock that the fixture installs. Results are read back through loadAll,
 * which deciphers passwords, and through a listing of the file, which shows what is really stored.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/SettingsStore.h"
#include "platform/kernel/Clock.h"
#include "tests/tier3/MailDirectoryFixture.h"
#include "tier3/POP3AgentBase.h"
#include "tier3/QueryBuffer.h"

namespace {

// Each test starts with an empty table and a clock that moves only when the test sets it, so due
// times are exact.
class AgentTable : public MailDirectoryTest {
  protected:
    void SetUp() override {
        MailDirectoryTest::SetUp();
        // The kernel keeps a pointer to this member, so TearDown has to set it back to null before
        // the fixture is destroyed.
        kernel::setClock(&clock_);
        ByteBuffer key;
        deriveSettingsKey(key, "/windows/system32", defaultSettingsConstant());
        agents_ = std::make_unique<POP3AgentBase>(key);
        agents_->buildPath();
        ASSERT_EQ(agents_->createTable(), 0);
    }
    void TearDown() override {
        agents_.reset();
        kernel::setClock(nullptr);
        MailDirectoryTest::TearDown();
    }
    // A null password leaves the field absent, which differs from an empty one. The apostrophe in
    // the owner name puts a quote into each row made this way.
    static AgentPtr account(const char* user, const char* host, const char* password = "s3cret",
                            const char* to = "joe") {
        AgentPtr r(new POP3AgentRecord);
        r->account.assign(user, host);
        if (password) r->password = password;
        r->localRecipient.assign(to, "example.com");
        r->owner = "Joe's box";
        return r;
    }
    std::string listing() { return dbfreadListing(dir_ + "POP3AgentBase.DBF"); }
    // Rows written directly, as an older version or a hand edit leaves them.
    void writeRaw(const char* user, const char* host, const char* pass, int32_t busy = 0) {
        // Writes through the table handle, so the password lands in the file as given, without the
        // cipher that the agent methods apply. OWNER, FLAG and INTERVAL are not set, and RECVTIME
        // is the present clock time.
        HandleGuard h(*agents_, agents_->openHandle());
        ASSERT_TRUE(h);
        ASSERT_EQ(h->appendStart(), 0);
        h->setLong(POP3AgentBase::BUSY, busy);
        h->setString(POP3AgentBase::POP3USER, std::string_view(user));
        h->setString(POP3AgentBase::POP3HOST, std::string_view(host));
        h->setString(POP3AgentBase::POP3PASS, std::string_view(pass));
        h->setString(POP3AgentBase::FWDUSER, std::string_view("joe"));
        h->setString(POP3AgentBase::FWDHOST, std::string_view("example.com"));
        h->setTime(POP3AgentBase::RECVTIME, clock_.localTime());
        ASSERT_EQ(h->append(), 0);
    }

    kernel::ManualClock clock_{2026, 3, 1, 12, 0, 0};
    std::unique_ptr<POP3AgentBase> agents_;
};

TEST_F(AgentTable, FieldLayoutAsDbfreadReadsItWithThePasswordEnciphered) {
    ASSERT_EQ(agents_->addAgent(*account("Remote", "Pop.Example.NET", "s3cret-pw")), 0);
    const std::string text = listing();
    EXPECT_EQ(text.substr(0, text.find('\n')),
              "BUSY:N:11\tOWNER:M:4\tFLAG:N:11\tRECVTIME:N:11\tPOP3HOST:M:4\tPOP3USER:M:4\t"
              "POP3PASS:M:4\tFWDHOST:M:4\tFWDUSER:M:4\tINTERVAL:N:11");
    // The row is matched in pieces around RECVTIME and the enciphered text, so neither value is
    // pinned here. The {BF} marker shows that the password was enciphered, and the search for the
    // clear text must find nothing.
    EXPECT_NE(text.find("0\tJoe's box\t0\t"), std::string::npos) << text;
    EXPECT_NE(text.find("\tpop.example.net\tremote\t{BF}"), std::string::npos) << text;
    EXPECT_NE(text.find("\texample.com\tjoe\t0\ndeleted 0\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;

    int32_t count = 0;
    std::vector<AgentPtr> all;
    ASSERT_EQ(agents_->loadAll(count, all), 0);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(all[0]->password, std::optional<std::string>("s3cret-pw"));
    EXPECT_EQ(all[0]->account.text(), "remote@pop.example.net");
    EXPECT_EQ(all[0]->localRecipient.text(), "joe@example.com");
    EXPECT_EQ(all[0]->owner, std::optional<std::string>("Joe's box"));
}

TEST_F(AgentTable, ClearPasswordOfAnOlderVersionIsReadAndEncipheredOnTheNextWrite) {
    // Without the marker a stored password is taken as clear text. Loading alone does not rewrite
    // it, so it is still readable in the file afterwards.
    writeRaw("old", "pop.example.net", "plainpw");
    int32_t count = 0;
    std::vector<AgentPtr> all;
    ASSERT_EQ(agents_->loadAll(count, all), 0);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(all[0]->password, std::optional<std::string>("plainpw"));
    EXPECT_NE(listing().find("plainpw"), std::string::npos);

    // The call is about a flag, yet it also stores the password enciphered. The reload proves that
    // the password survived the change of form.
    ASSERT_EQ(agents_->setFlag(*all[0], 0x4, 0x4), 0);
    EXPECT_EQ(listing().find("plainpw"), std::string::npos);
    ASSERT_EQ(agents_->loadAll(count, all), 0);
    EXPECT_EQ(all[0]->password, std::optional<std::string>("plainpw"));
    EXPECT_EQ(all[0]->flag, 0x4u);

    // A password whose text happens to begin like the marker is still a password.
    for (const char* odd : {"{BF}", "{BF}0123", "{BF}zz00000000000000"})
        EXPECT_EQ(agents_->decipher(std::string(odd)), std::optional<std::string>(odd));
}

TEST_F(AgentTable, AddingAnExistingAccountChangesNothingAndANewOneIsDueAtOnce) {
    ASSERT_EQ(agents_->addAgent(*account("a", "h1")), 0);
    // Names are compared in lower case, so A at H1 is the account a at h1. The result is 1, and
    // the first password and recipient stay. The same user at h2 is a different account.
    EXPECT_EQ(agents_->addAgent(*account("A", "H1", "other", "mary")), 1);
    EXPECT_EQ(agents_->addAgent(*account("a", "h2")), 0);
    int32_t count = 0;
    std::vector<AgentPtr> all;
    ASSERT_EQ(agents_->loadAll(count, all), 0);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(all[0]->password, std::optional<std::string>("s3cret"));
    EXPECT_EQ(all[0]->localRecipient.user(), "joe");
    // The clock has not moved since the rows were added, so a time equal to the present already
    // counts as due. With equal times the row added first is taken.
    EXPECT_EQ(agents_->countIdle(), 2);
    POP3AgentRecord taken;
    EXPECT_EQ(agents_->takeDue(taken), 0);
    EXPECT_EQ(taken.account.text(), "a@h1");
}

TEST_F(AgentTable, BusyRowsAreNotTakenAgainUntilClearBusy) {
    ASSERT_EQ(agents_->addAgent(*account("a", "h1")), 0);
    ASSERT_EQ(agents_->addAgent(*account("b", "h1")), 0);
    POP3AgentRecord r;
    ASSERT_EQ(agents_->takeIdle(r), 0);
    EXPECT_EQ(r.account.user(), "a");
    ASSERT_EQ(agents_->takeIdle(r), 0);
    EXPECT_EQ(r.account.user(), "b");
    EXPECT_EQ(agents_->takeIdle(r), 1);
    EXPECT_EQ(agents_->takeDue(r), 1);
    EXPECT_EQ(agents_->countIdle(), 0);
    // BUSY is the first column, so the two characters after the header line show the first row's
    // state.
    EXPECT_EQ(listing().substr(listing().find('\n') + 1, 2), "1\t");

    ASSERT_EQ(agents_->clearBusy(), 0);
    EXPECT_EQ(agents_->countIdle(), 2);
    const std::string text = listing();
    size_t rows = 0;
    // Steps from one line break to the next and looks at the start of the following line, stopping
    // at the closing line that begins with "deleted". The row count is checked afterwards, because
    // a loop that met no rows would otherwise pass.
    for (size_t at = text.find('\n'); at != std::string::npos && at + 1 < text.size();
         at = text.find('\n', at + 1)) {
        if (text.compare(at + 1, 7, "deleted") == 0) break;
        EXPECT_EQ(text.compare(at + 1, 2, "0\t"), 0) << text;
        ++rows;
    }
    EXPECT_EQ(rows, 2u);
}

TEST_F(AgentTable, TakeDueSkipsFutureAccountsTakeIdleTakesThemLowestTimeFirst) {
    // addAgent stamps the row with the clock time, so moving the clock gives the rows 13:00 and
    // 11:00, and noon is then the present. The later one is added first, so taking rows in table
    // order would give the wrong answer.
    clock_.set(2026, 3, 1, 13, 0, 0);
    ASSERT_EQ(agents_->addAgent(*account("later", "h")), 0);
    clock_.set(2026, 3, 1, 11, 0, 0);
    ASSERT_EQ(agents_->addAgent(*account("earlier", "h")), 0);
    clock_.set(2026, 3, 1, 12, 0, 0);
    POP3AgentRecord r;
    ASSERT_EQ(agents_->takeDue(r), 0);
    EXPECT_EQ(r.account.user(), "earlier");
    // Nothing is left to take: the 11:00 row is busy and the 13:00 row is not due yet. takeIdle
    // ignores the due time, so after clearBusy it hands out both.
    EXPECT_EQ(agents_->takeDue(r), 1);
    ASSERT_EQ(agents_->clearBusy(), 0);
    ASSERT_EQ(agents_->takeIdle(r), 0);
    EXPECT_EQ(r.account.user(), "earlier");
    ASSERT_EQ(agents_->takeIdle(r), 0);
    EXPECT_EQ(r.account.user(), "later");
}

TEST_F(AgentTable, SetFlagKeepsOtherBitsAndSettersChangeTheFirstRowOnly) {
    AgentPtr a = account("a", "h");
    // The second argument of setFlag selects bits and the third gives their new value. Starting
    // from 0x30, setting kAgentSkip gives 0x31 and clearing it gives 0x30 again, with the upper
    // bits untouched.
    a->flag = 0x30;
    ASSERT_EQ(agents_->addAgent(*a), 0);
    ASSERT_EQ(agents_->setFlag(*a, kAgentSkip, kAgentSkip), 0);
    int32_t count = 0;
    std::vector<AgentPtr> all;
    ASSERT_EQ(agents_->loadAll(count, all), 0);
    EXPECT_EQ(all[0]->flag, 0x31u);
    ASSERT_EQ(agents_->setFlag(*a, kAgentSkip, 0), 0);
    ASSERT_EQ(agents_->loadAll(count, all), 0);
    EXPECT_EQ(all[0]->flag, 0x30u);

    // Each setter finds the row by the account name and writes its own part, so both calls are
    // needed to store the two changes.
    a->password = "changed";
    a->localRecipient.assign("mary", "example.org");
    ASSERT_EQ(agents_->setPassword(*a), 0);
    ASSERT_EQ(agents_->setRecipient(*a), 0);
    ASSERT_EQ(agents_->loadAll(count, all), 0);
    EXPECT_EQ(all[0]->password, std::optional<std::string>("changed"));
    EXPECT_EQ(all[0]->localRecipient.text(), "mary@example.org");
    // Storing an absent password removes the old one, and it loads as absent, not as an empty
    // text.
    a->password.reset();
    ASSERT_EQ(agents_->setPassword(*a), 0);
    ASSERT_EQ(agents_->loadAll(count, all), 0);
    EXPECT_FALSE(all[0]->password);

    EXPECT_EQ(agents_->setFlag(*account("none", "h"), 1, 1), 1);
    EXPECT_EQ(agents_->setPassword(*account("none", "h")), 1);
}

TEST_F(AgentTable, DeleteRemovesEveryRowOfTheAccountAndAnEmptyTableLoadsNothing) {
    // addAgent refuses a second row for an account, so the duplicates have to be written directly.
    writeRaw("dup", "h", "x");
    writeRaw("dup", "h", "y");
    writeRaw("keep", "h", "z");
    ASSERT_EQ(agents_->deleteAgent(*account("dup", "h")), 0);
    int32_t count = 0;
    std::vector<AgentPtr> all;
    ASSERT_EQ(agents_->loadAll(count, all), 0);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(all[0]->account.user(), "keep");
    ASSERT_EQ(agents_->deleteAgent(*all[0]), 0);
    // loadAll replaces what the vector held before, so the record left from the last load
    // disappears.
    ASSERT_EQ(agents_->loadAll(count, all), 0);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(all.empty());
}

TEST_F(AgentTable, BlankRemoteUserReadsAsAnEmptyAccount) {
    // The host is given, but a blank user makes the whole account read as empty. The row is still
    // handed out, so a caller has to check for this itself.
    writeRaw(" ", "h", "x");
    POP3AgentRecord r;
    ASSERT_EQ(agents_->takeIdle(r), 0);
    EXPECT_TRUE(r.account.isEmpty());
    EXPECT_FALSE(r.localRecipient.isEmpty());
}

TEST_F(AgentTable, QuotesInNamesCannotWidenTheAccountFilter) {
    ASSERT_EQ(agents_->addAgent(*account("a", "h")), 0);
    ASSERT_EQ(agents_->addAgent(*account("b", "h")), 0);
    // A name that tries to close the literal matches no row and deletes nothing.
    EXPECT_EQ(agents_->deleteAgent(*account("x\" .OR. \"1\"=\"1", "h")), 0);
    // deleteAgent gives 0 even when no row matches, so only this count shows that both accounts
    // are still there.
    EXPECT_EQ(agents_->countIdle(), 2);
}

TEST_F(AgentTable, MissingTableGivesStorageErrors) {
    agents_->removeFiles();
    // Starts at 5 to show that a failed load sets the count to 0. The result -1 means the table
    // could not be used, unlike the 1 given when there is nothing to take.
    int32_t count = 5;
    std::vector<AgentPtr> all;
    EXPECT_EQ(agents_->loadAll(count, all), -1);
    EXPECT_EQ(count, 0);
    POP3AgentRecord r;
    EXPECT_EQ(agents_->takeIdle(r), -1);
    EXPECT_EQ(agents_->countIdle(), -1);
    EXPECT_EQ(agents_->addAgent(*account("a", "h")), -1);
}

} // namespace
