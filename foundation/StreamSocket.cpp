/*
 * Runs TCP connections over the ws:: socket calls. Connecting, listening and accepting each obtain
 * a descriptor and end in adopt, which stores it and, for connections, makes it non-blocking.
 * Typed reads pass through readFully and readBuffered to recvSome, which polls before it receives;
 * typed writes collect in the send buffer and leave through sendAll when it fills or is flushed.
 * The buffers have no lock, so one thread at a time must read or write; closeLock_ covers just
 * close, detach and abort. loadWinsock chooses the backlog that a later listen uses.
 */
#include "foundation/StreamSocket.h"

#include <arpa/inet.h>
#include <climits>
#include <cstring>
#include <netinet/tcp.h>
#include <vector>

#include "foundation/IPFilter.h"

namespace {

constexpr const char* kWinsock2Module = "ws2_32.dll";
constexpr const char* kWinsock1Module = "wsock32.dll";

// Serialises loading and unloading. The mode and the backlog are atomics because their getters
// read them without this lock.
std::mutex gWinsockLock;
void* gWinsockModule = nullptr;
std::atomic<int32_t> gWinsockMode{WINSOCK_NONE};
std::atomic<int32_t> gBacklog{kWinsock1Backlog};

// The address is already in network byte order and is stored as it is; the port comes in host
// order and is swapped here.
sockaddr_in inetAddress(uint32_t networkAddress, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = networkAddress;
    return a;
}

} // namespace

std::atomic<uint32_t> socketTimeout{kDefaultSocketTimeoutMs};

// Poll takes a negative timeout as "wait forever", so a plain cast of a large setting such as
// 3000000000 would turn a long wait into an endless one.
int socketPollTimeout() {
    uint32_t t = socketTimeout.load();
    return t > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(t);
}

int32_t loadWinsock() {
    std::lock_guard<std::mutex> g(gWinsockLock);
    // Repeated calls return the current mode without a second startup. They are not counted, so
    // one unloadWinsock undoes them all.
    if (gWinsockModule) return gWinsockMode;
    gWinsockMode = WINSOCK_NONE;
    int32_t mode = WINSOCK_2_0;
    void* m = ws::LoadLibraryA(kWinsock2Module);
    if (!m) {
        m = ws::LoadLibraryA(kWinsock1Module);
        mode = WINSOCK_1_1;
    }
    if (!m) return WINSOCK_NONE;
    ws::WSADATA data;
    uint16_t version = mode == WINSOCK_2_0 ? ws::makeWord(2, 0) : ws::makeWord(1, 1);
    // The globals are set after startup succeeds; a failure here frees the module and leaves the
    // mode at WINSOCK_NONE, so a later call can try again.
    if (ws::WSAStartup(version, &data) != 0) {
        ws::FreeLibrary(m);
        return WINSOCK_NONE;
    }
    gWinsockModule = m;
    gWinsockMode = mode;
    gBacklog = mode == WINSOCK_2_0 ? kWinsock2Backlog : kWinsock1Backlog;
    return mode;
}

void unloadWinsock() {
    std::lock_guard<std::mutex> g(gWinsockLock);
    if (!gWinsockModule) return;
    // Cleanup comes before the module is freed, since it still needs the loaded library.
    ws::WSACleanup();
    ws::FreeLibrary(gWinsockModule);
    gWinsockModule = nullptr;
    gWinsockMode = WINSOCK_NONE;
}

int32_t winsockMode() {
    return gWinsockMode;
}
int32_t listenBacklog() {
    return gBacklog;
}
void hostToNetLong(uint32_t* out, uint32_t value) {
    *out = htonl(value);
}
void netToHostLong(uint32_t* out, const uint32_t* in) {
    *out = ntohl(*in);
}

// A virtual call in a destructor runs this class's version, not an override. After onFinalRelease
// has closed the socket, this call finds nothing left to close.
StreamSocket::~StreamSocket() {
    close();
}

// Returns -1 so that callers can record an error and leave in one statement.
int32_t StreamSocket::fail(int32_t error) {
    lastError_ = error;
    return -1;
}

int32_t StreamSocket::saveLastError() {
    lastError_ = ws::WSAGetLastError();
    return lastError_;
}

