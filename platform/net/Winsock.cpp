/*
 * Offers Winsock-style calls on top of Linux sockets. The socket wrappers make the system call,
 * translate a failing errno with mapErrno, save the result in a per-thread slot and return
 * SOCKET_ERROR. A shared, locked set of aborted descriptors lets one thread stop another: shutdown
 * with SD_BOTH adds the mark, and connect, accept, recv and send check it and then report WSAEINTR
 * instead of the system's own error. Host lookups return null on failure and otherwise hand out
 * pointers into per-thread storage. The startup count is only kept for WSACleanup; no socket call
 * here depends on it.
 */
#include "platform/net/Winsock.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace ws {

namespace {

constexpr char kModuleName[] = "ws2_32.dll";
constexpr char kDescription[] = "Quillon POSIX sockets";
// Longest single poll inside a blocking connect, and so roughly the longest delay before it
// notices an abort mark that did not wake the poll.
constexpr uint32_t kConnectSliceMs = 100;

thread_local int tlsLastError = 0;
std::atomic<uint32_t> gConnectTimeout{kDefaultConnectTimeoutMs};
std::atomic<int> gStartups{0};
// Only the address matters: it is the handle LoadLibraryA gives out and FreeLibrary recognises.
// The value is never read.
int gModuleToken = 0;

// Guards gAborted. The mutex is not recursive, so isAborted and failErrno must not be called while
// it is held.
std::mutex gAbortedLock;
// Keyed by descriptor number, not by connection. The kernel reuses numbers, so a mark has to be
// erased when a number is closed or handed out again, or a new socket would start out aborted.
std::unordered_set<int> gAborted;

// Saves the error and returns SOCKET_ERROR in one step, so wrappers can write "return fail(...)".
// As INVALID_SOCKET is also -1, socket and accept can use it too.
int fail(int error) {
    tlsLastError = error;
    return SOCKET_ERROR;
}

int failErrno(SOCKET s) {
    // Copied first because taking the lock in isAborted may change errno. The abort mark then
    // outranks whatever the system reported.
    int e = errno;
    return fail(isAborted(s) ? WSAEINTR : mapErrno(e));
}

bool equalsNoCase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b) {
        char x = *a, y = *b;
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    // The loop stops at the end of the shorter string, so this is true only if both ended
    // together: "ws2" against "ws2_32" compares 0 with '_' and fails.
    return *a == *b;
}

// Storage behind the hostent handed out to one thread.
struct HostStorage {
    std::string name;
    std::vector<std::string> aliases;
    std::vector<uint32_t> addresses;
    std::vector<char*> aliasPtrs;
    std::vector<char*> addrPtrs;
    hostent entry{};

    // Rebuilds both pointer lists from scratch, since refilling the strings and vectors may have
    // moved their contents. Call it last: any later change to name, aliases or addresses can leave
    // the hostent pointing at freed memory.
    hostent* publish() {
        aliasPtrs.clear();
        for (auto& a : aliases)
            aliasPtrs.push_back(a.data());
        aliasPtrs.push_back(nullptr);
        addrPtrs.clear();
        for (auto& a : addresses)
            addrPtrs.push_back(reinterpret_cast<char*>(&a));
        addrPtrs.push_back(nullptr);
        entry.h_name = name.data();
        entry.h_aliases = aliasPtrs.data();
        entry.h_addrtype = AF_INET;
        // Bytes per address: the list entries point straight at the uint32_t values, which are
        // already in network byte order.
        entry.h_length = 4;
        entry.h_addr_list = addrPtrs.data();
        return &entry;
    }
};

thread_local HostStorage tlsHost;
thread_local char tlsNtoa[16];

int mapResolverError(int rc) {
    switch (rc) {
    case EAI_NONAME:
        return WSAHOST_NOT_FOUND;
#ifdef EAI_NODATA
    case EAI_NODATA:
        return WSANO_DATA;
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
        return WSANO_DATA;
#endif
    case EAI_AGAIN:
        return WSATRY_AGAIN;
    case EAI_MEMORY:
        return WSAENOBUFS;
    case EAI_SYSTEM:
        // The resolver left the real cause in errno, so this function must run before any other
        // call that could overwrite it.
        return mapErrno(errno);
    default:
        return WSANO_RECOVERY;
    }
}

