/*
 * Carries mailslot messages over Unix datagram sockets whose paths are built from the slot names.
 * A client connects and sends without waiting. A server binds its socket; read(), pendingInfo()
 * and limitInfo() then move waiting datagrams into held_ through takeWaiting() and receiveOne(),
 * which drops those that are oversized or from another user, and answer from that queue. Reads,
 * writes and queries without an open socket fail with ERROR_INVALID_HANDLE. System call failures
 * reach lastError_ through errno, so they are saved before a clean-up call can change it.
 */
#include "platform/mailslot/Mailslot.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace mailslot {

namespace {

constexpr mode_t kDirectoryMode = 0700;
constexpr mode_t kSocketMode = 0600;

// Makes every missing directory of path (mode 0700); false with errno set.
bool makeDirectories(const std::string& path) {
    size_t at = 0;
    do {
        // The search starts one past the last slash, which also skips a leading one:
        // "/run/quillon" yields "/run", then the whole path once find returns npos.
        at = path.find('/', at + 1);
        const std::string prefix = path.substr(0, at);
        if (::mkdir(prefix.c_str(), kDirectoryMode) != 0 && errno != EEXIST) return false;
        // EEXIST also comes back for a plain file, so the type is checked; stat follows links, so
        // a link to a directory passes.
        struct stat st {};
        if (::stat(prefix.c_str(), &st) != 0) return false;
        if (!S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            return false;
        }
    } while (at != std::string::npos);
    return true;
}

// The explicit length 2 keeps the zero byte in the search set; a plain literal would end before
// it.
bool validPart(const std::string& part) {
    return !part.empty() && part != "." && part != ".." &&
           part.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

// The path must be shorter than sun_path, which socketPathOf() ensures; the extra byte copied is
// the terminator.
sockaddr_un addressOf(const std::string& socketPath) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, socketPath.c_str(), socketPath.size() + 1);
    return a;
}

int connectTo(int fd, const std::string& socketPath) {
    const sockaddr_un a = addressOf(socketPath);
    int r;
    while ((r = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a)) != 0 &&
           errno == EINTR) {
    }
    return r;
}

int64_t monotonicMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Closes descriptors that a peer passed along with a datagram.
void closePassedDescriptors(msghdr& m) {
    // Received descriptors belong to this process at once, so leaving them open would use up its
    // descriptor table.
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // The payload length without the header gives the count: 8 bytes hold two 4-byte
        // descriptors.
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            ::close(fd);
        }
    }
}

} // namespace

std::string runDirectory() {
    const char* dir = std::getenv(kRunDirEnvVar);
    // An empty variable counts as unset, so the default directory is used.
    return dir && *dir ? std::string(dir) : std::string(kDefaultRunDir);
}

// Each backslash becomes a directory level: "a\b" under the default directory gives
// "/run/quillon/mailslot/a/b". A leading, trailing or doubled backslash makes an empty part and
// refuses the name.
bool socketPathOf(const std::string& name, std::string& socketPath) {
    std::string path = runDirectory() + kSlotSubdirectory;
    size_t start = 0;
    for (;;) {
        const size_t end = name.find('\\', start);
        const std::string part = name.substr(start, end - start);
        if (!validPart(part)) return false;
        path += "/" + part;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // Equality is refused too, because the terminator needs the last byte. The output is assigned
    // after this check, so a refused name leaves it unchanged.
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) return false;
    socketPath = path;
    return true;
}

