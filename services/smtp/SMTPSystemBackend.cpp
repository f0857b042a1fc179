/*
 * Answers a session's questions about settings, host names, policy, mailboxes and storage by
 * handing each call to the matching member of parts_, whose result goes back unchanged. Only
 * clientName does work of its own. The dispatcher wake-up, the list command and the monitor are
 * optional and are tested before each use.
 */
#include "services/smtp/SMTPSystemBackend.h"

#include <arpa/inet.h>

std::shared_ptr<const ServerSettings> SMTPSystemBackend::settings() {
    return parts_.settings.get();
}

std::string SMTPSystemBackend::firstHostName() {
    return parts_.identity.firstOrOwnHostName();
}

uint32_t SMTPSystemBackend::firstAddress() {
    return parts_.identity.firstAddress();
}

// Takes the address in host byte order; returns -1 when the reverse lookup fails or yields an
// empty name.
int32_t SMTPSystemBackend::clientName(uint32_t address, std::string& name) {
    std::string canonical;
    if (HostIdentity::reverseHostName(htonl(address), name) != 0 || name.empty()) return -1;
    // A failed or empty canonical lookup is no error: the name from the reverse lookup stays.
    if (HostIdentity::canonicalHostName(name, canonical) == 0 && !canonical.empty())
        name = canonical;
    // Folds ASCII letters only, whatever the locale: 'M' (77) becomes 77 - 65 + 97 = 109, 'm'.
    for (char& ch : name)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return 0;
}

bool SMTPSystemBackend::isTrustedRelayClient(uint32_t address) {
    return parts_.policy.isTrustedRelayClient(address);
}

int SMTPSystemBackend::isLocalHost(const std::string& host, bool& local) {
    return parts_.policy.isLocalHost(host, local);
}

int32_t SMTPSystemBackend::isUnknownLocalUser(const std::string& localPart) {
    return parts_.local.router().isUnknownLocalUser(localPart);
}

int32_t SMTPSystemBackend::remainingQuota(const std::string& user, uint32_t& remaining,
                                          uint32_t& userFlags) {
    return parts_.local.mailBoxes().remainingQuota(user, remaining, userFlags);
}

int32_t SMTPSystemBackend::isSpamHost(const std::string& domain) {
    return parts_.policy.spamHosts().contains(domain);
}

int32_t SMTPSystemBackend::storeMessage(Envelope& envelope, bool wantNotices,
                                        uint32_t headerFlags) {
    return parts_.mailBag.storeMessage(envelope,
                                       {.notices = wantNotices, .headerFlags = headerFlags});
}

void SMTPSystemBackend::wakeDispatcher() {
    if (wake_) wake_();
}

int32_t SMTPSystemBackend::listCommand(const std::string& list, const email& member, bool leave) {
    // With no list handler set, the result is 1 and no list is touched.
    return parts_.listCommand ? parts_.listCommand(list, member, leave) : 1;
}

void SMTPSystemBackend::sessionStarted() {
    if (parts_.monitor) parts_.monitor->sessionStarted();
}

void SMTPSystemBackend::sessionEnded() {
    if (parts_.monitor) parts_.monitor->sessionEnded();
}
