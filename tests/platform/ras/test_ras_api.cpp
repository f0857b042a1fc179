/*
 * Calls the Ras functions on phone-book entries that the fixture stores as registry keys. The
 * entries' commands append words to a log file, so log() shows which commands ran, and in which
 * order. Connections live in the process and not in the hive, so the fixture hangs up what is left
 * after each test. Nearly every call takes records whose dwSize must be set first, which the
 * helpers here do for the plain cases.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/platform/process/ProcessTestUtil.h"
#include "tests/platform/ras/PhonebookFixture.h"

namespace {

using namespace ras;

class RasApiTest : public PhonebookTest {
  protected:
    // Passes no notifier, so the return value is the final result and the log can be read straight
    // after the call.
    static DWORD dial(const std::string& entry, HRASCONN* conn) {
        RASDIALPARAMSA params{};
        params.dwSize = sizeof params;
        std::strcpy(params.szEntryName, entry.c_str());
        std::strcpy(params.szUserName, "walter");
        std::strcpy(params.szPassword, "secret");
        return RasDialA(nullptr, nullptr, &params, 0, nullptr, conn);
    }
    static std::vector<RASCONNA> connections() {
        std::vector<RASCONNA> conns(8);
        conns[0].dwSize = sizeof(RASCONNA);
        // The count starts at 99 so that a call that fails to set it cannot look like an empty or
        // short list. There is room for 8 connections.
        DWORD cb = static_cast<DWORD>(conns.size() * sizeof(RASCONNA)), n = 99;
        EXPECT_EQ(RasEnumConnectionsA(conns.data(), &cb, &n), 0u);
        conns.resize(n);
        return conns;
    }
    // Writes *s even when the call fails, so callers have to look at the returned code first.
    static DWORD state(HRASCONN conn, RASCONNSTATE* s) {
        RASCONNSTATUSA status{};
        status.dwSize = sizeof status;
        DWORD r = RasGetConnectStatusA(conn, &status);
        *s = status.rasconnstate;
        return r;
    }
    static std::string errorString(DWORD code) {
        // If the call reported success without writing a text, the result would be "unchanged" and
        // the comparison would fail. A failure gives its own number, as in "error 87".
        char text[512] = "unchanged";
        DWORD r = RasGetErrorStringA(code, text, sizeof text);
        return r == 0 ? text : "error " + std::to_string(r);
    }
};

TEST_F(RasApiTest, TheModuleLoadsByNameAndGivesItsSixFunctions) {
    void* module = LoadLibraryA("rasapi32.dll");
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(LoadLibraryA("wsock32.dll"), nullptr);
    // Only RasDialA is compared with the linked function's address; the other five just have to be
    // found.
    EXPECT_EQ(GetProcAddress(module, "RasDialA"), reinterpret_cast<FARPROC>(&RasDialA));
    for (const char* name : {"RasEnumEntriesA", "RasEnumConnectionsA", "RasHangUpA",
                             "RasGetConnectStatusA", "RasGetErrorStringA"})
        EXPECT_NE(GetProcAddress(module, name), nullptr) << name;
    EXPECT_EQ(GetProcAddress(module, "RasDialW"), nullptr);
    EXPECT_EQ(GetProcAddress(nullptr, "RasDialA"), nullptr);
    EXPECT_EQ(FreeLibrary(module), 1);
}

TEST_F(RasApiTest, EntriesAreListedInOrderAndTheBufferSizeIsAskedFor) {
    RASENTRYNAMEA one{};
    one.dwSize = sizeof one;
    // The 7 must be overwritten: a missing phone book is a success with zero entries, not an
    // error.
    DWORD cb = sizeof one, n = 7;
    EXPECT_EQ(RasEnumEntriesA(nullptr, nullptr, &one, &cb, &n), 0u); // no phone book yet
    EXPECT_EQ(n, 0u);

    addEntry("Zeta");
    addEntry("alpha");
    addEntry("Beta ISP");
    cb = sizeof one;
    // One record is offered for three entries. The call then stores the size needed for all of
    // them in cb, which the next call passes on unchanged.
    EXPECT_EQ(RasEnumEntriesA(nullptr, nullptr, &one, &cb, &n), ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(cb, 3 * sizeof(RASENTRYNAMEA));

    std::vector<RASENTRYNAMEA> all(3);
    all[0].dwSize = sizeof(RASENTRYNAMEA);
    EXPECT_EQ(RasEnumEntriesA(nullptr, nullptr, all.data(), &cb, &n), 0u);
    ASSERT_EQ(n, 3u);
    // The order ignores case. Plain byte order would put "Beta ISP" and "Zeta" before "alpha".
    EXPECT_STREQ(all[0].szEntryName, "alpha");
    EXPECT_STREQ(all[1].szEntryName, "Beta ISP");
    EXPECT_STREQ(all[2].szEntryName, "Zeta");
    // The caller set dwSize in the first record only, so the call fills it in for the others.
    EXPECT_EQ(all[2].dwSize, sizeof(RASENTRYNAMEA));

    all[0].dwSize = 28; // a record size this layout does not have
    EXPECT_EQ(RasEnumEntriesA(nullptr, nullptr, all.data(), &cb, &n), ERROR_INVALID_SIZE);
    all[0].dwSize = sizeof(RASENTRYNAMEA);
    EXPECT_EQ(RasEnumEntriesA(nullptr, "/etc/ppp/other.pbk", all.data(), &cb, &n),
              ERROR_CANNOT_OPEN_PHONEBOOK);
    EXPECT_EQ(RasEnumEntriesA(nullptr, nullptr, all.data(), nullptr, &n), 87u);
}

TEST_F(RasApiTest, ADialRunsItsCommandAndTheConnectionIsUpUntilItsHangUp) {
    addEntry("Office", logs("up"), logs("down"));
    HRASCONN conn = 0;
    // The entry is stored as "Office"; names are matched without regard to case.
    ASSERT_EQ(dial("office", &conn), 0u);
    EXPECT_NE(conn, 0u);
    EXPECT_EQ(log(), "up\n");

    RASCONNSTATE s = 0;
    EXPECT_EQ(state(conn, &s), 0u);
    EXPECT_EQ(s, RASCS_Connected);
    std::vector<RASCONNA> conns = connections();
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0].hrasconn, conn);
    EXPECT_STREQ(conns[0].szEntryName, "Office"); // as stored
    EXPECT_STREQ(conns[0].szDeviceType, kDeviceType);

    // A second dial of a connected entry gives the same connection, no new dial.
    HRASCONN again = 0;
    EXPECT_EQ(dial("Office", &again), 0u);
    EXPECT_EQ(again, conn);
    EXPECT_EQ(log(), "up\n");

    EXPECT_EQ(RasHangUpA(conn), 0u);
    EXPECT_EQ(log(), "up\ndown\n");
    // Once hung up, the handle is unknown and gives 6, for a status request and for a second
    // hang-up alike.
    EXPECT_EQ(state(conn, &s), 6u);
    EXPECT_TRUE(connections().empty());
    EXPECT_EQ(RasHangUpA(conn), 6u);
    EXPECT_TRUE(testutil::noChildLeft());
}

TEST_F(RasApiTest, AnEntryWithoutCommandsConnectsToo) {
    addEntry("Plain");
    HRASCONN conn = 0;
    // With no dial command there is nothing to run, and the dial counts as connected.
    ASSERT_EQ(dial("Plain", &conn), 0u);
    RASCONNSTATE s = 0;
    EXPECT_EQ(state(conn, &s), 0u);
    EXPECT_EQ(s, RASCS_Connected);
    EXPECT_EQ(RasHangUpA(conn), 0u);
}

TEST_F(RasApiTest, OnlyConnectionsItMadeAreListedOrHungUp) {
    addEntry("A", {}, logs("a-down"));
    addEntry("B", {}, logs("b-down"));
    HRASCONN a = 0, b = 0;
    ASSERT_EQ(dial("A", &a), 0u);
    ASSERT_EQ(dial("B", &b), 0u);
    EXPECT_NE(a, b);
    // No dial returned any of these: zero, a sum that equals neither a nor b for small handles,
    // and the largest 32-bit value.
    for (HRASCONN foreign : {HRASCONN(0), HRASCONN(a + b + 100), HRASCONN(0xFFFFFFFF)}) {
        EXPECT_EQ(RasHangUpA(foreign), 6u);
        RASCONNSTATE s;
        EXPECT_EQ(state(foreign, &s), 6u);
    }
    // Both entries have a hang-up command, so an empty log shows that no foreign handle ended a
    // real connection.
    EXPECT_EQ(log(), "");
    std::vector<RASCONNA> conns = connections();
    ASSERT_EQ(conns.size(), 2u);
    EXPECT_EQ(conns[0].hrasconn, a); // in the order they were made
    EXPECT_EQ(conns[1].hrasconn, b);
    EXPECT_EQ(RasHangUpA(a), 0u);
    EXPECT_EQ(log(), "a-down\n");
    conns = connections();
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0].hrasconn, b);
}

TEST_F(RasApiTest, FailedDialsGiveTheirErrorNumberAndNoConnection) {
    // This entry has both a dial command and a dial error. The error wins, and the command is not
    // run.
    addEntry("Busy", logs("busy-dialled"), {}, 676);
    addEntry("Broken", "/bin/sh -c \"exit 1\"");
    addEntry("Missing", "/nonexistent/pppd call isp");
    struct Case {
        const char* entry;
        DWORD result;
    };
    // A command that exits with 1 and one that cannot be started give the same error. An empty
    // name, or one with a backslash, is an unknown entry and is not followed as a key path.
    const Case cases[] = {
        {"Busy", 676},
        {"Broken", ERROR_FROM_DEVICE},
        {"Missing", ERROR_FROM_DEVICE},
        {"Nowhere", ERROR_CANNOT_FIND_PHONEBOOK_ENTRY},
        {"", ERROR_CANNOT_FIND_PHONEBOOK_ENTRY},
        {"Busy\\..", ERROR_CANNOT_FIND_PHONEBOOK_ENTRY},
    };
    for (const Case& c : cases) {
        // Starts non-zero to show that a failed dial clears the handle and does not leave the old
        // value behind.
        HRASCONN conn = 12345;
        EXPECT_EQ(dial(c.entry, &conn), c.result) << c.entry;
        EXPECT_EQ(conn, 0u) << c.entry;
    }
    EXPECT_EQ(log(), ""); // the failing switch dials nothing
    EXPECT_TRUE(connections().empty());
    EXPECT_EQ(errorString(676), "The line is busy.");

    // Clearing the switch lets the entry connect.
    HKEY busy = open(std::string(kPhonebookKey) + "\\Busy");
    // The value is looked up again at the next dial, so deleting it is enough and the entry need
    // not be recreated.
    ASSERT_EQ(RegDeleteValueA(busy, kDialErrorValue), 0);
    HRASCONN conn = 0;
    EXPECT_EQ(dial("Busy", &conn), 0u);
    EXPECT_EQ(log(), "busy-dialled\n");
}

TEST_F(RasApiTest, BadDialArgumentsAreRefused) {
    addEntry("Office", logs("up"));
    RASDIALPARAMSA params{};
    params.dwSize = sizeof params;
    std::strcpy(params.szEntryName, "Office");
    HRASCONN conn = 1;
    EXPECT_EQ(RasDialA(nullptr, "/other.pbk", &params, 0, nullptr, &conn),
              ERROR_CANNOT_OPEN_PHONEBOOK);
    EXPECT_EQ(conn, 0u);
    int notifier = 0;
    // A notifier is refused, even though everything else in the call is valid.
    EXPECT_EQ(RasDialA(nullptr, nullptr, &params, 1, &notifier, &conn), 87u);
    EXPECT_EQ(RasDialA(nullptr, nullptr, nullptr, 0, nullptr, &conn), 87u);
    EXPECT_EQ(RasDialA(nullptr, nullptr, &params, 0, nullptr, nullptr), 87u);
    // Fills the whole field, so there is no zero for a string read to stop at. The call has to
    // find this within the field's size and refuse it.
    std::memset(params.szDomain, 'd', sizeof params.szDomain); // no terminating zero
    EXPECT_EQ(RasDialA(nullptr, nullptr, &params, 0, nullptr, &conn), 87u);
    // Makes the field valid again, so that the next refusal comes from dwSize alone.
    params.szDomain[0] = '\0';
    params.dwSize = 1040; // an older layout
    EXPECT_EQ(RasDialA(nullptr, nullptr, &params, 0, nullptr, &conn), ERROR_INVALID_SIZE);
    // The entry has a working dial command, so the empty log shows that all six refusals came
    // before it was run.
    EXPECT_EQ(log(), "");

    RASCONNSTATUSA status{};
    status.dwSize = 144;
    // No connection exists here, so the handle 1 is unknown as well. Getting the size error and
    // not 6 shows that the record size is checked first.
    EXPECT_EQ(RasGetConnectStatusA(1, &status), ERROR_INVALID_SIZE);
}

TEST_F(RasApiTest, ErrorNumbersHaveTextsAndOtherNumbersNone) {
    EXPECT_EQ(errorString(ERROR_CANNOT_FIND_PHONEBOOK_ENTRY), "The phone book has no such entry.");
    EXPECT_EQ(errorString(ERROR_BUFFER_TOO_SMALL), "The buffer given is too small.");
    // rfind from position 0 matches only at the start of the text, so this rejects the helper's
    // "error " fallback and accepts any real text.
    for (DWORD code :
         {ERROR_BUFFER_INVALID, ERROR_CANNOT_OPEN_PHONEBOOK, ERROR_CANNOT_LOAD_PHONEBOOK,
          ERROR_INVALID_SIZE, ERROR_REQUEST_TIMEOUT, ERROR_FROM_DEVICE})
        EXPECT_EQ(errorString(code).rfind("error ", 0), std::string::npos) << code;
    EXPECT_EQ(errorString(0), "error 87");
    EXPECT_EQ(errorString(5), "error 87");
    EXPECT_EQ(errorString(599), "error 87");
    char small[8];
    // "The line is busy." needs 17 characters and a terminating zero, which do not fit in 8 bytes.
    EXPECT_EQ(RasGetErrorStringA(676, small, sizeof small), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(RasGetErrorStringA(676, nullptr, 512), 87u);
}

} // namespace