uint32_t errorFromErrno(int err) {
    switch (err) {
    case 0:
        return 0;
    // A socket file that nobody reads gives ECONNREFUSED, and to a client that is the same as no
    // mailslot at all.
    case ENOENT:
    case ECONNREFUSED:
    case ENOTCONN:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
        return ERROR_ACCESS_DENIED;
    case EBADF:
    case ENOTSOCK:
        return ERROR_INVALID_HANDLE;
    case EADDRINUSE:
    case EEXIST:
        return ERROR_ALREADY_EXISTS;
    case ENAMETOOLONG:
        return ERROR_INVALID_NAME;
    case EINVAL:
    case EMSGSIZE:
        return ERROR_INVALID_PARAMETER;
    // A non-blocking send to a full receive queue ends here with EAGAIN.
    case EAGAIN:
    case ENOBUFS:
    case ENOMEM:
    case EMFILE:
    case ENFILE:
        return ERROR_NO_SYSTEM_RESOURCES;
    case ETIMEDOUT:
        return ERROR_SEM_TIMEOUT;
    default:
        return ERROR_GEN_FAILURE;
    }
}

} // namespace mailslot

using namespace mailslot;

// ---------------------------------------------------------------- Mailslot

Mailslot::~Mailslot() = default;

// Leaves path_ and socketPath_ in place, unlike close(), so a failed open or create still shows
// which name was tried.
bool Mailslot::closeHandle() {
    return fd_.reset();
}

bool Mailslot::close() {
    const bool ok = closeHandle();
    path_.clear();
    socketPath_.clear();
    return ok;
}

void Mailslot::saveLastError() {
    lastError_ = errorFromErrno(errno);
}

bool Mailslot::setName(const std::string& name) {
    std::string full = std::string(kPathPrefix) + name;
    std::string socketPath;
    // The limit covers prefix and name together. On refusal both paths are emptied, so no earlier
    // name survives.
    if (full.size() > kMaxPath || !socketPathOf(name, socketPath)) {
        path_.clear();
        socketPath_.clear();
        lastError_ = ERROR_INVALID_NAME;
        return false;
    }
    path_ = std::move(full);
    socketPath_ = std::move(socketPath);
    return true;
}

// ---------------------------------------------------------------- MailslotClient

bool MailslotClient::open(const std::string& name) {
    // Any earlier connection is dropped first, even if the new name then proves invalid.
    close();
    if (!setName(name)) return false;
    fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd_ || connectTo(fd_.get(), socketPath_) != 0) {
        saveLastError();
        closeHandle();
        return false;
    }
    lastError_ = 0;
    return true;
}

bool MailslotClient::write(const void* bytes, uint32_t& length) {
    if (!fd_ || length > kMaxMessageSize) {
        lastError_ = !fd_ ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER;
        length = 0;
        return false;
    }
    ssize_t n;
    // MSG_DONTWAIT turns a full queue into an error instead of a wait, and MSG_NOSIGNAL keeps a
    // vanished reader from raising SIGPIPE.
    while ((n = ::send(fd_.get(), bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL)) < 0 &&
           errno == EINTR) {
    }
    if (n < 0) {
        saveLastError();
        length = 0;
        return false;
    }
    length = static_cast<uint32_t>(n);
    lastError_ = 0;
    return true;
}

// ---------------------------------------------------------------- MailslotServer

MailslotServer::~MailslotServer() {
    // The base destructor would close the descriptor but leave the socket file behind, so the
    // removal has to happen here.
    close();
}

bool MailslotServer::close() {
    if (fd_.valid() && !socketPath_.empty()) {
        // Only our own socket goes: a later server may have taken the name.
        struct stat st {};
        // Device and inode together identify the file that bindSocket() recorded; a replacement
        // under the same name does not match and stays.
        if (::lstat(socketPath_.c_str(), &st) == 0 && st.st_dev == boundDevice_ &&
            st.st_ino == boundInode_)
            ::unlink(socketPath_.c_str());
    }
    // Messages taken from the socket but not yet read are lost here.
    held_.clear();
    boundDevice_ = 0;
    boundInode_ = 0;
    return Mailslot::close();
}

