/*
 * Runs one administration connection from the greeting to the abort and holds the readers and
 * writers that the operations share. run() sets up the socket and the codec, serve() loops over
 * operation codes, and dispatch() finds each code in a table and calls the method, which reads its
 * own fields and writes its own reply. Errors travel through failed_: a helper that cannot read or
 * write sets it, the operation returns, and the loop then stops without reading another code. The
 * helpers use socket_ and codec_, so they work only while run() is active.
 */
#include "services/admin/AdminSession.h"

#include <cstring>
#include <vector>

#include "foundation/OsInfo.h"
#include "foundation/PropertyBagCodec.h"
#include "foundation/SystemEvent.h"
#include "foundation/TextUtils.h"
#include "platform/accounts/NetApi.h"
#include "services/control/ServerSettings.h"
#include "services/pop3/POP3Session.h"

namespace {

// AdmPasswdSrc: AdmPasswd names the account whose password admits.
constexpr uint32_t kAdmPasswdFromAccount = 2;

} // namespace

// An empty password or a blank setting is refused before either way of checking is tried, so an
// unconfigured server does not admit a client that sends nothing.
int32_t checkAdministratorPassword(const ServerSettings& settings, const std::string& password) {
    if (password.empty() || isBlank(settings.admPasswd)) return 1;
    if (settings.admPasswdSrc == kAdmPasswdFromAccount) {
        HTOKEN token = nullptr;
        // The system checks the password as a service logon, so an account without the right to
        // log on as a service is refused even with the correct password.
        if (!LogonUserA(settings.admPasswd->c_str(), nullptr, password.c_str(),
                        LOGON32_LOGON_SERVICE, LOGON32_PROVIDER_DEFAULT, &token))
            return 1;
        // The token only proves that the logon worked; nothing runs under it, so it is closed at
        // once to avoid leaking a handle for each login.
        CloseTokenHandle(token);
        return 0;
    }
    return constantTimeEquals(*settings.admPasswd, password) ? 0 : 1;
}

// explicit_bzero is used because a compiler may drop an ordinary clearing of memory that is about
// to be freed. An absent secret is accepted, so callers need not test first.
void wipeSecret(std::optional<std::string>& secret) {
    if (secret && !secret->empty()) explicit_bzero(secret->data(), secret->size());
    secret.reset();
}

AdminSession::AdminSession(AdminContext context) : context_(std::move(context)) {}

AdminSession::~AdminSession() = default;

// Without a settings source or a current snapshot the answer is 1, so nobody is admitted. The
// shared pointer keeps the snapshot alive during the check.
int32_t AdminSession::checkPassword(const std::string& password) {
    auto settings = context_.settings ? context_.settings() : nullptr;
    return settings ? checkAdministratorPassword(*settings, password) : 1;
}

void AdminSession::run(StreamSocket& socket) {
    socket_ = RefPtr<StreamSocket>::share(&socket);
    SocketStream stream(socket);
    PropertyBagCodec codec(stream, PropertyBagCodec::kServerMode);
    // The codec lives on this stack frame and the member only points to it, so it must be cleared
    // before run() returns. The catch below keeps an exception from skipping that cleanup.
    codec_ = &codec;
    try {
        serve();
    } catch (...) {
        // A stop or a failure of an operation: the connection closes.
    }
    codec_ = nullptr;
    socket.abort();
    socket_.reset();
}

// The greeting is two 32-bit values, 222 and then 0x8000 on Windows NT or 0 elsewhere, flushed at
// once because the client waits for it before sending a code.
int32_t AdminSession::serve() {
    const uint32_t flags = isWindowsNT() ? kFlagWindowsNT : 0;
    if (socket_->writeU32(kProtocolVersion) < 0 || socket_->writeU32(flags) < 0 ||
        socket_->flush() < 0)
        return -1;
    failed_ = false;
    for (;;) {
        // Checked before every blocking read, so a stop is noticed between operations and not in
        // the middle of one.
        checkSystemEvent();
        uint16_t code = 0;
        if (socket_->readU16(code) != 0) return -1;
        const Dispatch d = dispatch(code);
        // A client that sends a code we do not know cannot be understood further.
        if (d == Dispatch::Unknown) return -1;
        // Tested before the flush: after a failed read or write the two sides no longer agree on
        // where the next field begins, so the loop must not go on.
        if (failed_) break;
        // List operations only write their reply, so this flush is what sends it.
        if (socket_->flush() < 0) return -1;
        if (d == Dispatch::End) break;
    }
    return failed_ ? -1 : 0;
}

