/*
 * Runs a child program on a pair of pipes and feeds its input without letting either side block
 * the other for good. start makes the pipes, spawns the child and drops the child's ends here;
 * writeInput then alternates between writing input and discarding output. Whichever call gives up
 * the output read end while the child runs hands it to the Child, which goes on draining it. info_
 * mirrors child_, so letGoOfChild clears the two together.
 */
#include "platform/process/ExternalProcess.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>
#include <vector>

#include "platform/process/CommandLine.h"

namespace process {

uint32_t windowsError(int error) {
    switch (error) {
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
    case ELOOP:
        return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case ENOMEM:
    case EAGAIN:
        return ERROR_NOT_ENOUGH_MEMORY;
    case ETXTBSY:
        return ERROR_SHARING_VIOLATION;
    case EINVAL:
    case E2BIG:
        return ERROR_INVALID_PARAMETER;
    case ENOEXEC:
        return ERROR_BAD_EXE_FORMAT;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    default:
        return ERROR_GEN_FAILURE;
    }
}

} // namespace process

namespace {

constexpr size_t kDropChunk = 16 * 1024;
constexpr const char* kNullDevice = "/dev/null";

// Keeps SIGPIPE off this thread while it writes to a pipe whose reader may be gone:
// the write fails with EPIPE instead, and the signal it raised is taken back.
class SigpipeGuard {
  public:
    SigpipeGuard() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        // Asked before the block, so that the destructor can tell a SIGPIPE raised by its own
        // write from one that was waiting already and must stay pending.
        wasPending_ = pending();
        pthread_sigmask(SIG_BLOCK, &pipe_, &saved_);
    }
    ~SigpipeGuard() {
        // The signal must be consumed before the old mask returns; once unblocked it would be
        // delivered, and its default action ends the process. The zero time-out keeps this from
        // waiting.
        if (!wasPending_ && pending()) {
            timespec none{};
            sigtimedwait(&pipe_, nullptr, &none);
        }
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  private:
    static bool pending() {
        sigset_t set;
        sigpending(&set);
        return sigismember(&set, SIGPIPE) == 1;
    }
    sigset_t pipe_;
    sigset_t saved_;
    bool wasPending_ = false;
};

// One read of output nobody asked for; false once the output has ended.
bool dropOnce(int fd) {
    char buffer[kDropChunk];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) < 0 && errno == EINTR) {
    }
    // A read of 0 is the end of the output. EAGAIN only means nothing is there now, so the pipe
    // still counts as open; other errors count as its end.
    return n > 0 || (n < 0 && errno == EAGAIN);
}

} // namespace

ExternalProcess::~ExternalProcess() {
    closeAll();
    letGoOfChild();
}

void ExternalProcess::onError(uint32_t) {}

void ExternalProcess::letGoOfChild() {
    child_.reset();
    info_ = ProcessInformation{};
}

void ExternalProcess::closeInput() {
    inputWrite_.reset();
}

void ExternalProcess::closeAll() {
    inputWrite_.reset();
    inputRead_.reset();
    outputWrite_.reset();
    // release gives the descriptor away without closing it, so the reset below then has nothing to
    // close. For an ended child the read end is simply closed.
    if (outputRead_ && child_ && !child_->ended()) child_->drainOutput(outputRead_.release());
    outputRead_.reset();
}

// One pipe, both ends close-on-exec; a failure leaves both ends -1.
bool ExternalProcess::makePipe(kernel::UniqueFd& readEnd, kernel::UniqueFd& writeEnd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        const int err = errno;
        readEnd.reset();
        writeEnd.reset();
        onError(process::windowsError(err));
        return false;
    }
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
    return true;
}

int32_t ExternalProcess::createPipes() {
    // Both pipes are tried even if the first fails, so onError may be called twice.
    bool output = makePipe(outputRead_, outputWrite_);
    bool input = makePipe(inputRead_, inputWrite_);
    return output && input ? 1 : 0;
}

int32_t ExternalProcess::start(const std::string& program, const std::string& arguments) {
    closeAll();
    letGoOfChild();
    kernel::UniqueFd nullOutput;
    if (outputDiscarded_) {
        makePipe(inputRead_, inputWrite_);
        nullOutput.reset(::open(kNullDevice, O_WRONLY | O_CLOEXEC));
        if (!nullOutput) {
            onError(process::windowsError(errno));
            closeAll();
            return 0;
        }
    } else {
        createPipes();
    }
    process::StdHandles handles;
    handles.input = inputRead_.get();
    handles.output = handles.error = outputDiscarded_ ? nullOutput.get() : outputWrite_.get();
    const std::vector<std::string> argv = process::splitCommandLine(program + " " + arguments);
    int error = process::Child::spawn(program, argv, handles, process::Lookup::ExactPath, child_);
    // The child has its own copies by now. Keeping these open would hide the end of the output
    // from a reader here, and a write to a child that is gone would not fail with EPIPE.
    inputRead_.reset();
    outputWrite_.reset();
    if (error != 0) {
        onError(process::windowsError(error));
        closeAll();
        letGoOfChild();
        return 0;
    }
    // Only the server's end: the child's end of the same pipe stays blocking.
    if (inputWrite_)
        ::fcntl(inputWrite_.get(), F_SETFL, ::fcntl(inputWrite_.get(), F_GETFL) | O_NONBLOCK);
    // Borrowed from child_, which closes it; the number is valid only as long as child_ is held.
    info_.process = child_->fd();
    info_.processId = info_.threadId = child_->pid();
    return 1;
}

int32_t ExternalProcess::terminate() {
    // Must come before the kill: it hands the output to the child object, which drops it during
    // the wait.
    closeAll();
    bool ended = child_ && child_->kill();
    letGoOfChild();
    return ended ? 1 : 0;
}

int32_t ExternalProcess::writeInput(const void* data, uint32_t size, uint32_t timeoutMs,
                                    const process::StopCheck& stop) {
    // The count is returned as int32_t with -1 for failure, hence the size limit.
    if (!inputWrite_ || size > static_cast<uint32_t>(INT32_MAX)) return -1;
    if (size == 0) return 0;
    SigpipeGuard guard;
    const auto* bytes = static_cast<const char*>(data);
    const process::Deadline deadline(timeoutMs);
    bool outputOpen = outputRead_.valid();
    uint32_t done = 0;
    while (done < size) {
        // The write is tried before the deadline is looked at, so even a time-out of 0 sends what
        // fits in the pipe.
        ssize_t n = ::write(inputWrite_.get(), bytes + done, size - done);
        if (n > 0) {
            done += static_cast<uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // EPIPE among them: the child has closed its input or ended.
        if (n < 0 && errno != EAGAIN) break;
        if (stop && stop()) break;
        int slice = deadline.slice(static_cast<bool>(stop));
        if (slice == 0) break;
        // After the output has ended only the first slot is polled; a hung-up pipe is always ready
        // and would turn this loop into a busy one.
        pollfd fds[2] = {{inputWrite_.get(), POLLOUT, 0}, {outputRead_.get(), POLLIN, 0}};
        if (::poll(fds, outputOpen ? 2 : 1, slice) > 0 && outputOpen && fds[1].revents)
            outputOpen = dropOnce(outputRead_.get());
    }
    return done > 0 ? static_cast<int32_t>(done) : -1;
}

bool ExternalProcess::waitForEnd(uint32_t ms, const process::StopCheck& stop) {
    if (!child_) return true;
    // The child object is kept after the wait, so exitCode can still be read.
    if (outputRead_ && !child_->ended()) child_->drainOutput(outputRead_.release());
    return child_->wait(ms, stop);
}
