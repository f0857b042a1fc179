// The administration protocol that a POP3 connection switches to after ADMZ: a
// greeting, then 16-bit operation codes, each answered with a status or a list,
// until 9999. A request that is not read whole is not carried out; a failed read
// or write, an unknown code or an exception ends the session and closes the
// connection. Counts and lengths off the wire are capped and memory follows the
// bytes that arrive. Nothing that holds a password is ever traced.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/ByteBuffer.h"
#include "foundation/PropertyBag.h"
#include "foundation/PropertyBagCodec.h"
#include "foundation/RefCounted.h"
#include "foundation/StreamSocket.h"
#include "services/pop3/POP3Backend.h"
#include "tier3/GenericDatabase.h"
#include "tier3/email.h"

class AliasSystem;
class AutoMailBack;
class DocumentSystem;
class ExternalModule;
class IPFilter;
class MailBoxAlias;
class MailBoxAliasResolver;
class MailBoxSystem;
class MailingListService;
class NtAccounts;
class POP3AgentBase;
class SPAMSystem;
class ServerSettings;

// What the operations work on; the server builds it over its MailSystem.
struct AdminContext {
    MailBoxSystem* mailBoxes = nullptr;
    AliasSystem* localHosts = nullptr;
    SPAMSystem* refusedHosts = nullptr;
    NtAccounts* accounts = nullptr;
    std::function<std::shared_ptr<const ServerSettings>()> settings;
    MailingListService* lists = nullptr;
    DocumentSystem* documents = nullptr;
    AutoMailBack* autoReplies = nullptr;
    ExternalModule* modules = nullptr;
    // The remote POP3 accounts that the robot fetches.
    POP3AgentBase* agents = nullptr;
    // The instance's document prefix, and its change: the instance value set and
    // the instance values saved; false when the save failed.
    std::function<std::string()> documentPrefix = {};
    std::function<bool(const std::string&)> saveDocumentPrefix = {};
    // The mailbox aliases: added through the resolver, the rest on the table.
    MailBoxAliasResolver* aliases = nullptr;
    MailBoxAlias* aliasTable = nullptr;
    // The server's settings take over received ones and are applied at once.
    std::function<void(ServerSettings&)> replaceSettings = {};
    // The SMTP and POP3 filters as the server holds them, and their change put
    // into the running listeners.
    IPFilter* smtpFilter = nullptr;
    IPFilter* pop3Filter = nullptr;
    std::function<void()> applyFilters = {};
    // The instance values, settings and filters saved; false when a write failed.
    std::function<bool()> saveSettings = {};
    // Starts a dial-up session at once; unset while the server has no scheduler.
    std::function<void()> startDialupSession = {};
    // The RAS phone-book entries: false when there is none or they cannot be read.
    std::function<bool(StringArray&)> rasEntries = {};
};

// The administrator login of ADMZ: 0 admitted, 1 refused. An empty password and a
// blank AdmPasswd admit nobody; AdmPasswdSrc 2 names the account whose password
// is checked, otherwise the password must equal AdmPasswd (compared in constant time).
int32_t checkAdministratorPassword(const ServerSettings& settings, const std::string& password);

// Overwrites a received or loaded password before its memory goes, and drops it.
void wipeSecret(std::optional<std::string>& secret);

class AdminSession : public POP3Administration {
  public:
    static constexpr uint32_t kProtocolVersion = 222;
    static constexpr uint32_t kFlagWindowsNT = 0x8000;
    static constexpr uint16_t kEndOfSession = 9999;
    // Passwords the user table holds whole; a longer one is refused, never cut.
    static constexpr size_t kMaxPassword = 32;

    explicit AdminSession(AdminContext context);
    ~AdminSession() override;

    // POP3Administration
    int32_t checkPassword(const std::string& password) override;
    // Serves the connection, then aborts it; the socket is held only meanwhile.
    void run(StreamSocket& socket) override;

    // Writes the status and flushes: 0, or -1 with the session failed.
    int32_t sendResult(uint16_t status);
    void fail() { failed_ = true; }

  private:
    // The greeting and the operation loop (run's part): 0, or -1 when the session failed.
    int32_t serve();

