/*
 * Feeds command words to runCommand() inside the test process and compares the printed text and
 * the exit code, with the service key in the registry as the second witness. run() gives each call
 * a new ServiceController, so installed state passes from one command to the next only through the
 * registry. The last test checks the system version gate on its own.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "foundation/OsInfo.h"
#include "supervisor/ServiceProgram.h"
#include "tests/supervisor/SupervisorFixture.h"

namespace {

class ServiceProgramTest : public SupervisorTest {
  protected:
    struct Result {
        int exit;
        std::string out;
    };
    Result run(std::vector<std::string> words) {
        // Inserted before any pointer is taken, because a later insertion would invalidate the
        // pointers in argv.
        words.insert(words.begin(), "quillonctl");
        std::vector<char*> argv;
        for (std::string& w : words)
            argv.push_back(w.data());
        // Like main()'s argv, the array ends in a null pointer that argc does not count.
        argv.push_back(nullptr);
        char* buf = nullptr;
        size_t size = 0;
        std::FILE* out = ::open_memstream(&buf, &size);
        Result r;
        {
            // The inner block destroys the controller before the stream it was given is closed.
            ServiceController controller(out);
            controller.open();
            r.exit = runCommand(controller, static_cast<int>(words.size()), argv.data(), out);
        }
        // open_memstream() makes buf and size valid only on a flush or close, so the text is
        // copied after this, and the buffer is then freed here.
        std::fclose(out);
        r.out.assign(buf, size);
        std::free(buf);
        return r;
    }
    std::string imagePath() {
        HKEY k = nullptr;
        if (RegOpenKeyA(HKEY_LOCAL_MACHINE, (std::string(kServicesKeyPath) + "\\Quillon").c_str(),
                        &k))
            return "<none>";
        auto d = get(k, "ImagePath");
        RegCloseKey(k);
        // The stored text carries its terminating zero, which is left off; an empty value has no
        // last byte to drop.
        return d.empty() ? "" : std::string(d.begin(), d.end() - 1);
    }
};

TEST_F(ServiceProgramTest, InstallInAnyCaseInstallsTheRunningProgramOnce) {
    Result r = run({"INSTALL", "/some/other/program"});
    EXPECT_EQ(r.out, "Install Succeed\n");
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(imagePath(), programFilePath()) << "the extra path is ignored";
    for (const char* again : {"install", "setup"}) {
        r = run({again});
        EXPECT_EQ(r.out, "Install Error\n") << again;
        EXPECT_EQ(r.exit, -1) << again;
    }
}

TEST_F(ServiceProgramTest, EachCommandPrintsItsLine) {
    struct Case {
        std::vector<std::string> words;
        const char* out;
        int exit;
    } notInstalled[] = {
        {{"stop"}, "1)ERROR = 1060\nService stop failed\n", 1},
        {{"start"}, "Service started failed\n", 1},
        {{"remove"}, "Error remove service\n", 1},
        {{"help"}, "usage: quillonctl install exepath\n", 0},
        {{"?"}, "usage: quillonctl install exepath\n", 0},
        {{"Help", "me"}, "usage: quillonctl install exepath\n", 0},
        {{"restart"}, "", 0},
        {{"installx"}, "", 0},
    };
    // Nothing is installed during this loop, so stop ends with 1060 (no such service); once
    // installed but not running, it ends with 1062 instead. Unknown words print nothing and exit
    // with 0.
    for (const Case& c : notInstalled) {
        Result r = run(c.words);
        EXPECT_EQ(r.out, c.out) << c.words[0];
        EXPECT_EQ(r.exit, c.exit) << c.words[0];
    }
    ASSERT_EQ(run({"setup"}).out, "Install Succeed\n");
    Result r = run({"Stop"});
    EXPECT_EQ(r.out, "2)ERROR = 1062\nService stop failed\n");
    r = run({"UNINSTALL"});
    EXPECT_EQ(r.out, "Done\n");
    EXPECT_EQ(imagePath(), "<none>");
    EXPECT_EQ(run({"remove"}).out, "Error remove service\n");
}

TEST_F(ServiceProgramTest, OnlyWindowsNt351AndLaterPass) {
    initOsInfo();
    // The version is a process-wide variable, so it is put back after the loop for the tests that
    // follow.
    const uint32_t saved = osVersionNumber;
    char* buf = nullptr;
    size_t size = 0;
    std::FILE* out = ::open_memstream(&buf, &size);
    struct {
        uint32_t version;
        bool passes;
    } cases[] = {{400, true}, {351, true}, {350, false}, {310, false}};
    for (auto& c : cases) {
        osVersionNumber = c.version;
        EXPECT_EQ(checkPlatform(out), c.passes) << c.version;
    }
    osVersionNumber = saved;
    std::fclose(out);
    // Two lines for the two refused versions, 350 and 310; the boundary 351 passes and prints
    // nothing.
    EXPECT_EQ(std::string(buf, size), "System Requirement: Microsoft Windows NT 4.0\n"
                                      "System Requirement: Microsoft Windows NT 4.0\n");
    std::free(buf);
}

} // namespace
