/*
 * Checks how a mail message reaches the spool directory: ids become file names, a message file is
 * written and closed under its name, and an envelope carries sender, recipients and that file
 * through a session. Most tests run in a fresh temporary directory that the fixture makes the
 * process-wide mail directory, so spool paths built during a test point into it. A message file is
 * created at its first write or explicit open, and its close result tells whether the message is
 * stored. The last tests add a background supply of nameless spare files that can be turned into
 * message files.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/kernel/Clock.h"
#include "tier3/Envelope.h"
#include "tier3/SpareSpoolFiles.h"

namespace fs = std::filesystem;

namespace {

// Binary mode keeps CR LF pairs intact for exact comparison. A file that cannot be opened gives an
// empty string, the same as an empty file.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class SpoolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/quillon-spool.XXXXXX";
        // mkdtemp replaces the X characters in place, so the template has to be a writable array.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The slash is required because file names are appended directly to this setting.
        setMailDirectory(dir_ + "/");
    }
    void TearDown() override {
        // The setting outlives the test, so it is put back before the directory it names
        // disappears.
        setMailDirectory("./");
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    size_t fileCount() const {
        return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {}));
    }
    std::string dir_;
};

TEST(MessageId, WordsFromLocalTime) {
    kernel::ManualClock clock(2000, 6, 1, 12, 0, 0);
    kernel::ScopedClock use(clock);
    MessageId a, b;
    a.generate(0x0A000001);
    b.generate(0x0A000001);
    EXPECT_EQ(a.d0, 656251200u);
    EXPECT_EQ(b.d0, a.d0);
    // Same second, same process: the counter in the low 16 bits of d2 differs.
    EXPECT_NE(a.d2 & 0xFFFF, b.d2 & 0xFFFF);
    // The mask after the addition covers the wrap: a counter of 0xFFFF is followed by 0.
    EXPECT_EQ(((a.d2 & 0xFFFF) + 1) & 0xFFFF, b.d2 & 0xFFFF);

    clock.set(1980, 1, 1, 0, 0, 0);
    MessageId zero;
    zero.generate(0);
    EXPECT_EQ(zero.d0, 0u);
    // With both the time word and the argument at zero, the remaining words still have to keep the
    // id distinct from the all-zero one.
    EXPECT_FALSE(zero.isZero());
}

TEST(MessageId, TextForms) {
    const MessageId id(0x271D9940, 0xDEADBEEF, 0x00000001);
    EXPECT_EQ(id.toHex(), "271D9940DEADBEEF00000001");
    setMailDirectory("/var/mail/vh1/");
    EXPECT_EQ(id.emlPath(), "/var/mail/vh1/B271D9940DEADBEEF00000001.EML");
    EXPECT_EQ(id.msgPath(), "/var/mail/vh1/B271D9940DEADBEEF00000001.MSG");
    // A spool path that would not fit the path buffers is refused, never cut.
    setMailDirectory("/tmp/" + std::string(230, 'd') + "/");
    // The directory has 236 characters and the name 29 (B, 24 hex digits, .EML), giving a path of
    // 265.
    MessageFile tooLong(1);
    EXPECT_EQ(tooLong.open(), -1);
    setMailDirectory("./");
    EXPECT_TRUE(MessageId(1, 2, 3) == MessageId(1, 2, 3));
    EXPECT_FALSE(MessageId(1, 2, 3) == MessageId(1, 2, 4));
}

TEST_F(SpoolTest, WriteCloseSizeDelete) {
    MessageFile f(0x7F000001);
    const std::string path = f.id().emlPath();
    EXPECT_FALSE(fs::exists(path)); // nothing before the first write
    EXPECT_EQ(f.writeLine("Subject: hi", true), 0);
    EXPECT_EQ(f.putChar('x'), 0);
    // The empty line only adds CR LF, which ends the line that putChar began.
    EXPECT_EQ(f.writeLine("", true), 0);
    // A lone dot is stored as it is, without being doubled.
    EXPECT_EQ(f.writeLine(".", true), 0);
    EXPECT_EQ(f.close(), 0);
    EXPECT_EQ(f.close(), 0); // closing again reports the same
    EXPECT_EQ(readFile(path), "Subject: hi\r\nx\r\n.\r\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The existence check returns the size: 13 bytes for the subject line, 3 for x and 3 for the
    // dot make 19. Zero therefore means no file.
    EXPECT_EQ(f.id().emlExists(), 19u);
    EXPECT_EQ(f.id().deleteEml(), 0);
    EXPECT_EQ(f.id().emlExists(), 0u);
    EXPECT_EQ(f.id().deleteEml(), -1);
}

TEST_F(SpoolTest, CollisionTakesNewIdAndKeepsOtherMessage) {
    MessageFile f(1);
    const MessageId first = f.id();
    {
        // The other file appears after f has chosen its id but before f opens, which is the moment
        // a name can be lost to someone else. Opening then changes the id, so callers must read it
        // after the open.
        std::ofstream other(first.emlPath(), std::ios::binary);
        other << "another message\r\n.\r\n";
    }
    ASSERT_EQ(f.open(), 0);
    EXPECT_FALSE(f.id() == first);
    EXPECT_EQ(f.writeLine("mine", true), 0);
    EXPECT_EQ(f.close(), 0);
    EXPECT_EQ(readFile(first.emlPath()), "another message\r\n.\r\n");
    EXPECT_EQ(readFile(f.id().emlPath()), "mine\r\n");
}

TEST_F(SpoolTest, FreshIdsAvoidExistingNames) {
    std::set<std::string> names;
    for (int i = 0; i < 50; ++i) {
        MessageFile f(42);
        ASSERT_EQ(f.writeLine("x", false), 0);
        ASSERT_EQ(f.close(), 0);
        names.insert(f.id().toHex());
    }
    EXPECT_EQ(names.size(), 50u);
    EXPECT_EQ(fileCount(), 50u);
}

TEST_F(SpoolTest, UnwritableDirectoryFailsOpen) {
    setMailDirectory(dir_ + "/missing/");
    MessageFile f(1);
    // The failure sticks: writes and the close report -1 too, so a caller that checks only the
    // close still learns of it.
    EXPECT_EQ(f.open(), -1);
    EXPECT_EQ(f.putChar('a'), -1);
    EXPECT_EQ(f.writeLine("a", true), -1);
    EXPECT_EQ(f.close(), -1);
}

// A full disk must surface as a failed close, never as a stored message.
TEST_F(SpoolTest, FullDiskIsWriteFailure) {
    const std::string small = dir_ + "/small";
    fs::create_directory(small);
    // Mounting needs privileges, so the test is skipped where they are lacking.
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=16k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here";
    setMailDirectory(small + "/");
    MessageFile f(1);
    const std::string line(1000, 'a');
    int32_t r = 0;
    // A hundred lines of 1000 characters far exceed 16k, so space must run out. The loop ends at
    // the first write that reports it, but buffering may delay the error until the close.
    for (int i = 0; i < 100 && r == 0; ++i)
        r = f.writeLine(line, true);
    const int32_t closed = f.close();
    EXPECT_TRUE(r != 0 || closed != 0);
    EXPECT_EQ(closed, -1);
    // The unmount has to come before TearDown, because a directory in use as a mount point cannot
    // be removed.
    setMailDirectory("./");
    ::umount(small.c_str());
}

TEST_F(SpoolTest, EnvelopeLifecycle) {
    Envelope env;
    EXPECT_EQ(env.priority(), 4);
    EXPECT_EQ(env.newMessageFile(1), -1); // no recipients: no file
    EXPECT_EQ(env.messageFile(), nullptr);
    EXPECT_EQ(fileCount(), 0u);

    EXPECT_EQ(env.setSender("Ann", "Example.COM"), 0);
    EXPECT_EQ(env.sender().text(), "ann@example.com");
    // A non-null marker shows that a refused address really sets the output to null instead of
    // leaving it untouched.
    RecipientEntry* out = reinterpret_cast<RecipientEntry*>(1);
    EXPECT_EQ(env.addRecipientText("<>", &out), 3);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(env.addRecipientText("<@r:joe@h>", &out), 2);
    EXPECT_EQ(env.addRecipientText("<jo e@h>", nullptr), 1);
    EXPECT_EQ(env.recipientCount(), 0u);
    EXPECT_EQ(env.addRecipientText("<Joe@Host>", &out), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->text(), "joe@host");
    EXPECT_EQ(env.addRecipient("bob", ""), 0);
    EXPECT_EQ(env.recipients()[1]->text(), "bob@localhost");
    // A blank user name throws an int, and the count below shows that the list was not changed by
    // it.
    EXPECT_THROW(env.addRecipient(" ", "host"), int);
    EXPECT_EQ(env.recipientCount(), 2u);
    EXPECT_TRUE(env.removeRecipient(out));
    // The entry is no longer in the list, so a repeated removal returns false.
    EXPECT_FALSE(env.removeRecipient(out));
    EXPECT_EQ(env.recipientCount(), 1u);

    // This creates only the object; the disk file comes with the first write.
    ASSERT_EQ(env.newMessageFile(1), 0);
    ASSERT_NE(env.messageFile(), nullptr);
    EXPECT_FALSE(env.messageFile()->isOpen());
    EXPECT_EQ(env.messageFile()->writeLine("body", true), 0);
    const MessageId id = env.messageFile()->id();
    EXPECT_EQ(env.closeFile(), 0);
    EXPECT_EQ(env.messageFile()->id(), id); // the id stays after closing

    env.setPriority(0);
    env.setSendFlags(2);
    env.setListTitle("staff");
    // Reset clears what belongs to one message, namely sender, recipients, file and priority,
    // while send flags and list title stay for the session.
    env.reset();
    EXPECT_TRUE(env.sender().isEmpty());
    EXPECT_EQ(env.recipientCount(), 0u);
    EXPECT_EQ(env.messageFile(), nullptr);
    EXPECT_EQ(env.priority(), 4); // the next message of the session starts at the default
    EXPECT_EQ(env.sendFlags(), 2u);
    EXPECT_EQ(env.listTitle(), "staff");
    EXPECT_EQ(readFile(id.emlPath()), "body\r\n"); // reset never deletes a spool file

    // 12 is not accepted and the priority stays 4, whereas 9 is.
    env.setPriority(12);
    EXPECT_EQ(env.priority(), 4);
    env.setPriority(9);
    EXPECT_EQ(env.priority(), 9);
}

} // namespace

namespace {

// Waits until the maker has n spares ready.
bool sparesReady(SpareSpoolFiles& spares, size_t n) {
    // Spares are made in the background, so this polls with a 1 ms pause, giving up after about
    // two seconds or more.
    for (int i = 0; i < 2000; ++i) {
        if (spares.ready() >= n) return true;
        ::usleep(1000);
    }
    return false;
}

TEST_F(SpoolTest, NewMessagesTakeSpareFilesAndNeverReplaceOne) {
    // A directory an earlier version left its named spares in goes at the start.
    const std::string oldDir = dir_ + "/" + SpareSpoolFiles::kOldDirectoryName;
    ASSERT_EQ(::mkdir(oldDir.c_str(), 0700), 0);
    ::close(::open((oldDir + "/1").c_str(), O_CREAT | O_WRONLY, 0600));
    SpareSpoolFiles spares;
    ASSERT_TRUE(spares.start(dir_));
    EXPECT_FALSE(fs::exists(oldDir));
    ASSERT_TRUE(sparesReady(spares, 2));
    // Spares have no name: the directory holds nothing but what is given one.
    EXPECT_TRUE(fs::is_empty(dir_));

    const std::string path = dir_ + "/one.EML";
    // The returned descriptor is already open on the newly named file, and the caller closes it.
    const int fd = spares.take(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "abc", 3), 3);
    ::close(fd);
    EXPECT_EQ(readFile(path), "abc");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(spares.taken(), 1u);
    // A name that exists is never replaced, and the spare is kept.
    ASSERT_TRUE(sparesReady(spares, 2));
    // With spares known to be ready, -2 can only concern the existing name; having no spare to
    // give is -1, as after stop below.
    EXPECT_EQ(spares.take(path), -2);
    EXPECT_EQ(readFile(path), "abc");
    EXPECT_EQ(spares.taken(), 1u);

    spares.stop();
    EXPECT_EQ(spares.ready(), 0u);
    EXPECT_EQ(spares.take(dir_ + "/two.EML"), -1);
    EXPECT_FALSE(fs::exists(dir_ + "/two.EML"));
    size_t names = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_))
        ++names;
    EXPECT_EQ(names, 1u);
}

TEST_F(SpoolTest, AMessageFileIsWrittenTheSameWithOrWithoutSpares) {
    for (bool withSpares : {true, false}) {
        // This is the shared instance that message files draw from. Its taken count runs on across
        // tests, so only the difference is compared.
        SpareSpoolFiles& spares = spareSpoolFiles();
        const uint64_t before = spares.taken();
        if (withSpares) {
            ASSERT_TRUE(spares.start(dir_));
            // Without the wait, the message could be created the ordinary way and the count would
            // not move.
            ASSERT_TRUE(sparesReady(spares, 1));
        }
        MessageFile file(7);
        ASSERT_EQ(file.writeLine("Subject: spare", true), 0);
        ASSERT_EQ(file.close(), 0);
        EXPECT_EQ(readFile(file.id().emlPath()), "Subject: spare\r\n") << withSpares;
        struct stat st {};
        ASSERT_EQ(::stat(file.id().emlPath().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(spares.taken() - before, withSpares ? 1u : 0u); // a spare became the file
        spares.stop();
    }
}

} // namespace
