/*
 * Gives a thread a socket that other threads can abort, and builds on it a listener that accepts
 * connections and one that hands each connection to its own session. The socket pointer is changed
 * and aborted under a lock, because stop requests may come while the thread is using it. A
 * listener gets its binding first; listen then opens the socket and starts the thread, whose loop
 * passes accepted connections to onAccept. The loop ends on shutdown or when accept is
 * interrupted.
 */
#include "foundation/SocketThread.h"

#include <chrono>
#include <thread>

#include "foundation/SystemEvent.h"

SocketThread::SocketThread() : socket_(new StreamSocket) {}

SocketThread::~SocketThread() {
    LockGuard g(socketLock_);
    socket_.reset();
}

void SocketThread::abortSocket() {
    LockGuard g(socketLock_);
    if (socket_) socket_->abort();
}

void SocketThread::onFinalRelease() {
    abortSocket();
    ThreadBase::onFinalRelease();
}

void SocketThread::requestStop() {
    abortSocket();
    ThreadBase::requestStop();
}

void SocketThread::holdSocket(StreamSocket* adopt) {
    // Declared outside the locked block so that the old socket's reference is dropped after the
    // lock is released.
    RefPtr<StreamSocket> old;
    {
        LockGuard g(socketLock_);
        if (socket_) socket_->abort();
        old = std::move(socket_);
        socket_.reset(adopt);
    }
}

void SocketThread::attachSocket(StreamSocket* socket) {
    // Takes a reference of its own, because the accept loop releases its reference once onAccept
    // returns.
    RefPtr<StreamSocket> held = RefPtr<StreamSocket>::share(socket);
    uint32_t peer = 0;
    if (held) held->peerAddress(&peer);
    holdSocket(held.detach());
    peer_ = peer;
}

StreamSocket* SocketThread::socket() {
    LockGuard g(socketLock_);
    return socket_.get();
}

ListenerThread::ListenerThread() = default;

void ListenerThread::setBinding(uint32_t address, uint16_t port) {
    bindAddress_ = address;
    port_ = port;
}

void ListenerThread::setFilter(IPFilter& filter) {
    filter_.assign(filter);
}

int32_t ListenerThread::onAccept(StreamSocket*) {
    return 0;
}

bool ListenerThread::isShutdown() const {
    return stopFlag.load() != 0;
}

ListenSocket* ListenerThread::listenSocket() {
    // Only listen() puts a socket here that run() uses, and it is always a ListenSocket.
    return static_cast<ListenSocket*>(socket());
}

int32_t ListenerThread::listen(ThreadOwner* owner) {
    if (port_ == kPortUnset || port_ == kPortOff) return -1;
    auto* ls = new ListenSocket;
    // The socket is handed over before it listens, so a failed listen leaves it owned and not
    // leaked.
    holdSocket(ls);
    if (ls->listen(port_, bindAddress_) != 0) return -1;
    start(owner);
    return 0;
}

uint32_t ListenerThread::wakeAccept() {
    ListenSocket* ls = listenSocket();
    if (!ls || !ls->isOpen()) return 0;
    uint32_t local = ls->localAddress();
    // With a local address of 0, a brief connection to the listener's own port makes a waiting
    // accept return. Any other address is returned without connecting.
    if (local == 0) {
        ClientSocket c;
        c.connectAddress(htonl(kWakeAddress), port_);
        c.close();
    }
    return local;
}

void ListenerThread::pauseAfterFailure(size_t failures) {
    // Failure counts beyond the table keep using its last, longest-standing entry.
    uint32_t wait = kAcceptBackoffMs[std::min(failures, kAcceptBackoffMs.size() - 1)];
    ListenSocket* ls = listenSocket();
    // The wait is cut into slices so that a stop or an aborted socket is noticed within about one
    // slice.
    for (uint32_t waited = 0; waited < wait; waited += kBackoffSliceMs) {
        if (isShutdown() || stopRequested() || !ls || ws::isAborted(ls->handle())) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(kBackoffSliceMs));
    }
}

void ListenerThread::run() {
    result_ = beforeAccept();
    if (result_ != 0) return;
    ListenSocket* ls = listenSocket();
    if (!ls || !ls->isOpen()) return;
    size_t failures = 0;
    while (!isShutdown()) {
        StreamSocket* connection = ls->accept(&filter_);
        if (connection) {
            // Starts as a refusal, so a throwing onAccept also gets its connection aborted.
            int32_t taken = -1;
            bool threw = false;
            try {
                taken = onAccept(connection);
            } catch (...) {
                // A session that cannot be built (no memory, no descriptor for its
                // events) costs this connection, never the listener.
                threw = true;
            }
            if (taken != 0) connection->abort();
            connection->release();
            // The old count is passed, so the first failure uses table entry 0; a connection
            // handled without an exception starts the count again.
            if (threw)
                pauseAfterFailure(failures++);
            else
                failures = 0;
            continue;
        }
        int32_t error = ls->lastError();
        if (error == ws::WSAEINTR) break;
        if (error == 0) continue; // refused by the filter
        pauseAfterFailure(failures++);
    }
    result_ = afterAccept();
}

SessionListener::SessionListener() : sessions_(new ThreadOwner) {}

SessionListener::~SessionListener() = default;

void SessionListener::requestStop() {
    sessions_->stopAll();
    ListenerThread::requestStop();
}

int32_t SessionListener::onAccept(StreamSocket* connection) {
    // With a limit of 0 every connection is refused.
    if (static_cast<uint32_t>(sessions_->memberCount()) >= maxSessions_) {
        rejectBusy(connection);
        return -1;
    }
    RefPtr<SocketSession> session(createSession());
    if (!session) {
        rejectBusy(connection);
        return -1;
    }
    // The socket is attached before the start so that the session's thread finds it in place.
    session->attachSocket(connection);
    // A session that cannot start leaves the owner again; its last release (here)
    // closes the connection.
    session->start(sessions_.get());
    return 0;
}
