/*
 * Runs NR's lookups over real sockets on loopback addresses, against a dnsmasq child with a small
 * zone or a listener that never replies, and checks how HostIdentity resolves hosts. Init takes
 * the servers from resolv.conf or from one given address; guessQuery then tries the name and its
 * completions, returning a code and filling the records. Addresses given to Init and listen, and
 * those resolved, are in host order, while config() and isLocalAddress use network order. The
 * tests bind port 53 and overwrite /etc/resolv.conf, so they need the rights for that and a
 * namespace of their own.
 */
#include "services/control/HostIdentity.h"
#include "services/delivery/NR.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

#include "foundation/StreamSocket.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Host order, first number highest: ip(127, 0, 0, 1) is 0x7F000001. Callers add htonl where
// network order is wanted.
constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return a << 24 | b << 16 | c << 8 | d;
}

// dnsmasq answering for the test zone on one loopback address, port 53.
class Dnsmasq {
  public:
    explicit Dnsmasq(const std::string& address) {
        // --bind-interfaces makes dnsmasq bind just the given address instead of the wildcard, so
        // other loopback addresses stay free for silent or absent servers. --no-resolv and
        // --local=/test/ keep it from asking anyone else about the zone. The exchanger with
        // preference 20 is listed before the one with 10, so a result in order owes nothing to
        // this list.
        std::vector<std::string> args = {"dnsmasq",
                                         "--no-daemon",
                                         "--conf-file=/dev/null",
                                         "--port=53",
                                         "--listen-address=" + address,
                                         "--bind-interfaces",
                                         "--no-resolv",
                                         "--no-hosts",
                                         "--user=root",
                                         "--local=/test/",
                                         "--mx-host=example.test,mx2.example.test,20",
                                         "--mx-host=example.test,mx1.example.test,10",
                                         "--mx-host=relay.own.test,mx.own.test,5",
                                         "--host-record=plain.example.test,127.0.0.9",
                                         "--pid-file="};
        // The pointers lead into the strings of args, which must therefore stay unchanged until
        // the spawn has returned; the list ends with a null pointer.
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        int rc = posix_spawnp(&pid_, "dnsmasq", &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        EXPECT_EQ(rc, 0);
        uint32_t a = ws::inet_addr(address.c_str());
        // A successful spawn does not mean that the port is open yet, so a TCP connect is tried up
        // to 200 times with 10 ms between, about two seconds of sleep. Tests may query as soon as
        // the constructor returns.
        for (int i = 0; i < 200; ++i) {
            ClientSocket probe;
            if (probe.connectAddress(a, kDnsPort) == 0) return;
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "dnsmasq did not come up on " << address;
    }
    ~Dnsmasq() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            // Waiting reaps the child and makes sure it has let go of port 53 before another test
            // starts a server on the same address.
            waitpid(pid_, nullptr, 0);
        }
    }

  private:
    // Starts at -1 so that a destructor without a child sends no signal; kill with -1 would reach
    // every process it may signal.
    pid_t pid_ = -1;
};

class NRTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // An array, not a pointer to a literal, because mkdtemp writes the final name into it.
        // setenv copies the text, so dir may end with this function.
        char dir[] = "/tmp/quillon-nr.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        setenv("QUILLON_REGISTRY", dir, 1);
        socketTimeout = 5000;
    }
    // The timeout outlives the fixture; without this, the 200 ms of one test would carry over to
    // code that runs later.
    void TearDown() override { socketTimeout = kDefaultSocketTimeoutMs; }
    static std::vector<std::string> targets(const std::vector<DnsRecord>& r) {
        std::vector<std::string> out;
        for (auto& x : r)
            out.push_back(x.target.value_or("-"));
        return out;
    }
};

TEST_F(NRTest, ServersComeFromTheResolverKeyOrTheSetting) {
    // Space, comma and tab all separate, and empty pieces vanish, but duplicates stay. It is Init
    // that drops them, as the server count below shows.
    EXPECT_EQ(DnsConfig::tokens("10.0.0.1 10.0.0.1,10.0.0.2\t,"),
              (std::vector<std::string>{"10.0.0.1", "10.0.0.1", "10.0.0.2"}));
    {
        std::ofstream rc("/etc/resolv.conf"); // the test namespace's own copy
        rc << "nameserver 10.0.0.1\nnameserver 10.0.0.1\nnameserver 10.0.0.2\n"
              "nameserver 0.0.0.0\nsearch a.test b.example.test\n";
    }
    NR nr;
    nr.Init(nullptr);
    ASSERT_EQ(nr.serverCount(), 2);
    EXPECT_EQ(nr.config().servers[0], htonl(ip(10, 0, 0, 1)));
    EXPECT_EQ(nr.config().servers[1], htonl(ip(10, 0, 0, 2)));
    ASSERT_EQ(nr.config().suffixCount, 2);
    EXPECT_EQ(nr.config().suffixes[1].dotted(), "b.example.test");

    uint32_t configured = ip(192, 168, 0, 1);
    // A second Init replaces the earlier servers and suffixes rather than adding to them.
    nr.Init(&configured);
    ASSERT_EQ(nr.serverCount(), 1);
    EXPECT_EQ(nr.config().servers[0], htonl(configured));
    EXPECT_EQ(nr.config().suffixCount, 0) << "no search suffix with a configured server";
}

