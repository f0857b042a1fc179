// The SMTP receiver: one SMTPListener per binding, one SMTPSession thread per
// connection. A session runs the dialogue, writes each message to a new spool file
// through the header filter (the server's own Message-ID and Received lines first,
// incoming Message-ID and X-UIDL dropped, Date and From completed), stores it with
// one queue row per recipient and wakes the dispatcher. Peers that misbehave get
// their reply; a refused or cut-off message leaves no spool file; "250 OK" comes
// only once the file and the rows are on disk. Recipients on other hosts are
// accepted only from trusted relay clients.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/SocketThread.h"
#include "services/message/TextFilter.h"
#include "services/smtp/SMTPBackend.h"
#include "tier3/Envelope.h"

// Turns the bytes of the DATA phase into the stored form: every line ends in
// CR LF (a bare CR or LF included), and only CR LF "." CR LF ends the text; a line
// that holds a lone "." any other way is stored dot-stuffed.
class DataLines {
  public:
    // true once the byte completed the end of the text.
    template <class Out> bool push(uint8_t c, Out out) {
        if (pendingCr_) {
            pendingCr_ = false;
            if (c == '\n') return endLine(true, out);
            endLine(false, out);
        }
        if (c == '\r') {
            pendingCr_ = true;
            return false;
        }
        if (c == '\n') return endLine(false, out);
        if (length_ == 0 && c == '.') {
            dotHeld_ = true;
            length_ = 1;
            return false;
        }
        if (dotHeld_) {
            out('.');
            dotHeld_ = false;
        }
        out(c);
        ++length_;
        return false;
    }

    // Inside a line past its first byte, with no CR pending, the bytes up to the
    // next CR or LF go out as they are: how many of data's, which the caller hands
    // on itself.
    size_t plainRun(const uint8_t* data, size_t n) {
        if (pendingCr_ || dotHeld_ || length_ == 0) return 0;
        size_t i = 0;
        while (i < n && data[i] != '\r' && data[i] != '\n')
            ++i;
        length_ += i;
        return i;
    }

  private:
    template <class Out> bool endLine(bool crlf, Out out) {
        bool end = false;
        if (dotHeld_) {
            out('.');
            if (crlf && startedByCrlf_)
                end = true;
            else
                out('.');
        }
        out('\r');
        out('\n');
        startedByCrlf_ = crlf;
        length_ = 0;
        dotHeld_ = false;
        return end;
    }

    bool pendingCr_ = false;
    bool startedByCrlf_ = true; // the DATA line itself ended the line before
    bool dotHeld_ = false;
    size_t length_ = 0;
};

class SMTPListener : public SessionListener {
  public:
    static constexpr uint32_t kSizeLimitFloor = 100;
    explicit SMTPListener(SMTPBackend& backend) : backend_(backend) {}
    SocketSession* createSession() override;
    void rejectBusy(StreamSocket* connection) override;

  private:
    SMTPBackend& backend_;
};

class SMTPSession : public SocketSession {
  public:
    // The command buffer: a line of at most kLineMax characters.
    static constexpr size_t kBufferSize = 4096;
    static constexpr size_t kLineMax = kBufferSize - 1;
    static constexpr size_t kWordMax = 49;
    static constexpr size_t kPeerNameMax = 255;
    static constexpr size_t kMaxRecipients = 1000;
    static constexpr uint32_t kMinMaxSize = 2048;
    static constexpr uint32_t kMaxMaxSize = 0x7ffffffe;
    static constexpr int32_t kNoQuota = 0x7fffffff;
    // A mailbox with less room than this takes no more recipients.
    static constexpr uint32_t kQuotaFloor = 512;
    static constexpr uint32_t kMaxReceivedLines = 20;
    static constexpr size_t kWriteBuffer = 16384;
    // A message text must arrive within this many socket time-outs (TCPTimeOut).
    static constexpr uint32_t kDataDeadlineTimeOuts = 3;

    // SenderRecvTest bits.
    static constexpr uint32_t kTestNeedHostName = 0x1;
    static constexpr uint32_t kTestOneLocal = 0x2;
    static constexpr uint32_t kTestReceivers = 0x4;
    static constexpr uint32_t kTestLocalSender = 0x8;
    static constexpr uint32_t kTestTemporary = 0x10;
    // SystemFlags bits.
    static constexpr uint32_t kFlagReverseLookup = 0x2;
    static constexpr uint32_t kFlagCheckLocal = 0x80;

