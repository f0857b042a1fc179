// Mailslots as the monitor channel expects them of Windows, over AF_UNIX datagram
// sockets: the mailslot "\\.\mailslot\a\b\c" is the socket
// $QUILLON_RUNDIR/mailslot/a/b/c (default /run/quillon). A server binds its socket
// (directories made 0700, the socket 0600) and takes the place of one that a dead
// process left; a client connects to an existing one and never blocks on a write.
// Datagrams from a process of another user are dropped unseen. Every failure is a
// false result with a Windows error number in lastError; nothing throws. An object
// is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/kernel/UniqueFd.h"

namespace mailslot {

constexpr const char* kRunDirEnvVar = "QUILLON_RUNDIR";
constexpr const char* kDefaultRunDir = "/run/quillon";
// Below the runtime directory, the root of every mailslot socket.
constexpr const char* kSlotSubdirectory = "/mailslot";

// The Windows numbers the layer reports.
constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
constexpr uint32_t ERROR_PATH_NOT_FOUND = 3;
constexpr uint32_t ERROR_ACCESS_DENIED = 5;
constexpr uint32_t ERROR_INVALID_HANDLE = 6;
constexpr uint32_t ERROR_GEN_FAILURE = 31;
constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr uint32_t ERROR_SEM_TIMEOUT = 121;
constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
constexpr uint32_t ERROR_INVALID_NAME = 123;
constexpr uint32_t ERROR_ALREADY_EXISTS = 183;
constexpr uint32_t ERROR_NO_SYSTEM_RESOURCES = 1450;

constexpr uint32_t MAILSLOT_WAIT_FOREVER = 0xFFFFFFFFu;
constexpr uint32_t MAILSLOT_NO_MESSAGE = 0xFFFFFFFFu;

// The largest message a mailslot carries; a longer datagram is dropped unread.
constexpr uint32_t kMaxMessageSize = 65535;
// Messages taken from the socket ahead of the reads (the rest wait in the kernel).
constexpr size_t kMaxHeldMessages = 64;
// The mailslot path field: "\\.\mailslot\" and the name, at most this long.
constexpr size_t kMaxPath = 260;
constexpr const char* kPathPrefix = "\\\\.\\mailslot\\";

std::string runDirectory();
// The socket of a mailslot name (the part after the prefix), or false when a part
// of it is empty, ".", "..", holds "/" or a zero byte, or the socket path would be
// too long for a socket address.
bool socketPathOf(const std::string& name, std::string& socketPath);
// The Windows number for an errno value.
uint32_t errorFromErrno(int err);

} // namespace mailslot

// A named mailslot handle with the last error of its operations.
class Mailslot {
  public:
    Mailslot() = default;
    virtual ~Mailslot();
    Mailslot(const Mailslot&) = delete;
    Mailslot& operator=(const Mailslot&) = delete;

    // Closes the handle if open; the path is emptied. false when the close failed.
    virtual bool close();
    // The socket descriptor, -1 when closed.
    virtual int handle() const { return fd_.get(); }
    virtual uint32_t lastError() const { return lastError_; }
    // The full path, "\\.\mailslot\" followed by the name.
    virtual const std::string& name() const { return path_; }
    // Stores errno as its Windows number.
    virtual void saveLastError();

    // Sets the path from name; a name too long for the path field or one that maps
    // to no socket path is refused (never cut): false, ERROR_INVALID_NAME saved.
    bool setName(const std::string& name);
    const std::string& socketPath() const { return socketPath_; }
    bool isOpen() const { return fd_.valid(); }

  protected:
    void setLastError(uint32_t error) { lastError_ = error; }
    // Closes the descriptor alone.
    bool closeHandle();

    kernel::UniqueFd fd_;
    std::string path_;
    std::string socketPath_;
    uint32_t lastError_ = 0;
};

// The writing end: another process's mailslot.
class MailslotClient : public Mailslot {
  public:
    // true once connected to the mailslot's socket; ERROR_FILE_NOT_FOUND when no
    // process has created it (or its creator died).
    virtual bool open(const std::string& name);
    // Writes one message of length bytes; length receives the bytes written. A
    // message the reader has no room for fails at once instead of waiting.
    virtual bool write(const void* bytes, uint32_t& length);
};

// The reading end: this process's own mailslot.
class MailslotServer : public Mailslot {
  public:
    ~MailslotServer() override;

    // Creates the socket. Every mailslot is made owner-only (secure or not, there
    // is no weaker form); a socket that a dead process left is replaced, a live one
    // gives ERROR_ALREADY_EXISTS.
    virtual bool create(const std::string& name, bool secure);
    // Removes the socket (when it is still ours) and closes.
    bool close() override;
    // One message into buffer: length in, the message's size out. A message larger
    // than length is dropped with ERROR_INSUFFICIENT_BUFFER; ERROR_SEM_TIMEOUT when
    // none came within the read time-out.
    virtual bool read(void* buffer, uint32_t& length);
    // The size of the next message (MAILSLOT_NO_MESSAGE when none) and the count.
    virtual bool pendingInfo(uint32_t& nextSize, uint32_t& messageCount);
    // The count of waiting messages and the largest message size.
    virtual bool limitInfo(uint32_t& messageCount, uint32_t& maxMessageSize);
    virtual bool setReadTimeout(uint32_t ms);
    // Reads and discards the waiting messages.
    virtual void drain();

  private:
    // Moves the datagrams waiting on the socket into held_, the owner's alone.
    void takeWaiting();
    // Receives one datagram without waiting: 1 kept, 0 dropped, -1 none or failure.
    int receiveOne();
    bool bindSocket();

    std::deque<std::vector<uint8_t>> held_;
    std::vector<uint8_t> receiveBuffer_;
    uint32_t readTimeoutMs_ = mailslot::MAILSLOT_WAIT_FOREVER;
    dev_t boundDevice_ = 0;
    ino_t boundInode_ = 0;
};
