// The POP3 backend of the running server: MailSystem's mailbox lock table and
// session count, the server's own host names, and the users' passwords and
// mailboxes through the mailbox facade. Results are the facade's; an exception
// from the mail store is a storage failure (-1).
#pragma once

#include <atomic>

#include "services/pop3/POP3Backend.h"

class MailSystem;
class MailBoxSystem;

class POP3SystemBackend : public POP3Backend {
  public:
    explicit POP3SystemBackend(MailSystem& system) : system_(system) {}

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
    MailSystem& system_;
    std::atomic<MailBoxSystem*> boxes_{nullptr};
};

// The process's one backend over the given system (made at the first call).
POP3SystemBackend& pop3SystemBackend(MailSystem& system);
