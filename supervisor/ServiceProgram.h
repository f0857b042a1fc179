// quillonctl's two faces: the command words that install, remove, start and stop the
// "Quillon" service, each printing one result line, and the service itself (its main
// function and control handler) running the instance supervisor until it is stopped.
// Failures show in the printed line and in a non-zero exit code; nothing throws.
#pragma once

#include <cstdio>

#include "platform/scm/ServiceManager.h"

class InstanceSupervisor;

inline constexpr const char* kServiceName = "Quillon";
inline constexpr const char* kServiceDisplayName = "Quillon";

// The service control manager as the program uses it; one per process.
class ServiceController {
  public:
    explicit ServiceController(std::FILE* out = stdout) : out_(out) {}
    virtual ~ServiceController();
    ServiceController(const ServiceController&) = delete;
    ServiceController& operator=(const ServiceController&) = delete;

    // 0 or -1.
    virtual int create(const char* name, const char* displayName, const char* binaryPath);
    // 0, -1 (not opened) or -2 (not started).
    virtual int start(const char* name);
    // 0, -1 (not opened, "1)ERROR = n" printed) or -2 (not stopped, "2)ERROR = n").
    virtual int stop(const char* name);
    // -1 not opened; -2 it was running (now stopped, not removed); 0 removed; -3 not removed.
    virtual int remove(const char* name);
    virtual int initialize();
    virtual void close();
    // 0 with the manager opened, else -1.
    virtual int open();

  private:
    std::FILE* out_;
    SC_HANDLE manager_ = nullptr;
};

// False (after printing the requirement line) unless the platform is Windows NT 3.51
// or later.
bool checkPlatform(std::FILE* out);
// Runs one command word (argv[1]); the exit code. Unknown words print nothing.
int runCommand(ServiceController& controller, int argc, char** argv, std::FILE* out);
// Runs the service dispatcher with the supervisor; returns when the service has
// stopped, or at once outside the service manager.
void runService(InstanceSupervisor& supervisor);

void serviceMain(DWORD argc, char** argv);
void serviceCtrlHandler(DWORD control);
