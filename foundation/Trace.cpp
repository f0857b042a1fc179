#include "foundation/Trace.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "foundation/OsInfo.h"
#include "platform/kernel/Thread.h"

namespace {

std::atomic<uint32_t> categoryMask{0xFFFFFFFFu};
std::atomic<uint32_t> levelMask{0xFFFFFFFFu};

// Filled at a thread's first stamp.
thread_local uint32_t cachedThreadId = 0;

// Built before main runs; never destroyed, so that threads ending late may trace.
[[maybe_unused]] TraceLog* const kLogAtStart = &traceLog();

} // namespace

// ------------------------------------------------------------------- masks

void setTraceClass(uint32_t mask) {
    categoryMask.store(mask);
}
void setTraceLogLevel(uint32_t mask) {
    levelMask.store(mask);
}
uint32_t traceClass() {
    return categoryMask.load();
}
uint32_t traceLogLevel() {
    return levelMask.load();
}

bool traceWanted(uint32_t category, uint32_t level) {
    return (category & categoryMask.load()) != 0 && (level & levelMask.load()) != 0;
}

// ------------------------------------------------------------ entry points

void Trace(uint32_t category, uint32_t level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    traceLog().traceV(category, level, format, args);
    va_end(args);
}

void vTrace(uint32_t category, uint32_t level, const char* format, va_list args) {
    traceLog().traceV(category, level, format, args);
}

TraceLog& traceLog() {
    static TraceLog* one = new TraceLog;
    return *one;
}

bool startTraceLog() {
    return traceLog().startThread();
}
bool setTraceLogPath(const std::string& directory) {
    return traceLog().setDirectory(directory);
}
void setTraceLogKeyPath(const std::string& keyPath) {
    traceLog().setKeyPath(keyPath);
}

bool stopTraceLog(uint32_t waitMs) {
    traceLog().stop();
    return traceLog().waitForEnd(waitMs);
}

void traceLogControl(uint32_t on) {
    if (on == 1)
        traceLog().enable();
    else
        traceLog().disable();
}

// -------------------------------------------------------- pool and queue

TraceMessagePool::~TraceMessagePool() {
    for (TraceMessage* m : spares_)
        m->release();
}

void TraceMessagePool::push(TraceMessage* m) {
    if (!m) return;
    LockGuard g(lock_);
    if (spares_.size() >= max_) return;
    m->addRef();
    spares_.push_back(m);
}

TraceMessage* TraceMessagePool::pop() {
    LockGuard g(lock_);
    if (spares_.empty()) return nullptr;
    TraceMessage* m = spares_.front();
    spares_.pop_front();
    return m;
}

size_t TraceMessagePool::size() const {
    LockGuard g(lock_);
    return spares_.size();
}

TraceMessageQueue::~TraceMessageQueue() {
    for (TraceMessage* m : messages_)
        m->release();
}

void TraceMessageQueue::push(TraceMessage* m) {
    if (!m) return;
    m->addRef();
    LockGuard g(lock_);
    messages_.push_front(m);
}

TraceMessage* TraceMessageQueue::pop() {
    LockGuard g(lock_);
    if (messages_.empty()) return nullptr;
    TraceMessage* m = messages_.back();
    messages_.pop_back();
    return m;
}

size_t TraceMessageQueue::pending() const {
    LockGuard g(lock_);
    return messages_.size();
}

// ------------------------------------------------------------------ writer

TraceLog::TraceLog() = default;

TraceLog::~TraceLog() {
    closeFile();
}

bool TraceLog::accepting() const {
    int32_t s = state_.load();
    return s == Active || s == EnableRequested || s == StopRequested;
}

uint32_t TraceLog::dateKey(const kernel::SystemTime& t) {
    return static_cast<uint32_t>(t.year) * 10000u + t.month * 100u + t.day;
}

bool TraceLog::startThread() {
    return start(nullptr) != 0;
}

void TraceLog::traceV(uint32_t category, uint32_t level, const char* format, va_list args) {
    if (!traceWanted(category, level)) return;
    try {
        TraceMessage* m = allocMessage();
        if (!m) return;
        // Bounded: a longer text keeps its first kTraceTextMax characters.
        if (std::vsnprintf(m->text, kTraceTextMax + 1, format, args) < 0) m->text[0] = '\0';
        post(m);
        m->release();
    } catch (...) {
    }
}

void TraceLog::trace(uint32_t category, uint32_t level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    traceV(category, level, format, args);
    va_end(args);
}

TraceMessage* TraceLog::allocMessage() {
    if (!accepting()) return nullptr;
    TraceMessage* m = pool_.pop();
    if (!m) m = new TraceMessage;
    stamp(m);
    return m;
}

void TraceLog::stamp(TraceMessage* m) {
    if (cachedThreadId == 0) cachedThreadId = kernel::currentThreadId();
    m->threadId = cachedThreadId;
    // Read now: the writer's clock may be a whole wake-up old.
    m->time = kernel::localTime();
}

void TraceLog::post(TraceMessage* m) {
    if (!m) return;
    {
        // The state is tested under the queue's lock so that no message is queued
        // after the writer's last drain.
        LockGuard g(queue_.lock());
        if (accepting()) {
            queue_.push(m);
            m = nullptr;
        }
    }
    if (m)
        pool_.push(m);
    else
        wakeUp();
}

// The last of enable and disable wins, even when it lands before the writer has
// acted on the one before.
void TraceLog::enable() {
    int32_t s = state_.load();
    while (s == Disabled || s == DisableRequested) {
        if (state_.compare_exchange_weak(s, EnableRequested)) {
            wakeUp();
            return;
        }
    }
}