bool MailslotServer::create(const std::string& name, bool /*secure*/) {
    close();
    if (!setName(name)) return false;
    // The path contains at least the slash before the name's last part, so rfind finds one.
    const std::string directory = socketPath_.substr(0, socketPath_.rfind('/'));
    if (!makeDirectories(directory)) {
        saveLastError();
        return false;
    }
    fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    int on = 1;
    // Set before the bind, so that datagrams arrive with their sender's credentials from the
    // start; receiveOne() drops those without them.
    if (!fd_ || ::setsockopt(fd_.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        saveLastError();
        closeHandle();
        return false;
    }
    if (!bindSocket()) {
        closeHandle();
        return false;
    }
    receiveBuffer_.resize(kMaxMessageSize);
    // A time-out set on an earlier mailslot does not carry over to this one.
    readTimeoutMs_ = MAILSLOT_WAIT_FOREVER;
    lastError_ = 0;
    return true;
}

bool MailslotServer::bindSocket() {
    const sockaddr_un a = addressOf(socketPath_);
    auto bindIt = [&] {
        return ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a);
    };
    // An address in use may be a leftover file, since closing a Unix socket does not remove its
    // name. The steps below tell that case from a live server.
    if (bindIt() != 0) {
        if (errno != EADDRINUSE) {
            saveLastError();
            return false;
        }
        // Only a socket of ours that nobody reads any more is taken over.
        struct stat st {};
        if (::lstat(socketPath_.c_str(), &st) != 0) {
            saveLastError();
            return false;
        }
        if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
            lastError_ = ERROR_ALREADY_EXISTS;
            return false;
        }
        kernel::UniqueFd probe(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        // A connect succeeds while some process holds the socket, and gives ECONNREFUSED when the
        // file has no socket behind it. Other errors prove nothing, so the file is then left
        // alone.
        const bool live = probe && connectTo(probe.get(), socketPath_) == 0;
        // Kept before the probe is closed, because close may change errno.
        const int probeErrno = errno;
        probe.reset();
        if (live || probeErrno != ECONNREFUSED) {
            lastError_ = live ? ERROR_ALREADY_EXISTS : errorFromErrno(probeErrno);
            return false;
        }
        // ENOENT is accepted because the leftover being gone already is the wanted result.
        if ((::unlink(socketPath_.c_str()) != 0 && errno != ENOENT) || bindIt() != 0) {
            saveLastError();
            return false;
        }
    }
    struct stat st {};
    if (::chmod(socketPath_.c_str(), kSocketMode) != 0 || ::lstat(socketPath_.c_str(), &st) != 0) {
        saveLastError();
        ::unlink(socketPath_.c_str());
        return false;
    }
    // The identity of the file just made, which close() compares before it unlinks.
    boundDevice_ = st.st_dev;
    boundInode_ = st.st_ino;
    return true;
}

int MailslotServer::receiveOne() {
    iovec iov{receiveBuffer_.data(), receiveBuffer_.size()};
    // Room for one credentials record. Further control data that does not fit sets MSG_CTRUNC, and
    // the datagram is dropped below.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t n;
    // With MSG_TRUNC the call returns the datagram's real length even when the buffer is smaller,
    // which makes oversized messages detectable.
    while ((n = ::recvmsg(fd_.get(), &m, MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC)) < 0 &&
           errno == EINTR) {
    }
    if (n < 0) return -1;
    // Runs before the checks that drop a datagram, so descriptors in a dropped one are closed too.
    closePassedDescriptors(m);
    // A datagram of 65536 bytes exceeds the 65535-byte buffer and is dropped; one of 65535 passes.
    if (static_cast<size_t>(n) > receiveBuffer_.size() || (m.msg_flags & MSG_CTRUNC)) return 0;
    const ucred* sender = nullptr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
            c->cmsg_len == CMSG_LEN(sizeof(ucred)))
            sender = reinterpret_cast<const ucred*>(CMSG_DATA(c));
    if (!sender || sender->uid != ::geteuid()) return 0;
    // Copies just the n bytes received; an empty datagram is kept as an empty message and still
    // counts.
    held_.emplace_back(receiveBuffer_.begin(), receiveBuffer_.begin() + n);
    return 1;
}

