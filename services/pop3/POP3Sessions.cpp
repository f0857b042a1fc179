/*
 * Counts the open sessions under a lock and reports each start and end to the monitor; a start
 * that finds none open empties the lock table before counting itself.
 */
#include "services/pop3/POP3Sessions.h"

POP3Sessions::POP3Sessions(ConnectionCounter* monitor)
    : monitor_(monitor), lockTable_(new MailboxLockTable) {}

void POP3Sessions::started() {
    LockGuard g(lock_);
    if (count_ <= 0) {
        if (lockTable_) lockTable_->clear();
        count_ = 0;
    }
    ++count_;
    if (monitor_) monitor_->sessionStarted();
}

void POP3Sessions::ended() {
    LockGuard g(lock_);
    --count_;
    if (monitor_) monitor_->sessionEnded();
}

int32_t POP3Sessions::count() const {
    LockGuard g(lock_);
    return count_;
}
