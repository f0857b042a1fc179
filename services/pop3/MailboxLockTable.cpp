/*
 * Maps each mailbox name to one counted lock under a single table lock, where an empty result of
 * tryLock means success and a non-empty one is the present holder's.
 */
#include "services/pop3/MailboxLockTable.h"

MailboxLockTable::~MailboxLockTable() {
    clear();
}

void MailboxLockTable::clear() {
    std::map<std::string, RefPtr<MailboxLock>> gone;
    {
        LockGuard g(lock_);
        gone.swap(locks_);
    }
    // The locks are released outside the table's lock.
}

RefPtr<MailboxLock> MailboxLockTable::tryLock(const std::string& name) {
    LockGuard g(lock_);
    auto it = locks_.find(name);
    if (it != locks_.end()) return RefPtr<MailboxLock>::share(it->second.get());
    locks_.emplace(name, RefPtr<MailboxLock>(new MailboxLock(name, kernel::localTime())));
    return {};
}

RefPtr<MailboxLock> MailboxLockTable::find(const std::string& name) {
    LockGuard g(lock_);
    auto it = locks_.find(name);
    if (it == locks_.end()) return {};
    return RefPtr<MailboxLock>::share(it->second.get());
}

bool MailboxLockTable::unlock(const std::string& name) {
    // Declared before the guard and so destroyed after it: the table's reference is dropped once
    // the table's lock is free.
    RefPtr<MailboxLock> gone;
    LockGuard g(lock_);
    auto it = locks_.find(name);
    if (it == locks_.end()) return false;
    gone = std::move(it->second);
    locks_.erase(it);
    return true;
}
