/*
 * Runs passes over the account table on its own thread, each begun by a trigger. A pass takes idle
 * or due accounts one by one, starts a robot session for each within the session limit, and waits
 * for them to finish. The next wait then clears the busy marks, so the accounts can be taken
 * again.
 */
#include "services/robot/POP3RobotInvoker.h"

#include "foundation/SystemEvent.h"
#include "foundation/Trace.h"
#include "platform/kernel/EventObject.h"

namespace {
constexpr uint32_t kCat = TraceCategory::Pop3Robot;
constexpr uint32_t kNoLimit = kernel::kInfinite;
} // namespace

POP3RobotInvoker::POP3RobotInvoker(POP3AgentBase& table, SessionFactory factory, int32_t capacity)
    : table_(table), factory_(std::move(factory)), sessions_(new BoundedThreadOwner(capacity)) {}

POP3RobotInvoker::~POP3RobotInvoker() = default;

bool POP3RobotInvoker::stopping() const {
    return stopFlag.load() != 0 || stopRequested();
}

void POP3RobotInvoker::trigger() {
    triggerEvent_.set();
}

void POP3RobotInvoker::triggerAll() {
    // Set before the event, so the woken pass sees it.
    takeAll_.store(true);
    triggerEvent_.set();
}

int32_t POP3RobotInvoker::clearBusy() {
    return table_.clearBusy();
}

int32_t POP3RobotInvoker::countIdle() {
    const int32_t n = table_.countIdle();
    return n < 0 ? 0 : n;
}

void POP3RobotInvoker::setMaxSessions(int32_t n) {
    sessions_->setLimit(n);
}

void POP3RobotInvoker::waitForTrigger() {
    clearBusy();
    takeAll_.store(false);
    triggerEvent_.wait(kNoLimit);
}

void POP3RobotInvoker::run() {
    while (!stopping()) {
        try {
            waitForTrigger();
            // requestStop sets the same event, so waking up may mean a stop and not a pass.
            if (stopping()) break;
            runOnce();
        } catch (...) {
            Trace(kCat, TraceLevel::Exception, "Q> POP3 Robot invoker abnormal stopped.");
        }
        passes_.fetch_add(1);
        doneEvent_.set();
    }
    sessions_->stopAll();
}

void POP3RobotInvoker::requestStop() {
    ThreadBase::requestStop();
    // The thread waits without a time limit and would not notice the stop otherwise.
    triggerEvent_.set();
}

bool POP3RobotInvoker::stopAndJoin(uint32_t ms) {
    requestStop();
    sessions_->stopAll();
    // Both waits are carried out even if the first runs out, so the call may take up to twice ms.
    const bool ended = waitForEnd(ms);
    return sessions_->waitEmpty(ms) && ended;
}

void POP3RobotInvoker::runOnce() {
    if (haltFlag.load() != 0) return;
    // A failed count arrives as 0, which starts no session.
    const int32_t n = countIdle();
    for (int32_t i = 0; i < n && !stopping(); ++i) {
        AgentPtr account(new POP3AgentRecord);
        const int32_t r = takeAll_.load() ? table_.takeIdle(*account) : table_.takeDue(*account);
        if (r != 0) break;
        // Skipped accounts stay busy until the next pass begins.
        if ((account->flag & kAgentSkip) || account->account.isEmpty() ||
            account->localRecipient.isEmpty())
            continue;
        RefPtr<POP3Robot> robot(factory_ ? factory_() : nullptr);
        if (!robot) continue;
        robot->setAccount(account.get());
        // Waits while the sessions are at their bound; a stop ends the wait.
        if (robot->start(sessions_.get()) == 0 && sessions_->isClosing()) break;
    }
    // Waiting in slices lets a stop end the pass while sessions are still running.
    while (!sessions_->waitEmpty(kIdleSliceMs))
        if (stopping()) break;
    Trace(kCat, TraceLevel::Detail, "B> All sessions are done");
}
