// The process shell of quillond: the registry command loop that the service drives
// through the instance's "CMD" value, the start and stop sequences, the instance
// values read and written around them, and the interactive host-name test.
// Failures end the loop with 400 in "CMD"; nothing here throws to the caller.
#pragma once

#include <cstdint>
#include <string>

class MailSystem;
class ListenerManager;
class QueueDispatcher;

namespace server {

constexpr const char* kProductKey = "SOFTWARE\\Tormac Workshop\\Quillon";
constexpr uint32_t kProductVersion = 220;

// The values of the command loop's "CMD" handshake.
enum InstanceCommand : uint32_t {
    kCmdNone = 0,
    kCmdStart = 1,
    kCmdStop = 2,
    kCmdStarted = 200,
    kCmdEnded = 400,
    kCmdProcessEnded = 1024,
};

// Buffer limits of the design; longer texts are refused, never cut.
constexpr size_t kMaxInstanceName = 259;
constexpr size_t kMaxPath = 259;

// The process-wide objects, built by main in the designed order.
struct ProcessObjects {
    MailSystem* mailSystem = nullptr;
    ListenerManager* listenerManager = nullptr;
    QueueDispatcher* queueDispatcher = nullptr;
};
// Also wires the objects to each other (listener factories, settings effects).
void setProcessObjects(const ProcessObjects& objects);
MailSystem& mailSystem();
// Bound of each wait for threads to end in the stop sequence.
constexpr uint32_t kThreadJoinMs = 10000;

// Stores the instance name and builds the key path; false when the name is too long.
bool setInstance(const std::string& name);
int runCommandLoop(const std::string& instanceName);
int startServer();
void stopServer();
// false when the instance values cannot be used (a mail path too long for its buffer).
bool loadBaseSettings();
// false when the instance key could not be opened or a value (its own, a setting or
// a filter) not written.
bool saveBaseSettings();
// Stores "DatabaseVersionInRegistry" 546, once the tables are open and the spool
// files renamed.
void saveDatabaseVersion();
// The instance's "DocumentPrefix", as loaded or last set.
std::string documentPrefix();
void setDocumentPrefix(const std::string& prefix);
void writeVersionValue();
int testLocalNames(const std::string& instanceName);

} // namespace server
