// Keeps a mailbox open in at most one POP3 session of the process. A login takes
// the mailbox's lock, which remembers when it was taken so that a refused second
// login can say since when the mailbox is busy. Operations cannot fail.
#pragma once

#include <map>
#include <string>

#include "foundation/LockBase.h"
#include "foundation/RefCounted.h"
#include "platform/kernel/Clock.h"

// One locked mailbox: its name and the local time the lock was taken.
class MailboxLock : public RefCounted {
  public:
    MailboxLock(std::string name, const kernel::SystemTime& loginTime)
        : name_(std::move(name)), loginTime_(loginTime) {}
    const std::string& name() const { return name_; }
    const kernel::SystemTime& loginTime() const { return loginTime_; }

  private:
    std::string name_;
    kernel::SystemTime loginTime_;
};

// Names compare as exact byte strings; callers lower-case them first. The table
// holds one reference to each lock; a lock handed out stays valid while its
// holder keeps the reference. Released, never deleted directly.
class MailboxLockTable : public RefCounted {
  public:
    MailboxLockTable() = default;
    ~MailboxLockTable() override;

    // Releases every lock (also the final-release hook).
    virtual void clear();
    void onFinalRelease() override { clear(); }

    // Enters the name and gives none when it is free: the caller now holds the
    // mailbox. Otherwise gives the holder's lock, with a reference for the caller.
    virtual RefPtr<MailboxLock> tryLock(const std::string& name);
    // The name's lock with a reference for the caller, or none.
    virtual RefPtr<MailboxLock> find(const std::string& name);
    // Removes the name's lock; false when there was none.
    virtual bool unlock(const std::string& name);

  private:
    CriticalLock lock_;
    std::map<std::string, RefPtr<MailboxLock>> locks_;
};
