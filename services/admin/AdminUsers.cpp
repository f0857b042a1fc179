// The operations on users, mailboxes, the two host lists and the machine's
// accounts. Each reads its whole request first; a status of 1 covers every
// refusal and storage failure alike, and a list that cannot be read goes out empty.
#include "foundation/NtAccounts.h"
#include "services/admin/AdminSession.h"
#include "services/routing/MailBoxSystem.h"
#include "tier3/UserBase.h"
#include "tier3/alias.h"

// A blank name is answered with 1 and op is not called, so op can rely on a non-empty, lower-case
// name. The template is defined here and can be used only in this source.
template <class Op> void AdminSession::onUser(Op&& op) {
    std::string user;
    if (readName(user) < 0) return;
    sendStatus(user.empty() ? 1 : op(user));
}

// Any result but 0 empties the list, so a partial one is not sent. The wipe works on the loaded
// records themselves, which are the ones sent afterwards.
void AdminSession::listUsers() {
    ObjectArray users;
    if (context_.mailBoxes->listUsers(users) != 0) users.clear();
    // The client never receives a password; none stays in memory for the reply.
    for (int32_t i = 0; i < users.count(); ++i)
        if (auto* user = users.at<UserRecord>(i)) wipeSecret(user->password);
    sendRecords(users);
}

void AdminSession::addUser() {
    UserRecord record;
    if (readRecord(record) < 0) {
        // A record that broke off may already hold the password, so it is wiped on this path too.
        wipeSecret(record.password);
        return;
    }
    // An absent password passes this test and is left to addUser. A length of 32 is accepted,
    // while 33 gives status 1 without calling the mailbox system.
    const bool fits = !record.password || record.password->size() <= kMaxPassword;
    const int32_t r = fits ? context_.mailBoxes->addUser(record) : 1;
    wipeSecret(record.password);
    sendStatus(r);
}

void AdminSession::deleteUser() {
    onUser([&](const std::string& user) { return context_.mailBoxes->deleteMailbox(user); });
}

// An absent password is treated as an empty text, not as a failed request. The length limit is the
// same as in addUser, so 32 is accepted and 33 refused.
void AdminSession::setPassword() {
    std::string user;
    std::optional<std::string> password;
    if (readName(user) < 0 || readText(password) < 0) return;
    const std::string& text = password ? *password : std::string();
    const int32_t r = user.empty() || text.size() > kMaxPassword
                          ? 1
                          : context_.mailBoxes->setPassword(user, text);
    wipeSecret(password);
    sendStatus(r);
}

// The mode comes first on the wire, before the user and the address. All three are read even when
// the user turns out to be blank, because unread fields would be taken for the next operation
// code.
void AdminSession::setForward() {
    uint32_t mode = 0;
    std::string user;
    email address;
    if (readU32(mode) < 0 || readName(user) < 0 || readAddress(address) < 0) return;
    sendStatus(user.empty()
                   ? 1
                   : context_.mailBoxes->setForwardMode(user, static_cast<int32_t>(mode), address));
}

void AdminSession::emptyMailbox() {
    onUser([&](const std::string& user) { return context_.mailBoxes->emptyMailbox(user); });
}

void AdminSession::toggleNtAccount() {
    onUser([&](const std::string& user) { return context_.mailBoxes->toggleNtAccount(user); });
}

void AdminSession::setMaxSize() {
    std::string user;
    uint32_t bytes = 0;
    if (readName(user) < 0 || readU32(bytes) < 0) return;
    sendStatus(user.empty() ? 1 : context_.mailBoxes->users()->setMaxSize(user, bytes));
}

// Mask and value go to the user table unchanged; no bit is filtered here.
void AdminSession::setUserFlag() {
    std::string user;
    uint32_t mask = 0, value = 0;
    if (readName(user) < 0 || readU32(mask) < 0 || readU32(value) < 0) return;
    sendStatus(user.empty() ? 1 : context_.mailBoxes->users()->setUserFlag(user, mask, value));
}

void AdminSession::updateUser() {
    UserRecord record;
    const int32_t read = readRecord(record);
    // Wiped before the result of the read is looked at, so one call covers both the complete and
    // the broken record.
    wipeSecret(record.password); // never written by an update
    if (read < 0) return;
    sendStatus(context_.mailBoxes->users()->updateUser(record));
}

// Serves both the local and the refused hosts; the caller chooses the table. A failed load goes
// out as an empty list, which the client cannot tell from an empty table.
void AdminSession::sendHostList(AliasSystem& table) {
    StringArray hosts;
    if (table.loadAll(hosts) != 0) hosts.clear();
    sendNames(hosts);
}

void AdminSession::listLocalHosts() {
    sendHostList(*context_.localHosts);
}

void AdminSession::addLocalHost() {
    addHost(*context_.localHosts);
}

void AdminSession::removeLocalHost() {
    removeHost(*context_.localHosts);
}

void AdminSession::listRefusedHosts() {
    sendHostList(*context_.refusedHosts);
}

void AdminSession::addRefusedHost() {
    addHost(*context_.refusedHosts);
}

void AdminSession::removeRefusedHost() {
    removeHost(*context_.refusedHosts);
}

// The host is lower-cased by readName, and a blank one reaches the table as an empty text, so the
// table decides whether to take it.
void AdminSession::addHost(AliasSystem& table) {
    std::string host;
    if (readName(host) < 0) return;
    sendStatus(table.addHost(host));
}

void AdminSession::removeHost(AliasSystem& table) {
    std::string host;
    if (readName(host) < 0) return;
    sendStatus(table.removeHost(host));
}

// Without an account source the list stays empty and is still sent, because the client waits for a
// reply.
void AdminSession::listNtUsers() {
    StringArray names;
    if (context_.accounts) context_.accounts->listUsers(names);
    sendNames(names);
}

// The target is read before the user is tested, so a refusal with status 1 leaves the stream at
// the next code.
void AdminSession::redeliver() {
    std::string user;
    email target;
    if (readName(user) < 0 || readAddress(target) < 0) return;
    sendStatus(user.empty() ? 1 : context_.mailBoxes->redeliver(user, target));
}
