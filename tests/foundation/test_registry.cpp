/*
 * Exercises the registry helpers and makeDirectories on real files under a temporary directory.
 * SetUp points the hive at that directory before opening the key that the registry cases share.
 * Values are mostly written raw and read through a helper, or the reverse, so matching mistakes in
 * a reader and a writer cannot cancel out. The helpers with a status return 0 for success and 1
 * for failure; the optional readers return nullopt instead.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

#include "foundation/OsInfo.h"
#include "foundation/Registry.h"

namespace fs = std::filesystem;

namespace {

// lstat judges a symbolic link itself, not its target. The mask keeps the permission bits with
// setuid, setgid and sticky, so a comparison with 0700 also rejects those extra bits. The result
// -1 for a path that cannot be examined equals no real mode.
int modeOf(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

class RegistryHelpers : public ::testing::Test {
  protected:
    // The order matters: the variable must name the new hive before the first key is opened, or
    // the key would land elsewhere. The template is a local array because mkdtemp overwrites its X
    // characters in place.
    void SetUp() override {
        char tmpl[] = "/tmp/quillon-helpers.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        ::setenv(kHiveEnvVar, (base_ + "/hive").c_str(), 1);
        initOsInfo();
        ASSERT_EQ(
            regOpenOrCreate(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tormac Workshop\\Quillon\\vh1", &key_),
            0);
    }
    // The key is closed before its files are removed. The error_code overload keeps a failed
    // removal from throwing out of TearDown.
    void TearDown() override {
        RegCloseKey(key_);
        std::error_code ec;
        fs::remove_all(base_, ec);
    }
    // Stores exactly the given bytes and adds no terminator, which lets the cases build
    // unterminated, empty and odd-sized values.
    void raw(const char* name, DWORD type, const std::string& bytes) {
        ASSERT_EQ(RegSetValueExA(key_, name, 0, type,
                                 reinterpret_cast<const uint8_t*>(bytes.data()),
                                 DWORD(bytes.size())),
                  ERROR_SUCCESS);
    }
    // Returns as many bytes as the query reports, zeros included, so comparisons also check the
    // stored terminator. The value must fit in 256 bytes.
    std::string rawRead(const char* name, DWORD* type = nullptr) {
        uint8_t buf[256];
        DWORD size = sizeof buf;
        EXPECT_EQ(RegQueryValueExA(key_, name, nullptr, type, buf, &size), ERROR_SUCCESS) << name;
        return std::string(reinterpret_cast<char*>(buf), size);
    }
    std::string base_;
    HKEY key_ = nullptr;
};

} // namespace

TEST_F(RegistryHelpers, OpenOrCreateMakesRestrictiveKeysAndOpensExistingOnes) {
    const fs::path dir = base_ + "/hive/software.k/tormac%20workshop.k/quillon.k/vh1.k";
    ASSERT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(modeOf(dir), 0700);
    // Adding a child directory changes the parent's modification time. An unchanged time thus
    // shows that opening the path in other letter case made no second directory.
    const auto before = fs::last_write_time(dir.parent_path());
    HKEY again = nullptr;
    ASSERT_EQ(
        regOpenOrCreate(HKEY_LOCAL_MACHINE, "software\\tormac workshop\\quillon\\VH1", &again), 0);
    ASSERT_NE(again, nullptr);
    // Written as "Boot" through one handle and read as "BOOT" through the other: both handles
    // reach the same key, and value names ignore case.
    ASSERT_EQ(regWriteDword(again, "Boot", 3), 0);
    DWORD boot = 0;
    EXPECT_EQ(regReadDword(key_, "BOOT", &boot), 0);
    EXPECT_EQ(boot, 3u);
    EXPECT_EQ(fs::last_write_time(dir.parent_path()), before); // nothing new beside it
    RegCloseKey(again);

    HKEY admin = nullptr;
    ASSERT_EQ(
        createAdminOnlyKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tormac Workshop\\Quillon\\CMD", &admin),
        0);
    EXPECT_EQ(modeOf(base_ + "/hive/software.k/tormac%20workshop.k/quillon.k/cmd.k"), 0700);
    RegCloseKey(admin);
}

TEST_F(RegistryHelpers, FailuresLeaveNoKeyOpen) {
    // A non-null marker, set again before the second call, so that the null expected afterwards
    // proves that failure clears the output handle.
    HKEY k = reinterpret_cast<HKEY>(uintptr_t{1});
    // After C++ escaping the path holds two backslashes in a row, so it has an empty component and
    // is refused.
    EXPECT_EQ(regOpenOrCreate(HKEY_LOCAL_MACHINE, "Bad\\\\Path", &k), 1);
    EXPECT_EQ(k, nullptr);
    k = reinterpret_cast<HKEY>(uintptr_t{1});
    EXPECT_EQ(createAdminOnlyKey(HKEY_LOCAL_MACHINE, std::string(300, 'x').c_str(), &k), 1);
    EXPECT_EQ(k, nullptr);
    // The read-only resolver key opens; it cannot be created below.
    EXPECT_EQ(regOpenOrCreate(HKEY_LOCAL_MACHINE,
                              "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\X", &k),
              1);
    EXPECT_EQ(k, nullptr);
}

// A plain read stops at the first zero byte or at the end of the data: "ab\0cd\0" gives "ab", and
// the unterminated "abc" is still whole. The trimmed read also drops the closing CR LF and gives
// nullopt when nothing is left, so an empty value looks the same as a missing one to its callers.
TEST_F(RegistryHelpers, StringReads) {
    struct Case {
        const char* name;
        std::string stored;
        std::optional<std::string> plain, trimmed;
    } cases[] = {
        {"Text", std::string("hello\0", 6), "hello", "hello"},
        {"CrLf", std::string("host.example\r\n\0", 15), "host.example\r\n", "host.example"},
        {"OnlyControls", std::string("\r\n\t\0", 4), "\r\n\t", std::nullopt},
        {"Empty", std::string("\0", 1), "", std::nullopt},
        {"NoBytes", std::string(), "", std::nullopt},
        {"Unterminated", "abc", "abc", "abc"},
        {"InnerZero", std::string("ab\0cd\0", 6), "ab", "ab"},
    };
    for (auto& c : cases)
        raw(c.name, REG_SZ, c.stored);
    for (auto& c : cases) {
        EXPECT_EQ(regReadString(key_, c.name), c.plain) << c.name;
        EXPECT_EQ(regReadTrimmedString(key_, c.name), c.trimmed) << c.name;
    }
    EXPECT_EQ(regReadString(key_, "Missing"), std::nullopt);
    EXPECT_EQ(regReadTrimmedString(key_, "Missing"), std::nullopt);
    // The value readers do not check the stored type.
    raw("Typed", REG_BINARY, std::string("bin\0", 4));
    EXPECT_EQ(regReadString(key_, "Typed"), "bin");
}

// Bytes are read low byte first, so 04 03 02 81 gives 0x81020304. A shorter value is accepted with
// its high bytes zero: 34 12 gives 0x1234. Five bytes are refused, and the 77 placed in v
// beforehand shows that a failed read leaves the output alone.
TEST_F(RegistryHelpers, DwordReads) {
    struct Case {
        const char* name;
        std::string stored;
        int result;
        DWORD value;
    } cases[] = {
        {"Four", std::string("\xc8\x00\x00\x00", 4), 0, 200},
        {"High", std::string("\x04\x03\x02\x81", 4), 0, 0x81020304},
        {"Two", std::string("\x34\x12", 2), 0, 0x1234},
        {"Five", std::string("\x01\x00\x00\x00\x00", 5), 1, 77},
    };
    for (auto& c : cases)
        raw(c.name, REG_DWORD, c.stored);
    for (auto& c : cases) {
        DWORD v = 77;
        EXPECT_EQ(regReadDword(key_, c.name, &v), c.result) << c.name;
        EXPECT_EQ(v, c.value) << c.name;
    }
    DWORD v = 77;
    EXPECT_EQ(regReadDword(key_, "Missing", &v), 1);
    EXPECT_EQ(v, 77u);
}

TEST_F(RegistryHelpers, BinaryReads) {
    raw("Empty", REG_BINARY, "");
    // The explicit length is needed because the data starts with a zero byte, which would
    // otherwise end the string at once.
    raw("Bytes", REG_BINARY, std::string("\x00\x01\xff", 3));
    auto empty = regReadBinary(key_, "Empty");
    // A value that exists with no bytes gives an empty vector, which callers can tell from the
    // nullopt of a missing value.
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(regReadBinary(key_, "Bytes"), (std::vector<uint8_t>{0, 1, 0xff}));
    EXPECT_EQ(regReadBinary(key_, "Missing"), std::nullopt);
    EXPECT_EQ(regReadBinary(reinterpret_cast<HKEY>(uintptr_t{0x4242}), "Bytes"), std::nullopt);
}

TEST_F(RegistryHelpers, Writes) {
    DWORD type = 0;
    EXPECT_EQ(regWriteString(key_, "Domain", "mail.example"), 0);
    // The terminator is stored too: 12 characters become 13 bytes.
    EXPECT_EQ(rawRead("Domain", &type), std::string("mail.example\0", 13));
    EXPECT_EQ(type, REG_SZ);
    // The cast picks the const char* overload over the std::string one. Null text is stored as an
    // empty string, a single zero byte.
    EXPECT_EQ(regWriteString(key_, "Null", static_cast<const char*>(nullptr)), 0);
    EXPECT_EQ(rawRead("Null", &type), std::string("\0", 1));
    EXPECT_EQ(regWriteString(key_, "Std", std::string("x y")), 0);
    EXPECT_EQ(rawRead("Std"), std::string("x y\0", 4));
    EXPECT_EQ(regWriteDword(key_, "CMD", 0x01020304), 0);
    EXPECT_EQ(rawRead("CMD", &type), std::string("\x04\x03\x02\x01", 4));
    EXPECT_EQ(type, REG_DWORD);
    const uint8_t bin[] = {8, 0, 0, 127};
    EXPECT_EQ(regWriteBinary(key_, "IPList", bin, sizeof bin), 0);
    EXPECT_EQ(rawRead("IPList", &type), std::string("\x08\x00\x00\x7f", 4));
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(regWriteBinary(key_, "EmptyBin", nullptr, 0), 0);
    EXPECT_EQ(rawRead("EmptyBin"), "");

    // A null name writes nothing and still succeeds.
    DWORD before = 0;
    // An empty name addresses the key's default value, which is where a write under a null name
    // could end up. It must be absent both before and after the two calls.
    ASSERT_EQ(RegQueryValueExA(key_, "", nullptr, nullptr, nullptr, &before), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(regWriteString(key_, nullptr, "x"), 0);
    EXPECT_EQ(regWriteBinary(key_, nullptr, bin, sizeof bin), 0);
    EXPECT_EQ(RegQueryValueExA(key_, "", nullptr, nullptr, nullptr, &before), ERROR_FILE_NOT_FOUND);

    // A handle value that was never opened; the writers must report 1 for it.
    HKEY bogus = reinterpret_cast<HKEY>(uintptr_t{0x4242});
    EXPECT_EQ(regWriteString(bogus, "A", "x"), 1);
    EXPECT_EQ(regWriteDword(bogus, "A", 1), 1);
    EXPECT_EQ(regWriteBinary(bogus, "A", bin, 4), 1);
}

// Each row uses its own top directory, so its levels start out missing. Trailing and repeated
// slashes must make the same two levels as a plain path, each with mode 0700.
TEST(MakeDirectories, CreatesEachLevelOnce) {
    char tmpl[] = "/tmp/quillon-dirs.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string base = tmpl;
    struct Case {
        std::string path;
        std::vector<std::string> made;
    } cases[] = {
        {base + "/a/b", {"a", "a/b"}},
        {base + "/c/d/", {"c", "c/d"}},
        {base + "//e///f", {"e", "e/f"}},
    };
    for (auto& c : cases) {
        makeDirectories(c.path.c_str());
        for (auto& m : c.made) {
            EXPECT_TRUE(fs::is_directory(base + "/" + m)) << c.path;
            EXPECT_EQ(modeOf(base + "/" + m), 0700) << m;
        }
    }
    int count = 0;
    for ([[maybe_unused]] auto& e : fs::recursive_directory_iterator(base))
        ++count;
    // Three rows of two levels make 6. A higher count would mean that a stray slash had produced
    // an extra directory.
    EXPECT_EQ(count, 6);
    // Existing directories and null paths are no error; too long a path creates nothing.
    makeDirectories((base + "/a/b").c_str());
    makeDirectories(nullptr);
    const std::string longPath = base + "/long/" + std::string(kMaxDirectoryPath, 'x');
    makeDirectories(longPath.c_str());
    // Even the short parent "long" must be absent, so the length has to be checked before the
    // first level is created.
    EXPECT_FALSE(fs::exists(base + "/long"));
    std::string fits = base + "/fits/";
    // Pads the last name until the whole path has kMaxDirectoryPath - 1 characters, whatever the
    // length of base, to test a path just under the limit.
    fits += std::string(kMaxDirectoryPath - 1 - fits.size(), 'y');
    makeDirectories(fits.c_str());
    EXPECT_TRUE(fs::is_directory(fits));
    std::error_code ec;
    fs::remove_all(base, ec);
}