TEST_F(NRTest, NoServerAndBadNames) {
    NR nr;
    std::vector<DnsRecord> r;
    EXPECT_EQ(nr.guessQuery("example.test", r), kDnsEmpty);
    uint32_t configured = ip(127, 0, 0, 1);
    nr.Init(&configured);
    // No dnsmasq runs in this test, so these codes come about without any server's answer.
    EXPECT_EQ(nr.guessQuery("", r), kDnsMalformed);
    EXPECT_EQ(nr.guessQuery(std::string(64, 'a') + ".test", r), kDnsMalformed);
    std::vector<uint8_t> answer;
    LabelName n;
    n.assign("example.test");
    EXPECT_EQ(nr.queryOnce(kDnsTypeMX, n, 1, answer), kDnsNoServer);
}

TEST_F(NRTest, ExchangersComeInPreferenceOrder) {
    Dnsmasq dns("127.0.0.1");
    NR nr;
    nr.Init(nullptr); // the namespace's resolv.conf names 127.0.0.1
    ASSERT_EQ(nr.serverCount(), 1);
    std::vector<DnsRecord> r;
    ASSERT_EQ(nr.guessQuery("Example.Test", r), kDnsFound);
    // At least two, not exactly two: the server may add further records after the exchangers.
    ASSERT_GE(r.size(), 2u);
    EXPECT_EQ(r[0].target, "mx1.example.test");
    EXPECT_EQ(r[0].preference, 10);
    EXPECT_EQ(r[1].target, "mx2.example.test");
    EXPECT_EQ(r[1].preference, 20);
    EXPECT_EQ(r[0].owner, "example.test");
}

TEST_F(NRTest, NamesAreCompletedWithTheOwnDomain) {
    Dnsmasq dns("127.0.0.1");
    NR nr;
    // The own domain is set before Init and has to outlast it. The zone has an exchanger for
    // relay.own.test alone, so the first two candidates must fail without ending the search.
    ASSERT_TRUE(
        nr.setOwnDomain("mail.own.test")); // relay, relay.mail.own.test, then relay.own.test
    nr.Init(nullptr);
    std::vector<DnsRecord> r;
    ASSERT_EQ(nr.guessQuery("relay", r), kDnsFound);
    EXPECT_EQ(targets(r), std::vector<std::string>{"mx.own.test"});
    EXPECT_EQ(r[0].owner, "relay.own.test");
}

TEST_F(NRTest, NameWithoutMxAndNonexistentDomain) {
    Dnsmasq dns("127.0.0.2");
    uint32_t configured = ip(127, 0, 0, 2);
    NR nr;
    nr.Init(&configured);
    std::vector<DnsRecord> r;
    EXPECT_EQ(nr.guessQuery("plain.example.test", r), kDnsEmpty)
        << "an address but no exchanger: the caller falls back to the host itself";
    EXPECT_TRUE(r.empty());
    // Under test, dnsmasq answers from its own data, so the unknown name brings a nonzero RCODE,
    // while the known name above gave a good answer with no exchanger in it.
    EXPECT_EQ(nr.guessQuery("nosuch.example.test", r), kDnsRcode);
    ASSERT_TRUE(nr.setOwnDomain("own.test"));
    EXPECT_EQ(nr.guessQuery("nosuch.example.test", r), kDnsRcode)
        << "the last candidate's code: nosuch.example.test.own.test, then .test";
}

TEST_F(NRTest, CandidatesTooLongForDnsAreSkipped) {
    Dnsmasq dns("127.0.0.2");
    uint32_t configured = ip(127, 0, 0, 2);
    NR nr;
    nr.Init(&configured);
    ASSERT_TRUE(nr.setOwnDomain("mail.own.test"));
    // 245 characters: the bare name fits, the name with the whole own domain does not.
    std::string name = std::string(60, 'a') + "." + std::string(60, 'b') + "." +
                       std::string(60, 'c') + "." + std::string(49, 'd') + ".example.test";
    ASSERT_EQ(name.size(), 245u);
    std::vector<DnsRecord> r;
    // Adding .mail.own.test gives 259 characters and .own.test 254, both over the limit of 253;
    // .test gives 250 and can still be asked. The longer name below has 265 by itself.
    EXPECT_EQ(nr.guessQuery(name, r), kDnsRcode);
    EXPECT_EQ(nr.guessQuery(name + std::string(20, 'x'), r), kDnsMalformed)
        << "a name that cannot be asked at all";
}