    enum class Dispatch { Done, Unknown, End };
    Dispatch dispatch(uint16_t code);
    struct Operation {
        uint16_t code;
        void (AdminSession::*run)();
    };
    static const Operation kOperations[];

    // Request fields: 0, or -1 with the session failed.
    int32_t readU16(uint16_t& v);
    int32_t readU32(uint32_t& v);
    // A counted string that must end with its zero; none for the length 0.
    int32_t readText(std::optional<std::string>& text);
    // A text read and lower-cased; absent and blank give the empty text.
    int32_t readName(std::string& name);
    int32_t readAddress(email& address);
    int32_t readRecord(PropertyBag& record);
    // The status of an operation's result (0 for 0, else 1).
    int32_t sendStatus(int32_t result) { return sendResult(result == 0 ? 0 : 1); }
    int32_t sendNames(const StringArray& names);
    int32_t sendRecords(const ObjectArray& records);

    // Operations on users, mailboxes and host lists.
    void listUsers();
    void addUser();
    void deleteUser();
    void setPassword();
    void setForward();
    void emptyMailbox();
    void toggleNtAccount();
    void setMaxSize();
    void setUserFlag();
    void updateUser();
    void listLocalHosts();
    void addLocalHost();
    void removeLocalHost();
    void listRefusedHosts();
    void addRefusedHost();
    void removeRefusedHost();
    void sendHostList(AliasSystem& table);
    void addHost(AliasSystem& table);
    void removeHost(AliasSystem& table);
    void listNtUsers();
    void redeliver();

    // Operations on mailing lists and their members, documents, auto-reply rules
    // and external modules.
    void listMailingLists();
    void createMailingList();
    void deleteMailingList();
    void renameMailingList();
    void setListSecret();
    void setListFlags();
    void setListDocuments();
    void updateMailingList();
    void listMembers();
    void subscribe();
    void unsubscribe();
    void addAutoMailBack();
    void listAutoMailBack();
    void removeAutoMailBack();
    void updateAutoMailBack();
    void addDocument();
    void listDocuments();
    void deleteDocument();
    void getDocumentPrefix();
    void setDocumentPrefix();
    void listExternalModules();
    void addExternalModule();
    void removeExternalModule();
    void updateExternalModule();

    // Operations on the POP3 robot's accounts.
    void listPOP3Agents();
    void addPOP3Agent();
    void deletePOP3Agent();
    void setPOP3AgentPassword();
    void setPOP3AgentForward();
    void setPOP3AgentFlag();

    // Operations on mailbox aliases, the settings, the RAS entries and the IP filters.
    void listAliases();
    void addAlias();
    void removeAlias();
    void updateAlias();
    void readSettings();
    void writeSettings();
    void listRasEntries();
    void readFilters();
    void writeFilters();
    // Saves what 72 and 111 changed; a failure is traced, the change stays in force.
    void saveChanged(const char* what);

    // Every row of a table as a record list; an empty one when reading fails.
    void sendTable(GenericDatabase& table);
    // Reads a list number and a member and sends the status of op on them.
    template <class Op> void onMember(Op&& op);
    // Reads a record and sends the status of op on it.
    template <class Record, class Op> void onRecord(Op&& op);
    // Reads a name, lower-cased into the record's USER, and removes that row; a
    // blank name removes nothing.
    template <class Record> void removeByUser(GenericDatabase& table);
    // Reads a user name and sends the status of op on it.
    template <class Op> void onUser(Op&& op);

    AdminContext context_;
    RefPtr<StreamSocket> socket_;
    PropertyBagCodec* codec_ = nullptr; // records and texts on socket_, while it runs
    bool failed_ = false;
};

template <class Record, class Op> void AdminSession::onRecord(Op&& op) {
    Record record;
    if (readRecord(record) < 0) return;
    sendStatus(op(record));
}

template <class Record> void AdminSession::removeByUser(GenericDatabase& table) {
    Record record;
    if (readName(record.user.emplace()) < 0) return;
    sendStatus(record.user->empty() ? 1 : table.remove(record));
}