bool setNonBlocking(int fd, bool on) {
    // The current flags are read first so that only O_NONBLOCK changes and the other status flags
    // survive.
    int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0) return false;
    fl = on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
    return ::fcntl(fd, F_SETFL, fl) == 0;
}

} // namespace

int mapErrno(int e) {
    switch (e) {
    case 0:
        return 0;
    case EINTR:
        return WSAEINTR;
    case EBADF:
        // A closed or invalid descriptor is reported as "not a socket", the same number as
        // ENOTSOCK, so WSAEBADF is never produced here.
        return WSAENOTSOCK;
    case EACCES:
    case EPERM:
        return WSAEACCES;
    case EFAULT:
        return WSAEFAULT;
    case EINVAL:
        return WSAEINVAL;
    case EMFILE:
    case ENFILE:
        return WSAEMFILE;
#if EAGAIN != EWOULDBLOCK
    case EAGAIN:
#endif
    case EWOULDBLOCK:
        return WSAEWOULDBLOCK;
    case EINPROGRESS:
        return WSAEINPROGRESS;
    case EALREADY:
        return WSAEALREADY;
    case ENOTSOCK:
        return WSAENOTSOCK;
    case EDESTADDRREQ:
        return WSAEDESTADDRREQ;
    case EMSGSIZE:
        return WSAEMSGSIZE;
    case EPROTOTYPE:
        return WSAEPROTOTYPE;
    case ENOPROTOOPT:
        return WSAENOPROTOOPT;
    case EPROTONOSUPPORT:
        return WSAEPROTONOSUPPORT;
    case EOPNOTSUPP:
        return WSAEOPNOTSUPP;
    case EAFNOSUPPORT:
        return WSAEAFNOSUPPORT;
    case EADDRINUSE:
        return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
        return WSAEADDRNOTAVAIL;
    case ENETDOWN:
        return WSAENETDOWN;
    case ENETUNREACH:
        return WSAENETUNREACH;
    case ENETRESET:
        return WSAENETRESET;
    case ECONNABORTED:
        return WSAECONNABORTED;
    case ECONNRESET:
    // Writing to a connection the peer has closed gives EPIPE; callers see it as a reset.
    case EPIPE:
        return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM:
        return WSAENOBUFS;
    case EISCONN:
        return WSAEISCONN;
    case ENOTCONN:
        return WSAENOTCONN;
    case ESHUTDOWN:
        return WSAESHUTDOWN;
    case ETIMEDOUT:
        return WSAETIMEDOUT;
    case ECONNREFUSED:
        return WSAECONNREFUSED;
    case EHOSTDOWN:
        return WSAEHOSTDOWN;
    case EHOSTUNREACH:
        return WSAEHOSTUNREACH;
    default:
        // Unlisted values end up here too, so WSAEINVAL does not prove that the system reported
        // EINVAL.
        return WSAEINVAL;
    }
}

void* LoadLibraryA(const char* name) {
    if (!name || !equalsNoCase(name, kModuleName)) return nullptr;
    return &gModuleToken;
}

int FreeLibrary(void* module) {
    return module == &gModuleToken ? 1 : 0;
}

int WSAStartup(uint16_t version, WSADATA* data) {
    // The major version sits in the low byte and the minor in the high byte: 0x0101 is 1.1, while
    // 0x0001 is 1.0 and is refused. The refusal is returned directly and not saved for
    // WSAGetLastError.
    uint8_t major = version & 0xFF, minor = version >> 8;
    if (major < 1 || (major == 1 && minor < 1)) return WSAVERNOTSUPPORTED;
    if (data) {
        std::memset(data, 0, sizeof *data);
        // Any major version from 2 up is answered with 2.0, so a request for 2.2 (0x0202) gets
        // 0x0002; 1.x from 1.1 up is echoed back.
        data->wVersion = major >= 2 ? makeWord(2, 0) : makeWord(major, minor);
        data->wHighVersion = makeWord(2, 2);
        // Copying one byte less than the field holds, after the memset, guarantees a terminating
        // zero.
        std::strncpy(data->szDescription, kDescription, sizeof data->szDescription - 1);
        std::strncpy(data->szSystemStatus, "Running", sizeof data->szSystemStatus - 1);
    }
    ++gStartups;
    return 0;
}

