// Runs a local user's external module for each message to that user: the program
// named by the user's "ExternalModule" row gets the envelope and the stored message
// on its standard input (sender user, sender domain, recipient user, recipient
// domain, each ended by a 0 byte, then the spool file's bytes and one 0 byte).
// Results: 0 the whole stream was written, 1 the user has no module, -1 a lookup,
// start, read or write failed (the job then has status 14 unless the lookup failed).
// Nothing blocks without bound: every write has a time limit, and a module that has
// not ended a while after its input closed is killed and reaped. The module's
// output goes to /dev/null.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/process/ExternalProcess.h"
#include "services/routing/DeliveryJob.h"
#include "tier3/RuleTables.h"

class ExternalModuleInvoker {
  public:
    // Bytes read from the spool file and written to the module at a time.
    static constexpr uint32_t kReadBlock = 8192;
    // How long one write may wait for the module to take its bytes.
    static constexpr uint32_t kInputTimeoutMs = process::kInputWriteTimeoutMs;
    // How long a module may run on after the end of its input before it is killed.
    static constexpr uint32_t kEndWaitMs = 30000;

    // The table is not owned and must outlive this object.
    explicit ExternalModuleInvoker(ExternalModule& modules) : modules_(modules) {}
    virtual ~ExternalModuleInvoker() = default;
    ExternalModuleInvoker(const ExternalModuleInvoker&) = delete;
    ExternalModuleInvoker& operator=(const ExternalModuleInvoker&) = delete;

    // 0 the user has a module, 1 none (or no name), -1 storage error.
    virtual int32_t hasModule(const std::string& name);
    // Runs the current recipient's module with the job's message.
    virtual int32_t deliver(DeliveryJob& job);
    // Writes the module's whole input stream: 0, or -1 after a failure.
    virtual int32_t talk(DeliveryJob& job, ExternalProcess& process);
    // The text's bytes (none for an empty or absent text), then a 0 byte; false, and
    // no 0 byte, when the bytes could not be written.
    virtual bool writeString(ExternalProcess& process, const std::optional<std::string>& text);
    // True when the byte was written.
    virtual bool writeByte(ExternalProcess& process, uint8_t byte);

    // Shorter limits for tests; production keeps the defaults.
    void setTimeLimits(uint32_t inputTimeoutMs, uint32_t endWaitMs) {
        inputTimeoutMs_ = inputTimeoutMs;
        endWaitMs_ = endWaitMs;
    }

  private:
    // True when all size bytes went to the module's input.
    bool writeAll(ExternalProcess& process, const void* data, size_t size);
    // Closes the module's input, lets it end within the limit, else kills it; it is
    // reaped either way.
    void finish(ExternalProcess& process);

    ExternalModule& modules_;
    uint32_t inputTimeoutMs_ = kInputTimeoutMs;
    uint32_t endWaitMs_ = kEndWaitMs;
};