void MailslotServer::takeWaiting() {
    // A dropped datagram returns 0 and the loop goes on without using up a place. It ends at 64
    // held messages or when receiveOne() returns -1.
    while (held_.size() < kMaxHeldMessages && receiveOne() >= 0) {
    }
}

bool MailslotServer::read(void* buffer, uint32_t& length) {
    const uint32_t room = length;
    length = 0;
    if (!fd_) {
        lastError_ = ERROR_INVALID_HANDLE;
        return false;
    }
    // Done before the time-out is looked at, so a time-out of 0 still delivers a message that is
    // already there.
    takeWaiting();
    // Fixed once, so that interrupted polls and dropped datagrams do not extend the wait. With
    // MAILSLOT_WAIT_FOREVER the value is not used.
    const int64_t deadline = monotonicMs() + readTimeoutMs_;
    while (held_.empty()) {
        int wait = -1;
        if (readTimeoutMs_ != MAILSLOT_WAIT_FOREVER) {
            const int64_t left = deadline - monotonicMs();
            if (left <= 0) {
                lastError_ = ERROR_SEM_TIMEOUT;
                return false;
            }
            wait = static_cast<int>(left);
        }
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, wait) < 0 && errno != EINTR) {
            saveLastError();
            return false;
        }
        takeWaiting();
        // Messages are taken first, so those that arrived before a socket error are still
        // delivered; with none held, looping on would spin on the same error.
        if (held_.empty() && (p.revents & (POLLERR | POLLNVAL))) {
            lastError_ = ERROR_GEN_FAILURE;
            return false;
        }
    }
    // Taken off the queue before the size check, so a message too large for the buffer is gone and
    // the next read sees the one after it.
    std::vector<uint8_t> message = std::move(held_.front());
    held_.pop_front();
    if (message.size() > room) {
        lastError_ = ERROR_INSUFFICIENT_BUFFER;
        return false;
    }
    if (!message.empty()) std::memcpy(buffer, message.data(), message.size());
    length = static_cast<uint32_t>(message.size());
    lastError_ = 0;
    return true;
}

bool MailslotServer::pendingInfo(uint32_t& nextSize, uint32_t& messageCount) {
    uint32_t maxSize = 0;
    // limitInfo() also fills held_, so the front looked at next is the oldest waiting message.
    if (!limitInfo(messageCount, maxSize)) return false;
    nextSize = held_.empty() ? MAILSLOT_NO_MESSAGE : static_cast<uint32_t>(held_.front().size());
    return true;
}

bool MailslotServer::limitInfo(uint32_t& messageCount, uint32_t& maxMessageSize) {
    if (!fd_) {
        lastError_ = ERROR_INVALID_HANDLE;
        return false;
    }
    takeWaiting();
    // Counts held messages, so it stops at 64: with 70 datagrams waiting, the other 6 stay in the
    // kernel.
    messageCount = static_cast<uint32_t>(held_.size());
    maxMessageSize = kMaxMessageSize;
    lastError_ = 0;
    return true;
}

bool MailslotServer::setReadTimeout(uint32_t ms) {
    if (!fd_) {
        lastError_ = ERROR_INVALID_HANDLE;
        return false;
    }
    // Applies from the next read(); 0 makes an empty mailslot fail at once with ERROR_SEM_TIMEOUT.
    readTimeoutMs_ = ms;
    lastError_ = 0;
    return true;
}

void MailslotServer::drain() {
    uint32_t count = 0, maxSize = 0;
    if (!limitInfo(count, maxSize) || count == 0 || maxSize == 0) return;
    std::vector<uint8_t> buffer(maxSize);
    // The count is taken once, so messages arriving meanwhile do not prolong the loop. Each pass
    // finds a held message, so read() does not wait even without a time-out.
    for (uint32_t i = 0; i < count; ++i) {
        // Set anew on each pass, because read() overwrites it with the size of the message.
        uint32_t length = maxSize;
        read(buffer.data(), length);
    }
}
