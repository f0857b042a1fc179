/*
 * Checks the settings cipher and the store that moves bags of values to and from a registry key.
 * Cipher and key derivation are compared with Python's cryptography and hashlib in a child
 * process, because a round trip alone would miss a mistake shared by both directions. The fixture
 * then gives each store test its own hive key and constant directory; tests save and load a
 * SampleBag and inspect or replace the stored bytes directly. The constant file feeds the cipher
 * key, so it decides which stores can read a sealed secret.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sys/stat.h>

#include "SampleBags.h"
#include "TestSupport.h"
#include "foundation/Md5Digest.h"
#include "foundation/SettingsStore.h"
#include "platform/kernel/SystemDirectory.h"
#include "tests/platform/registry/HiveFixture.h"

namespace {
// Writes two lower-case digits per byte, high half first, so 0x1f becomes "1f". This is the form
// that Python's fromhex reads and its hex() prints, so the outputs can be compared as text.
std::string hex(const std::vector<uint8_t>& v) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : v) {
        s.push_back(d[b >> 4]);
        s.push_back(d[b & 15]);
    }
    return s;
}

std::vector<uint8_t> bytes(const std::string& s) {
    return {s.begin(), s.end()};
}

// A private hive and a private directory for the settings-constant file.
class SettingsTest : public HiveTest {
  protected:
    // The base SetUp must run first because etc_ is built from base_. store_ is already
    // constructed by then, before the variable points to the private directory.
    void SetUp() override {
        HiveTest::SetUp();
        etc_ = base_ + "/etc";
        ::mkdir(etc_.c_str(), 0700);
        ::setenv(kSettingsEtcEnvVar, etc_.c_str(), 1);
        key_ = create("SOFTWARE\\Test\\Settings");
        store_.setKey(key_);
    }
    // Clears the variable so that later tests in the same process do not look in this test's
    // directory.
    void TearDown() override {
        ::unsetenv(kSettingsEtcEnvVar);
        HiveTest::TearDown();
    }
    // The temporary stream closes at the end of its statement, so the text is on file before the
    // mode changes. Opening truncates, so a second call replaces the old text. The chmod sets the
    // exact mode whatever the umask is.
    void writeConstantFile(const std::string& text, mode_t mode) {
        std::string path = settingsKeyFilePath();
        std::ofstream(path) << text;
        ::chmod(path.c_str(), mode);
    }
    std::string etc_;
    HKEY key_ = nullptr;
    SettingsStore store_;
};
} // namespace

TEST(Blowfish, MatchesPythonCryptography) {
    // The fixed seed gives the same keys and texts on each run, so a mismatch can be reproduced.
    std::mt19937 rng(7);
    std::string lines;
    std::vector<std::string> ours;
    for (int i = 0; i < 40; ++i) {
        // Mixes whole blocks with odd lengths. A multiple of 3 gives whole blocks, for example i =
        // 3 gives 8 * 4 = 32 bytes; other rounds use i + 1 bytes, so i = 4 gives 5.
        std::vector<uint8_t> key(16),
            plain(static_cast<size_t>(i % 3 == 0 ? 8 * (i % 5 + 1) : i + 1));
        for (auto& b : key)
            b = static_cast<uint8_t>(rng());
        for (auto& b : plain)
            b = static_cast<uint8_t>(rng());
        ByteBuffer k;
        k.assign(key);
        std::vector<uint8_t> sealed = blowfishEncryptBuffer(k, plain);
        EXPECT_EQ(sealed.size() % 8, 0u);
        EXPECT_GE(sealed.size(), plain.size());
        // Decryption returns whole blocks without removing the fill, so the expected text is
        // extended with zeros to the sealed length.
        std::vector<uint8_t> padded = plain;
        padded.resize(sealed.size(), 0);
        EXPECT_EQ(blowfishDecryptBuffer(k, sealed), padded);
        // Python gets the padded text because its ECB encryptor does not pad and rejects a partial
        // block.
        lines += hex(key) + " " + hex(padded) + "\n";
        ours.push_back(hex(sealed));
    }
    // The process id keeps test processes that run at the same time from sharing these files.
    std::string base = "/tmp/quillon-blowfish-" + std::to_string(::getpid());
    std::ofstream(base + ".py")
        << "import sys, warnings\n"
           "warnings.simplefilter('ignore')\n"
           "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
           "for line in sys.stdin:\n"
           "    k, p = line.split()\n"
           "    e = Cipher(algorithms.Blowfish(bytes.fromhex(k)), modes.ECB()).encryptor()\n"
           "    print((e.update(bytes.fromhex(p)) + e.finalize()).hex())\n";
    std::ofstream(base + ".txt") << lines;
    int status = 0;
    std::string out = runCommand("/usr/bin/python3 " + base + ".py < " + base + ".txt", &status);
    // Both files are removed before the assertion, which would otherwise leave the test early and
    // keep them on disk.
    std::remove((base + ".py").c_str());
    std::remove((base + ".txt").c_str());
    ASSERT_EQ(status, 0) << out;
    std::string expected;
    for (const auto& o : ours)
        expected += o + "\n";
    EXPECT_EQ(out, expected);
}

TEST(Blowfish, KeyDerivationAgreesWithHashlib) {
    ByteBuffer key;
    deriveSettingsKey(key, kernel::systemDirectory(), defaultSettingsConstant());
    ASSERT_EQ(key.length(), kSettingsKeySize);
    const SettingsConstant& c = defaultSettingsConstant();
    // The backslashes are unescaped three times: eight in the source are four in the string, two
    // after the shell's double quotes and one in Python's bytes literal. Python therefore hashes
    // the directory, a closing backslash and the constant's bytes.
    std::string script = "/usr/bin/python3 -c \"import hashlib; print(hashlib.md5(b'C:\\\\\\\\WINNT"
                         "\\\\\\\\system32\\\\\\\\' + bytes.fromhex('" +
                         hex({c.begin(), c.end()}) + "')).hexdigest())\"";
    std::string out = runCommand(script);
    EXPECT_EQ(out, Md5Digest::toHex(key.data()) + "\n") << script;
    // A directory text that already ends with the separator gives the same key.
    ByteBuffer same;
    deriveSettingsKey(same, "C:\\WINNT\\system32\\", c);
    EXPECT_EQ(same.bytes(), key.bytes());
}

// The sizes follow from sealing a terminating zero with the text: 7 + 1 fills one block of 8,
// while 8 + 1 needs two, or 16 bytes. An absent string takes one block and comes back as "", so
// absence does not survive the trip.
TEST(Blowfish, StringsPadToWholeBlocks) {
    ByteBuffer key;
    deriveSettingsKey(key);
    EXPECT_EQ(encipherString(key, std::string("1234567")).size(), 8u);
    EXPECT_EQ(encipherString(key, std::string("12345678")).size(), 16u);
    EXPECT_EQ(encipherString(key, std::nullopt).size(), 8u);
    EXPECT_EQ(decipherString(key, encipherString(key, std::string("pass word"))), "pass word");
    EXPECT_EQ(decipherString(key, encipherString(key, std::nullopt)), "");
}

TEST_F(SettingsTest, EveryKindRoundTrips) {
    SampleBag out;
    out.number = 0x12345678;
    out.text = std::string("mail.example.org");
    out.secret = std::string("1234567");
    out.units = std::vector<uint16_t>{25, 110, 0xFFFF};
    out.unnamed = 9;
    ASSERT_EQ(store_.save(out), 0);

    DWORD type = 0;
    EXPECT_EQ(getDword(key_, "Number"), 0x12345678u);
    EXPECT_EQ(get(key_, "Text", &type), bytes(std::string("mail.example.org", 17)));
    EXPECT_EQ(type, REG_SZ);
    // The array is stored as a 16-bit count followed by the words, each low byte first: 3, then
    // 25, 110 and 0xFFFF, 8 bytes in total.
    EXPECT_EQ(get(key_, "Units", &type), bytesOf({3, 0, 25, 0, 110, 0, 0xFF, 0xFF}));
    EXPECT_EQ(type, REG_BINARY);
    std::vector<uint8_t> sealed = get(key_, "Secret", &type);
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(sealed.size(), 8u);
    EXPECT_EQ(std::search(sealed.begin(), sealed.end(), out.secret->begin(), out.secret->end()),
              sealed.end()); // the stored bytes are not the text

    SampleBag back;
    // Differs from the 9 in the saved bag, so a load that touched this field would show.
    back.unnamed = 1;
    ASSERT_EQ(store_.load(back), 0);
    EXPECT_EQ(back.number, out.number);
    EXPECT_EQ(back.text, out.text);
    EXPECT_EQ(back.secret, out.secret);
    EXPECT_EQ(back.units, out.units);
    EXPECT_EQ(back.unnamed, 1u); // no name: neither written nor read
    EXPECT_EQ(back.afterLoads, 1);

    out.secret = std::string("12345678");
    store_.save(out);
    EXPECT_EQ(get(key_, "Secret").size(), 16u);
    out.secret = std::nullopt;
    out.text = std::nullopt;
    out.units = std::nullopt;
    // Deletes the block left by the first save; otherwise it could be mistaken for one written by
    // the next save.
    RegDeleteValueA(key_, "Units");
    store_.save(out);
    EXPECT_EQ(get(key_, "Secret").size(), 8u);
    bool ok = true;
    get(key_, "Units", nullptr, &ok);
    EXPECT_FALSE(ok); // an absent array is not written
    store_.load(back);
    EXPECT_EQ(back.secret, std::string()); // an absent secret comes back empty
    EXPECT_EQ(back.text, std::string());
    EXPECT_EQ(back.units, std::nullopt);
}

// A secret stored as text is accepted as it stands, and the next save replaces it with a sealed
// binary value. The 10 characters and their terminator make 11 bytes, hence 16 when sealed.
TEST_F(SettingsTest, PlainSecretIsTakenAndWrittenBackEnciphered) {
    ASSERT_EQ(setText(key_, "Secret", "dial-up pw"), ERROR_SUCCESS);
    SampleBag bag;
    store_.load(bag);
    EXPECT_EQ(bag.secret, std::string("dial-up pw"));
    store_.save(bag);
    DWORD type = 0;
    std::vector<uint8_t> sealed = get(key_, "Secret", &type);
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(sealed.size(), 16u);
    SampleBag again;
    store_.load(again);
    EXPECT_EQ(again.secret, std::string("dial-up pw"));
}

TEST_F(SettingsTest, MalformedAndMissingValues) {
    SampleBag bag;
    bag.number = 42;
    bag.text = std::string("old");
    bag.secret = std::string("old");
    bag.units = std::vector<uint16_t>{1};
    // With no stored values, a number keeps what the bag held, while text, secret and array are
    // reset to nullopt.
    store_.load(bag); // nothing stored
    EXPECT_EQ(bag.number, 42u);
    EXPECT_EQ(bag.text, std::nullopt);
    EXPECT_EQ(bag.secret, std::nullopt);
    EXPECT_EQ(bag.units, std::nullopt);

    struct Case {
        std::vector<uint8_t> block;
        WordArrayValue units;
    };
    const Case cases[] = {
        {bytesOf({2, 0, 1}), std::nullopt},                         // 3 bytes
        {bytesOf({2, 0, 1, 0, 2, 0}), std::vector<uint16_t>{1, 2}}, // count 2 in 6 bytes
        {bytesOf({3, 0, 1, 0, 2, 0}), std::nullopt},                // count beyond the block
        {bytesOf({0, 0}), std::vector<uint16_t>{}},
        {{}, std::nullopt},
    };
    // The same bag goes through all rows, so a refused block must also clear the previous row's
    // array. A count of 3 needs 2 + 6 = 8 bytes and is refused in a block of 6. A count of 0 gives
    // an empty array, but a value without bytes gives nullopt.
    for (const Case& c : cases) {
        RegSetValueExA(key_, "Units", 0, REG_BINARY, c.block.data(),
                       static_cast<DWORD>(c.block.size()));
        store_.load(bag);
        EXPECT_EQ(bag.units, c.units) << c.block.size();
    }
    // A DWORD value longer than 4 bytes is refused and the value stays.
    const uint8_t five[5] = {1, 2, 3, 4, 5};
    RegSetValueExA(key_, "Number", 0, REG_DWORD, five, 5);
    store_.load(bag);
    EXPECT_EQ(bag.number, 42u);
    // A number stored as another kind is not read as its bytes: the value stays.
    ASSERT_EQ(setText(key_, "Number", "100"), ERROR_SUCCESS);
    store_.load(bag);
    EXPECT_EQ(bag.number, 42u);
    EXPECT_EQ(store_.wrongKinds(), std::vector<std::string>{"Number"});
    // Four bytes is the right size for a number, so here the stored type alone causes the refusal.
    const uint8_t four[4] = {1, 0, 0, 0};
    RegSetValueExA(key_, "Number", 0, REG_BINARY, four, 4);
    store_.load(bag);
    EXPECT_EQ(bag.number, 42u);
    // The name appears once although two loads have refused it: the list describes the latest load
    // and does not accumulate, which is why a good load empties it.
    EXPECT_EQ(store_.wrongKinds(), std::vector<std::string>{"Number"});
    setDword(key_, "Number", 100);
    store_.load(bag);
    EXPECT_EQ(bag.number, 100u);
    EXPECT_TRUE(store_.wrongKinds().empty());
}

TEST_F(SettingsTest, DirectionFlagsSelectValues) {
    SampleBag out;
    out.number = 7;
    // The flag keeps save from creating the value at all, rather than writing a zero.
    out.send = false;
    store_.save(out);
    bool ok = true;
    get(key_, "Number", nullptr, &ok);
    EXPECT_FALSE(ok);
    setDword(key_, "Number", 8);
    SampleBag in;
    // The stored 8 must not reach the bag, so the number stays at its initial 0.
    in.receive = false;
    store_.load(in);
    EXPECT_EQ(in.number, 0u);
}

TEST_F(SettingsTest, ConstantComesFromARootOnlyFile) {
    EXPECT_EQ(settingsKeyFilePath(), etc_ + "/settings.key");
    EXPECT_EQ(settingsConstant(), defaultSettingsConstant()); // no file
    // 52 hex digits for 26 bytes counting up from 00, so the last, c[25], is 0x19. The first file
    // ends with a newline, which must not spoil the parse.
    const std::string other = "000102030405060708090a0b0c0d0e0f10111213141516171819";
    writeConstantFile(other + "\n", 0600);
    SettingsConstant c = settingsConstant();
    EXPECT_EQ(c[0], 0x00);
    EXPECT_EQ(c[25], 0x19);

    // This store is built after the file was written and takes its constant from it. store_ got
    // its key earlier, under the default constant, and keeps it, so the two keys differ.
    SettingsStore withFile;
    EXPECT_NE(withFile.cipherKey().bytes(), store_.cipherKey().bytes());
    // A secret sealed under another constant does not read back.
    withFile.setKey(key_);
    SampleBag out;
    out.secret = std::string("topsecret");
    withFile.save(out);
    SampleBag back;
    store_.load(back);
    EXPECT_NE(back.secret, out.secret);
    withFile.load(back);
    EXPECT_EQ(back.secret, out.secret);

    writeConstantFile(other, 0644); // readable by others: not used
    EXPECT_EQ(settingsConstant(), defaultSettingsConstant());
    writeConstantFile("not hex at all", 0600);
    EXPECT_EQ(settingsConstant(), defaultSettingsConstant());
    // Dropping two digits leaves 25 bytes. A constant that is one byte short is rejected as a
    // whole and the default is used.
    writeConstantFile(other.substr(2), 0600);
    EXPECT_EQ(settingsConstant(), defaultSettingsConstant());
}
