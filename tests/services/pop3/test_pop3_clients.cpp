// Independent POP3 clients against the service over loopback: Python's poplib
// (USER/PASS, APOP, UIDL, TOP, RETR, DELE), mpop and fetchmail, each fetching
// stored mail and deleting it at QUIT.
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

#include "tests/services/pop3/Pop3TestSupport.h"

using namespace pop3test;

namespace {

// Stored as it goes over the wire: a body line that begins with a dot has it doubled, and a lone
// dot ends the text. Clients must therefore deliver ".starts with a dot" and leave the end line
// out.
const std::string kStored = "From: sender@example.test\r\n"
                            "To: alice@mail.example.test\r\n"
                            "Subject: greetings\r\n"
                            "\r\n"
                            "first line\r\n"
                            "..starts with a dot\r\n"
                            "last line\r\n"
                            ".\r\n";

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void spit(const std::string& path, const std::string& text, mode_t mode = 0600) {
    // The temporary stream is destroyed at the end of this statement, so the text is flushed and
    // the file closed before its mode is set. The default 0600 suits the client configuration
    // files, which hold a password; fetchmail refuses a control file that others can read.
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
}

bool haveTool(const char* path) {
    return ::access(path, X_OK) == 0;
}

class Pop3ClientsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Refused logins answer at once in these tests. The delay is a static setting shared by
        // all sessions, so TearDown() has to put it back for later tests.
        POP3Session::setFailedLoginDelayForTesting(0);
        server_ = std::make_unique<Server>();
        server_->backend->users["alice"].password = "secret";
        for (int i = 0; i < 3; ++i)
            server_->backend->addMessage("alice", kStored);
    }
    void TearDown() override {
        // The server goes first, so that no session of this test runs under the restored delay.
        server_.reset();
        POP3Session::setFailedLoginDelayForTesting(kPop3FailedLoginDelayMs);
    }
    std::string dir() const { return server_->dir; }
    std::string port() const { return std::to_string(server_->port); }
    FakeBackend& backend() { return *server_->backend; }

    std::unique_ptr<Server> server_;
};

TEST_F(Pop3ClientsTest, PythonPoplibUidlTopApopAndDeleteAtQuit) {
    const std::string script = dir() + "client.py";
    // The first connection logs in with APOP and marks messages 1 and 3; the second uses USER/PASS
    // and must find only the former message 2, recognised by its unchanged UIDL. poplib removes
    // the doubled dot in retr() and leaves the end line out, so the body must end in the three
    // plain lines.
    spit(script, R"(import poplib, sys
port = int(sys.argv[1])
p = poplib.POP3('127.0.0.1', port, timeout=10)
p.apop('alice', 'secret')
count, size = p.stat()
assert count == 3, count
uidls = [l.split()[1].decode() for l in p.uidl()[1]]
assert len(set(uidls)) == 3 and all(len(u) == 24 for u in uidls), uidls
assert p.uidl(2).split()[2].decode() == uidls[1]
top = p.top(1, 1)[1]
assert top[-2:] == [b'', b'first line'], top
assert b'Subject: greetings' in top and top[0] == b'X-UIDL: ' + uidls[0].encode()
body = p.retr(2)[1]
assert body[-3:] == [b'first line', b'.starts with a dot', b'last line'], body
p.dele(1)
p.dele(3)
p.quit()
p = poplib.POP3('127.0.0.1', port, timeout=10)
p.user('alice')
p.pass_('secret')
assert p.stat()[0] == 1
assert p.uidl()[1][0].split()[1].decode() == uidls[1]
try:
    p.retr(5)
    raise SystemExit('retr 5 accepted')
except poplib.error_proto as e:
    assert b'Incorrect number' in e.args[0], e
p.quit()
print('ok')
)");
    int rc = std::system(
        ("/usr/bin/python3 " + script + " " + port() + " > " + dir() + "out 2>&1").c_str());
    // The script's output, with the text of a failed assert, went to this file and is shown only
    // on failure.
    EXPECT_EQ(rc, 0) << slurp(dir() + "out");
    EXPECT_TRUE(server_->idle());
    EXPECT_EQ(backend().boxSize("alice"), 1u);
}

