// The POP3 service: a listener per binding and one session thread per connection,
// speaking RFC 1939 (USER/PASS, APOP, STAT, LIST, RETR, DELE, NOOP, RSET, QUIT,
// UIDL, TOP) and the server's own commands (CHPW, CHFW, CHCC, VERZ, REMAIL,
// DELALL, and ADMZ, which hands the connection to the administration protocol).
// A login holds its mailbox's lock; deletions are marked during the login and made
// only at QUIT. A failing reply ends the session; a misbehaving client gets its
// "-ERR" reply and nothing is lost. The backend outlives both.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/Md5Digest.h"
#include "foundation/RefCounted.h"
#include "foundation/SocketThread.h"
#include "platform/kernel/Clock.h"
#include "services/pop3/MailboxLockTable.h"
#include "services/pop3/POP3Backend.h"
#include "services/routing/MailboxEntryList.h"

// Limits of one session.
inline constexpr uint16_t kPop3DefaultPort = 110;
inline constexpr int32_t kPop3LineBuffer = 4096; // lines of up to 4095 characters
inline constexpr size_t kPop3TokenBuffer = 255;  // tokens of up to 254 characters
inline constexpr size_t kPop3WordBuffer = 50;    // command words of up to 49 characters
inline constexpr size_t kPop3MaxUserName = 64;
inline constexpr size_t kPop3MaxPassword = 32;
inline constexpr size_t kPop3AddressBuffer = 1023; // addresses of up to 1022 characters
inline constexpr uint32_t kPop3SpoolBuffer = 16384;
inline constexpr uint32_t kPop3AllLines = 0xFFFFFFFFu;
// A refused PASS or APOP waits this long before its reply, to slow down guessing.
inline constexpr uint32_t kPop3FailedLoginDelayMs = 1000;

inline constexpr std::string_view kPop3Greeting = "Quillon/NT RV0415 ";
inline constexpr std::string_view kPop3Busy = "-ERR System too busy! Please try again later.\r\n";

class POP3Session : public SocketSession {
  public:
    // Login states.
    static constexpr int32_t kNoUser = 0;
    static constexpr int32_t kUserGiven = 1;
    static constexpr int32_t kLoggedIn = 2;

    POP3Session(POP3Backend& backend, RefPtr<MailboxLockTable> locks);
    ~POP3Session() override;

    // The user name while logged in, else empty.
    virtual std::string loggedInUser() const;
    // Sends entry index with its header and at most lines body lines (kPop3AllLines
    // for all): 0 sent or refused with a reply, -1 the session must end.
    virtual int32_t sendMessage(int32_t index, uint32_t lines);
    virtual int32_t sendErr(std::string_view text);
    virtual int32_t sendOk(std::string_view text);
    // Removes the marked messages; 0 when every deletion succeeded.
    virtual int32_t commitDeletes();
    // 0 in the state, 1 after the error reply, -1 when it cannot be sent.
    virtual int32_t requireState(int32_t state);
    virtual void resetLogin();
    virtual void forgetUser();
    virtual void unlockMailbox();
    // 0 locked and read, 1 held by another session since lockedSince, -1 failure.
    virtual int32_t lockMailbox(kernel::SystemTime& lockedSince);
    virtual void commandLoop();
    // 0 for a message number of the list, else 1 after the reply (-1 unsent).
    virtual int32_t checkNumber(uint32_t n);
    virtual uint32_t messageSize(int32_t index) const;

    void run() override;
    void preRun() override;
    void postRun() override;

    int32_t state() const { return state_; }
    const MailboxEntryList& entries() const { return entries_; }

    // Test hook: the refusal delay (production keeps kPop3FailedLoginDelayMs).
    static void setFailedLoginDelayForTesting(uint32_t ms);
    // True while an administration session runs in the process.
    static bool administratorConnected();

    // One handler per command: 0 or positive to go on, negative to end the session.
    using Handler = int32_t (POP3Session::*)(std::string_view line, size_t position);
    struct Command {
        std::string_view word;
        int32_t state; // required login state, -1 for any
        Handler handler;
        bool secret; // arguments never traced
    };

    static constexpr size_t kCommandCount = 19;

  private:
    static const Command kCommandTable[kCommandCount];
    bool counted_ = false;
    void endCount();

  public:
    // The listener counted this session; its end (or its destruction) uncounts it.
    void markCounted() { counted_ = true; }

  private:
    int32_t cmdUser(std::string_view line, size_t position);
    int32_t cmdPass(std::string_view line, size_t position);
    int32_t cmdStat(std::string_view line, size_t position);
    int32_t cmdList(std::string_view line, size_t position);
    int32_t cmdRetr(std::string_view line, size_t position);
    int32_t cmdDele(std::string_view line, size_t position);
    int32_t cmdNoop(std::string_view line, size_t position);
    int32_t cmdRset(std::string_view line, size_t position);
    int32_t cmdQuit(std::string_view line, size_t position);
    int32_t cmdUidl(std::string_view line, size_t position);
    int32_t cmdTop(std::string_view line, size_t position);
    int32_t cmdApop(std::string_view line, size_t position);
    int32_t onAdmz(std::string_view line, size_t position);
    int32_t onChpw(std::string_view line, size_t position);
    int32_t onChfw(std::string_view line, size_t position);
    int32_t cmdVerz(std::string_view line, size_t position);
    int32_t onChcc(std::string_view line, size_t position);
    int32_t onRemail(std::string_view line, size_t position);
    int32_t cmdDelall(std::string_view line, size_t position);

    static const Command* findCommand(std::string_view word);
    static bool isSecretWord(std::string_view word);
    // LIST and UIDL share everything but the text of a line.
    int32_t listing(std::string_view line, size_t position, bool uidl);
    // CHFW and CHCC: the forward of the given mode, or its parameter error.
    int32_t forwardCommand(std::string_view line, size_t position, int32_t mode,
                           std::string_view parameterError);
    std::string listingLine(int32_t index, bool uidl) const;
    // Reads a message number: 0 with n set, 1 after the reply (-1 unsent).
    int32_t messageNumber(std::string_view line, size_t& position, uint32_t& n);
    // The number's entry is not marked deleted: 0, else 1 after the reply.
    int32_t requireUnmarked(uint32_t n, std::string_view text);
    // The reply to a successful check of the credentials.
    int32_t finishLogin();
    void failedLoginDelay();
    int32_t socketFailure();
    int32_t writeBytes(std::string_view bytes);
    uint32_t peerForTrace(uint8_t out[4]) const;

    POP3Backend& backend_;
    RefPtr<MailboxLockTable> locks_;
    int32_t state_ = kNoUser;
    bool quit_ = false;
    int32_t passwordChangeStep_ = 0;
    std::string user_;
    std::string password_;
    std::string newPassword_;
    std::string stamp_;
    MailboxEntryList entries_;
    Md5Digest digest_;
};

// Accepts POP3 connections of one binding and starts their sessions.
class POP3Listener : public SessionListener {
  public:
    explicit POP3Listener(POP3Backend& backend) : backend_(backend) {}
    SocketSession* createSession() override;
    void rejectBusy(StreamSocket* connection) override;

  private:
    POP3Backend& backend_;
};

// Equal byte strings, taking the same time for every pair of one length.
bool constantTimeEquals(std::string_view a, std::string_view b);