int WSACleanup() {
    int n = gStartups.load();
    // A failed exchange reloads n, so the loop retries with the fresh count and stops at zero.
    // Concurrent cleanups therefore cannot push the count below zero; the surplus one gets
    // WSANOTINITIALISED.
    while (n > 0 && !gStartups.compare_exchange_weak(n, n - 1)) {
    }
    if (n <= 0) return fail(WSANOTINITIALISED);
    return 0;
}

int WSAGetLastError() {
    return tlsLastError;
}
void WSASetLastError(int error) {
    tlsLastError = error;
}

SOCKET socket(int af, int type, int protocol) {
    int fd = ::socket(af, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) return fail(mapErrno(errno));
    {
        // Clears a mark left behind under this number, for instance by a shutdown on a descriptor
        // that was already closed.
        std::lock_guard<std::mutex> g(gAbortedLock);
        gAborted.erase(fd);
    }
    return fd;
}

int bind(SOCKET s, const sockaddr* name, socklen_t len) {
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(s, name, len) != 0) return failErrno(s);
    return 0;
}

int listen(SOCKET s, int backlog) {
    if (backlog > SOMAXCONN) backlog = SOMAXCONN;
    if (::listen(s, backlog) != 0) return failErrno(s);
    return 0;
}

SOCKET accept(SOCKET s, sockaddr* addr, socklen_t* len) {
    for (;;) {
        // Checked before every attempt, so a mark set between two calls is seen without entering
        // the system call again.
        if (isAborted(s)) return fail(WSAEINTR);
        int fd = ::accept4(s, addr, len, SOCK_CLOEXEC);
        if (fd >= 0) {
            // The accepted connection has a new descriptor number, which must not inherit an old
            // mark, just as in socket.
            std::lock_guard<std::mutex> g(gAbortedLock);
            gAborted.erase(fd);
            return fd;
        }
        if (errno == EINTR && !isAborted(s)) continue;
        // A listener that was shut down reports EINVAL on Linux; Winsock callers
        // expect the interrupted call.
        return failErrno(s);
    }
}

int connect(SOCKET s, const sockaddr* name, socklen_t len) {
    // The socket's mode decides the behaviour below: a blocking socket is made non-blocking for
    // the duration so the wait can be bounded, a non-blocking one returns at once.
    int fl = ::fcntl(s, F_GETFL);
    if (fl < 0) return fail(mapErrno(errno));
    bool wasBlocking = !(fl & O_NONBLOCK);
    if (wasBlocking && !setNonBlocking(s, true)) return fail(mapErrno(errno));
    int rc = ::connect(s, name, len);
    int result = 0;
    if (rc != 0 && errno != EINPROGRESS) {
        result = failErrno(s);
    } else if (rc != 0) {
        if (!wasBlocking) {
            // Winsock reports a connect in progress as WSAEWOULDBLOCK, so EINPROGRESS is not
            // passed through mapErrno here.
            result = fail(WSAEWOULDBLOCK);
        } else {
            auto deadline = std::chrono::steady_clock::now() +
                            std::chrono::milliseconds(gConnectTimeout.load());
            // Preset as the outcome for when the deadline passes; the other exits from the loop
            // overwrite it. With a timeout of 0 the loop ends on its first pass.
            result = fail(WSAETIMEDOUT);
            for (;;) {
                if (isAborted(s)) {
                    result = fail(WSAEINTR);
                    break;
                }
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                deadline - std::chrono::steady_clock::now())
                                .count();
                if (left <= 0) break;
                pollfd p{s, POLLOUT, 0};
                // Waits in slices so the abort mark is looked at between them: a 250 ms timeout
                // polls for about 100, 100 and 50 ms.
                int wait = static_cast<int>(left < kConnectSliceMs ? left : kConnectSliceMs);
                int n = ::poll(&p, 1, wait);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    result = failErrno(s);
                    break;
                }
                if (n == 0) continue;
                // POLLOUT becomes ready on failure as well as on success, so SO_ERROR has to be
                // read to learn how the connect ended.
                int err = 0;
                socklen_t el = sizeof err;
                if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &el) != 0) err = errno;
                result = err == 0 ? 0 : fail(isAborted(s) ? WSAEINTR : mapErrno(err));
                break;
            }
        }
    }
    // Runs on every path after the mode was changed, failures included. It leaves tlsLastError
    // alone, so the error saved above is still the one the caller reads.
    if (wasBlocking) setNonBlocking(s, false);
    return result;
}

