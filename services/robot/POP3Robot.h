// The POP3 robot's session: one thread per remote account that logs in, fetches
// every message into a spool file through the robot's header filter (its own
// Message-ID and Received lines first), stores it for the account's local
// recipient and, once every fetched message is stored and on disk, deletes the
// stored ones on the remote server. A message that cannot be received, is too big,
// loops (too many Received lines), has a local sender or cannot be stored stays on
// the server; a connection that fails mid-way deletes nothing. Credentials that
// would break the command line are never sent, and no command line is traced.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/SocketThread.h"
#include "services/control/ServerSettings.h"
#include "services/message/TextFilter.h"
#include "tier3/Envelope.h"
#include "tier3/POP3AgentBase.h"

// What a robot session asks of the server. The running server's backend is
// RobotSystemBackend; tests give their own.
class RobotBackend {
  public:
    virtual ~RobotBackend() = default;
    // The settings now in force; the copy never changes.
    virtual std::shared_ptr<const ServerSettings> settings() = 0;
    // The first own host name, and the first own address in host byte order.
    virtual std::string firstHostName() = 0;
    virtual uint32_t firstAddress() = 0;
    // The host alias table: 0 listed, 1 not, -1 the look-up failed.
    virtual int32_t isAliasHost(const std::string& host) = 0;
    // 0 when the message and its rows are stored and on disk.
    virtual int32_t storeMessage(Envelope& envelope, bool wantNotices, uint32_t headerFlags) = 0;
    virtual void wakeDispatcher() = 0;
    virtual void notifyPostmaster(const std::string& subject, const std::string& text) = 0;
    virtual void sessionStarted() {}
    virtual void sessionEnded() {}
};

// The headers the robot watches, by row (the bit of a row is 1 << row).
inline constexpr std::array<HeaderRule, 14> RobotHeaderTable{{
    {"FROM", HeaderAction::None},
    {"IN-REPLY-TO", HeaderAction::None},
    {"MESSAGE-ID", HeaderAction::Drop},
    {"RECEIVED", HeaderAction::Count},
    {"REPLY-TO", HeaderAction::None},
    {"RESENT-FROM", HeaderAction::None},
    {"RESENT-REPLY-TO", HeaderAction::None},
    {"RESENT-SENDER", HeaderAction::None},
    {"RETURN-PATH", HeaderAction::None},
    {"RETURN-RECEIPT-TO", HeaderAction::None},
    {"SENDER", HeaderAction::None},
    {"SUBJECT", HeaderAction::None},
    {"TO", HeaderAction::None},
    {"X-UIDL", HeaderAction::Drop},
}};

class POP3Robot : public SocketSession {
  public:
    static constexpr uint16_t kPop3Port = 110;
    static constexpr size_t kLineBufferSize = 2048;
    static constexpr size_t kAddressBufferSize = 2048;
    // More Received lines than this: the message went round in a loop.
    static constexpr uint32_t kMaxReceivedLines = 20;
    // MaxMailSize counts only between these two (exclusive).
    static constexpr uint32_t kMailSizeFloor = 100;
    static constexpr uint32_t kMailSizeOff = 2147483647u;
    // Messages of one session at most; the rest wait for a later pass.
    static constexpr int32_t kMaxMessages = 100000;
    // Bytes beyond a message's listed size (and an eighth of it) that still pass:
    // servers add lines of their own or count line ends apart.
    static constexpr uint64_t kListedSlack = 4096;
    // Bytes read past a message's listed size before the session gives up.
    static constexpr uint64_t kOversizeDrain = 1u << 20;
    // PostMasterFlag bit: login failures are mailed to the postmaster.
    static constexpr uint32_t kNoticeLoginFailures = 0x4;
    static constexpr int32_t kNoRemoteUser = -100;

    explicit POP3Robot(RobotBackend& backend);
    ~POP3Robot() override;

    virtual void setAccount(POP3AgentRecord* record);
    virtual void session();
    virtual int32_t fetch();
    virtual void loginFailureNotice(std::string_view reply);
    // 0 a "+" reply, 1 any other, -1 the connection failed.
    virtual int32_t command(std::string_view line);
    virtual int32_t sendUser(std::string_view name);
    virtual int32_t sendPass(std::string_view password);
    virtual int32_t list(int32_t n, int32_t& size);
    virtual int32_t stat(int32_t& count, int32_t& size);
    virtual int32_t retrieve(int32_t n);
    virtual int32_t dele(int32_t n);

    void run() override { session(); }
    void preRun() override { backend_.sessionStarted(); }
    void postRun() override { backend_.sessionEnded(); }
    void onFinalRelease() override;

    // The remote port (tests use a port of their own).
    void setPort(uint16_t port) { port_ = port; }
    const std::string& lastReply() const { return line_; }
    // The messages stored in this session and marked for deletion.
    const std::vector<uint8_t>& fetched() const { return fetched_; }

  private:
    // 0 "+", 1 "-", 2 anything else, -1 a read failed; keep: the line is kept and traced.
    int32_t readReply(bool keep);
    int32_t connectRemote();
    // The message after a "+" to RETR into the envelope's spool file: 0 received
    // whole, 1 received but not to be stored, -1 the connection failed.
    int32_t receiveText(int32_t listed);
    void chooseSender(const MessageId& id);
    void storeFetched(int32_t n);
    void dropMessage();
    std::string remoteText() const;

    RobotBackend& backend_;
    uint16_t port_ = kPop3Port;
    std::string line_;
    AgentPtr account_;
    std::vector<uint8_t> fetched_;
    Envelope envelope_;
    bool senderMissing_ = false;
    uint32_t receivedLines_ = 0;
    uint16_t seenNames_ = 0;
    // The listed size of the message being fetched, for the bound of receiveText.
    int32_t listedSize_ = 0;
};
