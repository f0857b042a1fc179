#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/mailslot/Mailslot.h"
#include "tests/platform/registry/HiveFixture.h"

namespace {

constexpr const char* kClientName = "Tormac\\QuillonMonitor\\Client";
constexpr const char* kServerName = "Tormac\\QuillonMonitor\\Server\\vh1";
constexpr uid_t kNobody = 65534;

mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A datagram socket connected to path, as another program would hold one.
int connectedSocket(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    return fd;
}

// A socket file at path whose process has gone (as a SIGKILL leaves it).
void leaveStaleSocket(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
}

size_t openDescriptors() {
    size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d))
            ++n;
        ::closedir(d);
    }
    return n;
}

std::string readOne(MailslotServer& s, uint32_t room = mailslot::kMaxMessageSize) {
    std::vector<char> buffer(room + 1);
    uint32_t length = room;
    EXPECT_TRUE(s.read(buffer.data(), length)) << s.lastError();
    return std::string(buffer.data(), length);
}

bool writeText(MailslotClient& c, const std::string& text) {
    uint32_t length = static_cast<uint32_t>(text.size());
    return c.write(text.data(), length) && length == text.size();
}

// A private temporary directory (the hive fixture's) holds the runtime directory.
class MailslotTest : public HiveTest {
  protected:
    void SetUp() override {
        HiveTest::SetUp();
        runDir_ = base_ + "/run";
        ::setenv(mailslot::kRunDirEnvVar, runDir_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv(mailslot::kRunDirEnvVar);
        HiveTest::TearDown();
    }
    std::string slotRoot() const { return runDir_ + "/mailslot"; }
    std::string serverPath() const { return slotRoot() + "/Tormac/QuillonMonitor/Server/vh1"; }

    std::string runDir_;
};

} // namespace

TEST_F(MailslotTest, NamesMapToSocketPathsOrAreRefused) {
    Mailslot m;
    ASSERT_TRUE(m.setName(kClientName));
    EXPECT_EQ(m.name(), "\\\\.\\mailslot\\Tormac\\QuillonMonitor\\Client");
    EXPECT_EQ(m.socketPath(), slotRoot() + "/Tormac/QuillonMonitor/Client");

    const std::string tooLongForAddress(120, 'a');
    const std::string tooLongForPath = "a\\" + std::string(250, 'b');
    for (const std::string& bad : {std::string(), std::string("a\\\\b"), std::string("a\\"),
                                   std::string("a\\..\\b"), std::string("."), std::string("a/b"),
                                   std::string("a\0b", 3), tooLongForAddress, tooLongForPath}) {
        Mailslot refused;
        EXPECT_FALSE(refused.setName(bad)) << bad;
        EXPECT_EQ(refused.lastError(), mailslot::ERROR_INVALID_NAME) << bad;
        EXPECT_TRUE(refused.name().empty());
        MailslotServer server;
        EXPECT_FALSE(server.create(bad, true)) << bad;
        EXPECT_EQ(server.handle(), -1);
    }
}

TEST_F(MailslotTest, OpenOfAMailslotNobodyServesFails) {
    MailslotClient c;
    EXPECT_FALSE(c.open(kClientName));
    EXPECT_EQ(c.handle(), -1);
    EXPECT_EQ(c.lastError(), mailslot::ERROR_FILE_NOT_FOUND);

    // A socket whose process died is no mailslot either.
    MailslotServer s;
    ASSERT_TRUE(s.create(kServerName, true));
    leaveStaleSocket(slotRoot() + "/Tormac/QuillonMonitor/Client");
    EXPECT_FALSE(c.open(kClientName));
    EXPECT_EQ(c.lastError(), mailslot::ERROR_FILE_NOT_FOUND);
    uint32_t length = 1;
    EXPECT_FALSE(c.write("x", length));
    EXPECT_EQ(c.lastError(), mailslot::ERROR_INVALID_HANDLE);
}

