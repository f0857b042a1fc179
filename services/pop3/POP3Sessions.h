// The POP3 sessions of one process: how many are open, and the mailbox lock table
// that they share, emptied when a session starts after none were open (a lock
// that a session left behind cannot outlive it).
#pragma once

#include <cstdint>

#include "foundation/LockBase.h"
#include "foundation/RefCounted.h"
#include "services/monitor/MonitorChannel.h"
#include "services/pop3/MailboxLockTable.h"

class POP3Sessions {
  public:
    // monitor, when given, counts the sessions for the monitor channel.
    explicit POP3Sessions(ConnectionCounter* monitor = nullptr);

    void started();
    void ended();
    int32_t count() const;
    MailboxLockTable* lockTable() { return lockTable_.get(); }

  private:
    ConnectionCounter* monitor_;
    RefPtr<MailboxLockTable> lockTable_;
    int32_t count_ = 0;
    mutable CriticalLock lock_;
};
