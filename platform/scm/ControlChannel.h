// What a running service and the callers of the service functions share: the
// runtime files of a service under $QUILLON_RUNDIR/scm, the lock that a running
// service holds for its whole life, and the one-request, one-reply messages of its
// control socket. Results are Windows error numbers; nothing throws.
#pragma once

#include <cstdint>
#include <string>

#include "platform/kernel/UniqueFd.h"
#include "platform/scm/ServiceManager.h"

namespace scm {

// Bounds of a start and of one control request.
constexpr uint32_t kStartTimeoutMs = 30000;
constexpr uint32_t kControlTimeoutMs = 30000;
// How long a service waits for a connected caller's request.
constexpr uint32_t kRequestReadMs = 5000;
// Longest service name (the Windows limit).
constexpr size_t kMaxServiceName = 256;

constexpr uint32_t kChannelMagic = 0x4D435351; // "QSCM"
enum ChannelOp : uint32_t { kOpQuery = 1, kOpControl = 2 };

struct RequestMessage {
    uint32_t magic = kChannelMagic;
    uint32_t op = kOpQuery;
    uint32_t control = 0;
};

struct ReplyMessage {
    uint32_t magic = kChannelMagic;
    uint32_t error = 0;
    SERVICE_STATUS status{};
};

// Letters, digits, "_", "-" and "." only, at most kMaxServiceName bytes.
bool validServiceName(const char* name);

// The runtime files of one service (its name folded to lower case).
struct RunFiles {
    std::string directory;
    std::string socket;    // the control socket
    std::string pidFile;   // the running service's process id, one line
    std::string runLock;   // held by the running service
    std::string startLock; // held by a caller while it starts the service
};
// The runtime directory ($QUILLON_RUNDIR or the default).
std::string runDirectory();
// Fills the paths and makes the directories (0700); 0 or an error number.
DWORD prepareRunFiles(const std::string& serviceName, RunFiles& out);

// An exclusive lock on a file (flock), released when the object goes.
class FileLock {
  public:
    FileLock() = default;
    // 0 with the lock held, ERROR_SERVICE_ALREADY_RUNNING when another holds it
    // and wait is false, or another error number.
    DWORD acquire(const std::string& path, bool wait);
    void release();

  private:
    kernel::UniqueFd fd_;
};

// True while a service process holds the run lock.
bool serviceRunning(const RunFiles& files);

// Sends one request and reads its reply within ms. ERROR_SERVICE_NOT_ACTIVE when no
// service listens or it went away, ERROR_SERVICE_REQUEST_TIMEOUT when it does not answer.
DWORD exchange(const RunFiles& files, const RequestMessage& request, ReplyMessage& reply,
               uint32_t ms);

// Deletes a record that DeleteService marked, once its service has stopped.
void deleteMarkedRecord(const std::string& serviceName);

// The Windows number for an errno value.
DWORD errorFromErrno(int err);

} // namespace scm
