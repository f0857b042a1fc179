/*
 * Checks the server settings from their field table to their storage and their journey over a
 * socket. Most tests write raw values into a private registry key, load them through SettingsStore
 * and compare the fields after validation has corrected them. Validation also reaches outside the
 * object: it sets the global socket time-out, reports the host name and sender limit through
 * installed callbacks, and asks or informs the owner. The fixture therefore records those effects
 * and undoes them after each test. The last test sends a bag through PropertyBagCodec and expects
 * the same validation at the receiving end.
 */
#include "services/control/ServerSettings.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

#include "foundation/Registry.h"
#include "foundation/SettingsStore.h"
#include "foundation/StreamSocket.h"

namespace {

// Plays the system that owns the settings. Validation asks it whether it runs and whether an
// account is local, and hands it the robot session limit; tests change the public fields between
// loads to steer the answers.
class FakeOwner : public SettingsOwner {
  public:
    bool running = true;
    std::vector<std::string> users{"spy"};
    // No valid limit is negative, so -1 left here means that validation never set one.
    int32_t robotLimit = -1;
    bool systemRunning() const override { return running; }
    bool isLocalUser(const std::string& name) override {
        return std::find(users.begin(), users.end(), name) != users.end();
    }
    void setRobotSessionLimit(int32_t n) override { robotLimit = n; }
};

// A private hive and settings-constant directory for each test.
class ServerSettingsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name into this array, so it must be a writable copy and not a
        // pointer to the literal.
        char dir[] = "/tmp/quillon-settings.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        // Both variables are set before the key is opened, so that it is created in the new
        // directory.
        setenv("QUILLON_REGISTRY", dir, 1);
        setenv("QUILLON_ETC", dir, 1);
        ASSERT_EQ(
            regOpenOrCreate(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tormac Workshop\\Quillon\\vhtest", &key),
            0);
        // The callbacks capture this fixture, which is why TearDown replaces them with empty ones
        // before the fixture goes away.
        installSettingsEffects({[this](const std::string& d) { ownHost = d; },
                                [this](int32_t n) { senderLimit = n; }});
    }
    void TearDown() override {
        installSettingsEffects({});
        RegCloseKey(key);
        // Loading settings writes this global, so without the reset a later test would start with
        // the time-out of an earlier one.
        socketTimeout = kDefaultSocketTimeoutMs;
    }
    // Builds a new object for each call, so nothing carries over from an earlier load except what
    // is in the key. Values come back already validated, and the owner may be left out.
    RefPtr<ServerSettings> loaded(SettingsOwner* owner = nullptr) {
        RefPtr<ServerSettings> s(new ServerSettings(owner));
        SettingsStore store;
        store.setKey(key);
        store.load(*s);
        return s;
    }
    HKEY key = nullptr;
    std::string ownHost;
    int32_t senderLimit = -1;
};

TEST_F(ServerSettingsTest, NamesKindsAndDefaults) {
    RefPtr<ServerSettings> s(new ServerSettings);
    struct {
        int32_t i;
        const char* name;
        ValueKind kind;
        // Compared just for the Dword rows; the 0 in the other rows is a filler.
        uint32_t dword;
    } table[] = {
        {0, "PostMasterUser", ValueKind::Text, 0},
        {2, "PostMasterFlag", ValueKind::Dword, 0},
        {3, "POP3FetchDuration", ValueKind::Dword, 60},
        {4, "IssueRate", ValueKind::Dword, 200},
        {5, "TraceLogLevel", ValueKind::Dword, 0xFFFFFFFF},
        {7, "EnableTraceLog", ValueKind::Dword, 1},
        {10, "AdmPasswdSrc", ValueKind::Dword, 1},
        {11, "AdmPasswd", ValueKind::Secret, 0},
        {12, "MAXSendRetry", ValueKind::Dword, 100},
        {15, "TCPTimeOut", ValueKind::Dword, 600000},
        {16, "DomainName", ValueKind::Text, 0},
        {20, "OutgoingSMTPPort", ValueKind::Dword, 25},
        {21, "ServerMaxConnections", ValueKind::Dword, 0xFFFFFFFF},
        {22, "DNSAddress", ValueKind::Dword, 0xFFFFFFFF},
        {27, "DialupPassword", ValueKind::Secret, 0},
        {28, "DialupWorkingHour", ValueKind::Dword, 0x7FFFFFFF},
        {31, "DialupAt", ValueKind::WordArray, 0},
        {33, "MaxReceiver", ValueKind::Dword, 0xFFFFFFFF},
        {34, "ReSendInterval", ValueKind::Dword, 30},
    };
    EXPECT_EQ(s->fieldCount(), 35);
    for (auto& t : table) {
        EXPECT_EQ(s->valueName(t.i), t.name);
        ValueSlot slot = s->describe(t.i);
        EXPECT_EQ(slot.kind(), t.kind) << t.name;
        EXPECT_TRUE(slot.send() && slot.receive()) << t.name;
        if (t.kind == ValueKind::Dword) {
            EXPECT_EQ(*slot.asDword(), t.dword) << t.name;
        }
        // Text fields start out unset, which is not the same as holding an empty string.
        if (slot.isText()) {
            EXPECT_FALSE(*slot.asText()) << t.name;
        }
    }
    // Valid indexes run from 0 to 34. One past the end and a negative one give an empty slot or
    // name and do not fail.
    EXPECT_EQ(s->describe(35).kind(), ValueKind::None);
    EXPECT_EQ(s->describe(-1).kind(), ValueKind::None);
    EXPECT_TRUE(s->valueName(35).empty());
    // create() is called on a bag to get another of its kind, and the new one starts from the
    // defaults.
    RefPtr<PropertyBag> fresh = s->create();
    EXPECT_EQ(fresh->getInt(ServerSettings::IssueRate), 200u);
}