int recv(SOCKET s, void* buf, int len, int flags) {
    if (len < 0) return fail(WSAEINVAL);
    for (;;) {
        if (isAborted(s)) return fail(WSAEINTR);
        ssize_t n = ::recv(s, buf, static_cast<size_t>(len), flags);
        if (n >= 0) {
            // A socket shut down under a blocked reader wakes it with end of file.
            if (n == 0 && isAborted(s)) return fail(WSAEINTR);
            return static_cast<int>(n);
        }
        if (errno == EINTR && !isAborted(s)) continue;
        return failErrno(s);
    }
}

int send(SOCKET s, const void* buf, int len, int flags) {
    if (len < 0) return fail(WSAEINVAL);
    for (;;) {
        if (isAborted(s)) return fail(WSAEINTR);
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; otherwise SIGPIPE would be
        // raised, which ends the process by default. Fewer than len bytes may be sent, and the
        // caller has to send the rest.
        ssize_t n = ::send(s, buf, static_cast<size_t>(len), flags | MSG_NOSIGNAL);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR && !isAborted(s)) continue;
        return failErrno(s);
    }
}

int shutdown(SOCKET s, int how) {
    int dir = how == SD_RECEIVE ? SHUT_RD : how == SD_SEND ? SHUT_WR : SHUT_RDWR;
    // The mark must be in place before the system call wakes a blocked thread; set afterwards,
    // that thread could see a plain end of file. Closing one direction sets no mark, so the other
    // stays usable.
    if (how == SD_BOTH) {
        std::lock_guard<std::mutex> g(gAbortedLock);
        gAborted.insert(s);
    }
    if (::shutdown(s, dir) != 0) {
        // A socket that never connected cannot be shut down on Linux; the abort
        // mark still makes its next call fail.
        if (how == SD_BOTH && errno == ENOTCONN) return 0;
        return fail(mapErrno(errno));
    }
    return 0;
}

int closesocket(SOCKET s) {
    {
        // Erased before the close: once the number is free, another thread may receive it and mark
        // it, and a late erase would drop that new mark.
        std::lock_guard<std::mutex> g(gAbortedLock);
        gAborted.erase(s);
    }
    if (s < 0) return fail(WSAENOTSOCK);
    if (::close(s) != 0) return fail(mapErrno(errno));
    return 0;
}

int ioctlsocket(SOCKET s, uint32_t cmd, uint32_t* arg) {
    if (!arg) return fail(WSAEFAULT);
    if (cmd == FIONREAD_) {
        int n = 0;
        if (::ioctl(s, FIONREAD, &n) != 0) return fail(mapErrno(errno));
        *arg = n < 0 ? 0 : static_cast<uint32_t>(n);
        return 0;
    }
    if (cmd == FIONBIO_) {
        // A non-zero argument turns non-blocking mode on, zero turns it off. This also decides
        // whether a later connect waits.
        if (!setNonBlocking(s, *arg != 0)) return fail(mapErrno(errno));
        return 0;
    }
    return fail(WSAEINVAL);
}

int setsockopt(SOCKET s, int level, int name, const void* value, socklen_t len) {
    if (::setsockopt(s, level, name, value, len) != 0) return fail(mapErrno(errno));
    return 0;
}

int getsockopt(SOCKET s, int level, int name, void* value, socklen_t* len) {
    if (::getsockopt(s, level, name, value, len) != 0) return fail(mapErrno(errno));
    return 0;
}

int getsockname(SOCKET s, sockaddr* name, socklen_t* len) {
    if (::getsockname(s, name, len) != 0) return fail(mapErrno(errno));
    return 0;
}

int getpeername(SOCKET s, sockaddr* name, socklen_t* len) {
    if (::getpeername(s, name, len) != 0) return fail(mapErrno(errno));
    return 0;
}

