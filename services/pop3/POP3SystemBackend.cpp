#include "services/pop3/POP3SystemBackend.h"

#include "services/control/MailSystem.h"
#include "services/control/ServerMain.h"
#include "services/delivery/NR.h"

int32_t POP3SystemBackend::authenticate(const std::string&, const std::string&) {
    return 1;
}

int32_t POP3SystemBackend::getUserPassword(const std::string&, std::optional<std::string>& password) {
    password.reset();
    return 1;
}

int32_t POP3SystemBackend::getRecords(const std::string&, MailboxEntryList& entries) {
    entries.clear();
    return -1;
}

int32_t POP3SystemBackend::deleteMessage(const std::string&, const MessageId&) {
    return -1;
}

std::string POP3SystemBackend::ownHostName() {
    return server::process().ownHostName;
}

std::string POP3SystemBackend::stampHostName() {
    return localHostNames.empty() ? ownHostName() : localHostNames.front();
}

RefPtr<MailboxLockTable> POP3SystemBackend::lockTable() {
    return RefPtr<MailboxLockTable>::share(system_.lockTable());
}

void POP3SystemBackend::sessionStarted() {
    system_.pop3SessionStarted();
}

void POP3SystemBackend::sessionEnded() {
    system_.pop3SessionEnded();
}

POP3Backend& pop3SystemBackend(MailSystem& system) {
    static POP3SystemBackend backend(system);
    return backend;
}