// A value out of range does not always move to the nearest limit: IssueRate 5 rises to 10, but
// MAXSendRetry 2001 goes back to 100, TCPTimeOut 179999 to 600000 and MaxMailSize 1023 to 0. The
// rows sit on both sides of several limits to pin them exactly.
TEST_F(ServerSettingsTest, LoadingClampsAsTheTableSays) {
    struct {
        const char* name;
        uint32_t stored;
        uint32_t loaded;
    } cases[] = {
        {"IssueRate", 5, 10},           {"IssueRate", 0, 10},
        {"IssueRate", 11, 11},          {"ReSendInterval", 1, 3},
        {"ReSendInterval", 3, 3},       {"TCPTimeOut", 1000, 600000},
        {"TCPTimeOut", 179999, 600000}, {"TCPTimeOut", 180000, 180000},
        {"MAXSendRetry", 2001, 100},    {"MAXSendRetry", 2000, 2000},
        {"MAXSendRetry", 0, 100},       {"MaxMailSize", 1023, 0},
        {"MaxMailSize", 1024, 1024},    {"MaxMailSize", 0x7FFFFFFF, 0},
        {"MaxExpiryDay", 32767, 0},     {"MaxExpiryDay", 32766, 32766},
        {"POP3FetchDuration", 2, 30},   {"OutgoingSMTPPort", 0, 25},
        {"ServerMaxConnections", 0, 1}, {"MaxReceiver", 0, 0x7FFFFFFF},
        {"AdmPasswdSrc", 3, 1},         {"OperatingMode", 0x80000002, 2},
    };
    for (auto& c : cases) {
        ASSERT_EQ(regWriteDword(key, c.name, c.stored), 0);
        RefPtr<ServerSettings> s = loaded();
        int32_t i = 0;
        // Finds the field's index by its stored name. The match is what ends the loop, so a name
        // in the table must be one the bag knows.
        while (s->valueName(i) != c.name)
            ++i;
        EXPECT_EQ(s->getInt(i), c.loaded) << c.name << " " << c.stored;
        // Removes the value so that the next row is loaded with nothing but its own change.
        RegDeleteValueA(key, c.name);
    }
}

TEST_F(ServerSettingsTest, ValidationPushesTimeOutHostNameAndThreadLimits) {
    // Above the minimum, so validation keeps it as it is; it is cut down only where it is turned
    // into a signed poll time-out.
    regWriteDword(key, "TCPTimeOut", 0xFFFFFFF0u);
    regWriteString(key, "DomainName", "Mail.Example.TEST");
    regWriteDword(key, "IssueRate", 10);
    FakeOwner owner;
    RefPtr<ServerSettings> s = loaded(&owner);
    EXPECT_EQ(s->domainName, "mail.example.test");
    EXPECT_EQ(ownHost, "mail.example.test");
    EXPECT_EQ(socketTimeout.load(), 0xFFFFFFF0u);
    EXPECT_EQ(socketPollTimeout(), INT32_MAX) << "too large for poll: clamped there";
    EXPECT_EQ(senderLimit, 1) << "10 x 80 / 1000 is 0, and 0 would start no sender";
    EXPECT_EQ(owner.robotLimit, 1);

    // The limit is rate x 80 / 1000, rounded down and at least 1: 200 gives 16, and 13 gives 1040
    // / 1000, which is 1. For 0xFFFFFFFF the product needs more than 32 bits.
    EXPECT_EQ(ServerSettings::threadLimit(200), 16);
    EXPECT_EQ(ServerSettings::threadLimit(13), 1);
    EXPECT_EQ(ServerSettings::threadLimit(0xFFFFFFFFu), 343597383) << "no 32-bit overflow";

    // A name of blanks counts as none and falls back to "localhost".
    regWriteString(key, "DomainName", "  ");
    s = loaded();
    EXPECT_EQ(s->domainName, "localhost");
}

