// A program started on two anonymous pipes, as an external module runs: the server
// writes the child's standard input and may read its standard output and error.
// A failed pipe or start is reported to onError as a Windows error number and leaves
// nothing open. Writes and waits are bounded; a child is never left a zombie (see
// process::Child), and its output is drained once the server has let go of it.
// One thread at a time uses an object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>

#include "platform/kernel/UniqueFd.h"
#include "platform/process/Child.h"

namespace process {

// Windows error numbers that a failed step reports.
constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
constexpr uint32_t ERROR_PATH_NOT_FOUND = 3;
constexpr uint32_t ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr uint32_t ERROR_ACCESS_DENIED = 5;
constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr uint32_t ERROR_GEN_FAILURE = 31;
constexpr uint32_t ERROR_SHARING_VIOLATION = 32;
constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr uint32_t ERROR_BAD_EXE_FORMAT = 193;
constexpr uint32_t ERROR_FILENAME_EXCED_RANGE = 206;

// The Windows error number for an errno value of a pipe or process call.
uint32_t windowsError(int error);

// How long one writeInput waits for the child to take its bytes, by default.
constexpr uint32_t kInputWriteTimeoutMs = 60000;

} // namespace process

// The running child: its pidfd stands for the process handle; a process's first
// thread has the process's id. All -1 / 0 when no child runs.
struct ProcessInformation {
    int process = -1;
    pid_t processId = 0;
    pid_t threadId = 0;
};

class ExternalProcess {
  public:
    ExternalProcess() = default;
    // Closes what is open; a running child is not ended (the reaper reaps it later).
    virtual ~ExternalProcess();
    ExternalProcess(const ExternalProcess&) = delete;
    ExternalProcess& operator=(const ExternalProcess&) = delete;

    // Closes the pipe ends that are open. The child's output goes on being read and
    // dropped until it ends, so it cannot block on, or die of, a pipe nobody reads.
    virtual void closeAll();
    // closeAll, then SIGKILL and reaping. 1 when a running child was ended, else 0.
    virtual int32_t terminate();
    // Runs program with the command line "program arguments" split into argv by the
    // Windows rules (no shell, no PATH search), standard input from the input pipe,
    // standard output and error to the output pipe, or to /dev/null when the output
    // is discarded (this process's own where a pipe is missing), no other
    // descriptor, this process's environment and directory.
    // 1 when the child runs, 0 otherwise (onError has then been called).
    virtual int32_t start(const std::string& program, const std::string& arguments);
    // Non-zero when both pipes exist; a failed pipe goes to onError.
    virtual int32_t createPipes();
    // The Windows error number of a failed step; does nothing here.
    virtual void onError(uint32_t error);

    // From the next start on, the child's standard output and error go to /dev/null
    // instead of the output pipe, so the server holds no output read end at all.
    void setOutputDiscarded(bool discard) { outputDiscarded_ = discard; }
    bool outputDiscarded() const { return outputDiscarded_; }

    // Closes the input write end alone: the child sees the end of its input.
    void closeInput();
    // Writes size bytes (at most INT32_MAX) to the child's input. While the pipe is
    // full the child's output is read and dropped, so a child that writes before it
    // reads cannot stop both sides. Gives the bytes written, fewer on time-out, when
    // stop answers true or when the child no longer reads, -1 when none was written.
    int32_t writeInput(const void* data, uint32_t size,
                       uint32_t timeoutMs = process::kInputWriteTimeoutMs,
                       const process::StopCheck& stop = {});
    // True once the child has ended within ms (true also when none was started).
    // Output not read yet is dropped from here on: the output read end is let go.
    bool waitForEnd(uint32_t ms, const process::StopCheck& stop = {});
    // The ended child's exit code (process::kSignalExitBase + signal when killed), -1
    // while it runs or when none ran.
    int exitCode() const { return child_ ? child_->exitCode() : -1; }

    int outputReadEnd() const { return outputRead_.get(); }
    int inputWriteEnd() const { return inputWrite_.get(); }
    int inputReadEnd() const { return inputRead_.get(); }
    int outputWriteEnd() const { return outputWrite_.get(); }
    const ProcessInformation& processInformation() const { return info_; }

  private:
    bool makePipe(kernel::UniqueFd& readEnd, kernel::UniqueFd& writeEnd);
    void letGoOfChild();

    kernel::UniqueFd outputRead_;
    kernel::UniqueFd inputWrite_;
    ProcessInformation info_;
    kernel::UniqueFd inputRead_;
    kernel::UniqueFd outputWrite_;
    std::unique_ptr<process::Child> child_;
    bool outputDiscarded_ = false;
};