// On failure the descriptor is already closed, so callers must not close it again.
int32_t StreamSocket::adopt(ws::SOCKET s, uint32_t peer, bool nonBlocking) {
    // Stored first because setOptions works on socket_. Its result is ignored: a connection whose
    // option cannot be set is still used.
    socket_ = s;
    peer_ = peer;
    setOptions();
    if (nonBlocking) {
        // Sockets wait in poll and handle WSAEWOULDBLOCK with the back-off table.
        uint32_t on = 1;
        ws::ioctlsocket(s, ws::FIONBIO_, &on);
    }
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (ws::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        saveLastError();
        close();
        return -1;
    }
    // Kept in network byte order as getsockname gives it, unlike peer_, which is in host order.
    local_ = a.sin_addr.s_addr;
    return 0;
}

int32_t StreamSocket::attach(ws::SOCKET s, uint32_t peer) {
    if (s < 0) return -1;
    return adopt(s, peer, true);
}

void StreamSocket::detach() {
    std::lock_guard<std::mutex> g(closeLock_);
    // With the handle gone, a later close or the destructor leaves the descriptor open for whoever
    // now owns it.
    socket_ = ws::INVALID_SOCKET;
    peer_ = local_ = kNoAddress;
}

// Can be called repeatedly: the exchange hands the descriptor to one caller and later calls see
// INVALID_SOCKET. Bytes still in the send buffer are not sent, so flush first.
void StreamSocket::close() {
    std::lock_guard<std::mutex> g(closeLock_);
    ws::SOCKET s = socket_.exchange(ws::INVALID_SOCKET);
    if (s >= 0) ws::closesocket(s);
    peer_ = local_ = kNoAddress;
}

// Leaves socket_ set and the descriptor open. The thread using the socket may still be inside a
// call on that number, which must not be reused before that thread closes it.
void StreamSocket::abort() {
    std::lock_guard<std::mutex> g(closeLock_);
    ws::SOCKET s = socket_.load();
    if (s >= 0) ws::shutdown(s, ws::SD_BOTH);
}

bool StreamSocket::isOpen() const {
    ws::SOCKET s = socket_.load();
    return s >= 0 && !ws::isAborted(s);
}

void StreamSocket::peerAddress(uint32_t* out) const {
    if (out) *out = htonl(peer_);
}

int32_t StreamSocket::setOptions() {
    int off = 0; // Nagle's algorithm stays on: small writes leave in one send
    if (ws::setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &off, sizeof off) != 0)
        return fail(ws::WSAGetLastError());
    return 0;
}

// A return of 1 means poll reported something, which may be an error or a hang-up rather than the
// requested event; the send or receive that follows finds out which.
int32_t StreamSocket::waitFor(short events, int timeoutMs) {
    ws::SOCKET s = socket_;
    if (s < 0) return fail(ws::WSAENOTSOCK);
    pollfd p{s, events, 0};
    int n = ws::WSAPoll(&p, 1, timeoutMs);
    if (n < 0) {
        saveLastError();
        return -1;
    }
    if (n == 0) {
        lastError_ = ws::WSAETIMEDOUT;
        return 0;
    }
    return 1;
}

int32_t StreamSocket::waitReadable() {
    int timeout = socketPollTimeout();
    // The deadline shortens the wait but never lengthens it: with 2000 ms left and a 300000 ms
    // timeout, poll waits 2000 ms. Less than one millisecond left rounds down to 0 and counts as
    // expired.
    if (readDeadline_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        *readDeadline_ - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            lastError_ = ws::WSAETIMEDOUT;
            return 0;
        }
        if (left < timeout) timeout = static_cast<int>(left);
    }
    return waitFor(POLLIN, timeout);
}

void StreamSocket::setReadDeadline(uint64_t ms) {
    // The steady clock keeps the deadline unaffected by changes to the system time.
    readDeadline_ =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int64_t>(ms));
}

void StreamSocket::clearReadDeadline() {
    readDeadline_.reset();
}

// Success returns the size of the last partial send, not the total: 1000 bytes sent as 600 and 400
// return 400. Test the result for its sign.
int32_t StreamSocket::sendAll(const void* data, int32_t n) {
    if (n <= 0) return 0;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    int32_t sent = 0, last = 0;
    size_t backoff = 0;
    while (sent < n) {
        int r = ws::send(socket_, p + sent, n - sent, 0);
        if (r >= 0) {
            sent += r;
            last = r;
            continue;
        }
        // The back-off index is not reset after progress, so the ten waits are a budget for the
        // whole call. A wait that times out just leads to another attempt to send.
        if (saveLastError() != ws::WSAEWOULDBLOCK || backoff >= kSocketBackoffMs.size()) return -1;
        waitFor(POLLOUT, static_cast<int>(kSocketBackoffMs[backoff++]));
    }
    return last;
}

