// Threads that talk over sockets. A SocketThread owns one connection, which a stop
// request or the last release aborts so that a blocked receive or send fails at
// once. A ListenerThread binds a port and runs the accept loop through its IPFilter;
// a SessionListener starts one SocketSession per connection up to its maximum and
// gives the rest the busy reply. Accept failures back off instead of spinning.
#pragma once

#include <array>
#include <cstdint>

#include "foundation/IPFilter.h"
#include "foundation/LockBase.h"
#include "foundation/StreamSocket.h"
#include "foundation/ThreadBase.h"

class SocketThread : public ThreadBase {
  public:
    SocketThread();
    ~SocketThread() override;

    void onFinalRelease() override;
    void requestStop() override;
    // Aborts the socket held so far and holds the given one (its own reference).
    virtual void attachSocket(StreamSocket* socket);

    // The held socket (borrowed); null when there is none.
    StreamSocket* socket();
    // Peer of the attached connection, network byte order.
    uint32_t peerAddress() const { return peer_; }

  protected:
    void abortSocket();
    void holdSocket(StreamSocket* adopt);

    CriticalLock socketLock_;
    RefPtr<StreamSocket> socket_;
    uint32_t peer_ = 0;
};

class ListenerThread : public SocketThread {
  public:
    static constexpr uint16_t kPortUnset = 0;
    static constexpr uint16_t kPortOff = 65535;
    static constexpr uint32_t kWakeAddress = 0x7F000001; // 127.0.0.1
    // Pauses after consecutive accept failures (out of descriptors and the like).
    static constexpr std::array<uint32_t, 5> kAcceptBackoffMs = {50, 100, 200, 500, 1000};
    static constexpr uint32_t kBackoffSliceMs = 20;

    ListenerThread();

    // Binds and starts the thread in owner; -1 (no thread) for port 0 or 65535 or
    // when the port cannot be bound.
    virtual int32_t listen(ThreadOwner* owner);
    // address in host byte order, 0 for every local address.
    virtual void setBinding(uint32_t address, uint16_t port);
    // Connects to the listener's own port to wake a blocked accept; the bound address.
    virtual uint32_t wakeAccept();
    // Copies the filter; the next accept uses it.
    virtual void setFilter(IPFilter& filter);
    virtual int32_t beforeAccept() { return 0; }
    virtual int32_t afterAccept() { return 0; }
    // 0 when the connection was taken; otherwise the loop aborts it.
    virtual int32_t onAccept(StreamSocket* connection);
    virtual bool isShutdown() const;
    void run() override;

    ListenSocket* listenSocket();
    IPFilter& filter() { return filter_; }
    uint32_t bindAddress() const { return bindAddress_; }
    uint16_t port() const { return port_; }
    int32_t result() const { return result_; }

  protected:
    // Waits out one back-off step; ends early on a stop or an aborted socket.
    void pauseAfterFailure(size_t failures);

    uint32_t bindAddress_ = 0;
    uint16_t port_ = kPortUnset;
    IPFilter filter_;
    int32_t result_ = 0;
};

// The base of every connection thread.
class SocketSession : public SocketThread {};

class SessionListener : public ListenerThread {
  public:
    static constexpr uint32_t kDefaultMaxSessions = 0x7fffffff;

    SessionListener();
    ~SessionListener() override;

    virtual void setMaxSessions(uint32_t n) { maxSessions_ = n; }
    // A new session (one reference) or null.
    virtual SocketSession* createSession() = 0;
    // Sends the protocol's busy reply; nothing by default.
    virtual void rejectBusy(StreamSocket*) {}
    void requestStop() override;
    int32_t onAccept(StreamSocket* connection) override;

    ThreadOwner& sessions() { return *sessions_; }
    uint32_t maxSessions() const { return maxSessions_; }

  private:
    // Counted, so that a session that ends late still finds its owner alive.
    RefPtr<ThreadOwner> sessions_;
    std::atomic<uint32_t> maxSessions_{kDefaultMaxSessions};
};
