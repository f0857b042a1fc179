// The one process-wide system object of quillond: it owns the settings and, as the
// mail store and the services arrive, the tables and service objects, and ties
// them together (opening tables, loading, saving and applying settings).
// Operations report failure in their result.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/LockBase.h"
#include "platform/registry/Registry.h"

class MailSystem : public ReadWriteLock {
public:
    MailSystem();
    ~MailSystem() override;

    // 0, or -1 when a table can be neither opened nor created.
    int openTables();
    void closeTables();
    bool isRunning() const { return running_; }
    void startServices();

    void loadSettings(HKEY key);
    void saveSettings(HKEY key);
    void applySettings();

    // 0 with the local flag set or cleared, 1 for a blank host, -1 on failure.
    int isLocalHost(const std::string& host, bool& local);

    std::string domainName();

private:
    ReadWriteLock settingsLock_;
    // Until the full settings arrive, the values that the shell itself needs.
    std::string domainName_;
    uint32_t traceLogLevel_ = 0xFFFFFFFFu;
    uint32_t traceClass_ = 0xFFFFFFFFu;
    uint32_t enableTraceLog_ = 1;
    bool running_ = false;
};