TEST_F(MailslotTest, CreateMakesOwnerOnlyPathsWhateverTheUmask) {
    const mode_t old = ::umask(0);
    MailslotServer s;
    const bool created = s.create(kServerName, false);
    ::umask(old);
    ASSERT_TRUE(created) << s.lastError();
    EXPECT_EQ(s.lastError(), 0u);
    for (const std::string& dir :
         {runDir_, slotRoot(), slotRoot() + "/Tormac", slotRoot() + "/Tormac/QuillonMonitor",
          slotRoot() + "/Tormac/QuillonMonitor/Server"})
        EXPECT_EQ(modeOf(dir), 0700u) << dir;
    struct stat st {};
    ASSERT_EQ(::lstat(serverPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Close removes the socket.
    EXPECT_TRUE(s.close());
    EXPECT_FALSE(exists(serverPath()));
    EXPECT_EQ(s.handle(), -1);
    EXPECT_TRUE(s.name().empty());
}

TEST_F(MailslotTest, SizeInformationReportsTheRealMaximumAndMessagesKeepTheirSizes) {
    MailslotServer s;
    ASSERT_TRUE(s.create(kServerName, true));
    uint32_t count = 99, maxSize = 0, next = 0;
    ASSERT_TRUE(s.limitInfo(count, maxSize));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(maxSize, mailslot::kMaxMessageSize);
    ASSERT_TRUE(s.pendingInfo(next, count));
    EXPECT_EQ(next, mailslot::MAILSLOT_NO_MESSAGE);

    MailslotClient c;
    ASSERT_TRUE(c.open(kServerName)) << c.lastError();
    const std::vector<std::string> messages = {std::string(), std::string(17, 'h'),
                                               std::string(33, 's'),
                                               std::string(mailslot::kMaxMessageSize, 'm')};
    for (const std::string& m : messages)
        ASSERT_TRUE(writeText(c, m)) << m.size() << " " << c.lastError();
    std::string tooBig(mailslot::kMaxMessageSize + 1, 'x');
    uint32_t length = static_cast<uint32_t>(tooBig.size());
    EXPECT_FALSE(c.write(tooBig.data(), length));
    EXPECT_EQ(c.lastError(), mailslot::ERROR_INVALID_PARAMETER);
    EXPECT_EQ(length, 0u);
    // One too big for the mailslot that comes past the client is dropped unseen.
    int raw = connectedSocket(serverPath());
    ASSERT_EQ(::send(raw, tooBig.data(), tooBig.size(), 0), static_cast<ssize_t>(tooBig.size()));
    ::close(raw);

    ASSERT_TRUE(s.pendingInfo(next, count));
    EXPECT_EQ(count, messages.size());
    EXPECT_EQ(next, 0u);
    for (const std::string& m : messages)
        EXPECT_EQ(readOne(s), m);
    ASSERT_TRUE(s.limitInfo(count, maxSize));
    EXPECT_EQ(count, 0u);
}

TEST_F(MailslotTest, ReadIntoTooSmallABufferDropsThatMessageAndTimesOut) {
    MailslotServer s;
    ASSERT_TRUE(s.create(kServerName, true));
    MailslotClient c;
    ASSERT_TRUE(c.open(kServerName));
    ASSERT_TRUE(writeText(c, std::string(33, 's')));
    ASSERT_TRUE(writeText(c, "next"));
    char small[16];
    uint32_t length = sizeof small;
    EXPECT_FALSE(s.read(small, length));
    EXPECT_EQ(s.lastError(), mailslot::ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(readOne(s, sizeof small), "next");

    ASSERT_TRUE(s.setReadTimeout(20));
    length = sizeof small;
    EXPECT_FALSE(s.read(small, length));
    EXPECT_EQ(s.lastError(), mailslot::ERROR_SEM_TIMEOUT);
}

TEST_F(MailslotTest, DrainLeavesNoMessage) {
    MailslotServer s;
    ASSERT_TRUE(s.create(kServerName, true));
    MailslotClient c;
    ASSERT_TRUE(c.open(kServerName));
    for (const char* m : {"one", "two", "three"})
        ASSERT_TRUE(writeText(c, m));
    s.drain();
    uint32_t count = 9, maxSize = 0;
    ASSERT_TRUE(s.limitInfo(count, maxSize));
    EXPECT_EQ(count, 0u);
}

TEST_F(MailslotTest, DatagramsFromAnotherUserOrWithDescriptorsAreIgnored) {
    MailslotServer s;
    ASSERT_TRUE(s.create(kServerName, true));
    const size_t descriptors = openDescriptors();

    if (::geteuid() == 0) {
        // Connected first: the other user could not reach the path itself.
        int fd = connectedSocket(serverPath());
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::setresgid(kNobody, kNobody, kNobody) != 0 ||
                ::setresuid(kNobody, kNobody, kNobody) != 0)
                ::_exit(2);
            ::_exit(::send(fd, "foreign!foreign!\0", 17, 0) == 17 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot become another user here";
        ASSERT_EQ(WEXITSTATUS(status), 0);
        ::close(fd);
    }

    // The owner's own datagram carrying a descriptor.
    int fd = connectedSocket(serverPath());
    int passed = ::dup(0);
    char payload[] = "with descriptor!\0";
    iovec iov{payload, 17};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &passed, sizeof passed);
    ASSERT_EQ(::sendmsg(fd, &m, 0), 17);
    ::close(passed);
    ASSERT_EQ(::send(fd, "owner", 5, 0), 5);
    ::close(fd);

    uint32_t count = 0, maxSize = 0;
    ASSERT_TRUE(s.limitInfo(count, maxSize));
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(readOne(s), "owner");
    EXPECT_EQ(openDescriptors(), descriptors);
}

TEST_F(MailslotTest, AStaleSocketIsReplacedButALiveOneOrAFileIsNot) {
    MailslotServer probe;
    ASSERT_TRUE(probe.create(kServerName, true));
    probe.close();
    leaveStaleSocket(serverPath());

    MailslotServer s;
    ASSERT_TRUE(s.create(kServerName, true)) << s.lastError();
    EXPECT_EQ(modeOf(serverPath()), 0600u);
    MailslotClient c;
    ASSERT_TRUE(c.open(kServerName));
    ASSERT_TRUE(writeText(c, "after the crash"));
    EXPECT_EQ(readOne(s), "after the crash");

    MailslotServer second;
    EXPECT_FALSE(second.create(kServerName, true));
    EXPECT_EQ(second.lastError(), mailslot::ERROR_ALREADY_EXISTS);
    EXPECT_EQ(second.handle(), -1);
    EXPECT_EQ(second.name(), "\\\\.\\mailslot\\" + std::string(kServerName));
    second.close();
    ASSERT_TRUE(writeText(c, "still here"));
    EXPECT_EQ(readOne(s), "still here");
    s.close();

    const std::string file = slotRoot() + "/Tormac/QuillonMonitor/Server/plain";
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    MailslotServer onFile;
    EXPECT_FALSE(onFile.create("Tormac\\QuillonMonitor\\Server\\plain", true));
    EXPECT_EQ(onFile.lastError(), mailslot::ERROR_ALREADY_EXISTS);
    EXPECT_TRUE(exists(file));
}

TEST_F(MailslotTest, CloseLeavesASocketThatAnotherServerTookOver) {
    MailslotServer first;
    ASSERT_TRUE(first.create(kServerName, true));
    ASSERT_EQ(::unlink(serverPath().c_str()), 0);
    MailslotServer second;
    ASSERT_TRUE(second.create(kServerName, true));
    first.close();
    EXPECT_TRUE(exists(serverPath()));
    MailslotClient c;
    ASSERT_TRUE(c.open(kServerName));
    ASSERT_TRUE(writeText(c, "to the second"));
    EXPECT_EQ(readOne(second), "to the second");
}

TEST_F(MailslotTest, WritesNeverBlockAndFailOnceTheReaderIsGone) {
    MailslotServer s;
    ASSERT_TRUE(s.create(kServerName, true));
    MailslotClient c;
    ASSERT_TRUE(c.open(kServerName));
    // Nobody reads: the queue fills and a write fails instead of waiting.
    const std::string message(1024, 'q');
    bool failed = false;
    for (int i = 0; i < 100000 && !failed; ++i)
        failed = !writeText(c, message);
    ASSERT_TRUE(failed);
    EXPECT_EQ(c.lastError(), mailslot::ERROR_NO_SYSTEM_RESOURCES);

    s.close();
    EXPECT_FALSE(writeText(c, "gone"));
    EXPECT_EQ(c.lastError(), mailslot::ERROR_FILE_NOT_FOUND);
}