// Never returns 0 for a positive n: a closed peer, a timeout and an error all give -1, and
// lastError() tells them apart.
int32_t StreamSocket::recvSome(void* data, int32_t n) {
    if (n <= 0) return 0;
    if (waitReadable() <= 0) return -1;
    for (size_t backoff = 0;; ++backoff) {
        ws::SOCKET s = socket_;
        int r = ws::recv(s, data, n, 0);
        if (r > 0) return r;
        // A peer that closed fails the receive at once, with an error of its own
        // so that no stale would-block keeps the caller waiting.
        if (r == 0) return fail(ws::isAborted(s) ? ws::WSAEINTR : ws::WSAECONNRESET);
        if (saveLastError() != ws::WSAEWOULDBLOCK || backoff >= kSocketBackoffMs.size()) return -1;
        waitFor(POLLIN, static_cast<int>(kSocketBackoffMs[backoff]));
    }
}

int32_t StreamSocket::flushBuffer() {
    if (sendLen_ == 0) return 0;
    int32_t r = sendAll(send_.data(), static_cast<int32_t>(sendLen_));
    // Emptied even when the send failed, so those bytes are dropped and not sent again by a later
    // flush.
    sendLen_ = 0;
    return r;
}

// Returns 0 on success, not a count. Data may stay in the buffer until a flush, and a send error
// may therefore surface in a later call.
int32_t StreamSocket::writeBuffered(const void* data, int32_t n) {
    if (!data || n <= 0) return 0;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // Large blocks skip the buffer, but what is already buffered must go out first to keep the
    // byte order.
    if (static_cast<size_t>(n) > kSendBufferSize) {
        if (flushBuffer() < 0) return -1;
        return sendAll(p, n) < 0 ? -1 : 0;
    }
    size_t left = static_cast<size_t>(n);
    while (left > 0) {
        // A full buffer is sent when more bytes arrive, not when it fills. With 1000 bytes held,
        // writing 100 copies 24, sends 1024 and keeps 76.
        if (sendLen_ == kSendBufferSize && flushBuffer() < 0) return -1;
        size_t take = std::min(left, kSendBufferSize - sendLen_);
        std::memcpy(send_.data() + sendLen_, p, take);
        sendLen_ += take;
        p += take;
        left -= take;
    }
    return 0;
}

int32_t StreamSocket::fillBuffer() {
    // Rewinding is possible only when all bytes are consumed; unread bytes are never moved. If
    // they reach the end of the array there is no room, and the result is 0 without receiving.
    if (recvStart_ == recvEnd_) recvStart_ = recvEnd_ = 0;
    size_t room = kRecvBufferSize - recvEnd_;
    if (room == 0) return 0;
    int32_t r = recvSome(recv_.data() + recvEnd_, static_cast<int32_t>(room));
    if (r < 0) return -1;
    recvEnd_ += static_cast<size_t>(r);
    return r;
}

// Requests of up to 512 bytes wait until they are complete. Larger ones may return short, so
// callers that need every byte use readFully. A failure midway returns -1 even if some bytes were
// already copied.
int32_t StreamSocket::readBuffered(void* data, int32_t n) {
    if (!data || n <= 0) return 0;
    uint8_t* p = static_cast<uint8_t*>(data);
    size_t want = static_cast<size_t>(n), copied = 0;
    for (;;) {
        if (recvStart_ == recvEnd_) {
            int32_t r = fillBuffer();
            if (r < 0) return -1;
            if (r == 0) return static_cast<int32_t>(copied);
        }
        size_t take = std::min(recvEnd_ - recvStart_, want - copied);
        std::memcpy(p + copied, recv_.data() + recvStart_, take);
        recvStart_ += take;
        copied += take;
        if (recvStart_ == recvEnd_) recvStart_ = recvEnd_ = 0;
        if (copied == want) return n;
        // A remainder larger than the buffer is received straight into the caller's memory, once.
        // For 2000 bytes with 512 buffered, 1488 remain, and the result is 512 plus whatever that
        // receive brings.
        if (want - copied > kRecvBufferSize) {
            int32_t r = recvSome(p + copied, static_cast<int32_t>(want - copied));
            if (r < 0) return -1;
            return static_cast<int32_t>(copied) + r;
        }
    }
}

int32_t StreamSocket::peekBuffered(const uint8_t*& data) {
    if (recvStart_ == recvEnd_ && fillBuffer() <= 0) return -1;
    // Points into the receive buffer, so it is valid only until the next read reuses that space.
    data = recv_.data() + recvStart_;
    return static_cast<int32_t>(recvEnd_ - recvStart_);
}