// The operations by code; codes not listed here end the session.
const AdminSession::Operation AdminSession::kOperations[] = {
    {0, &AdminSession::listUsers},
    {1, &AdminSession::addUser},
    {2, &AdminSession::deleteUser},
    {3, &AdminSession::setPassword},
    {4, &AdminSession::setForward},
    {5, &AdminSession::emptyMailbox},
    {6, &AdminSession::toggleNtAccount},
    {7, &AdminSession::setMaxSize},
    {8, &AdminSession::setUserFlag},
    {9, &AdminSession::updateUser},
    {10, &AdminSession::listLocalHosts},
    {11, &AdminSession::addLocalHost},
    {12, &AdminSession::removeLocalHost},
    {20, &AdminSession::listRefusedHosts},
    {21, &AdminSession::addRefusedHost},
    {22, &AdminSession::removeRefusedHost},
    {30, &AdminSession::listMailingLists},
    {31, &AdminSession::createMailingList},
    {32, &AdminSession::deleteMailingList},
    {33, &AdminSession::renameMailingList},
    {34, &AdminSession::setListSecret},
    {35, &AdminSession::setListFlags},
    {36, &AdminSession::setListDocuments},
    {37, &AdminSession::updateMailingList},
    {40, &AdminSession::listMembers},
    {41, &AdminSession::subscribe},
    {42, &AdminSession::unsubscribe},
    {50, &AdminSession::listPOP3Agents},
    {51, &AdminSession::addPOP3Agent},
    {52, &AdminSession::deletePOP3Agent},
    {53, &AdminSession::setPOP3AgentPassword},
    {54, &AdminSession::setPOP3AgentForward},
    {55, &AdminSession::setPOP3AgentFlag},
    {60, &AdminSession::listAliases},
    {61, &AdminSession::addAlias},
    {62, &AdminSession::removeAlias},
    {63, &AdminSession::updateAlias},
    {70, &AdminSession::listNtUsers},
    {71, &AdminSession::readSettings},
    {72, &AdminSession::writeSettings},
    {73, &AdminSession::listRasEntries},
    {80, &AdminSession::addAutoMailBack},
    {81, &AdminSession::listAutoMailBack},
    {82, &AdminSession::removeAutoMailBack},
    {83, &AdminSession::updateAutoMailBack},
    {90, &AdminSession::addDocument},
    {91, &AdminSession::listDocuments},
    {92, &AdminSession::deleteDocument},
    {93, &AdminSession::getDocumentPrefix},
    {94, &AdminSession::setDocumentPrefix},
    {100, &AdminSession::listExternalModules},
    {101, &AdminSession::addExternalModule},
    {102, &AdminSession::removeExternalModule},
    {103, &AdminSession::updateExternalModule},
    {110, &AdminSession::readFilters},
    {111, &AdminSession::writeFilters},
    {200, &AdminSession::redeliver},
};

// The end code is tested first because it is not in the table. The table is searched in order and
// the first match runs, so a duplicate code further down would never be reached.
AdminSession::Dispatch AdminSession::dispatch(uint16_t code) {
    if (code == kEndOfSession) return Dispatch::End;
    for (const Operation& op : kOperations) {
        if (op.code != code) continue;
        (this->*op.run)();
        return Dispatch::Done;
    }
    return Dispatch::Unknown;
}

// Flushes itself, so an operation can do more work after the client has its answer, as
// writeSettings does before it starts a dial-up session.
int32_t AdminSession::sendResult(uint16_t status) {
    if (socket_->writeU16(status) < 0 || socket_->flush() < 0) {
        fail();
        return -1;
    }
    return 0;
}

int32_t AdminSession::readU16(uint16_t& v) {
    if (socket_->readU16(v) == 0) return 0;
    fail();
    return -1;
}

int32_t AdminSession::readU32(uint32_t& v) {
    if (socket_->readU32(v) == 0) return 0;
    fail();
    return -1;
}

int32_t AdminSession::readText(std::optional<std::string>& text) {
    if (codec_->readCountedString(text) == 0) return 0;
    fail();
    return -1;
}

// Names are compared in lower case, so "Bob" becomes "bob". A blank text still returns 0; callers
// that need a name must test for empty themselves.
int32_t AdminSession::readName(std::string& name) {
    std::optional<std::string> text;
    if (readText(text) < 0) return -1;
    name = isBlank(text) ? std::string() : std::move(*text);
    lowerCase(name);
    return 0;
}

// The user part comes before the domain part, and an absent part becomes an empty text. The
// address is assigned only after both are read, and an empty one is not refused here.
int32_t AdminSession::readAddress(email& address) {
    std::optional<std::string> user, domain;
    if (readText(user) < 0 || readText(domain) < 0) return -1;
    address.assign(user.value_or(std::string()), domain.value_or(std::string()));
    return 0;
}

int32_t AdminSession::readRecord(PropertyBag& record) {
    if (codec_->readBag(record) == 0) return 0;
    fail();
    return -1;
}

// An absent entry is sent as an empty text, so the others keep their places in the list.
int32_t AdminSession::sendNames(const StringArray& names) {
    std::vector<std::string> texts;
    texts.reserve(names.items().size());
    for (const auto& n : names.items())
        texts.push_back(n.value_or(std::string()));
    if (writeAddressArrays(*socket_, texts, nullptr) < 0) {
        fail();
        return -1;
    }
    return 0;
}

int32_t AdminSession::sendRecords(const ObjectArray& records) {
    if (codec_->writeArray(records) < 0) {
        fail();
        return -1;
    }
    return 0;
}
