// A private mail directory for tests of the tables and of what stands on them: made
// before each test (tables built afterwards take their paths from it), and removed,
// with the previous mail directory back, after it. dbfreadListing shows a table as
// the independent reader python3-dbfread sees it.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "tests/foundation/TestSupport.h"
#include "tier3/GenericDatabase.h"

class MailDirectoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/quillon-tables.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = std::string(tmpl) + "/";
        previous_ = mailDirectory();
        setMailDirectory(dir_);
    }
    void TearDown() override {
        setMailDirectory(previous_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string dir_;

  private:
    std::string previous_;
};

// The field line, one line per live row and "deleted N" (see dbf_read.py).
inline std::string dbfreadListing(const std::string& dbf) {
    return runCommand(std::string("/usr/bin/python3 ") + QUILLON_SOURCE_DIR +
                      "/tests/tier3/dbf_read.py '" + dbf + "'");
}
