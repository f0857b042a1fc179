/*
 * Feeds a job's envelope and stored message to a program through its standard input. deliver looks
 * up the recipient's row, starts the process, lets talk write the byte stream and then calls
 * finish, which closes the input and sees the process end. The write helpers all lead to writeAll,
 * which applies the time limit and counts a partial write as a failure. A lookup without a row
 * returns before a process or a job status is touched.
 */
#include "services/local/ExternalModuleInvoker.h"

#include <array>
#include <climits>
#include <cstdio>
#include <memory>

#include "foundation/SystemEvent.h"
#include "foundation/Trace.h"

namespace {

constexpr uint32_t kCategory = TraceCategory::ExternalModules;
constexpr uint32_t kLevel = TraceLevel::Error;

using FilePtr = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

void setJobStatus(DeliveryJob& job, uint32_t code) {
    if (!job.current()) job.addStatus();
    job.setStatus(code);
}

} // namespace

int32_t ExternalModuleInvoker::hasModule(const std::string& name) {
    return modules_.hasModule(TextValue(name));
}

int32_t ExternalModuleInvoker::deliver(DeliveryJob& job) {
    ExternalModuleRecord module;
    // The user name alone is the key; the recipient's domain plays no part in the lookup.
    module.user = job.recipient.user();
    if (int32_t found = modules_.get(module); found != 0) return found;
    const std::string path = module.modulePath.value_or(std::string());
    const std::string arguments = module.cmdLine.value_or(std::string());

    ExternalProcess process;
    process.setOutputDiscarded(true);
    // Starts as a failure, so a refused path or a failed start reaches the status step below with
    // -1.
    int32_t result = -1;
    // The table refuses relative paths; a row written by anything else is refused
    // here, so that what runs never depends on the server's working directory.
    const bool absolute = !path.empty() && path[0] == '/';
    if (!absolute || process.start(path, arguments) != 1) {
        Trace(kCategory, kLevel,
              "Cannot invoke external module [%s] with parameter [%s] for name <%s>", path.c_str(),
              arguments.c_str(), job.recipient.user().c_str());
    } else {
        // talk does not catch what its copy loop throws; caught here, it still leads to the job
        // status and to finish.
        try {
            result = talk(job, process);
        } catch (...) {
            Trace(kCategory, kLevel, "Exception: Talk to external program");
            result = -1;
        }
    }
    if (result < 0) setJobStatus(job, kStatusModuleFailed);
    // How the module ends does not change the result: one killed after taking the whole stream
    // still gives 0.
    finish(process);
    return result;
}

int32_t ExternalModuleInvoker::talk(DeliveryJob& job, ExternalProcess& process) {
    try {
        // The fields carry no labels, so their order alone tells the module which is which. An
        // absent field still sends its 0 byte and keeps the later ones in place.
        writeString(process, job.sender.user());
        writeString(process, job.sender.domain());
        writeString(process, job.recipient.user());
        writeString(process, job.recipient.domain());
    } catch (...) {
        Trace(kCategory, kLevel, "Exception: Talk to external program [sec1]");
        return -1;
    }

    FilePtr file(nullptr, &std::fclose);
    std::string path;
    try {
        path = job.messageId.emlPath();
        file.reset(std::fopen(path.c_str(), "rbe"));
    } catch (...) {
        Trace(kCategory, kLevel, "Exception: Talk to external program [sec2]");
        return -1;
    }
    if (!file) {
        writeByte(process, 0);
        Trace(kCategory, kLevel, "Cannot open source file [%s]", path.c_str());
        return -1;
    }

    int32_t result = 0;
    std::array<char, kReadBlock> block;
    for (;;) {
        const size_t n = std::fread(block.data(), 1, block.size(), file.get());
        // A short block is normal only at the end of the file. A file of 16384 bytes gives two
        // full blocks, then an empty one that writes nothing and ends the loop.
        if (n < block.size() && !std::feof(file.get())) {
            result = -1;
            break;
        }
        if (!writeAll(process, block.data(), n)) {
            result = -1;
            break;
        }
        if (n < block.size()) break;
    }
    file.reset();

    try {
        // The closing byte belongs to the stream: without it the module did not
        // get its whole input.
        if (!writeByte(process, 0)) result = -1;
    } catch (...) {
        Trace(kCategory, kLevel, "Exception: Talk to external program [sec4]");
        return -1;
    }
    return result;
}

bool ExternalModuleInvoker::writeString(ExternalProcess& process,
                                        const std::optional<std::string>& text) {
    if (text && !writeAll(process, text->data(), text->size())) return false;
    return writeByte(process, 0);
}

bool ExternalModuleInvoker::writeByte(ExternalProcess& process, uint8_t byte) {
    return writeAll(process, &byte, 1);
}

bool ExternalModuleInvoker::writeAll(ExternalProcess& process, const void* data, size_t size) {
    if (size == 0) return true;
    // The written count comes back as an int32_t, so a larger size could not be compared with it.
    if (size > static_cast<size_t>(INT32_MAX)) return false;
    const int32_t written =
        process.writeInput(data, static_cast<uint32_t>(size), inputTimeoutMs_, systemStopping);
    return written == static_cast<int32_t>(size);
}

void ExternalModuleInvoker::finish(ExternalProcess& process) {
    // Must come before the wait: a module that reads to the end of its input would otherwise sit
    // there until the limit.
    process.closeInput();
    if (!process.waitForEnd(endWaitMs_, systemStopping)) process.terminate();
}
