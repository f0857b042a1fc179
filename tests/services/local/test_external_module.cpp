/*
 * Runs ExternalModuleInvoker against real shell scripts and checks the bytes a module reads, the
 * result of deliver, the status left on the job and the processes left behind. A test registers a
 * script for a user, stores a message, builds a job from its id and calls deliver; the copier
 * script saves its input to a file that is then compared byte for byte. deliver gives 0 for
 * delivered, 1 for a user without a module and -1 for a failure. The stop flag and the standard
 * descriptors belong to the whole process, so they are put back after use.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/SystemEvent.h"
#include "services/local/ExternalModuleInvoker.h"
#include "tests/platform/process/ProcessTestUtil.h"
#include "tests/tier3/MailDirectoryFixture.h"

namespace {

using namespace std::string_literals;

// Far above what any of these runs takes; only a hang gets near it.
constexpr auto kBound = std::chrono::seconds(15);
// More than a pipe holds, so that a module that does not read blocks the writer.
constexpr size_t kLargerThanAPipe = 256 * 1024;

// A file that cannot be opened reads as an empty string, so a test that must tell missing from
// empty asks std::filesystem::exists.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// The processes, running or zombies, whose parent is this test.
std::vector<pid_t> childrenOfThisProcess() {
    std::vector<pid_t> children;
    const pid_t self = ::getpid();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end between the listing and this read; its text is then empty and the
        // missing parenthesis skips it.
        const std::string stat = readFile(entry.path() / "stat");
        // The command name stands in parentheses and may hold spaces or parentheses itself, so the
        // fields count from the last one: "42 (a) b) S 7" leaves state S and parent 7.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 1));
        char state = 0;
        pid_t parent = 0;
        if (fields >> state >> parent && parent == self) children.push_back(std::stoi(name));
    }
    return children;
}

// Keeps what this process writes to its standard output and error in a file while
// it lives.
class OutputCapture {
  public:
    explicit OutputCapture(const std::string& path) : path_(path) {
        // Text still buffered by stdio must leave before the descriptors change, or it would land
        // in the file. Swapping descriptors 1 and 2 themselves also catches what a child inherits
        // and writes.
        std::fflush(stdout);
        std::fflush(stderr);
        savedOut_ = ::dup(1);
        savedErr_ = ::dup(2);
        FILE* f = std::fopen(path.c_str(), "w");
        ::dup2(::fileno(f), 1);
        ::dup2(::fileno(f), 2);
        std::fclose(f);
    }
    ~OutputCapture() { restore(); }
    // Flushes before switching back, so that buffered text lands in the file. A second call, such
    // as the destructor's after an explicit one, finds the descriptors at -1 and just reads the
    // file again.
    std::string restore() {
        if (savedOut_ >= 0) {
            std::fflush(stdout);
            std::fflush(stderr);
            ::dup2(savedOut_, 1);
            ::dup2(savedErr_, 2);
            ::close(savedOut_);
            ::close(savedErr_);
            savedOut_ = savedErr_ = -1;
        }
        return readFile(path_);
    }

  private:
    std::string path_;
    int savedOut_ = -1;
    int savedErr_ = -1;
};

class ExternalModuleDelivery : public MailDirectoryTest {
  protected:
    void SetUp() override {
        MailDirectoryTest::SetUp();
        // A fatal assertion in the base SetUp returns from that function alone, so the failure has
        // to be asked for here.
        if (HasFatalFailure()) return;
        // Tables take their file path from the mail directory when they are made.
        modules_ = std::make_unique<ExternalModule>();
        ASSERT_EQ(modules_->createTable(), 0);
        ASSERT_EQ(modules_->openAndPack(), 0);
        invoker_ = std::make_unique<ExternalModuleInvoker>(*modules_);
        // A module that keeps its input in the file its command line names.
        copier_ = script("copy", "cat >\"$1\"");
    }
    void TearDown() override {
        // The flag outlives the fixture; left at 1 it would cut short later deliveries, also when
        // an assertion ended the test early.
        stopFlag = 0;
        invoker_.reset();
        modules_.reset();
        MailDirectoryTest::TearDown();
    }
    // An executable shell script in the test's directory.
    std::string script(const std::string& name, const std::string& body) {
        const std::string path = dir_ + name;
        writeFile(path, "#!/bin/sh\n" + body + "\n");
        ::chmod(path.c_str(), 0700);
        return path;
    }
    // Uses the table's own insert, which refuses relative and empty paths. A failed assertion
    // returns from this helper alone; the calling test runs on.
    void addModule(const std::string& user, const std::string& path, const std::string& args) {
        ExternalModuleRecord r;
        r.user = user;
        r.modulePath = path;
        r.cmdLine = args;
        ASSERT_EQ(modules_->insert(r), 0);
    }
    MessageId storeMessage(const std::string& bytes) {
        const MessageId id(0x11, 0x22, ++lastWord_);
        writeFile(id.emlPath(), bytes);
        return id;
    }
    RefPtr<DeliveryJob> job(const email& sender, const email& recipient, const MessageId& id) {
        RefPtr<DeliveryJob> j(new DeliveryJob);
        j->sender = sender;
        j->storedRecipient = recipient;
        j->recipient = recipient;
        j->messageId = id;
        return j;
    }
    static uint32_t statusOf(const DeliveryJob& j) {
        return j.principal() ? j.principal()->code : kStatusNone;
    }
    // No child of this process is left, neither running nor a zombie, nor handed to
    // the background reaper.
    static void expectNoChild() {
        EXPECT_EQ(childrenOfThisProcess(), std::vector<pid_t>{});
        EXPECT_EQ(process::orphanCount(), 0u);
    }

    std::string copier_;
    std::unique_ptr<ExternalModule> modules_;
    std::unique_ptr<ExternalModuleInvoker> invoker_;
    uint32_t lastWord_ = 0;
};

TEST_F(ExternalModuleDelivery, TheModuleGetsTheEnvelopeThenTheMessageThenAZero) {
    std::string binary;
    for (int i = 0; i < 20000; ++i)
        binary += static_cast<char>(i % 256);
    struct Case {
        const char* name;
        email sender;
        std::string message;
        std::string envelope;
    };
    const email joe("joe", "example.com");
    // The s suffix keeps the embedded zeros, where a plain literal would end at the first. An
    // empty sender still takes two texts, so that envelope starts with two bare zeros.
    const Case cases[] = {
        {"plain", joe, "Subject: x\r\n\r\nbody\r\n", "joe\0example.com\0ann\0local.test\0"s},
        {"no sender", email(), "Subject: x\r\n\r\nbody\r\n", "\0\0ann\0local.test\0"s},
        {"several blocks and zero bytes", joe, "Subject: y\r\n\r\n" + binary,
         "joe\0example.com\0ann\0local.test\0"s},
        {"exactly one block", joe, std::string(ExternalModuleInvoker::kReadBlock, 'b'),
         "joe\0example.com\0ann\0local.test\0"s},
        {"empty spool file", joe, "", "joe\0example.com\0ann\0local.test\0"s},
    };
    const std::string received = dir_ + "received";
    addModule("ann", copier_, received);
    for (const Case& c : cases) {
        RefPtr<DeliveryJob> j = job(c.sender, email("ann", "local.test"), storeMessage(c.message));
        EXPECT_EQ(invoker_->deliver(*j), 0) << c.name;
        // The copier's redirection truncates the file on each run, so it holds this case alone.
        // With an empty message the stream ends in two zeros, the host's and the message's.
        EXPECT_EQ(readFile(received), c.envelope + c.message + "\0"s) << c.name;
        EXPECT_EQ(j->current(), nullptr) << c.name;
        expectNoChild();
    }
}

TEST_F(ExternalModuleDelivery, TheCurrentRecipientIsTheOneWhoseModuleRuns) {
    const std::string annGot = dir_ + "ann", bobGot = dir_ + "bob";
    addModule("ann", copier_, annGot);
    addModule("bob", copier_, bobGot);
    RefPtr<DeliveryJob> j =
        job(email("joe", "example.com"), email("ann", "local.test"), storeMessage("text\r\n"));
    // The module is looked up by the user part of the current recipient, bob, and the envelope
    // carries that address, not the stored one.
    j->recipient = email("bob", "other.test"); // after an alias or forward
    EXPECT_EQ(invoker_->deliver(*j), 0);
    EXPECT_EQ(readFile(bobGot), "joe\0example.com\0bob\0other.test\0text\r\n\0"s);
    EXPECT_FALSE(std::filesystem::exists(annGot));
}

TEST_F(ExternalModuleDelivery, AMissingSpoolFileGivesTheFourTextsAndOneZeroAndFails) {
    const std::string received = dir_ + "received";
    addModule("ann", copier_, received);
    // No file was stored under this id. The module still runs and gets the envelope, yet the
    // delivery counts as failed.
    RefPtr<DeliveryJob> j =
        job(email("joe", "example.com"), email("ann", "local.test"), MessageId(7, 8, 9));
    EXPECT_EQ(invoker_->deliver(*j), -1);
    EXPECT_EQ(readFile(received), "joe\0example.com\0ann\0local.test\0\0"s);
    EXPECT_EQ(statusOf(*j), kStatusModuleFailed);
    expectNoChild();
}

TEST_F(ExternalModuleDelivery, AModuleThatCannotRunFailsWithStatusModuleFailed) {
    const std::string ran = dir_ + "ran";
    // This script can run and lies in the directory made current below, so the row "relative"
    // would start it if the path were resolved there, and the file it writes would show that.
    const std::string marker = script("relative", "echo ran >" + ran);
    writeFile(dir_ + "plain", "not a program\n");
    struct Case {
        const char* user;
        std::string path;
    };
    const Case cases[] = {
        {"missing", "/nonexistent/module"},
        {"notexec", dir_ + "plain"},
        {"directory", dir_},
        // Rows the table itself refuses, as another writer may have left them.
        {"relative", "relative"},
        {"empty", ""},
    };
    // A relative path would name the script in the working directory.
    struct WorkingDirectory {
        // Saved before the change below; the destructor restores it before TearDown, also when an
        // assertion leaves the test early.
        const std::filesystem::path saved = std::filesystem::current_path();
        ~WorkingDirectory() { std::filesystem::current_path(saved); }
    } restore;
    std::filesystem::current_path(dir_);
    for (const Case& c : cases) {
        ExternalModuleRecord r;
        r.user = c.user;
        r.modulePath = c.path;
        // The qualified call goes past ExternalModule's own insert, which would refuse the last
        // two rows.
        ASSERT_EQ(modules_->GenericDatabase::insert(r), 0) << c.user;
        RefPtr<DeliveryJob> j =
            job(email("joe", "example.com"), email(c.user, "local.test"), storeMessage("x\r\n"));
        EXPECT_EQ(invoker_->deliver(*j), -1) << c.user;
        EXPECT_EQ(statusOf(*j), kStatusModuleFailed) << c.user;
        expectNoChild();
    }
    EXPECT_FALSE(std::filesystem::exists(ran));
}

TEST_F(ExternalModuleDelivery, AUserWithoutAModuleIsNotItsConcern) {
    addModule("ann", copier_, dir_ + "received");
    EXPECT_EQ(invoker_->hasModule("ann"), 0);
    EXPECT_EQ(invoker_->hasModule("bob"), 1);
    EXPECT_EQ(invoker_->hasModule(""), 1);
    RefPtr<DeliveryJob> j =
        job(email("joe", "example.com"), email("bob", "local.test"), storeMessage("x\r\n"));
    EXPECT_EQ(invoker_->deliver(*j), 1);
    EXPECT_EQ(j->current(), nullptr);
    EXPECT_TRUE(j->history().empty());
    EXPECT_FALSE(std::filesystem::exists(dir_ + "received"));
}

TEST_F(ExternalModuleDelivery, AModuleThatNeverEndsIsKilledAndReaped) {
    struct Case {
        const char* name;
        std::string body;
        int32_t result;
    };
    const std::string received = dir_ + "received";
    const Case cases[] = {
        // Its input fills up: the write times out.
        {"never reads", "exec sleep 1000", -1},
        // Takes the whole stream, then outlives the wait after its input ended.
        {"reads then stays", "cat >\"$1\"; exec sleep 1000", 0},
    };
    invoker_->setTimeLimits(200, 200);
    const std::string message(kLargerThanAPipe, 'm');
    for (const Case& c : cases) {
        // Users are named by the index of the case, u0 and u1. They share one output file, but the
        // u0 script does not write to it.
        const std::string user = std::string("u") + std::to_string(&c - cases);
        // exec lets sleep take over the shell's process, so killing that one process leaves no
        // sleep behind as a grandchild.
        addModule(user, script(user, c.body), received);
        RefPtr<DeliveryJob> j =
            job(email("joe", "example.com"), email(user, "local.test"), storeMessage(message));
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(invoker_->deliver(*j), c.result) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - started, kBound) << c.name;
        // The second case counts as delivered although its module is killed, because it had taken
        // the whole stream.
        EXPECT_EQ(statusOf(*j), c.result < 0 ? kStatusModuleFailed : kStatusNone) << c.name;
        expectNoChild();
    }
    EXPECT_EQ(readFile(received), "joe\0example.com\0u1\0local.test\0"s + message + "\0"s);
    EXPECT_TRUE(testutil::noChildLeft());
}

TEST_F(ExternalModuleDelivery, AStopOfTheServerCutsTheWritesAndTheWait) {
    // The production limits: only the stop flag can end these runs early.
    addModule("ann", script("stays", "exec sleep 1000"), "");
    RefPtr<DeliveryJob> j = job(email("joe", "example.com"), email("ann", "local.test"),
                                storeMessage(std::string(kLargerThanAPipe, 'm')));
    // Set before the delivery starts, so the invoker meets it while the message, larger than a
    // pipe, still has bytes the sleeping module will not read; hence -1 and not 0.
    stopFlag = 1;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(invoker_->deliver(*j), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, kBound);
    EXPECT_EQ(statusOf(*j), kStatusModuleFailed);
    expectNoChild();
}

TEST_F(ExternalModuleDelivery, TheModulesOutputDoesNotReachTheServersOwn) {
    // Each stream gets 300000 bytes before the script turns to its input. Going into a pipe that
    // nobody empties, they would block it before it read anything.
    const std::string received = dir_ + "received", outputs = dir_ + "outputs";
    // More output than a pipe holds, on both streams, before it reads its input.
    addModule("ann",
              script("noisy", "echo MODULE-SAYS-OUT; echo MODULE-SAYS-ERR >&2;"
                              " head -c 300000 /dev/zero | tr '\\000' o;"
                              " head -c 300000 /dev/zero | tr '\\000' e >&2;"
                              " fds=$(readlink /proc/$$/fd/1 /proc/$$/fd/2); echo \"$fds\" >" +
                                  outputs + "; cat >\"$1\""),
              received);
    RefPtr<DeliveryJob> j =
        job(email("joe", "example.com"), email("ann", "local.test"), storeMessage("hi\r\n"));
    // The capture must stand before the module starts, since a child inherits descriptors 1 and 2
    // as they are at that moment.
    OutputCapture capture(dir_ + "captured");
    const int32_t result = invoker_->deliver(*j);
    const std::string captured = capture.restore();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(captured.find("MODULE-SAYS"), std::string::npos);
    EXPECT_EQ(captured.find("ooo"), std::string::npos);
    EXPECT_EQ(readFile(received), "joe\0example.com\0ann\0local.test\0hi\r\n\0"s);
    // $$ names the script's own shell even inside the command substitution, where standard output
    // is a pipe, so these links are those of the module's real descriptors.
    EXPECT_EQ(readFile(outputs), "/dev/null\n/dev/null\n");
    expectNoChild();
}

} // namespace
