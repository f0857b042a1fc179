// What a POP3 session needs from the rest of the server: password checks, the
// mailbox's message list and its deletions, the user's password and forward, the
// host names it shows, the spool files, the session count and the administration
// protocol. The server's implementation sits over MailSystem; tests give their
// own. Results follow the mail store: 0 done, positive refused or not found,
// negative a storage failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/RefCounted.h"
#include "services/pop3/MailboxLockTable.h"
#include "services/routing/MailboxEntryList.h"
#include "tier3/Envelope.h"
#include "tier3/email.h"

class StreamSocket;

// The administration protocol as ADMZ reaches it.
class POP3Administration {
  public:
    virtual ~POP3Administration() = default;
    // 0 when the password admits the administrator, 1 when it does not.
    virtual int32_t checkPassword(const std::string& password) = 0;
    // Serves the protocol on the connection until it ends, then aborts it.
    virtual void run(StreamSocket& socket) = 0;
};

class POP3Backend {
  public:
    virtual ~POP3Backend() = default;

    // 0 accepted, 1 refused (also for an unknown user), negative on a storage failure.
    virtual int32_t authenticate(const std::string& user, const std::string& password) = 0;
    // The stored password for APOP: 0 (none when the user has no password), 1 no
    // such user, 2 a Windows NT account, anything else a failure.
    virtual int32_t getUserPassword(const std::string& user,
                                    std::optional<std::string>& password) = 0;
    // Fills entries with the user's messages, oldest first; 0 on success.
    virtual int32_t getRecords(const std::string& user, MailboxEntryList& entries) = 0;
    // Removes the user's row of the message and drops its reference; 0 on success.
    virtual int32_t deleteMessage(const std::string& user, const MessageId& id) = 0;
    // The deletions of a session at once: results[i] 0 when the message is gone
    // from the mailbox with its reference released.
    virtual void deleteMessages(const std::string& user, const std::vector<MessageId>& ids,
                                std::vector<int32_t>& results) {
        results.clear();
        for (const MessageId& id : ids)
            results.push_back(deleteMessage(user, id));
    }

    // The extension commands; a backend without them fails each (-1).
    virtual int32_t setPassword(const std::string& /*user*/, const std::string& /*password*/) {
        return -1;
    }
    // Mode 1 forward, 2 copy; an empty address switches forwarding off.
    virtual int32_t setForwardMode(const std::string& /*user*/, int32_t /*mode*/,
                                   email& /*address*/) {
        return -1;
    }
    // Queues every mailbox message for the target and takes it out of the mailbox.
    virtual int32_t redeliver(const std::string& /*user*/, const email& /*target*/) { return -1; }
    // The administration protocol; none refuses every ADMZ.
    virtual POP3Administration* administration() { return nullptr; }

    // The server's own host name ("To: " lines).
    virtual std::string ownHostName() = 0;
    // The first name of the local host-name list (APOP time stamps).
    virtual std::string stampHostName() = 0;
    // The spool file of a stored message.
    virtual std::string spoolPath(const MessageId& id) { return id.emlPath(); }

    // The process's one mailbox lock table; none when it could not be made.
    virtual RefPtr<MailboxLockTable> lockTable() = 0;
    // Counts sessions; the first after a time without any clears stale locks.
    virtual void sessionStarted() = 0;
    virtual void sessionEnded() = 0;
};
