// TCP connections of the server: a reference-counted socket with a 512-byte receive
// buffer and a 1024-byte send buffer, big-endian values, counted strings and lines.
// Operations return -1 on failure with the Winsock error saved in lastError(); a peer
// that closes fails the next receive, and abort() (from any thread) makes blocked
// calls fail at once. ClientSocket connects out; ListenSocket binds and accepts.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/ByteStream.h"
#include "foundation/RefCounted.h"
#include "platform/net/Winsock.h"

class IPFilter;

constexpr int32_t WINSOCK_NONE = 0;
constexpr int32_t WINSOCK_1_1 = 1;
constexpr int32_t WINSOCK_2_0 = 2;
constexpr uint32_t kDefaultSocketTimeoutMs = 300000;
constexpr int32_t kWinsock1Backlog = 5;
constexpr int32_t kWinsock2Backlog = 0x7fffffff;
// Waits while a socket call would block, in this order (14.3 seconds in all).
constexpr std::array<uint32_t, 10> kSocketBackoffMs = {100, 100,  200,  300,  500,
                                                       800, 1300, 2100, 3400, 5500};
// Longest text a counted string can carry: its 16-bit length counts the zero.
constexpr size_t kMaxCountedString = 65534;

// Loads the socket library ("ws2_32.dll" 2.0, else "wsock32.dll" 1.1); the mode.
int32_t loadWinsock();
void unloadWinsock();
int32_t winsockMode();
int32_t listenBacklog();
// Milliseconds a receive waits for data; the settings and the stop sequence set it.
extern std::atomic<uint32_t> socketTimeout;
// socketTimeout as poll takes it: values too large for an int are cut to INT_MAX.
int socketPollTimeout();
void hostToNetLong(uint32_t* out, uint32_t value);
void netToHostLong(uint32_t* out, const uint32_t* in);

class StreamSocket : public RefCounted {
  public:
    static constexpr size_t kRecvBufferSize = 512;
    static constexpr size_t kSendBufferSize = 1024;
    static constexpr uint32_t kNoAddress = 0xFFFFFFFFu;

    StreamSocket() = default;
    ~StreamSocket() override;
    // The last release closes the connection.
    void onFinalRelease() override { close(); }

    // Takes over an open connection; peer in host byte order.
    virtual int32_t attach(ws::SOCKET s, uint32_t peer);
    // Forgets the connection without closing it.
    virtual void detach();

    virtual int32_t writeU32(uint32_t v);
    virtual int32_t writeU16(uint16_t v);
    virtual int32_t writeU8(uint8_t v);
    virtual int32_t readU32(uint32_t& out);
    virtual int32_t readU16(uint16_t& out);
    virtual int32_t readU8(uint8_t& out);
    int32_t write(const void* data, int32_t n) { return writeBuffered(data, n); }
    int32_t readSome(void* data, int32_t n) { return readBuffered(data, n); }
    int32_t readExact(void* data, int32_t n) { return readFully(data, n); }
    // The received bytes not read yet, receiving more when there are none: their
    // count (at least 1), or -1 as a read would fail. skipBuffered(n) then reads
    // the first n of them, so a caller can look at whole runs and take only what
    // is its own.
    int32_t peekBuffered(const uint8_t*& data);
    void skipBuffered(size_t n);
    // The characters without a terminating zero; flush sends the buffer too.
    virtual int32_t writeString(std::string_view text, bool flush);
    // One line into buffer (zero-terminated): the count stored, or -1.
    virtual int32_t readLine(char* buffer, int32_t size);
    // 16-bit big-endian length counting a terminating zero, then the bytes and the
    // zero; an empty text is the length 0. A text longer than 65534 is refused (-1).
    virtual int32_t writeCountedString(std::string_view text);
    // none for the length 0; the text ends at the first zero of the received bytes.
    virtual int32_t readCountedString(std::optional<std::string>& text);
    virtual int32_t available();
    virtual int32_t flush() { return flushBuffer(); }
    // Closes the connection; only the thread that uses the socket calls it.
    virtual void close();
    // Shuts the connection down from any thread: blocked and later calls fail.
    virtual void abort();
    // Descriptor 0 is a socket like any other; an aborted one counts as closed.
    virtual bool isOpen() const;
    ws::SOCKET handle() const { return socket_.load(); }
    static ws::SOCKET socketHandle(const StreamSocket* s) { return s ? s->handle() : -1; }
    int32_t lastError() const { return lastError_; }
    void clearError() { lastError_ = 0; }
    int32_t saveLastError();
    void setUserWord(uint32_t v) { userWord_ = v; }
    uint32_t getUserWord() const { return userWord_; }
    // Network byte order.
    void peerAddress(uint32_t* out) const;
    uint32_t peerAddressRaw() const { return peer_; }
    uint32_t localAddress() const { return local_; }

