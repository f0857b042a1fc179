/*
 * Runs a RAS session against a fixture phone book: listing entries, dialling, reading connections,
 * hanging up, and the error text that failures leave. The unloaded case must start before the
 * library is loaded, while the fixture loads it in SetUp. A dial fills in a handle, and that
 * handle then ties together the connection list, the status query and the hang-up. Where entries
 * carry logging commands, log() shows which dials and hang-ups really took effect.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/RasSession.h"
#include "tests/platform/ras/PhonebookFixture.h"

namespace {

// ras_ is constructed before SetUp runs, so building a session must not depend on the library
// being loaded. The base SetUp comes first, so the phone book is prepared before loading, and a
// failed load stops the test body from running.
class RasSessionTest : public PhonebookTest {
  protected:
    void SetUp() override {
        PhonebookTest::SetUp();
        ASSERT_TRUE(loadRasApi());
    }
    RasSession ras_;
};

// Before the library is loaded nothing reaches RAS. Each case runs in a process of
// its own under CTest; run together with the others it may find the library loaded.
TEST(RasSessionUnloaded, EveryOperationFailsAndCallsNothing) {
    // The loaded state belongs to the process, not to a session, so a fresh RasSession cannot
    // bring the unloaded state back.
    if (rasApiLoaded()) GTEST_SKIP() << "the library was loaded by an earlier case";
    RasSession ras;
    EXPECT_STREQ(ras.errorText(), "");
    EXPECT_EQ(ras.enumerate(), kRasUnavailable);
    EXPECT_EQ(ras.entryCount(), 0u);
    EXPECT_EQ(ras.entry(0), nullptr);
    EXPECT_STREQ(ras.errorText(), kUndefinedRasError);
    EXPECT_EQ(ras.refreshConnections(), kRasUnavailable);
    EXPECT_EQ(ras.connectionCount(), 0u);
    // Starts non-zero so that the 0 expected below proves a refused dial clears the handle.
    ras::HRASCONN handle = 5;
    EXPECT_EQ(ras.dial("Office", "", "", "", handle), kRasUnavailable);
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(ras.hangUp(1), kRasUnavailable);
    ras::RASCONNSTATUSA status;
    EXPECT_EQ(ras.getStatus(1, status), kRasUnavailable);
    // A second load must also report success. The library stays loaded afterwards, so these calls
    // have to follow the unloaded checks.
    EXPECT_TRUE(loadRasApi());
    EXPECT_TRUE(loadRasApi());
    EXPECT_TRUE(rasApiLoaded());
}

// The names are added out of order and expected back sorted, so "Backup line", added last, is at
// index 0.
TEST_F(RasSessionTest, EntriesThatDoNotFitOneRecordAreReadWithTheSizeAskedFor) {
    addEntry("Home");
    addEntry("Office");
    addEntry("Backup line");
    EXPECT_EQ(ras_.enumerate(), 0u);
    ASSERT_EQ(ras_.entryCount(), 3u);
    EXPECT_STREQ(ras_.entry(0)->szEntryName, "Backup line");
    EXPECT_STREQ(ras_.entry(1)->szEntryName, "Home");
    EXPECT_STREQ(ras_.entry(2)->szEntryName, "Office");
    EXPECT_EQ(ras_.entry(3), nullptr); // the index equal to the count
    EXPECT_STREQ(ras_.errorText(), "");
}

TEST_F(RasSessionTest, ADialGivesAConnectedHandleAndHangUpEndsIt) {
    addEntry("Office", logs("up"), logs("down"));
    ras::HRASCONN handle = 0;
    ASSERT_EQ(ras_.dial("Office", "walter", "secret", "WORKGROUP", handle), 0u);
    EXPECT_NE(handle, 0u);
    // The connections are read again after the dial.
    ASSERT_EQ(ras_.connectionCount(), 1u);
    EXPECT_EQ(ras_.connection(0)->hrasconn, handle);
    EXPECT_STREQ(ras_.connection(0)->szEntryName, "Office");
    EXPECT_EQ(ras_.connection(1), nullptr);

    ras::RASCONNSTATUSA status;
    EXPECT_EQ(ras_.getStatus(handle, status), 0u);
    EXPECT_EQ(status.rasconnstate, ras::RASCS_Connected);

    // The count drops to 0 without a call to refreshConnections here, so hangUp has to bring the
    // list up to date itself.
    EXPECT_EQ(ras_.hangUp(handle), 0u);
    EXPECT_EQ(ras_.connectionCount(), 0u);
    EXPECT_NE(ras_.getStatus(handle, status), 0u); // gone: the scheduler drops it
    EXPECT_EQ(log(), "up\ndown\n");
}

TEST_F(RasSessionTest, AFailedDialKeepsTheRasMessageAndGivesNoHandle) {
    struct Case {
        DWORD error;
        const char* text;
    };
    const Case cases[] = {
        {678, "The remote end did not answer."},
        {691, "The user name or password was refused."},
        {777, kUndefinedRasError}, // a number RAS has no text for
    };
    HKEY entry = addEntry("Dialin");
    for (const Case& c : cases) {
        // The same entry serves each row; overwriting this value in its key selects the error that
        // the next dial returns.
        ASSERT_EQ(setDword(entry, ras::kDialErrorValue, c.error), 0);
        ras::HRASCONN handle = 9;
        EXPECT_EQ(ras_.dial("Dialin", "u", "p", "", handle), c.error);
        EXPECT_EQ(handle, 0u);
        EXPECT_STREQ(ras_.errorText(), c.text);
        EXPECT_EQ(ras_.connectionCount(), 0u);
    }
    // A later success leaves the text of the last failure.
    ASSERT_EQ(RegDeleteValueA(entry, ras::kDialErrorValue), 0);
    ras::HRASCONN handle = 0;
    // Row 777 failed last, so its text is the one still held. The text therefore describes the
    // latest call only when that call returned an error.
    EXPECT_EQ(ras_.dial("Dialin", "u", "p", "", handle), 0u);
    EXPECT_STREQ(ras_.errorText(), kUndefinedRasError);
}

// The first row sits on the limits, 256 characters for user and password and 15 for the domain,
// and dials. Each later row has one text a single character too long, 257 or 16, and must fail
// before the entry's command can run.
TEST_F(RasSessionTest, TextsTooLongForTheirFieldsAreRefusedNotCut) {
    addEntry("Office", logs("up"));
    struct Case {
        std::string entry, user, password, domain;
        uint32_t result;
    };
    const std::string longest(256, 'x');
    const Case cases[] = {
        {"Office", longest, longest, std::string(15, 'd'), 0},
        {"Office", longest + "x", "", "", kRasTextTooLong},
        {"Office", "", longest + "x", "", kRasTextTooLong},
        {"Office", "", "", std::string(16, 'd'), kRasTextTooLong},
        {std::string(257, 'o'), "", "", "", kRasTextTooLong},
    };
    for (const Case& c : cases) {
        ras::HRASCONN handle = 0;
        EXPECT_EQ(ras_.dial(c.entry, c.user, c.password, c.domain, handle), c.result);
        // Ends the one connection that succeeds, so the refused rows run with none open.
        if (handle) {
            EXPECT_EQ(ras_.hangUp(handle), 0u);
        }
    }
    EXPECT_EQ(log(), "up\n"); // only the dial whose texts fit
}

TEST_F(RasSessionTest, AMissingEntrySetsTheErrorText) {
    ras::HRASCONN handle = 0;
    EXPECT_EQ(ras_.dial("Nowhere", "", "", "", handle), ras::ERROR_CANNOT_FIND_PHONEBOOK_ENTRY);
    EXPECT_STREQ(ras_.errorText(), "The phone book has no such entry.");
    // Listing an empty phone book is a success with a count of 0, not an error.
    EXPECT_EQ(ras_.enumerate(), 0u);
    EXPECT_EQ(ras_.entryCount(), 0u);
}

} // namespace
