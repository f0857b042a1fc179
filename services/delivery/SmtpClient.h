// The client side of SMTP as the server sends mail: the greeting and HELO, one
// command with its expected reply, one mail transaction ending in RSET, multi-line
// replies, and the outcome of a dialogue for the retry policy. Steps report in their
// result (0 done, 1 another reply than the expected one, negative connection or file
// trouble), record failures on the job they are given, and leave the connection to
// the caller. Nothing a peer sends is ever used as a format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/RefCounted.h"
#include "services/control/HostIdentity.h"
#include "services/routing/DeliveryJob.h"
#include "tier3/DeliveryRecord.h"

class ClientSocket;
class StreamSocket;

constexpr uint16_t kSmtpPort = 25;
// Bytes read for one reply at most, and the part of them kept as its text.
constexpr size_t kSmtpReplyReadMax = 10000;
constexpr size_t kSmtpReplyTextMax = 1024;
// The buffer through which a stored message is copied to the peer.
constexpr size_t kSmtpBodyBuffer = 16384;

// Results of readSmtpReply besides the reply code.
constexpr int32_t kReplySocketError = -1;
constexpr int32_t kReplyMalformed = -2;
// smtpSendBody: the stored message file is missing or unreadable.
constexpr int32_t kBodyFileError = -2;

// Outcomes of classifySmtpResult; 2 and 4 count as temporary, 1 as permanent.
namespace SmtpOutcome {
constexpr int32_t Sent = 0;
constexpr int32_t Permanent = 1;
constexpr int32_t ConnectionTrouble = 2;
constexpr int32_t Temporary = 4;
} // namespace SmtpOutcome

// The delivery job a dialogue works for: the message's facts, the text of the last
// reply read, and its current status entry, on which failures are recorded.
// Shared by reference count with the thread that delivers it.
class SmtpJob : public RefCounted {
  public:
    virtual const DeliveryRecord& facts() const = 0;
    // The last reply's text as read (kSmtpReplyTextMax bytes at most).
    virtual std::string& lastReply() = 0;
    // Records a status code on the current entry.
    virtual void recordStatus(uint32_t code) = 0;
    // The current entry takes the last reply's text and replyCode, then code 4.
    virtual void recordRejected(int32_t replyCode) = 0;
};

// Connects (unless connected), reads the 220 greeting and sends HELO with the
// server's own host name. address in network byte order.
int32_t smtpOpen(const HostIdentity& identity, ClientSocket& socket, SmtpJob* job, uint32_t address,
                 uint16_t port, bool connected, int32_t& replyCode);
// Sends one line (with its CR LF) and reads the reply: 0 when it is expected.
int32_t smtpCommand(StreamSocket& socket, SmtpJob* job, std::string_view line, int32_t expected,
                    int32_t& replyCode);
// MAIL FROM, RCPT TO, DATA, the message, then RSET. 0 once the peer took the data
// with 250: the closing RSET may fail without undoing that delivery.
int32_t smtpTransaction(const HostIdentity& identity, StreamSocket& socket, SmtpJob& job,
                        bool rsetFirst, int32_t& replyCode);
// DATA, the stored message and the reply to its end: 0 on 250.
int32_t smtpSendData(StreamSocket& socket, SmtpJob& job, int32_t& replyCode);
// The stored message up to its end line (added when the file has none): 0, -1
// socket error, kBodyFileError when the file is missing or cannot be read (then the
// data is left unterminated, so that the peer drops it with the connection).
int32_t smtpSendBody(StreamSocket& socket, SmtpJob& job);
// One reply, all lines: its code, kReplySocketError or kReplyMalformed. text, when
// given, receives the first kSmtpReplyTextMax bytes as read.
int32_t readSmtpReply(StreamSocket& socket, std::string* text);
// SmtpOutcome of a dialogue result and the last reply code.
int32_t classifySmtpResult(int32_t result, int32_t replyCode);
