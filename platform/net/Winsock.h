// The socket library as the server expects it of Winsock 2.0, over POSIX sockets:
// "ws2_32.dll" always loads; errors are kept per thread and reported with the
// Winsock numbers callers compare. Abort is shutdown (it wakes a blocked accept,
// recv or send, which then fail with WSAEINTR); only the owning thread closes.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace ws {

using SOCKET = int;
constexpr SOCKET INVALID_SOCKET = -1;
constexpr int SOCKET_ERROR = -1;

constexpr int WSAEINTR = 10004;
constexpr int WSAEBADF = 10009;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAEALREADY = 10037;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEDESTADDRREQ = 10039;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEPROTOTYPE = 10041;
constexpr int WSAENOPROTOOPT = 10042;
constexpr int WSAEPROTONOSUPPORT = 10043;
constexpr int WSAEOPNOTSUPP = 10045;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAENETRESET = 10052;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAEHOSTDOWN = 10064;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSAVERNOTSUPPORTED = 10092;
constexpr int WSANOTINITIALISED = 10093;
constexpr int WSAHOST_NOT_FOUND = 11001;
constexpr int WSATRY_AGAIN = 11002;
constexpr int WSANO_RECOVERY = 11003;
constexpr int WSANO_DATA = 11004;

// ioctlsocket commands.
constexpr uint32_t FIONREAD_ = 0x4004667F;
constexpr uint32_t FIONBIO_ = 0x8004667E;

// shutdown directions.
constexpr int SD_RECEIVE = 0;
constexpr int SD_SEND = 1;
constexpr int SD_BOTH = 2;

constexpr uint32_t INADDR_NONE_ = 0xFFFFFFFFu;

constexpr uint32_t kDefaultConnectTimeoutMs = 30000;

inline constexpr uint16_t makeWord(uint8_t low, uint8_t high) {
    return static_cast<uint16_t>(low | (high << 8));
}

struct WSADATA {
    uint16_t wVersion;
    uint16_t wHighVersion;
    char szDescription[257];
    char szSystemStatus[129];
};

// A resolved host: official name, aliases and IPv4 addresses (network byte order),
// each list ended by a null entry. Valid until the thread's next lookup.
struct hostent {
    char* h_name;
    char** h_aliases;
    int16_t h_addrtype;
    int16_t h_length;
    char** h_addr_list;
};

// Modules: "ws2_32.dll" (any case) is always there; every other name fails.
void* LoadLibraryA(const char* name);
int FreeLibrary(void* module);

// 0 on success, else the error number (WSAVERNOTSUPPORTED below 1.1).
int WSAStartup(uint16_t version, WSADATA* data);
int WSACleanup();
int WSAGetLastError();
void WSASetLastError(int error);
// The Winsock number for an errno value.
int mapErrno(int error);

SOCKET socket(int af, int type, int protocol);
// Listeners get SO_REUSEADDR here, so a restart can bind again at once.
int bind(SOCKET s, const sockaddr* name, socklen_t len);
int listen(SOCKET s, int backlog);
SOCKET accept(SOCKET s, sockaddr* addr, socklen_t* len);
// Waits at most connectTimeout() milliseconds; WSAETIMEDOUT after that.
int connect(SOCKET s, const sockaddr* name, socklen_t len);
int recv(SOCKET s, void* buf, int len, int flags);
int send(SOCKET s, const void* buf, int len, int flags);
// SD_BOTH also marks the socket aborted: blocked and later calls fail with WSAEINTR.
int shutdown(SOCKET s, int how);
int closesocket(SOCKET s);
int ioctlsocket(SOCKET s, uint32_t cmd, uint32_t* arg);
int setsockopt(SOCKET s, int level, int name, const void* value, socklen_t len);
int getsockopt(SOCKET s, int level, int name, void* value, socklen_t* len);
int getsockname(SOCKET s, sockaddr* name, socklen_t* len);
int getpeername(SOCKET s, sockaddr* name, socklen_t* len);
// poll(2) over sockets: the count of ready entries, 0 on time-out, SOCKET_ERROR.
int WSAPoll(pollfd* fds, uint32_t count, int timeoutMs);

int gethostname(char* name, int len);
// Through the system resolver (IPv4 only); null with WSAHOST_NOT_FOUND, WSATRY_AGAIN,
// WSANO_RECOVERY or WSANO_DATA saved.
hostent* gethostbyname(const char* name);
hostent* gethostbyaddr(const char* addr, int len, int type);
// Dotted IPv4 address to network byte order; INADDR_NONE_ when it is not one.
uint32_t inet_addr(const char* text);
// Network byte order to dotted text in a per-thread buffer.
char* inet_ntoa(in_addr in);

void setConnectTimeout(uint32_t ms);
uint32_t connectTimeout();
// True while the socket is marked aborted by shutdown(SD_BOTH).
bool isAborted(SOCKET s);

} // namespace ws
