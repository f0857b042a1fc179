/*
 * Checks the registry API from its callers' side and against the files it leaves on disk. The
 * fixture aliases only give the tests separate suite names; each test still gets its own hive.
 * Name tests cover case and awkward characters, value tests cover sizes, types and error codes,
 * and file tests read or damage the hive directory directly. The two plain TEST cases call the
 * name escaping and resolv.conf parsing functions without a hive. The last test covers a key whose
 * values come from resolv.conf instead of the hive.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>

#include "platform/registry/HiveFiles.h"
#include "platform/registry/ResolvConf.h"
#include "tests/platform/registry/HiveFixture.h"

namespace fs = std::filesystem;

namespace {

// Asks for index 0, 1, 2 and so on until the API reports no more items. Any other error fails the
// test and also ends the loop, which would otherwise not stop. Names come in the API's order, so
// tests that compare several hive names sort them first.
std::vector<std::string> enumValues(HKEY k) {
    std::vector<std::string> out;
    for (DWORD i = 0;; ++i) {
        std::vector<char> name(kMaxValueNameLength + 1);
        // Goes in as the buffer size and comes back as the name length without the terminator, so
        // it is set again for each index.
        DWORD len = static_cast<DWORD>(name.size());
        LSTATUS r = RegEnumValueA(k, i, name.data(), &len, nullptr, nullptr, nullptr, nullptr);
        if (r == ERROR_NO_MORE_ITEMS) break;
        EXPECT_EQ(r, ERROR_SUCCESS);
        if (r) break;
        out.emplace_back(name.data(), len);
    }
    return out;
}

std::vector<std::string> enumKeys(HKEY k) {
    std::vector<std::string> out;
    for (DWORD i = 0;; ++i) {
        char name[kMaxKeyNameLength + 1];
        DWORD len = sizeof name;
        LSTATUS r = RegEnumKeyExA(k, i, name, &len, nullptr, nullptr, nullptr, nullptr);
        if (r == ERROR_NO_MORE_ITEMS) break;
        EXPECT_EQ(r, ERROR_SUCCESS);
        if (r) break;
        out.emplace_back(name, len);
    }
    return out;
}

// Uses lstat, so a symbolic link is judged itself and not its target. A path that cannot be read
// gives -1, which equals no mode and so fails the comparison.
int modeOf(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

} // namespace

using RegistryNames = HiveTest;

TEST_F(RegistryNames, ValueNamesAreCaseBlindAndKeepTheirCase) {
    const std::string longName(kMaxValueNameLength, 'N');
    // Names that could go wrong as file names: a slash, "..", the ".name" file that each key
    // directory has, the ".v" ending of value files, and "%41", which must not turn into "A". Only
    // ASCII letters change case here; the byte e9 is the same on both sides.
    struct Case {
        std::string written, lookedUp;
    } cases[] = {
        {"MailPath", "MAILPATH"},
        {"CMD", "cmd"},
        {"a/b", "A/B"},
        {"..", ".."},
        {".name", ".NAME"},
        {"x.v", "X.V"},
        {"%41", "%41"},
        {"Tormac Workshop", "tormac workshop"},
        {"\xe9t\xe9", "\xe9T\xe9"},
        {"tab\tand\nline", "TAB\tAND\nLINE"},
        {longName, std::string(longName.size(), 'n')},
    };
    HKEY k = create("Software\\Names");
    // Everything is written before anything is read, so two names that shared a file would show up
    // as a lost value.
    for (auto& c : cases)
        ASSERT_EQ(setText(k, c.written, c.written), ERROR_SUCCESS) << c.written;
    for (auto& c : cases) {
        bool ok = false;
        auto d = get(k, c.lookedUp, nullptr, &ok);
        ASSERT_TRUE(ok) << c.lookedUp;
        // Drops the terminator that setText stored with the text.
        EXPECT_EQ(std::string(d.begin(), d.end() - 1), c.written);
    }
    auto names = enumValues(k);
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected;
    for (auto& c : cases)
        expected.push_back(c.written);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    // Rewriting in another case replaces the value and keeps one entry.
    ASSERT_EQ(setDword(k, "mailpath", 7), ERROR_SUCCESS);
    // A second file for "mailpath" beside "MailPath" would make this count one higher.
    EXPECT_EQ(enumValues(k).size(), expected.size());
    EXPECT_EQ(getDword(k, "MailPath"), 7u);
}

TEST_F(RegistryNames, KeyNamesAreCaseBlindAndKeepTheirCase) {
    const std::string longKey(kMaxKeyNameLength, 'K');
    HKEY parent = create("Software\\Tormac Workshop");
    // The parent path is spelled in another case than at its creation, yet the subkeys must land
    // under the same parent. The c_str call keeps every list element a const char*, as type
    // deduction for the list needs.
    for (std::string name :
         {"Quillon", "vh1", "VH2", "odd.name", "x.k", "with space", longKey.c_str()})
        create("SOFTWARE\\tormac workshop\\" + name);
    auto names = enumKeys(parent);
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected = {"Quillon", "vh1",        "VH2",  "odd.name",
                                         "x.k",     "with space", longKey};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    HKEY k = nullptr;
    // One trailing backslash is accepted, whereas a leading one is an error.
    EXPECT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "software\\TORMAC WORKSHOP\\quillon\\", &k),
              ERROR_SUCCESS);
    RegCloseKey(k);
    // Opening an existing key in another case does not rename it.
    DWORD disposition = 0;
    EXPECT_EQ(RegCreateKeyExA(parent, "QUILLON", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                              &disposition),
              ERROR_SUCCESS);
    // Tells a reopened key from a second one made beside it; the listing below must still say
    // "Quillon".
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    RegCloseKey(k);
    names = enumKeys(parent);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, expected);
}

TEST_F(RegistryNames, DefaultValueIsTheEmptyName) {
    HKEY k = create("Software\\D");
    ASSERT_EQ(setText(k, "", "default"), ERROR_SUCCESS);
    auto d = get(k, "");
    // Seven letters and the terminator make 8 bytes.
    EXPECT_EQ(std::string(d.begin(), d.end()), std::string("default", 8));
    DWORD size = 0;
    // A null name means the same value as the empty name.
    EXPECT_EQ(RegQueryValueExA(k, nullptr, nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(enumValues(k), std::vector<std::string>{""});
}

using RegistryValues = HiveTest;

TEST_F(RegistryValues, TypesAndBytesRoundTrip) {
    // Type and bytes must come back exactly as given. Nothing is added to "Unterminated", the
    // unnamed type 11 is kept, and "Empty" has no bytes at all, which must still read as a
    // success.
    struct Case {
        const char* name;
        DWORD type;
        std::vector<uint8_t> data;
    } cases[] = {
        {"Text", REG_SZ, {'h', 'i', 0}},
        {"Empty", REG_BINARY, {}},
        {"Number", REG_DWORD, {0xc8, 0, 0, 0}},
        {"Binary", REG_BINARY, {0, 1, 2, 0xff, 0, 0x80}},
        {"Multi", REG_MULTI_SZ, {'a', 0, 'b', 0, 0}},
        {"Odd type", 11, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"Unterminated", REG_SZ, {'x', 'y'}},
    };
    HKEY k = create("Software\\Types");
    for (auto& c : cases)
        ASSERT_EQ(RegSetValueExA(k, c.name, 0, c.type, c.data.data(), DWORD(c.data.size())),
                  ERROR_SUCCESS);
    // Reads go through a second handle, opened in another case, and not through the one that
    // wrote.
    HKEY again = open("software\\types");
    for (auto& c : cases) {
        DWORD type = 99;
        bool ok = false;
        EXPECT_EQ(get(again, c.name, &type, &ok), c.data) << c.name;
        EXPECT_TRUE(ok);
        EXPECT_EQ(type, c.type) << c.name;
    }
}

TEST_F(RegistryValues, SizeQueriesAndShortBuffers) {
    // The text has 10 characters, so 11 bytes are stored with the terminator. A null buffer asks
    // only for size and type.
    HKEY k = create("Software\\Sizes");
    const std::string text = "0123456789";
    ASSERT_EQ(setText(k, "V", text), ERROR_SUCCESS);
    DWORD type = 0, size = 0;
    EXPECT_EQ(RegQueryValueExA(k, "V", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 11u);
    EXPECT_EQ(type, REG_SZ);
    uint8_t buf[16];
    std::memset(buf, 0x55, sizeof buf);
    // Room for 4 of 11 bytes: the call fails and replaces size with the 11 it needs, so a caller
    // can allocate and try again.
    size = 4;
    EXPECT_EQ(RegQueryValueExA(k, "V", nullptr, &type, buf, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 11u);
    size = 11;
    EXPECT_EQ(RegQueryValueExA(k, "V", nullptr, nullptr, buf, &size), ERROR_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf)), text);
    // The first byte behind the value keeps its fill pattern, so the call wrote no more than 11
    // bytes.
    EXPECT_EQ(buf[11], 0x55);
    // A buffer without a size is refused, since the call could not know how much fits.
    EXPECT_EQ(RegQueryValueExA(k, "V", nullptr, nullptr, buf, nullptr), ERROR_INVALID_PARAMETER);
    // Enumeration reports short name buffers the same way.
    char name[1];
    // One byte has room for the terminator alone, while "V" needs two.
    DWORD len = sizeof name;
    EXPECT_EQ(RegEnumValueA(k, 0, name, &len, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
}

TEST_F(RegistryValues, DeleteValueAndKeys) {
    HKEY k = create("Software\\Del");
    ASSERT_EQ(setDword(k, "A", 1), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueA(k, "a"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueA(k, "A"), ERROR_FILE_NOT_FOUND);
    bool ok = true;
    get(k, "A", nullptr, &ok);
    EXPECT_FALSE(ok);

    create("Software\\Del\\Sub\\Deeper");
    // A key that still has subkeys cannot be deleted this way and stays intact. The deepest key
    // has to go first, and then its parent can follow.
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\Del\\Sub"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\Del\\Sub\\Deeper"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\Del\\Sub"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\Del\\Sub"), ERROR_FILE_NOT_FOUND);

    create("Software\\Del\\T\\U\\V");
    // This handle is held across the tree deletion to see what it reports afterwards.
    HKEY t = create("Software\\Del\\T");
    ASSERT_EQ(setDword(t, "X", 1), ERROR_SUCCESS);
    // Removes the key itself along with its value and the levels U and V, where RegDeleteKeyA
    // would have refused.
    EXPECT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "software\\del\\t"), ERROR_SUCCESS);
    HKEY gone = nullptr;
    EXPECT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "Software\\Del\\T", &gone), ERROR_FILE_NOT_FOUND);
    // A handle to a deleted key says so.
    EXPECT_EQ(setDword(t, "X", 2), ERROR_KEY_DELETED);
    EXPECT_EQ(enumKeys(k), std::vector<std::string>{});
}

TEST_F(RegistryValues, Errors) {
    HKEY k = create("Software\\Err");
    // Also recorded by the fixture, which closes it once more in TearDown and ignores the error.
    HKEY closed = create("Software\\Err\\Closed");
    ASSERT_EQ(RegCloseKey(closed), ERROR_SUCCESS);
    HKEY bogus = reinterpret_cast<HKEY>(uintptr_t{0x12345678});
    HKEY out = nullptr;
    DWORD size = 4;
    uint8_t buf[4];
    const std::string longKey(kMaxKeyNameLength + 1, 'k');
    const std::string longValue(kMaxValueNameLength + 1, 'v');
    // The calls run while this array is built, from top to bottom, and the loop below only
    // compares results. Index 5 is past the end because the key has a single subkey. The oversized
    // write names far more bytes than buf holds, so it must be refused by its size before the data
    // is read.
    struct Case {
        const char* what;
        LSTATUS got, expected;
    } cases[] = {
        {"closed handle", setDword(closed, "A", 1), ERROR_INVALID_HANDLE},
        {"closed twice", RegCloseKey(closed), ERROR_INVALID_HANDLE},
        {"bogus handle", RegOpenKeyA(bogus, "x", &out), ERROR_INVALID_HANDLE},
        {"null handle", RegQueryValueExA(nullptr, "x", nullptr, nullptr, buf, &size),
         ERROR_INVALID_HANDLE},
        {"missing key", RegOpenKeyA(HKEY_LOCAL_MACHINE, "Software\\Err\\Missing", &out),
         ERROR_FILE_NOT_FOUND},
        {"missing value", RegQueryValueExA(k, "Missing", nullptr, nullptr, buf, &size),
         ERROR_FILE_NOT_FOUND},
        {"key name too long", RegOpenKeyA(k, longKey.c_str(), &out), ERROR_INVALID_PARAMETER},
        {"value name too long", setDword(k, longValue, 1), ERROR_INVALID_PARAMETER},
        {"leading backslash", RegOpenKeyA(HKEY_LOCAL_MACHINE, "\\Software", &out),
         ERROR_BAD_PATHNAME},
        {"empty name inside", RegOpenKeyA(HKEY_LOCAL_MACHINE, "Software\\\\Err", &out),
         ERROR_BAD_PATHNAME},
        {"no result pointer", RegOpenKeyA(HKEY_LOCAL_MACHINE, "Software", nullptr),
         ERROR_INVALID_PARAMETER},
        {"enum past the end",
         RegEnumKeyExA(k, 5, reinterpret_cast<char*>(buf), &size, nullptr, nullptr, nullptr,
                       nullptr),
         ERROR_NO_MORE_ITEMS},
        {"data too large", RegSetValueExA(k, "Big", 0, REG_BINARY, buf, kMaxValueDataSize + 1),
         ERROR_INVALID_PARAMETER},
        {"delete missing key", RegDeleteKeyA(k, "Missing"), ERROR_FILE_NOT_FOUND},
        {"delete with no name", RegDeleteKeyA(k, ""), ERROR_INVALID_PARAMETER},
        {"subtree notification", RegNotifyChangeKeyValue(k, 1, 7, nullptr, 0),
         ERROR_INVALID_PARAMETER},
        {"async without event", RegNotifyChangeKeyValue(k, 0, 7, nullptr, 1),
         ERROR_INVALID_PARAMETER},
        {"no filter", RegNotifyChangeKeyValue(k, 0, 0, nullptr, 0), ERROR_INVALID_PARAMETER},
    };
    for (auto& c : cases)
        EXPECT_EQ(c.got, c.expected) << c.what;
    // Read-only handles refuse writes.
    HKEY ro = nullptr;
    // The key itself is writable, so the refusal comes from the rights this handle was opened
    // with.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Err", 0, KEY_READ, &ro), ERROR_SUCCESS);
    EXPECT_EQ(setDword(ro, "A", 1), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegCloseKey(ro), ERROR_SUCCESS);
    // The predefined root accepts a close like any other handle.
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
}

TEST_F(RegistryValues, CreateReportsDispositionAndMakesEveryLevel) {
    HKEY k = nullptr;
    DWORD disposition = 0;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, 0};
    // None of the three levels exists yet, so one call has to create A, B and C. The disposition
    // describes the last level only.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "A\\B\\C", 0, "REG_SZ", 0, KEY_ALL_ACCESS, &sa,
                              &k, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    RegCloseKey(k);
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "a\\b\\c", 0, "REG_SZ", 0, KEY_ALL_ACCESS,
                              nullptr, &k, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    RegCloseKey(k);
    // Opening the middle level shows that it is a real key. Its subkey is still called "C",
    // although the second call spelled it "c".
    HKEY b = open("A\\B");
    EXPECT_EQ(enumKeys(b), std::vector<std::string>{"C"});
}

using RegistryFiles = HiveTest;

TEST_F(RegistryFiles, ModesAreOwnerOnlyWhateverTheUmask) {
    for (mode_t mask : {mode_t(0), mode_t(022), mode_t(077)}) {
        // The umask belongs to the whole process, so it is put back in each pass. With a mask of 0
        // the system removes no permission bits, so the hive code has to ask for the narrow modes
        // itself.
        mode_t old = ::umask(mask);
        // The mask is printed in decimal, which gives Mask0, Mask18 and Mask63.
        const std::string name = "Software\\Mask" + std::to_string(mask);
        HKEY k = create(name);
        // EXPECT, not ASSERT: a failure must not leave the function before the umask is restored.
        EXPECT_EQ(setDword(k, "V", 1), ERROR_SUCCESS);
        ::umask(old);
    }
    int dirs = 0, files = 0;
    // Checked separately, because the iterator below does not visit its starting directory.
    EXPECT_EQ(modeOf(hive_), 0700);
    for (auto& e : fs::recursive_directory_iterator(hive_)) {
        if (e.is_directory()) {
            ++dirs;
            EXPECT_EQ(modeOf(e.path()), 0700) << e.path();
        } else {
            ++files;
            EXPECT_EQ(modeOf(e.path()), 0600) << e.path();
        }
    }
    // Software and the three Mask keys.
    EXPECT_EQ(dirs, 4);
    EXPECT_EQ(files, 4 + 3); // names of four keys, three values
}

TEST_F(RegistryFiles, ValueFileHoldsTypeNameAndBytes) {
    HKEY k = create("Software\\Format");
    ASSERT_EQ(setDword(k, "MailCount", 0x01020304), ERROR_SUCCESS);
    // Opened by its path on disk, where key and value names are lower case and end in ".k" and
    // ".v".
    std::ifstream in(hive_ + "/software.k/format.k/mailcount.v", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Eight fixed characters, three little-endian 32-bit numbers, the name in its own case and
    // then the data. The 9 is the length of "MailCount", and the fours are the type and the data
    // size. The explicit lengths are needed because the strings contain zero bytes.
    const std::string expected = std::string("QREGVAL1") + std::string("\x04\0\0\0", 4) +
                                 std::string("\x09\0\0\0", 4) + std::string("\x04\0\0\0", 4) +
                                 "MailCount" + std::string("\x04\x03\x02\x01", 4);
    EXPECT_EQ(bytes, expected);
    // The directory name has lost its upper case letters, so enumeration needs this file to return
    // the name as it was created.
    std::ifstream name(hive_ + "/software.k/format.k/.name");
    std::string stored;
    std::getline(name, stored);
    EXPECT_EQ(stored, "Format");
}

TEST_F(RegistryFiles, CorruptValueFileIsReportedNotGuessed) {
    HKEY k = create("Software\\Corrupt");
    ASSERT_EQ(setDword(k, "V", 1), ERROR_SUCCESS);
    {
        // The start is right, but only 6 bytes follow it where the three numbers alone take 12.
        // The inner scope closes the file, so the query below sees the new content.
        std::ofstream out(hive_ + "/software.k/corrupt.k/v.v", std::ios::binary | std::ios::trunc);
        out << "QREGVAL1 short";
    }
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExA(k, "V", nullptr, nullptr, nullptr, &size), ERROR_BADDB);
}

TEST_F(RegistryFiles, ReadersNeverSeeHalfAValueAndNoTemporaryFilesStay) {
    HKEY k = create("Software\\Atomic");
    // 2 and 200001 bytes with their terminators, in different letters, so a mixed or cut-off read
    // equals neither.
    const std::string small = "s", large(200000, 'L');
    ASSERT_EQ(setText(k, "V", small), ERROR_SUCCESS);
    std::atomic<bool> done{false};
    std::atomic<int> bad{0}, reads{0};
    // The reader opens a handle of its own. Its ASSERT leaves only this lambda, not the test.
    std::thread reader([&] {
        HKEY r = nullptr;
        ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "Software\\Atomic", &r), ERROR_SUCCESS);
        while (!done) {
            bool ok = false;
            auto d = get(r, "V", nullptr, &ok);
            std::string s(d.begin(), d.end());
            // A size taken before a rewrite may be too small for the next read.
            if (ok && s != small + '\0' && s != large + '\0') ++bad;
            ++reads;
        }
        RegCloseKey(r);
    });
    // Even passes write the large text and odd ones the small, so each write changes the size.
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(setText(k, "V", i % 2 ? small : large), ERROR_SUCCESS);
    // Must be set before the join, because the reader loops until it sees it.
    done = true;
    reader.join();
    EXPECT_EQ(bad, 0);
    // Without a single pass of the reader, a count of zero bad reads would mean nothing.
    EXPECT_GT(reads, 0);
    // Both threads have finished with the hive by now, so a temporary name found here is a
    // leftover and not a write in progress.
    for (auto& e : fs::recursive_directory_iterator(hive_))
        EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
}

// Four threads add 50 values each to one key at the same time, every thread through its own
// handle. The names differ, so all 200 must be there at the end.
TEST_F(RegistryFiles, ThreadsWritingDifferentValuesLoseNone) {
    HKEY k = create("Software\\Many");
    constexpr int kThreads = 4, kValues = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            HKEY h = nullptr;
            ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "Software\\Many", &h), ERROR_SUCCESS);
            for (int i = 0; i < kValues; ++i)
                ASSERT_EQ(setDword(h, "T" + std::to_string(t) + "V" + std::to_string(i), DWORD(i)),
                          ERROR_SUCCESS);
            RegCloseKey(h);
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(enumValues(k).size(), size_t(kThreads * kValues));
    // Looks the values up in lower case: "t2v7" finds what was written as "T2V7" and must hold 7.
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kValues; ++i)
            EXPECT_EQ(getDword(k, "t" + std::to_string(t) + "v" + std::to_string(i)), DWORD(i));
}

TEST(RegistryNameFiles, EscapingKeepsNamesApartAndShort) {
    using namespace registry;
    // Letters become lower case; digits, "-" and "_" stay. The other bytes here turn into "%" and
    // two lower case hex digits, so a space (0x20) gives "%20". Escaping "%" itself keeps a name
    // that contains "%20" apart from one with a space.
    struct Case {
        std::string name, file;
    } cases[] = {
        {"CMD", "cmd"},   {"Tormac Workshop", "tormac%20workshop"},
        {"a.b", "a%2eb"}, {"a/b", "a%2fb"},
        {"%", "%25"},     {"-_09az", "-_09az"},
        {"\xff", "%ff"},
    };
    for (auto& c : cases)
        EXPECT_EQ(escapeName(c.name), c.file) << c.name;
    // The two names differ only in their last character, so cutting them to the allowed length
    // would make them equal. The check with 1000 capitals shows that names equal but for case
    // still share a file after shortening.
    const std::string a(1000, 'a'), b = std::string(999, 'a') + "b";
    EXPECT_LE(escapeName(a).size(), kMaxEscapedName);
    EXPECT_NE(escapeName(a), escapeName(b));
    EXPECT_EQ(escapeName(a), escapeName(std::string(1000, 'A')));
    // The default value has an empty name, so its file gets "@" in front of the ending.
    EXPECT_EQ(valueFileName(""), "@.v");
    EXPECT_EQ(keyDirName("Quillon"), "quillon.k");
}

TEST(ResolverFile, NameServersAndSearchList) {
    using registry::parseResolvConf;
    // Several servers are joined with single spaces. "domain" and "search" set the same list and
    // the later line wins, whichever it is. Comments, unknown keywords, a trailing carriage return
    // and a "nameserver" without an address add nothing.
    struct Case {
        const char* text;
        const char* servers;
        const char* search;
    } cases[] = {
        {"nameserver 10.0.0.1\nnameserver 10.0.0.2\n", "10.0.0.1 10.0.0.2", ""},
        {"# comment\n; other\nnameserver\t127.0.0.1  \r\n", "127.0.0.1", ""},
        {"search a.example b.example\n", "", "a.example b.example"},
        {"domain d.example\n", "", "d.example"},
        {"domain d.example\nsearch s1 s2\n", "", "s1 s2"},
        {"search s1 s2\ndomain d.example\n", "", "d.example"},
        {"options ndots:2\nnameserver ::1\nsortlist 1.2.3.4\n", "::1", ""},
        {"nameserver", "", ""},
        {"", "", ""},
    };
    for (auto& c : cases) {
        auto f = parseResolvConf(c.text);
        EXPECT_EQ(f.nameServers, c.servers) << c.text;
        EXPECT_EQ(f.searchList, c.search) << c.text;
    }
}

using ResolverKey = HiveTest;

TEST_F(ResolverKey, ServedReadOnlyFromResolvConf) {
    // Only inside the private test namespace is /etc/resolv.conf a copy of our own.
    if (!std::getenv("QUILLON_IN_NETNS")) GTEST_SKIP() << "needs the test namespace";
    {
        // The inner scope closes the stream, so the text is in the file before the key is read.
        std::ofstream out(kResolvConfPath, std::ios::trunc);
        out << "nameserver 10.1.1.1\nnameserver 10.1.1.2\nsearch one.example two.example\n";
    }
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE,
                            "System\\CurrentControlSet\\Services\\TCPIP\\Parameters", 0, KEY_READ,
                            &k),
              ERROR_SUCCESS);
    // Opened without the fixture's helper, so it is added by hand for TearDown to close.
    opened_.push_back(k);
    DWORD type = 0;
    auto d = get(k, "NAMESERVER", &type);
    EXPECT_EQ(type, REG_SZ);
    // 17 characters and the terminator: the value is built like one stored with setText.
    EXPECT_EQ(std::string(d.begin(), d.end()), std::string("10.1.1.1 10.1.1.2", 18));
    d = get(k, "SearchList");
    EXPECT_EQ(std::string(d.begin(), d.end()), std::string("one.example two.example", 24));
    bool ok = true;
    get(k, "DhcpNameServer", nullptr, &ok);
    EXPECT_FALSE(ok);
    // Compared unsorted, so the order matters here: NameServer comes before SearchList.
    EXPECT_EQ((std::vector<std::string>{"NameServer", "SearchList"}), enumValues(k));
    HKEY rw = nullptr;
    // Opening with full access succeeds even though the key cannot be changed. The refusals below
    // therefore come from the key and not from the handle's rights.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kTcpipParametersKey, 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &rw, nullptr),
              ERROR_SUCCESS);
    opened_.push_back(rw);
    EXPECT_EQ(setText(rw, "NameServer", "1.2.3.4"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValueA(rw, "NameServer"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, kTcpipParametersKey), ERROR_ACCESS_DENIED);
    HKEY sub = nullptr;
    EXPECT_EQ(RegOpenKeyA(rw, "Below", &sub), ERROR_FILE_NOT_FOUND);
    // A fresh read sees the file as it is now.
    {
        std::ofstream out(kResolvConfPath, std::ios::trunc);
        out << "domain only.example\nnameserver 127.0.0.1\n";
    }
    // Read through the handle opened before the file was rewritten, so values must not be kept
    // from the time of opening.
    d = get(k, "NameServer");
    EXPECT_EQ(std::string(d.begin(), d.end()), std::string("127.0.0.1", 10));
    d = get(k, "SearchList");
    // The new file has only a "domain" line, which fills the search list: 12 characters and the
    // terminator.
    EXPECT_EQ(std::string(d.begin(), d.end()), std::string("only.example", 13));
    // Nothing of it was written into the hive.
    EXPECT_FALSE(fs::exists(hive_ + "/system.k"));
}
