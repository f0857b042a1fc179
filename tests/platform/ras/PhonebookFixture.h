// A private hive with a phone book, and a log file that the entries' dial and
// hang-up commands append to, so a test sees which commands ran.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "platform/ras/RasApi.h"
#include "tests/platform/registry/HiveFixture.h"

class PhonebookTest : public HiveTest {
  protected:
    void TearDown() override {
        hangUpEverything();
        HiveTest::TearDown();
    }

    // An entry; empty commands are left out, a dialError of 0 too.
    HKEY addEntry(const std::string& name, const std::string& dialCommand = {},
                  const std::string& hangUpCommand = {}, DWORD dialError = 0) {
        HKEY k = create(std::string(ras::kPhonebookKey) + "\\" + name);
        if (!dialCommand.empty()) {
            EXPECT_EQ(setText(k, ras::kDialCommandValue, dialCommand), 0);
        }
        if (!hangUpCommand.empty()) {
            EXPECT_EQ(setText(k, ras::kHangUpCommandValue, hangUpCommand), 0);
        }
        if (dialError) {
            EXPECT_EQ(setDword(k, ras::kDialErrorValue, dialError), 0);
        }
        return k;
    }
    // A command line that appends word to the log.
    std::string logs(const std::string& word) const {
        return "/bin/sh -c \"echo " + word + " >>" + logPath() + "\"";
    }
    std::string log() const {
        std::ifstream in(logPath());
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string logPath() const { return base_ + "/commands.log"; }

    // The connections live in the process: none may outlast its test.
    static void hangUpEverything() {
        ras::RASCONNA conns[16]{};
        conns[0].dwSize = sizeof(ras::RASCONNA);
        DWORD cb = sizeof conns, n = 0;
        if (ras::RasEnumConnectionsA(conns, &cb, &n) != 0) return;
        for (DWORD i = 0; i < n; ++i)
            ras::RasHangUpA(conns[i].hrasconn);
    }
};
