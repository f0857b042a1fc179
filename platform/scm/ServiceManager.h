// Our own service control manager, shaped as the Windows functions that a service
// program calls. The service database is the registry key
// SYSTEM\CurrentControlSet\Services\<name> (Type, Start, ErrorControl, ImagePath,
// DisplayName, ObjectName); a running service holds a lock file and answers control
// requests on a Unix socket under $QUILLON_RUNDIR/scm (default /run/quillon/scm).
// StartServiceA starts the program detached, in a session of its own; SIGTERM and
// SIGINT of a service process are a shutdown control. Failures give FALSE or a null
// handle and set the Windows error number that GetLastError returns.
#pragma once

#include <cstdint>

#include "platform/registry/Registry.h"

using BOOL = int32_t;

struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__*;
struct SERVICE_STATUS_HANDLE__;
using SERVICE_STATUS_HANDLE = SERVICE_STATUS_HANDLE__*;

struct SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
};

using LPSERVICE_MAIN_FUNCTIONA = void (*)(DWORD argc, char** argv);
using LPHANDLER_FUNCTION = void (*)(DWORD control);

struct SERVICE_TABLE_ENTRYA {
    const char* lpServiceName;
    LPSERVICE_MAIN_FUNCTIONA lpServiceProc;
};

// Error numbers of this layer.
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_INVALID_SERVICE_CONTROL = 1052;
constexpr DWORD ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
constexpr DWORD ERROR_SERVICE_DISABLED = 1058;
constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr DWORD ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr DWORD ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
constexpr DWORD ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
constexpr DWORD ERROR_SERVICE_EXISTS = 1073;

constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;

constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr DWORD SERVICE_AUTO_START = 2;
constexpr DWORD SERVICE_DEMAND_START = 3;
constexpr DWORD SERVICE_DISABLED = 4;
constexpr DWORD SERVICE_ERROR_IGNORE = 0;

constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;
constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
constexpr DWORD SERVICE_PAUSE_PENDING = 6;
constexpr DWORD SERVICE_PAUSED = 7;

constexpr DWORD SERVICE_CONTROL_STOP = 1;
constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;

constexpr DWORD SERVICE_ACCEPT_STOP = 1;
constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 2;
constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 4;

// The key of the service database under HKEY_LOCAL_MACHINE.
constexpr const char* kServicesKeyPath = "SYSTEM\\CurrentControlSet\\Services";
// The runtime directory and the variable that moves it.
constexpr const char* kDefaultRunDir = "/run/quillon";
constexpr const char* kRunDirEnvVar = "QUILLON_RUNDIR";
// Set in a started service's environment: the name of the service it runs.
constexpr const char* kServiceNameEnvVar = "QUILLON_SCM_SERVICE";

// The calling thread's last error number.
DWORD GetLastError();
void SetLastError(DWORD error);

// Only the local machine (a null or empty name) and its active database exist.
SC_HANDLE OpenSCManagerA(const char* machineName, const char* databaseName, DWORD access);
// Writes the service record; ERROR_SERVICE_EXISTS when one exists. ImagePath is the
// program's path as given (no arguments); the account defaults to "LocalSystem".
SC_HANDLE CreateServiceA(SC_HANDLE manager, const char* serviceName, const char* displayName,
                         DWORD access, DWORD serviceType, DWORD startType, DWORD errorControl,
                         const char* binaryPathName, const char* loadOrderGroup, DWORD* tagId,
                         const char* dependencies, const char* serviceStartName,
                         const char* password);
SC_HANDLE OpenServiceA(SC_HANDLE manager, const char* serviceName, DWORD access);
// Starts the program detached and returns once it reports RUNNING (within 30 seconds,
// else ERROR_SERVICE_REQUEST_TIMEOUT and the program is ended).
BOOL StartServiceA(SC_HANDLE service, DWORD argc, const char** argv);
// Hands the control to the running service and returns once its handler has returned
// (within 30 seconds, else ERROR_SERVICE_REQUEST_TIMEOUT), with its status.
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status);
BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);
// Deletes the record at once, or marks it and deletes it when the running service stops.
BOOL DeleteService(SC_HANDLE service);
BOOL CloseServiceHandle(SC_HANDLE handle);

// The service process's side. Runs the control dispatcher on the calling thread:
// calls the (one, own-process) service's main function on a thread of its own and
// runs its handler for every control and for SIGTERM and SIGINT, until the service
// reports SERVICE_STOPPED. Outside a service started by StartServiceA it fails at once
// with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT.
BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(const char* serviceName,
                                                  LPHANDLER_FUNCTION handler);
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status);