TEST_F(NRTest, UnreachableServerFallsToTheNext) {
    Dnsmasq dns("127.0.0.1");
    {
        std::ofstream rc("/etc/resolv.conf");
        rc << "nameserver 127.0.0.7\nnameserver 127.0.0.1\n";
    }
    NR nr;
    nr.Init(nullptr);
    ASSERT_EQ(nr.serverCount(), 2);
    std::vector<DnsRecord> r;
    EXPECT_EQ(nr.guessQuery("example.test", r), kDnsFound);
}

TEST_F(NRTest, SilentServerIsCutByTheTimeout) {
    // This test accepts no connection, but the kernel completes it from the backlog, so the query
    // waits for a reply that does not come.
    ListenSocket silent;
    ASSERT_EQ(silent.listen(kDnsPort, ip(127, 0, 0, 3)), 0);
    socketTimeout = 200;
    uint32_t configured = ip(127, 0, 0, 3);
    NR nr;
    nr.Init(&configured);
    std::vector<DnsRecord> r;
    auto start = Clock::now();
    EXPECT_EQ(nr.guessQuery("example.test", r), kDnsFailed);
    EXPECT_LT(Clock::now() - start, 3s);
}

TEST_F(NRTest, LocalAddressesAndBracketedLiterals) {
    HostIdentity identity;
    EXPECT_TRUE(identity.isLocalAddress(htonl(ip(127, 0, 0, 5))));
    EXPECT_FALSE(identity.isLocalAddress(0xFFFFFFFFu));
    EXPECT_FALSE(identity.isLocalAddress(htonl(ip(10, 1, 1, 1))));
    std::vector<uint32_t> a;
    std::vector<std::string> n{"stale"};
    // Leading blanks are skipped and the brackets mark a literal address, so the stale name is
    // cleared and no new one is added.
    EXPECT_EQ(HostIdentity::resolveHost("  [10.1.2.3]", a, n), 0);
    EXPECT_EQ(a, std::vector<uint32_t>{ip(10, 1, 2, 3)});
    EXPECT_TRUE(n.empty());
    EXPECT_NE(HostIdentity::resolveHost("[10.1.2.3", a, n), 0)
        << "looked up as a name, and unknown";
    EXPECT_EQ(HostIdentity::resolveAddress("10.4.5.6", a, n), 0);
    EXPECT_EQ(a, std::vector<uint32_t>{ip(10, 4, 5, 6)});
    EXPECT_EQ(HostIdentity::hostAddresses("localhost", a, n), 0);
    EXPECT_EQ(a.front(), ip(127, 0, 0, 1));
    std::string name;
    EXPECT_EQ(HostIdentity::reverseHostName(htonl(ip(127, 0, 0, 1)), name), 0);
    EXPECT_EQ(name, "localhost");
    EXPECT_EQ(HostIdentity::canonicalHostName("localhost", name), 0);
}

TEST_F(NRTest, LocalListsFromBindings) {
    HostIdentity identity;
    identity.bindings = {ip(127, 0, 0, 1), ip(10, 2, 2, 2)};
    identity.init([] { return std::string("mail.own.test"); });
    EXPECT_TRUE(identity.bindings.empty());
    EXPECT_EQ(identity.addresses, (std::vector<uint32_t>{ip(127, 0, 0, 1), ip(10, 2, 2, 2)}));
    EXPECT_EQ(identity.hostNames, std::vector<std::string>{"localhost"});
    EXPECT_EQ(identity.ownDomain, "mail.own.test");
    EXPECT_TRUE(identity.isLocalAddress(htonl(ip(10, 2, 2, 2))));
}

// Aborting is for the rest of the process, so this case runs in a process of its own
// (CTest runs every case alone).
TEST_F(NRTest, AbortBreaksOffRunningAndLaterQueries) {
    ListenSocket silent;
    ASSERT_EQ(silent.listen(kDnsPort, ip(127, 0, 0, 4)), 0);
    uint32_t configured = ip(127, 0, 0, 4);
    NR nr;
    nr.Init(&configured);
    int32_t code = 99;
    Clock::time_point ended;
    // The thread writes code and ended, and the test reads them after join, so no lock is needed.
    std::thread t([&] {
        std::vector<DnsRecord> r;
        code = nr.guessQuery("example.test", r);
        ended = Clock::now();
    });
    // Gives the query time to be under way. The timeout is 5 seconds here, so an end within one
    // second of the abort cannot come from the timeout.
    std::this_thread::sleep_for(100ms);
    auto start = Clock::now();
    abortDnsQueries();
    t.join();
    EXPECT_EQ(code, kDnsFailed);
    EXPECT_LT(ended - start, 1s);
    std::vector<DnsRecord> r;
    EXPECT_EQ(nr.guessQuery("example.test", r), kDnsFailed);
    EXPECT_TRUE(dnsQueriesAborted());
}

} // namespace