TEST_F(ServerSettingsTest, DialFlagAndDnsAddress) {
    struct {
        uint32_t stored;
        uint32_t mode;
        bool dial;
    } cases[] = {{0x80000001, 1, true}, {0x80000002, 2, false}, {1, 1, false}};
    for (auto& c : cases) {
        regWriteDword(key, "OperatingMode", c.stored);
        RefPtr<ServerSettings> s = loaded();
        EXPECT_EQ(s->operatingMode, c.mode);
        // The flag is kept apart from operatingMode, which has lost its top bit by now, and it is
        // set only when the mode is 1.
        EXPECT_EQ(s->dialFlag(), c.dial);
        SettingsStore store;
        store.setKey(key);
        store.save(*s);
        DWORD back = 0;
        regReadDword(key, "OperatingMode", &back);
        EXPECT_EQ(back, c.mode) << "written back without the top bit";
    }
    // 0x104 is 0x100 and 0x4 together. Each bit depends on another value, the first on DNSAddress
    // and the second on SecretCCAccount, and is cleared when that value is not there.
    regWriteDword(key, "SystemFlags", 0x104);
    RefPtr<ServerSettings> s = loaded();
    EXPECT_EQ(s->systemFlags, 0u) << "no DNSAddress and no SecretCCAccount";
    regWriteDword(key, "DNSAddress", 0x7F000001);
    // With the address now stored, the same 0x100 survives the load.
    regWriteDword(key, "SystemFlags", 0x100);
    s = loaded();
    EXPECT_EQ(s->systemFlags, 0x100u);
}

TEST_F(ServerSettingsTest, PostmasterAndSecretCopy) {
    regWriteString(key, "PostMasterUser", "Admin");
    regWriteString(key, "PostMasterHost", "Example.Test");
    regWriteDword(key, "PostMasterFlag", 7);
    RefPtr<ServerSettings> s = loaded();
    EXPECT_EQ(s->postMasterUser, "admin");
    EXPECT_EQ(s->postMasterHost, "example.test");
    EXPECT_EQ(s->postMasterFlag, 7u);
    EXPECT_EQ(s->postmaster().text(), "admin@example.test");

    // The space makes the user invalid. The host in the key is still good, but user, host and flag
    // stand or fall together, so all three are cleared.
    regWriteString(key, "PostMasterUser", "bad user");
    s = loaded();
    EXPECT_EQ(s->postMasterFlag, 0u) << "a user that normalises to empty";
    EXPECT_FALSE(s->postMasterUser);
    EXPECT_FALSE(s->postMasterHost);

    FakeOwner owner;
    regWriteDword(key, "SystemFlags", 0x4);
    regWriteString(key, "SecretCCAccount", "spy");
    EXPECT_EQ(loaded(&owner)->systemFlags, 0x4u);
    // The account is still in the key but is no longer a local user, so both the bit and the
    // account are dropped.
    owner.users.clear();
    s = loaded(&owner);
    EXPECT_EQ(s->systemFlags, 0u);
    EXPECT_FALSE(s->secretCCAccount);
    // The user list is still empty here, so the bit can survive only because the lookup is
    // skipped.
    owner.running = false;
    EXPECT_EQ(loaded(&owner)->systemFlags, 0x4u) << "looked up only while the system runs";
}

// Sources 1 and 2 are valid. Any other source tested goes back to 1 and loses its password, and
// source 2 without a password also becomes 1.
TEST_F(ServerSettingsTest, AdministratorPasswordSources) {
    struct {
        uint32_t src;
        const char* password;
        uint32_t wantSrc;
        bool keeps;
    } cases[] = {{0, "pw", 1, false},  {3, "pw", 1, false}, {2, nullptr, 1, false},
                 {2, "root", 2, true}, {1, "pw", 1, true},  {1, nullptr, 1, false}};
    for (auto& c : cases) {
        RefPtr<ServerSettings> s(new ServerSettings);
        s->admPasswdSrc = c.src;
        if (c.password) s->admPasswd = c.password;
        // Called directly on the object, so these rules are checked without the registry.
        s->validate();
        EXPECT_EQ(s->admPasswdSrc, c.wantSrc) << c.src;
        EXPECT_EQ(s->admPasswd.has_value(), c.keeps) << c.src;
    }
}