int WSAPoll(pollfd* fds, uint32_t count, int timeoutMs) {
    for (;;) {
        int n = ::poll(fds, count, timeoutMs);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        return fail(mapErrno(errno));
    }
}

int gethostname(char* name, int len) {
    if (!name || len <= 0) return fail(WSAEFAULT);
    if (::gethostname(name, static_cast<size_t>(len)) != 0) return fail(WSAEFAULT);
    // A name cut to fit the buffer may come back without a terminator, so one is forced into the
    // last byte.
    name[len - 1] = 0;
    return 0;
}

hostent* gethostbyname(const char* name) {
    if (!name || !*name) {
        tlsLastError = WSAHOST_NOT_FOUND;
        return nullptr;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps the resolver from listing each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(name, nullptr, &hints, &res);
    if (rc != 0) {
        tlsLastError = mapResolverError(rc);
        return nullptr;
    }
    // Resolver failures have returned by now, so they leave the thread's previous result intact.
    // From here on that result is overwritten, even if the lookup then ends in WSANO_DATA.
    HostStorage& h = tlsHost;
    h.name = res->ai_canonname ? res->ai_canonname : name;
    h.aliases.clear();
    // The name asked for becomes an alias when the resolver's canonical name differs from it.
    if (h.name != name) h.aliases.emplace_back(name);
    h.addresses.clear();
    for (addrinfo* a = res; a; a = a->ai_next) {
        if (a->ai_family != AF_INET) continue;
        uint32_t v = reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
        bool seen = false;
        // Drops duplicates while keeping the resolver's order.
        for (uint32_t x : h.addresses)
            seen = seen || x == v;
        if (!seen) h.addresses.push_back(v);
    }
    ::freeaddrinfo(res);
    if (h.addresses.empty()) {
        tlsLastError = WSANO_DATA;
        return nullptr;
    }
    return h.publish();
}

hostent* gethostbyaddr(const char* addr, int len, int type) {
    if (!addr || len != 4 || type != AF_INET) {
        tlsLastError = WSAEFAULT;
        return nullptr;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // Here addr is four raw bytes in network order, not text; copying avoids assuming that the
    // pointer is aligned.
    std::memcpy(&sa.sin_addr, addr, 4);
    char host[NI_MAXHOST];
    // NI_NAMEREQD makes an address without a name fail; without it the dotted text would come back
    // as if it were a host name.
    int rc = ::getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr,
                           0, NI_NAMEREQD);
    if (rc != 0) {
        tlsLastError = mapResolverError(rc);
        return nullptr;
    }
    HostStorage& h = tlsHost;
    h.name = host;
    h.aliases.clear();
    h.addresses.assign(1, sa.sin_addr.s_addr);
    return h.publish();
}

uint32_t inet_addr(const char* text) {
    if (!text) return INADDR_NONE_;
    uint32_t parts[4];
    const char* p = text;
    // Accepts exactly four decimal parts: "10.1" fails at the missing dot, and "010" is read as
    // 10, not as octal.
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (*p != '.') return INADDR_NONE_;
            ++p;
        }
        uint32_t v = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9') {
            // Three digits at most keep v at 999 or below, so it cannot overflow before the range
            // check.
            if (++digits > 3) return INADDR_NONE_;
            v = v * 10 + static_cast<uint32_t>(*p - '0');
            ++p;
        }
        if (digits == 0 || v > 255) return INADDR_NONE_;
        parts[i] = v;
    }
    if (*p) return INADDR_NONE_;
    return htonl(parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3]);
}

char* inet_ntoa(in_addr in) {
    uint32_t v = ntohl(in.s_addr);
    std::snprintf(tlsNtoa, sizeof tlsNtoa, "%u.%u.%u.%u", v >> 24, (v >> 16) & 255, (v >> 8) & 255,
                  v & 255);
    return tlsNtoa;
}

void setConnectTimeout(uint32_t ms) {
    // Applies to the whole process. A connect reads it once when it sets its deadline, so waits
    // already under way keep the old limit.
    gConnectTimeout = ms;
}
uint32_t connectTimeout() {
    return gConnectTimeout.load();
}

bool isAborted(SOCKET s) {
    std::lock_guard<std::mutex> g(gAbortedLock);
    return gAborted.count(s) != 0;
}

} // namespace ws