void TraceLog::disable() {
    int32_t s = state_.load();
    while (s == Active || s == EnableRequested) {
        if (state_.compare_exchange_weak(s, DisableRequested)) {
            wakeUp();
            return;
        }
    }
}

void TraceLog::stop() {
    int32_t s = state_.load();
    while (s != StopRequested && s != Stopped) {
        stoppedFrom_.store(s); // before the writer can see the stop
        if (state_.compare_exchange_weak(s, StopRequested)) break;
    }
    if (!running()) {
        // No writer will drain: end here rather than queue messages for ever.
        LockGuard g(queue_.lock());
        state_.store(Stopped);
        while (TraceMessage* m = queue_.pop())
            m->release();
    }
    wakeUp();
}

bool TraceLog::setDirectory(const std::string& directory) {
    if (directory.size() > kTraceDirectoryMax) return false;
    std::lock_guard<std::mutex> g(configMutex_);
    directory_ = directory;
    return true;
}

void TraceLog::setKeyPath(const std::string& keyPath) {
    std::lock_guard<std::mutex> g(configMutex_);
    keyPath_ = keyPath;
}

void TraceLog::waitForWork() {
    wake_.wait(INFINITE);
    // Reset before draining: a message posted from here on sets it again.
    wake_.reset();
}

void TraceLog::run() {
    waitForWork();
    if (state_.load() == Stopped) return;
    for (;;) {
        poll();
        if (state_.load() == Stopped) return;
        drain();
        if (state_.load() == Stopped) return;
        waitForWork();
    }
}

void TraceLog::poll() {
    switch (state_.load()) {
    case Active:
        checkDayRollover();
        break;
    case DisableRequested: {
        drain(); // what was accepted before the request is still written
        int32_t expected = DisableRequested;
        if (state_.compare_exchange_strong(expected, Disabled)) {
            closeFile();
            lastDate_ = 0; // enabling again opens the day's file afresh
        }
        break;
    }
    case EnableRequested: {
        checkDayRollover();
        int32_t expected = EnableRequested;
        state_.compare_exchange_strong(expected, Active);
        break;
    }
    case StopRequested: {
        // A log that was on (or about to be) writes what it accepted into the
        // day's file, even when the stop came before the writer opened it.
        int32_t from = stoppedFrom_.load();
        if (from == Active || from == EnableRequested) checkDayRollover();
        break;
    }
    default:
        break;
    }
}

void TraceLog::refreshTime() {
    now_ = kernel::localTime();
}

void TraceLog::checkDayRollover() {
    if (state_.load() == Disabled) return;
    refreshTime();
    uint32_t today = dateKey(now_);
    if (today == lastDate_) return;
    lastDate_ = today;
    closeFile();
    openFile();
}

std::string TraceLog::fileNameFor(const kernel::SystemTime& t) const {
    std::string dir;
    {
        std::lock_guard<std::mutex> g(configMutex_);
        dir = directory_;
    }
    char name[32];
    std::snprintf(name, sizeof name, "%04d%02d%02d.log", t.year, t.month, t.day);
    return dir + name;
}

bool TraceLog::openFile() {
    std::string name = fileNameFor(now_);
    int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        file_ = ::fdopen(fd, "a");
        if (!file_) ::close(fd);
    }
    if (!file_) {
        // At a change of date the log is switched off; when enabling it stays
        // active without a file.
        int32_t expected = Active;
        // Forget the date too, so that the next enable opens the day's file.
        if (state_.compare_exchange_strong(expected, Disabled)) lastDate_ = 0;
        return false;
    }
    writeHeader();
    return true;
}

void TraceLog::writeHeader() {
    if (!file_) return;
    // The platform is always NT.
    const char* platform = "WinNT ";
    std::string keyPath;
    {
        std::lock_guard<std::mutex> g(configMutex_);
        keyPath = keyPath_;
    }
    std::fprintf(file_, "Date: %04d/%02d/%02d %02d:%02d:%02d\n", now_.year, now_.month, now_.day,
                 now_.hour, now_.minute, now_.second);
    std::fprintf(file_, "%s%d.%d Build %d %s\n", platform, static_cast<int>(osMajorVersion()),
                 static_cast<int>(osMinorVersion()), static_cast<int>(osBuildNumber()),
                 osServicePackText().c_str());
    std::fprintf(file_, "%s\n", keyPath.c_str());
    std::fprintf(file_, "%s\n", kBanner);
}

void TraceLog::closeFile() {
    if (!file_) return;
    std::fclose(file_);
    file_ = nullptr;
}

void TraceLog::writeLine(const TraceMessage& m) {
    if (!file_) return;
    std::fprintf(file_, "(%04u) [%02d:%02d:%02d] %s\n", m.threadId, m.time.hour, m.time.minute,
                 m.time.second, m.text);
}

void TraceLog::drain() {
    for (;;) {
        while (TraceMessage* m = queue_.pop()) {
            // Accepted by a log being switched on or stopped after the last poll:
            // open the day's file first rather than drop it.
            int32_t s = state_.load();
            if (!file_ && (s == EnableRequested || s == StopRequested)) poll();
            writeLine(*m);
            pool_.push(m);
            m->release();
        }
        if (file_) std::fflush(file_);
        if (state_.load() != StopRequested) return;
        {
            LockGuard g(queue_.lock());
            if (queue_.pending() != 0) continue; // posted while we wrote
            state_.store(Stopped);
        }
        closeFile();
        return;
    }
}
