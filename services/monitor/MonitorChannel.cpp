/*
 * Lets a monitor program follow the instance: one thread wakes every three seconds, handles the
 * messages waiting in the own mailslot, then sends the four session counts. setInstance must come
 * before openChannel, since both the slot name and the id in each message derive from it. Session
 * threads touch only the counters, which have their own locks. A failed write closes the monitor's
 * mailslot, and a hello read by onClientMessage opens it again; until then the counts roll over
 * unsent.
 */
#include "services/monitor/MonitorChannel.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "foundation/Trace.h"

namespace {
constexpr const char* kTextCannotCreateServer = "Cannot create mailslot server (%u)[%s]";
constexpr const char* kTextCannotCreateClient = "Cannot create mailslot client (%u)";

// Shifting instead of copying fixes the byte order whatever the host's: 258 is written as 02 01 00
// 00.
void putLittleEndian(uint8_t* at, int32_t value) {
    const auto v = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<uint8_t>(v >> (8 * i));
}
} // namespace

// ---------------------------------------------------------------- ConnectionCounter

void ConnectionCounter::reset() {
    LockGuard g(*this);
    recent_ = 0;
    open_ = 0;
}

void ConnectionCounter::sessionStarted() {
    LockGuard g(*this);
    ++recent_;
    ++open_;
}

void ConnectionCounter::sessionEnded() {
    LockGuard g(*this);
    --open_;
}

void ConnectionCounter::reportTaken() {
    LockGuard g(*this);
    // Sessions still open also belong to the next period: after 5 recent with 2 open, the next
    // count starts at 2, not 0.
    recent_ = open_;
}

int32_t ConnectionCounter::takeReport() {
    LockGuard g(*this);
    const int32_t r = recent_;
    // reportTaken takes the same lock again, so the lock must allow its holder to re-enter.
    // Releasing it first would lose a session that starts between the read and the restart.
    reportTaken();
    return r;
}

int32_t ConnectionCounter::recent() {
    LockGuard g(*this);
    return recent_;
}

int32_t ConnectionCounter::open() {
    LockGuard g(*this);
    return open_;
}

// ---------------------------------------------------------------- MonitorChannel

MonitorChannel::MonitorChannel() = default;

MonitorChannel::~MonitorChannel() = default;

void MonitorChannel::setInstance(const std::string& instanceName, const MonitorId& id) {
    instanceName_ = instanceName;
    id_ = id;
}

std::string MonitorChannel::serverSlotName(const std::string& instanceName) {
    std::string name = std::string(kServerSlotPrefix) + instanceName;
    std::replace(name.begin(), name.end(), '.', '_');
    return name;
}

bool MonitorChannel::openChannel() {
    const std::string name = serverSlotName(instanceName_);
    if (!own_.create(name, true)) {
        Trace(TraceCategory::General, TraceLevel::Error, kTextCannotCreateServer, own_.lastError(),
              (std::string(mailslot::kPathPrefix) + name).c_str());
        return false;
    }
    // The result is ignored because the monitor may not be running yet; its hello opens the
    // mailslot later.
    monitor_.open(kClientSlotName);
    sendHello();
    return true;
}

bool MonitorChannel::writeToMonitor(const uint8_t* bytes, size_t length) {
    uint32_t n = static_cast<uint32_t>(length);
    // A short write counts as a failure, since the monitor could not decode part of a message.
    if (monitor_.write(bytes, n) && n == length) return true;
    monitor_.close();
    return false;
}

void MonitorChannel::sendHello() {
    if (!monitor_.isOpen()) return;
    uint8_t message[kHelloSize];
    std::memcpy(message, id_.data(), kIdSize);
    message[kTypeOffset] = kTypeHello;
    writeToMonitor(message, sizeof message);
}

bool MonitorChannel::sendStatistics() {
    ConnectionCounter* counters[] = {&smtpReceiver_, &smtpSender_, &pop3_, &robot_};
    if (!monitor_.isOpen()) {
        // The periods go on without a monitor, so that the first report after a hello covers one
        // period and not the whole gap.
        for (ConnectionCounter* c : counters)
            c->reportTaken();
        return true;
    }
    uint8_t message[kStatisticsSize];
    std::memcpy(message, id_.data(), kIdSize);
    message[kTypeOffset] = kTypeStatistics;
    uint8_t* at = message + kTypeOffset + 1;
    for (ConnectionCounter* c : counters) {
        // The counts start at offset 17 and four of them end at 33, which is kStatisticsSize.
        // Their order is that of the counters array.
        putLittleEndian(at, c->takeReport());
        at += 4;
    }
    writeToMonitor(message, sizeof message);
    return true;
}

bool MonitorChannel::readClientMessages() {
    uint32_t count = 0, maxSize = 0;
    if (!own_.limitInfo(count, maxSize) || count == 0 || maxSize == 0) return true;
    std::vector<uint8_t> buffer(maxSize);
    for (uint32_t i = 0; i < count; ++i) {
        // read replaces length by the size of the message, so the full buffer size is set again
        // for each one.
        uint32_t length = maxSize;
        if (!own_.read(buffer.data(), length)) break;
        onClientMessage(buffer.data(), length);
    }
    return true;
}

void MonitorChannel::onClientMessage(const uint8_t* bytes, size_t length) {
    // At least 17 bytes are needed, or the type byte after the id could not be read.
    if (length <= kIdSize) return;
    static const MonitorId kAnyServer{};
    if (std::memcmp(bytes, id_.data(), kIdSize) != 0 &&
        std::memcmp(bytes, kAnyServer.data(), kIdSize) != 0)
        return;
    if (bytes[kTypeOffset] != kTypeHello) return;
    // The monitor has started again: its mailslot is a new one.
    monitor_.close();
    if (!monitor_.open(kClientSlotName))
        Trace(TraceCategory::General, TraceLevel::Error, kTextCannotCreateClient,
              monitor_.lastError());
}

void MonitorChannel::run() {
    while (!stop_.load()) {
        readClientMessages();
        sendStatistics();
        wake_.wait(kCycleMs);
        wake_.reset();
    }
    closeChannel();
}

void MonitorChannel::requestStop() {
    ThreadBase::requestStop();
    // The flag is set before the event, so the thread finds it once woken, even if it resets the
    // event just afterwards.
    stop_.store(true);
    wake_.set();
}

void MonitorChannel::closeChannel() {
    own_.close();
    monitor_.close();
}

bool MonitorChannel::stopAndJoin(uint32_t ms) {
    requestStop();
    // Once started, the thread alone touches the mailslots and closes them as it ends.
    if (handle() != 0) return waitForEnd(ms);
    closeChannel();
    return true;
}
