/*
 * Passes mailbox work to the facade and session work to the process's session object. Most mailbox
 * calls go through onBoxes, which supplies the result for an unset facade and turns an exception
 * into -1. getRecords and deleteMessages load the pointer themselves, because they must also put
 * their output back in order after an exception.
 */
#include "services/pop3/POP3SystemBackend.h"

#include "services/routing/MailBoxSystem.h"

int32_t POP3SystemBackend::authenticate(const std::string& user, const std::string& password) {
    // The 1 is the answer while no facade is set, a refused login; an exception still gives -1, a
    // storage failure.
    return onBoxes([&](MailBoxSystem& boxes) { return boxes.authenticate(user, password); }, 1);
}

int32_t POP3SystemBackend::getUserPassword(const std::string& user,
                                           std::optional<std::string>& password) {
    password.reset();
    return onBoxes([&](MailBoxSystem& boxes) { return boxes.users()->getPassword(user, password); },
                   1);
}

int32_t POP3SystemBackend::getRecords(const std::string& user, MailboxEntryList& entries) {
    entries.clear();
    MailBoxSystem* boxes = boxes_.load();
    if (!boxes) return -1;
    try {
        // An empty mailbox lists nothing: that is no failure.
        int32_t r = boxes->getRecords(user, entries);
        // A positive result with no entries becomes 0; with entries present, or when negative, it
        // is passed on.
        return r > 0 && entries.count() == 0 ? 0 : r;
    } catch (...) {
        entries.clear();
        return -1;
    }
}

int32_t POP3SystemBackend::deleteMessage(const std::string& user, const MessageId& id) {
    return onBoxes([&](MailBoxSystem& boxes) { return boxes.deleteMessage(user, id); });
}

void POP3SystemBackend::deleteMessages(const std::string& user, const std::vector<MessageId>& ids,
                                       std::vector<int32_t>& results) {
    // One result per id, preset to failure, so the caller can index results by id even without a
    // facade.
    results.assign(ids.size(), -1);
    MailBoxSystem* boxes = boxes_.load();
    if (!boxes) return;
    try {
        boxes->deleteMessages(user, ids, results);
    } catch (...) {
        // Results written before the exception are discarded: the whole batch reports -1.
        results.assign(ids.size(), -1);
    }
}

int32_t POP3SystemBackend::setPassword(const std::string& user, const std::string& password) {
    return onBoxes([&](MailBoxSystem& boxes) { return boxes.setPassword(user, password); });
}

int32_t POP3SystemBackend::setForwardMode(const std::string& user, int32_t mode, email& address) {
    return onBoxes([&](MailBoxSystem& boxes) { return boxes.setForwardMode(user, mode, address); });
}

int32_t POP3SystemBackend::redeliver(const std::string& user, const email& target) {
    return onBoxes([&](MailBoxSystem& boxes) { return boxes.redeliver(user, target); });
}

std::string POP3SystemBackend::ownHostName() {
    return identity_.ownHostName();
}

std::string POP3SystemBackend::stampHostName() {
    return identity_.firstOrOwnHostName();
}

RefPtr<MailboxLockTable> POP3SystemBackend::lockTable() {
    return RefPtr<MailboxLockTable>::share(sessions_.lockTable());
}

void POP3SystemBackend::sessionStarted() {
    sessions_.started();
}

void POP3SystemBackend::sessionEnded() {
    sessions_.ended();
}
