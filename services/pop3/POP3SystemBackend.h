// The POP3 backend of the running server: the process's POP3 sessions (their
// count and mailbox lock table), the server's own host names, and the users' passwords and
// mailboxes through the mailbox facade. Results are the facade's; an exception
// from the mail store is a storage failure (-1).
#pragma once

#include <atomic>

#include "services/control/HostIdentity.h"
#include "services/pop3/POP3Backend.h"
#include "services/pop3/POP3Sessions.h"

class MailBoxSystem;

class POP3SystemBackend : public POP3Backend {
  public:
    POP3SystemBackend(POP3Sessions& sessions, const HostIdentity& identity)
        : sessions_(sessions), identity_(identity) {}

    // The mailbox facade, set once the tables are open; until then every login is
    // refused and every mailbox read fails.
    void setMailBoxes(MailBoxSystem* boxes) { boxes_.store(boxes); }

    int32_t authenticate(const std::string& user, const std::string& password) override;
    int32_t getUserPassword(const std::string& user, std::optional<std::string>& password) override;
    int32_t getRecords(const std::string& user, MailboxEntryList& entries) override;
    int32_t deleteMessage(const std::string& user, const MessageId& id) override;
    void deleteMessages(const std::string& user, const std::vector<MessageId>& ids,
                        std::vector<int32_t>& results) override;
    std::string ownHostName() override;
    std::string stampHostName() override;
    RefPtr<MailboxLockTable> lockTable() override;
    void sessionStarted() override;
    void sessionEnded() override;

  private:
    POP3Sessions& sessions_;
    const HostIdentity& identity_;
    std::atomic<MailBoxSystem*> boxes_{nullptr};
};