void StreamSocket::skipBuffered(size_t n) {
    // Capped at the unread count, so a large n cannot move the start past the end.
    recvStart_ += std::min(n, recvEnd_ - recvStart_);
    if (recvStart_ == recvEnd_) recvStart_ = recvEnd_ = 0;
}

int32_t StreamSocket::readFully(void* data, int32_t n) {
    uint8_t* p = static_cast<uint8_t*>(data);
    int32_t got = 0;
    while (got < n) {
        int32_t r = readBuffered(p + got, n - got);
        // Zero is treated as failure too; otherwise the loop would never advance.
        if (r <= 0) return -1;
        got += r;
    }
    return 0;
}

// Shifts put the high byte first whatever the host's byte order: 0x01020304 goes out as 01 02 03
// 04.
int32_t StreamSocket::writeU32(uint32_t v) {
    uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                    static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    return writeBuffered(b, 4);
}

int32_t StreamSocket::writeU16(uint16_t v) {
    uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    return writeBuffered(b, 2);
}

int32_t StreamSocket::writeU8(uint8_t v) {
    return writeBuffered(&v, 1);
}

int32_t StreamSocket::readU32(uint32_t& out) {
    uint8_t b[4];
    if (readFully(b, 4) != 0) return -1;
    // The casts matter: b[0] would be promoted to int, and shifting a value of 0x80 or more by 24
    // would reach its sign bit. out is left untouched when the read fails.
    out = static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
          static_cast<uint32_t>(b[2]) << 8 | b[3];
    return 0;
}

int32_t StreamSocket::readU16(uint16_t& out) {
    uint8_t b[2];
    if (readFully(b, 2) != 0) return -1;
    out = static_cast<uint16_t>(b[0] << 8 | b[1]);
    return 0;
}

int32_t StreamSocket::readU8(uint8_t& out) {
    return readFully(&out, 1);
}

int32_t StreamSocket::writeString(std::string_view text, bool flush) {
    if (text.empty()) return 0;
    int32_t r = writeBuffered(text.data(), static_cast<int32_t>(text.size()));
    // Without flush the result is 0 or -1; with it, the result is that of flushBuffer, which can
    // be a positive count.
    if (!flush) return r;
    if (r < 0) return -1;
    return flushBuffer();
}

// Stores at most size - 1 characters; the rest of a longer line stays unread for the next call.
// Erase characters are applied as they arrive, so a, b, backspace, c and a line end give "ac" and
// return 2.
int32_t StreamSocket::readLine(char* buffer, int32_t size) {
    if (!buffer || size <= 0) return -1;
    int32_t stored = 0;
    while (stored < size - 1) {
        uint8_t c;
        if (readU8(c) != 0) return -1;
        if (c == '\n') break;
        if (c == '\r') {
            // A carriage return ends the line and takes the next byte with it, whatever that byte
            // is, so the read waits for it.
            uint8_t dropped;
            if (readU8(dropped) != 0) return -1;
            break;
        }
        // Backspace and delete remove the last stored character and do nothing at the start of the
        // line.
        if (c == 8 || c == 127) {
            if (stored > 0) --stored;
            continue;
        }
        buffer[stored++] = static_cast<char>(c);
    }
    buffer[stored] = 0;
    return stored;
}

int32_t StreamSocket::writeCountedString(std::string_view text) {
    // The length sent is size + 1, so 65534 gives 65535, the largest 16-bit value; one more would
    // wrap to 0 and read as an empty text.
    if (text.size() > kMaxCountedString) return fail(ws::WSAEMSGSIZE);
    if (text.empty()) return writeU16(0);
    // "abc" goes out as 00 04 61 62 63 00.
    if (writeU16(static_cast<uint16_t>(text.size() + 1)) < 0) return -1;
    if (writeBuffered(text.data(), static_cast<int32_t>(text.size())) < 0) return -1;
    return writeU8(0);
}

int32_t StreamSocket::readCountedString(std::optional<std::string>& text) {
    // Cleared first, so a failed read leaves no old text. A received length of 1 holding just the
    // zero gives a present but empty string, which differs from none.
    text.reset();
    uint16_t len;
    if (readU16(len) != 0) return -1;
    if (len == 0) return 0;
    std::string bytes(len, '\0');
    if (readFully(bytes.data(), len) != 0) return -1;
    // The text ends at its first zero; a missing zero ends it with the bytes.
    size_t zero = bytes.find('\0');
    if (zero != std::string::npos) bytes.resize(zero);
    text = std::move(bytes);
    return 0;
}