    enum State : int32_t { Connected = 0, Greeted = 1, SenderGiven = 2, RecipientGiven = 3 };
    // Results of receiving a message text.
    enum class Received : int32_t {
        Ok = 0,
        TooBig = 1,
        OverQuota = 2,
        Loop = 3,
        ConnectionLost = -1,
        WriteError = -2
    };

    explicit SMTPSession(SMTPBackend& backend);
    ~SMTPSession() override;

    // A stop that ends the dialogue (SystemEvent) is a normal end.
    void run() override;
    // A session counts in the monitor channel's SMTP receiver counter while it runs.
    void preRun() override;
    void postRun() override;

    virtual void setMaxSize(bool on, uint32_t size);
    void setReverseLookup(bool on) { reverseLookup_ = on; }
    virtual void serve();
    virtual void reset();

    State state() const { return state_; }

  private:
    using Handler = int32_t (SMTPSession::*)(std::string_view args);
    // The states a command is taken in, as bits of 1 << State.
    static constexpr uint32_t kAnyState = 0xF;
    static constexpr uint32_t kBeforeMail = 1u << Connected | 1u << Greeted;
    static constexpr uint32_t kAfterMail = 1u << SenderGiven | 1u << RecipientGiven;
    static constexpr uint32_t kAfterRcpt = 1u << RecipientGiven;
    struct Command {
        std::string_view word;
        uint32_t states; // anywhere else: "503 Improper command sequence"
        Handler handler;
    };
    static const Command kCommands[];

    int32_t onHelo(std::string_view args);
    int32_t onMail(std::string_view args);
    int32_t onRcpt(std::string_view args);
    int32_t onData(std::string_view args);
    int32_t onRset(std::string_view args);
    int32_t onVrfy(std::string_view args);
    int32_t onHelp(std::string_view args);
    int32_t onNoop(std::string_view args);
    int32_t onQuit(std::string_view args);
    int32_t onAddToList(std::string_view args);
    int32_t onDeleteFromList(std::string_view args);
    int32_t parseListParameter(std::string_view args, std::string& list, email& member);
    // A list command: the member joins, or with leave leaves, the named list.
    int32_t listCommand(std::string_view args, bool leave);

    int32_t reply(std::string_view text, int32_t code = 0);
    // The text from the first occurrence of c; none after the 501 reply.
    bool findPath(std::string_view args, char c, std::string_view& path);
    // 0 with a line (tooLong when more came than the buffer holds), -1 read failure.
    int32_t readCommand(std::string& line, bool& tooLong);
    // 0 the mailbox takes the recipient, 1 refused (replied), -1 the reply failed.
    int32_t checkMailbox(const std::string& user);
    std::string mailboxReply(const char* format, const std::string& user) const;
    bool isLocalHost(const std::string& domain);
    bool isLocalAddress(const email& address);
    Received receiveData(uint16_t& seenNames);
    Received writeTraceHeaders();
    Received receiveBody(uint16_t& seenNames);
    int32_t storeMessage(bool wantNotices, uint16_t seenNames);
    void deleteSpoolFile();
    std::string firstHostName() const;
    uint32_t firstAddress() const;
    std::string addressText(uint32_t hostOrder) const;
    bool temporary() const { return (senderRecvTest_ & kTestTemporary) != 0; }

    SMTPBackend& backend_;
    std::string peerName_ = "<norev>";
    bool nameless_ = false;
    bool receiving_ = false;
    bool nullSender_ = false;
    bool localSeen_ = false;
    bool senderLocal_ = false;
    int32_t quotaMinimum_ = kNoQuota;
    std::string quotaMailbox_;
    uint32_t senderRecvTest_ = 0;
    uint32_t maxReceiver_ = 0;
    State state_ = Connected;
    bool reverseLookup_ = false;
    bool sizeLimitOn_ = false;
    bool localityChecks_ = false;
    bool checkLocalRecipients_ = false;
    uint32_t maxSize_ = 0;
    uint32_t client_ = 0; // host byte order
    bool trusted_ = false;
    Envelope envelope_;
};