TEST_F(Pop3ClientsTest, MpopFetchesWithApopAndDeletes) {
    if (!haveTool("/usr/bin/mpop")) GTEST_SKIP() << "mpop not installed (scripts/install-deps)";
    const std::string mbox = dir() + "mbox";
    spit(mbox, "");
    const std::string rc = dir() + "mpoprc";
    // "auth apop" selects the digest login, and "keep off" makes mpop delete what it has fetched,
    // which the empty box at the end confirms.
    spit(rc, "defaults\ntls off\n"
             "account test\nhost 127.0.0.1\nport " +
                 port() +
                 "\nuser alice\npassword secret\nauth apop\n"
                 "delivery mbox " +
                 mbox + "\nkeep off\nuidls_file " + dir() + "uidls\n");
    int status =
        std::system(("/usr/bin/mpop -C " + rc + " -q test > " + dir() + "out 2>&1").c_str());
    EXPECT_EQ(status, 0) << slurp(dir() + "out");
    const std::string got = slurp(mbox);
    size_t froms = 0;
    // Counts the mbox separator lines. The first may stand at the very start of the file, the
    // others must follow a newline; the header "From: sender" does not match because a colon
    // stands where the separator has a space.
    for (size_t p = got.find("From "); p != std::string::npos; p = got.find("\nFrom ", p + 1))
        ++froms;
    EXPECT_EQ(froms, 3u) << got;
    EXPECT_NE(got.find("Subject: greetings"), std::string::npos);
    EXPECT_NE(got.find("\n.starts with a dot\n"), std::string::npos) << got;
    EXPECT_TRUE(server_->idle());
    EXPECT_EQ(backend().boxSize("alice"), 0u);
}

TEST_F(Pop3ClientsTest, FetchmailFetchesAndDeletes) {
    if (!haveTool("/usr/bin/fetchmail"))
        GTEST_SKIP() << "fetchmail not installed (scripts/install-deps)";
    const std::string out = dir() + "delivered";
    const std::string rc = dir() + "fetchmailrc";
    // The delivery command appends, so the three messages, each handed to its own run of cat,
    // collect in one file.
    spit(rc, "poll 127.0.0.1 proto pop3 port " + port() +
                 " uidl\n  user alice password secret is root\n"
                 "  sslproto '' mda \"/bin/sh -c 'cat >> " +
                 out + "'\"\n");
    // Both home variables and the id file point into the test's directory, which keeps the user's
    // own fetchmail settings and state out of the run.
    const std::string cmd = "HOME=" + dir() + " FETCHMAILHOME=" + dir() +
                            " /usr/bin/fetchmail --nodetach --nosyslog -f " + rc + " -i " + dir() +
                            "fetchids > " + dir() + "out 2>&1";
    int status = std::system(cmd.c_str());
    // system() returns a wait status; WEXITSTATUS takes the exit code out of it.
    EXPECT_EQ(WEXITSTATUS(status), 0) << slurp(dir() + "out");
    const std::string got = slurp(out);
    size_t subjects = 0;
    for (size_t p = got.find("Subject: greetings"); p != std::string::npos;
         p = got.find("Subject: greetings", p + 1))
        ++subjects;
    EXPECT_EQ(subjects, 3u) << got << slurp(dir() + "out");
    // The pattern stops before the line end, so it matches whether the line was delivered with LF
    // or CR LF.
    EXPECT_NE(got.find("\n.starts with a dot"), std::string::npos) << got;
    EXPECT_TRUE(server_->idle());
    EXPECT_EQ(backend().boxSize("alice"), 0u);
}

} // namespace