TEST_F(ServerSettingsTest, SecretsAreStoredEncipheredAndReadBack) {
    RefPtr<ServerSettings> s(new ServerSettings);
    s->admPasswd = "s3cret-admin";
    s->dialupPassword = "dial-pw";
    s->dialupAt = std::vector<uint16_t>{480, 1020};
    SettingsStore store;
    store.setKey(key);
    store.save(*s);
    DWORD type = 0, size = 0;
    // With no data buffer the call reports just the type and the size.
    ASSERT_EQ(RegQueryValueExA(key, "AdmPasswd", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_BINARY);
    // The password has 12 characters, so storing its plain bytes would not give a multiple of 8.
    EXPECT_EQ(size % 8, 0u);
    auto raw = regReadBinary(key, "AdmPasswd");
    ASSERT_TRUE(raw);
    EXPECT_EQ(std::string(raw->begin(), raw->end()).find("s3cret"), std::string::npos);

    RefPtr<ServerSettings> back = loaded();
    EXPECT_EQ(back->admPasswd, "s3cret-admin");
    EXPECT_EQ(back->dialupPassword, "dial-pw");
    EXPECT_EQ(back->dialupAt, (std::vector<uint16_t>{480, 1020}));

    regWriteString(key, "AdmPasswd", "plain-pw"); // taken as it is when stored plain
    // The value is now a string and not REG_BINARY, and the load must accept either form.
    EXPECT_EQ(loaded()->admPasswd, "plain-pw");
}

// The copy is validated as a load is, so the 3 in the source arrives as 10.
TEST_F(ServerSettingsTest, CopyValidatesAndDialupGroupResets) {
    RefPtr<ServerSettings> a(new ServerSettings), b(new ServerSettings);
    a->issueRate = 3;
    a->domainName = "COPY.TEST";
    a->dialupEntry = "isp";
    // 99 is within the limits and is copied unchanged, so the 30 seen after the reset shows that
    // this field belongs to the dialup group.
    a->reSendInterval = 99;
    b->copyFrom(*a);
    EXPECT_EQ(b->issueRate, 10u);
    EXPECT_EQ(b->domainName, "copy.test");
    b->resetDialupGroup();
    EXPECT_FALSE(b->dialupEntry);
    EXPECT_EQ(b->reSendInterval, 30u);
    EXPECT_EQ(b->dialupWorkingHour, 0x7FFFFFFFu);
}

} // namespace

#include "foundation/PropertyBagCodec.h"

namespace {

// Two ends of one loopback connection.
struct Connection {
    // Listening, connecting and accepting all happen in the constructor, so a test gets both ends
    // ready for use.
    ListenSocket listener;
    ClientSocket client;
    RefPtr<StreamSocket> server;
    Connection() {
        // Port 0 lets the system pick a free port, which getsockname then reports for the client
        // to connect to.
        EXPECT_EQ(listener.listen(0, INADDR_LOOPBACK), 0);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ws::getsockname(listener.handle(), reinterpret_cast<sockaddr*>(&a), &len);
        // The address is passed in network order and the port in host order, hence the two
        // opposite conversions.
        EXPECT_EQ(client.connectAddress(htonl(INADDR_LOOPBACK), ntohs(a.sin_port)), 0);
        // Accepting after connecting works in one thread because the system completes the
        // connection while it waits in the listener's queue.
        server.reset(listener.accept(nullptr));
        EXPECT_TRUE(server);
    }
};

TEST_F(ServerSettingsTest, SettingsTravelWholeOverASocket) {
    Connection c;
    RefPtr<ServerSettings> out(new ServerSettings);
    out->domainName = "wire.test";
    out->admPasswd = "pw";
    out->issueRate = 400;
    out->dialupAt = std::vector<uint16_t>{1, 2, 3};
    SocketStream serverSide(*c.server);
    PropertyBagCodec writer(serverSide, PropertyBagCodec::kServerMode);
    // Written in full before anything reads it, in the same thread, so the record has to fit into
    // the socket buffers.
    ASSERT_EQ(writer.writeBag(*out, true), 0);

    SocketStream clientSide(c.client);
    PropertyBagCodec reader(clientSide, PropertyBagCodec::kClientMode);
    RefPtr<ServerSettings> in(new ServerSettings);
    ASSERT_EQ(reader.readBag(*in), 0);
    EXPECT_EQ(in->domainName, "wire.test");
    EXPECT_EQ(in->admPasswd, "pw");
    EXPECT_EQ(in->issueRate, 400u);
    // 400 x 80 / 1000 is 32.
    EXPECT_EQ(senderLimit, 32) << "a received bag is validated like a loaded one";
    EXPECT_EQ(in->dialupAt, (std::vector<uint16_t>{1, 2, 3}));

    c.client.close(); // a peer that leaves mid-record fails the read
    RefPtr<ServerSettings> none(new ServerSettings);
    // A new codec on the same server stream, now used for reading; the closed client leaves it
    // nothing to read, and that must come back as an error and not as an empty bag.
    PropertyBagCodec again(serverSide, PropertyBagCodec::kServerMode);
    EXPECT_EQ(again.readBag(*none), -1);
}

} // namespace
