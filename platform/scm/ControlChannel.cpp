/*
 * Gives both sides of the service control their file names, locks and transport. A checked and
 * folded service name becomes a set of paths in one directory; the lock file among them shows
 * whether a service runs, and the socket carries one fixed-size request and its reply. Callers
 * must fill the paths with prepareRunFiles before they probe or exchange. System errors are turned
 * into Windows numbers on the way out.
 */
#include "platform/scm/ControlChannel.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace scm {

namespace {

constexpr const char* kScmSubdirectory = "/scm";

DWORD makeDirectory(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) == 0) return 0;
    // An existing path is fine only if it is a directory; stat follows links, so a link to a
    // directory passes.
    if (errno != EEXIST) return errorFromErrno(errno);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errorFromErrno(errno);
    return S_ISDIR(st.st_mode) ? 0 : static_cast<DWORD>(ERROR_BAD_PATHNAME);
}

// Makes every directory of an absolute path (mode 0700 for the ones made here).
DWORD makePath(const std::string& path) {
    if (path.empty() || path[0] != '/') return static_cast<DWORD>(ERROR_BAD_PATHNAME);
    // Starts behind the leading slash and makes each parent in turn: for "/a/b/c" that is "/a",
    // then "/a/b", and the full path after the loop.
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        if (DWORD r = makeDirectory(path.substr(0, at))) return r;
    return makeDirectory(path);
}

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Never negative, because poll takes a negative time-out as no limit.
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Moves size bytes in or out before the deadline; false on time-out, end or error.
template <typename Io>
bool transfer(int fd, short events, Clock::time_point deadline, size_t size, Io io) {
    // All pieces share one deadline, so a peer that sends byte by byte cannot stretch the time. io
    // gets the count already moved and continues from there.
    size_t done = 0;
    while (done < size) {
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, msLeft(deadline));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        ssize_t n = io(done);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

DWORD errorFromErrno(int err) {
    switch (err) {
    case 0:
        return 0;
    case ENOENT:
    case ENOTDIR:
        return static_cast<DWORD>(ERROR_FILE_NOT_FOUND);
    case EACCES:
    case EPERM:
    case EROFS:
        return static_cast<DWORD>(ERROR_ACCESS_DENIED);
    case ENOMEM:
        return static_cast<DWORD>(ERROR_OUTOFMEMORY);
    case ENAMETOOLONG:
        return static_cast<DWORD>(ERROR_INVALID_PARAMETER);
    default:
        return ERROR_GEN_FAILURE;
    }
}

// No slash is allowed and the first character may not be a dot, so a name cannot lead out of the
// directory or make a hidden file.
bool validServiceName(const char* name) {
    if (!name || !*name) return false;
    size_t n = 0;
    for (const char* p = name; *p; ++p, ++n) {
        const char c = *p;
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
        // n counts the characters before this one, so the 256th is still accepted and the 257th is
        // refused.
        if (!ok || n >= kMaxServiceName) return false;
    }
    return !(name[0] == '.');
}

std::string runDirectory() {
    const char* dir = std::getenv(kRunDirEnvVar);
    return dir && *dir ? std::string(dir) : std::string(kDefaultRunDir);
}

DWORD prepareRunFiles(const std::string& serviceName, RunFiles& out) {
    if (!validServiceName(serviceName.c_str())) return ERROR_INVALID_NAME;
    std::string folded = serviceName;
    // "MySvc" and "mysvc" thus share one lock and one socket.
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.directory = runDirectory() + kScmSubdirectory;
    const std::string base = out.directory + "/" + folded;
    out.socket = base + ".sock";
    out.pidFile = base + ".pid";
    out.runLock = base + ".lock";
    out.startLock = base + ".start";
    // Equal length is refused too, since the terminator needs a byte. This keeps exchange() from
    // cutting the path short when it copies it.
    if (out.socket.size() >= sizeof(sockaddr_un{}.sun_path))
        return static_cast<DWORD>(ERROR_INVALID_PARAMETER);
    return makePath(out.directory);
}

DWORD FileLock::acquire(const std::string& path, bool wait) {
    // Gives up a lock held before, so after a failure the object holds none.
    release();
    // Close-on-exec matters here: a flock belongs to the open file, and a child that inherited the
    // descriptor would keep the lock alive.
    kernel::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return errorFromErrno(errno);
    int r;
    while ((r = ::flock(fd.get(), LOCK_EX | (wait ? 0 : LOCK_NB))) < 0 && errno == EINTR) {
    }
    if (r < 0) {
        const int err = errno;
        return err == EWOULDBLOCK ? ERROR_SERVICE_ALREADY_RUNNING : errorFromErrno(err);
    }
    fd_ = std::move(fd);
    return 0;
}

void FileLock::release() {
    fd_.reset();
}

// Tries the lock without waiting. If it is free, the probe takes it and gives it back on return;
// any other failure counts as not running.
bool serviceRunning(const RunFiles& files) {
    FileLock probe;
    return probe.acquire(files.runLock, false) == ERROR_SERVICE_ALREADY_RUNNING;
}

DWORD exchange(const RunFiles& files, const RequestMessage& request, ReplyMessage& reply,
               uint32_t ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    const kernel::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) return errorFromErrno(errno);
    const int fd = socket.get();
    // A connect to a full backlog (the service busy in its handler) waits this long.
    timeval limit{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, files.socket.c_str(), sizeof addr.sun_path - 1);
    int r;
    while ((r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr)) < 0 &&
           errno == EINTR) {
    }
    if (r < 0) {
        if (errno == EACCES || errno == EPERM) return static_cast<DWORD>(ERROR_ACCESS_DENIED);
        // The send time-out set above ends a blocked connect with one of these. A missing socket
        // file or one without a listener falls to the line below.
        if (errno == EAGAIN || errno == EINPROGRESS) return ERROR_SERVICE_REQUEST_TIMEOUT;
        return ERROR_SERVICE_NOT_ACTIVE;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const auto* out = reinterpret_cast<const char*>(&request);
    if (!transfer(fd, POLLOUT, deadline, sizeof request, [&](size_t done) {
            // With MSG_NOSIGNAL a peer that has closed gives an error here instead of a SIGPIPE
            // that could end the caller.
            return ::send(fd, out + done, sizeof request - done, MSG_NOSIGNAL);
        }))
        return ERROR_SERVICE_NOT_ACTIVE;
    // Read into a local, so the caller's reply changes only once a whole message with the right
    // magic has arrived.
    ReplyMessage in;
    auto* bytes = reinterpret_cast<char*>(&in);
    bool got = transfer(fd, POLLIN, deadline, sizeof in,
                        [&](size_t done) { return ::recv(fd, bytes + done, sizeof in - done, 0); });
    // transfer() gives false for a time-out and a closed connection alike; the time left tells
    // them apart.
    if (!got)
        return msLeft(deadline) == 0 ? ERROR_SERVICE_REQUEST_TIMEOUT : ERROR_SERVICE_NOT_ACTIVE;
    if (in.magic != kChannelMagic) return ERROR_SERVICE_NOT_ACTIVE;
    reply = in;
    return 0;
}

} // namespace scm