int32_t StreamSocket::bytesReadable() {
    uint32_t n = 0;
    // A failed query counts as nothing to read; the error is not saved.
    if (ws::ioctlsocket(socket_, ws::FIONREAD_, &n) != 0) return 0;
    return n > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(n);
}

int32_t StreamSocket::available() {
    // Added in 64 bits because the socket count alone may already be INT32_MAX.
    int64_t total = static_cast<int64_t>(bytesReadable()) + (recvEnd_ - recvStart_);
    return total > INT32_MAX ? INT32_MAX : static_cast<int32_t>(total);
}

int32_t ClientSocket::connect(const uint32_t* address, uint16_t port) {
    clearError();
    if (!address) return fail(ws::WSAEFAULT);
    // Drops any earlier connection, so the same object can be connected again.
    close();
    ws::SOCKET s = ws::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) {
        saveLastError();
        return -1;
    }
    sockaddr_in a = inetAddress(*address, port);
    // The descriptor still blocks here, so the outcome is known on return; adopt switches it to
    // non-blocking afterwards.
    if (ws::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        saveLastError();
        ws::closesocket(s);
        return -1;
    }
    return adopt(s, ntohl(*address), true);
}

int32_t ClientSocket::connectHost(const char* name, uint16_t port) {
    if (!name) return fail(ws::WSAEFAULT);
    uint32_t dotted = ws::inet_addr(name);
    if (dotted != ws::INADDR_NONE_) return connectAddress(dotted, port);
    ws::hostent* h = ws::gethostbyname(name);
    if (!h || !h->h_addr_list[0]) {
        saveLastError();
        return -1;
    }
    // Copied out first because gethostbyname returns storage that a later lookup may overwrite.
    std::vector<uint32_t> addresses;
    for (char** a = h->h_addr_list; *a; ++a) {
        uint32_t v;
        std::memcpy(&v, *a, 4);
        addresses.push_back(v);
    }
    int32_t r = -1;
    for (uint32_t a : addresses) {
        // Each attempt clears the previous error, so after a total failure lastError() describes
        // the last address tried.
        r = connectAddress(a, port);
        if (r == 0) break;
    }
    return r;
}

int32_t ListenSocket::listen(uint16_t port, uint32_t address) {
    clearError();
    close();
    ws::SOCKET s = ws::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) {
        saveLastError();
        return -1;
    }
    sockaddr_in a = inetAddress(htonl(address), port);
    if (ws::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ws::listen(s, listenBacklog()) != 0) {
        saveLastError();
        ws::closesocket(s);
        return -1;
    }
    // The listening socket blocks in accept; abort wakes it.
    return adopt(s, kNoAddress, false);
}

StreamSocket* ListenSocket::accept(IPFilter* filter) {
    ws::SOCKET s = socket_;
    if (s < 0) return nullptr;
    clearError();
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ws::SOCKET c = ws::accept(s, reinterpret_cast<sockaddr*>(&a), &len);
    if (c < 0) {
        saveLastError();
        return nullptr;
    }
    uint32_t peer = ntohl(a.sin_addr.s_addr);
    // Checked before a StreamSocket is created, so a refused peer costs no object. The cleared
    // error lets the caller tell a refusal from a failed accept.
    if (filter && !filter->allowed(peer)) {
        ws::closesocket(c);
        clearError();
        return nullptr;
    }
    StreamSocket* conn = newAcceptedSocket();
    if (!conn) {
        ws::closesocket(c);
        return nullptr;
    }
    if (conn->attach(c, peer) != 0) {
        // attach has already closed the descriptor by now, so only the object is released.
        conn->release();
        return nullptr;
    }
    return conn;
}

int32_t SocketStream::read(void* buffer, uint32_t n) {
    if (n == 0) return 0;
    int32_t want = n > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(n);
    int32_t r = socket_.readBuffered(buffer, want);
    // A zero count becomes -1, so a caller looping over a non-empty request cannot spin without
    // progress.
    return r <= 0 ? -1 : r;
}

int32_t SocketStream::write(const void* buffer, uint32_t n) {
    if (n == 0) return 0;
    // writeBuffered returns 0 for a null pointer, which would pass for success below.
    if (!buffer) return -1;
    int32_t want = n > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(n);
    // Returns the count accepted: a request above INT32_MAX is cut to that size, and the caller
    // must write the rest.
    return socket_.writeBuffered(buffer, want) < 0 ? -1 : want;
}
