/*
 * Holds the domain name and trace settings, moves them between registry and memory, and answers
 * whether a host name is local. loadSettings fills the fields and then calls applySettings, which
 * passes the trace values on to the trace module. The fields are shared between threads under
 * settingsLock_.
 */
#include "services/control/MailSystem.h"

#include <cctype>

#include "foundation/Registry.h"
#include "foundation/Trace.h"

namespace {
std::string lowerAscii(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
} // namespace

MailSystem::MailSystem() = default;
MailSystem::~MailSystem() = default;

int MailSystem::openTables() {
    running_ = true;
    return 0;
}

void MailSystem::closeTables() { running_ = false; }

void MailSystem::startServices() {}

void MailSystem::loadSettings(HKEY key) {
    {
        // The inner block gives up the write lock before applySettings takes the same lock for
        // reading.
        WriteGuard g(settingsLock_);
        regReadDword(key, "TraceLogLevel", &traceLogLevel_);
        regReadDword(key, "TraceClass", &traceClass_);
        regReadDword(key, "EnableTraceLog", &enableTraceLog_);
        auto d = regReadTrimmedString(key, "DomainName");
        // A missing value clears the name, so a reload does not keep the previous domain.
        domainName_ = d ? lowerAscii(*d) : std::string();
    }
    applySettings();
}

void MailSystem::saveSettings(HKEY key) {
    ReadGuard g(settingsLock_);
    regWriteString(key, "DomainName", domainName_.c_str());
    regWriteDword(key, "TraceLogLevel", traceLogLevel_);
    regWriteDword(key, "TraceClass", traceClass_);
    regWriteDword(key, "EnableTraceLog", enableTraceLog_);
}

void MailSystem::applySettings() {
    ReadGuard g(settingsLock_);
    traceLogControl(enableTraceLog_ != 0 ? 1 : 0);
    setTraceClass(traceClass_);
    setTraceLogLevel(traceLogLevel_);
}

std::string MailSystem::domainName() {
    ReadGuard g(settingsLock_);
    return domainName_;
}

int MailSystem::isLocalHost(const std::string& host, bool& local) {
    local = false;
    if (host.empty()) return 1;
    std::string h = lowerAscii(host);
    // domainName takes the read lock and returns a copy, so the comparison below runs without
    // holding it.
    std::string d = domainName();
    if (d.empty()) return 0;
    // With domain "example.com", host "mail.example.com" has its dot at index 16 - 11 - 1 = 4 and
    // is local. Without the dot test "myexample.com" would pass as well.
    local = h == d || (h.size() > d.size() && h.compare(h.size() - d.size(), d.size(), d) == 0 &&
                       h[h.size() - d.size() - 1] == '.');
    return 0;
}
