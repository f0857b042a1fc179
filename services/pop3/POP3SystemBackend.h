// The POP3 backend of the running server: the process's POP3 sessions (their
// count and mailbox lock table), the server's own host names, the users'
// passwords, forwards and mailboxes through the mailbox facade, and the
// administration protocol that the server installs. Results are the facade's; an
// exception from the mail store is a storage failure (-1).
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
    // The administration protocol; until it is set every ADMZ is refused.
    void setAdministration(POP3Administration* admin) { admin_.store(admin); }

    int32_t authenticate(const std::string& user, const std::string& password) override;
    int32_t getUserPassword(const std::string& user, std::optional<std::string>& password) override;
    int32_t getRecords(const std::string& user, MailboxEntryList& entries) override;
    int32_t deleteMessage(const std::string& user, const MessageId& id) override;
    void deleteMessages(const std::string& user, const std::vector<MessageId>& ids,
                        std::vector<int32_t>& results) override;
    int32_t setPassword(const std::string& user, const std::string& password) override;
    int32_t setForwardMode(const std::string& user, int32_t mode, email& address) override;
    int32_t redeliver(const std::string& user, const email& target) override;
    POP3Administration* administration() override { return admin_.load(); }
    std::string ownHostName() override;
    std::string stampHostName() override;
    RefPtr<MailboxLockTable> lockTable() override;
    void sessionStarted() override;
    void sessionEnded() override;

  private:
    // f on the facade; none without one, -1 when it throws.
    template <class F> int32_t onBoxes(F&& f, int32_t none = -1) {
        MailBoxSystem* boxes = boxes_.load();
        if (!boxes) return none;
        try {
            return f(*boxes);
        } catch (...) {
            return -1;
        }
    }

    POP3Sessions& sessions_;
    const HostIdentity& identity_;
    std::atomic<MailBoxSystem*> boxes_{nullptr};
    std::atomic<POP3Administration*> admin_{nullptr};
};