    virtual int32_t sendAll(const void* data, int32_t n);
    virtual int32_t recvSome(void* data, int32_t n);
    virtual int32_t writeBuffered(const void* data, int32_t n);
    virtual int32_t readBuffered(void* data, int32_t n);
    virtual int32_t readFully(void* data, int32_t n);
    virtual int32_t flushBuffer();
    virtual int32_t fillBuffer();
    virtual int32_t bytesReadable();
    // 1 readable, 0 time-out, -1 failure, waiting at most socketTimeout and never
    // past the read deadline.
    virtual int32_t waitReadable();
    // Reads from now on must be done within ms (a whole command line, a whole
    // message text), however the peer spreads its bytes; clearReadDeadline ends it.
    void setReadDeadline(uint64_t ms);
    void clearReadDeadline();
    virtual int32_t setOptions();

  protected:
    // Records the socket after connect or listen, and its local address.
    int32_t adopt(ws::SOCKET s, uint32_t peer, bool nonBlocking);
    int32_t fail(int32_t error);
    // Waits up to ms for the socket to become readable or writable.
    int32_t waitFor(short events, int timeoutMs);

    std::atomic<ws::SOCKET> socket_{ws::INVALID_SOCKET};
    uint32_t peer_ = kNoAddress;
    uint32_t local_ = kNoAddress;
    int32_t lastError_ = 0;
    uint32_t userWord_ = 0;
    // Keeps abort from shutting down a descriptor that close is handing back.
    std::mutex closeLock_;
    std::optional<std::chrono::steady_clock::time_point> readDeadline_;

  private:
    std::array<uint8_t, kRecvBufferSize> recv_{};
    size_t recvStart_ = 0, recvEnd_ = 0;
    std::array<uint8_t, kSendBufferSize> send_{};
    size_t sendLen_ = 0;
};

// A read deadline for one scope.
class ReadDeadline {
  public:
    ReadDeadline(StreamSocket& socket, uint64_t ms) : socket_(socket) {
        socket_.setReadDeadline(ms);
    }
    ~ReadDeadline() { socket_.clearReadDeadline(); }
    ReadDeadline(const ReadDeadline&) = delete;
    ReadDeadline& operator=(const ReadDeadline&) = delete;

  private:
    StreamSocket& socket_;
};

class ClientSocket : public StreamSocket {
  public:
    // address in network byte order, port in host byte order.
    virtual int32_t connect(const uint32_t* address, uint16_t port);
    int32_t connectAddress(uint32_t address, uint16_t port) { return connect(&address, port); }
    // A dotted address connects directly; a name tries its addresses in order.
    virtual int32_t connectHost(const char* name, uint16_t port);
};

class ListenSocket : public StreamSocket {
  public:
    // address in host byte order, 0 for every local address.
    virtual int32_t listen(uint16_t port, uint32_t address);
    // The next connection (one reference for the caller), or null: on failure with
    // the error saved, and for a peer the filter refuses with the error cleared.
    virtual StreamSocket* accept(IPFilter* filter);
    virtual StreamSocket* newAcceptedSocket() { return new StreamSocket; }
};

// A StreamSocket as a byte stream, so that the record codec and the typed stream
// classes can run over a connection through its buffers. The socket is borrowed.
class SocketStream : public ByteStream {
  public:
    explicit SocketStream(StreamSocket& socket) : socket_(socket) {}
    // Bytes that arrived (at least one), or -1.
    int32_t read(void* buffer, uint32_t n) override;
    // n once the bytes are buffered or sent, or -1.
    int32_t write(const void* buffer, uint32_t n) override;
    int32_t flush() override { return socket_.flush() < 0 ? -1 : 0; }
    bool good() override { return socket_.isOpen(); }

  private:
    StreamSocket& socket_;
};
