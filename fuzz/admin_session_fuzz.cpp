// Feeds arbitrary bytes to the administration protocol after its greeting, over a
// socket pair, against real tables in a private directory: random operation codes,
// counts and lengths. The session must end when the input does, its greeting must
// come first, and memory must follow the bytes that arrive (libFuzzer's malloc
// limit catches an allocation sized from the wire).
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/NtAccounts.h"
#include "foundation/RasSession.h"
#include "foundation/StreamSocket.h"
#include "fuzz/socket_feed.h"
#include "platform/registry/Registry.h"
#include "services/admin/AdminSession.h"
#include "services/control/CurrentSettings.h"
#include "services/control/HostIdentity.h"
#include "services/control/HostPolicy.h"
#include "services/control/ServerSettings.h"
#include "services/lists/MailingListService.h"
#include "services/local/AutoMailBack.h"
#include "services/local/DocumentSystem.h"
#include "services/local/MailBoxAliasResolver.h"
#include "services/routing/MailBagSystem.h"
#include "services/routing/MailBoxSystem.h"
#include "tier3/GenericDatabase.h"
#include "tier3/MailBox.h"
#include "tier3/MessageBag.h"
#include "tier3/POP3AgentBase.h"
#include "tier3/RuleTables.h"
#include "tier3/SendToList.h"
#include "tier3/UserBase.h"
#include "tier3/alias.h"

namespace {

// Aborts instead of using assert, so the checks also hold in builds with NDEBUG, and libFuzzer
// reports the abort as a crash.
void check(bool ok) {
    if (!ok) std::abort();
}

// Tables on tmpfs where there is one: their syncs then cost nothing.
std::string privateDirectory() {
    struct stat st {};
    std::string pattern = ::stat("/dev/shm", &st) == 0 ? "/dev/shm/quillon-admin-fuzz-XXXXXX"
                                                       : "/tmp/quillon-admin-fuzz-XXXXXX";
    // mkdtemp overwrites the X characters in place, so it needs this writable copy of the pattern.
    check(::mkdtemp(pattern.data()) != nullptr);
    return pattern + "/";
}

// Member order matters: queue takes the address of messages, and identity and policy refer to
// members declared above them. The services are held by pointer because the constructor builds
// them later, once the mail directory is set.
struct Store {
    std::string dir = privateDirectory();
    MessageBag messages;
    SendToList queue{&messages};
    UserBase users;
    MailBox boxes;
    AliasSystem localHosts;
    SPAMSystem refusedHosts;
    ExternalModule modules;
    MailBoxAlias aliases;
    POP3AgentBase agents;
    CurrentSettings current;
    HostIdentity identity{&current};
    HostPolicy policy{current, identity, localHosts, refusedHosts};
    std::unique_ptr<MailBagSystem> bag;
    std::unique_ptr<NtAccounts> accounts;
    std::unique_ptr<MailBoxSystem> mailBoxes;
    std::unique_ptr<MailingListService> lists;
    std::unique_ptr<DocumentSystem> documents;
    std::unique_ptr<AutoMailBack> autoReplies;
    std::unique_ptr<MailBoxAliasResolver> aliasResolver;
    std::unique_ptr<AdminSession> admin;
    std::string prefix;

    // Tables owned by services are listed only while their service exists, so the result depends
    // on when this is called. Both loops over it run while all three services are alive.
    std::vector<GenericDatabase*> tables() {
        std::vector<GenericDatabase*> all = {&messages,     &queue,   &users,   &boxes, &localHosts,
                                             &refusedHosts, &modules, &aliases, &agents};
        if (lists) all.insert(all.end(), {&lists->titles(), &lists->members()});
        if (documents) all.push_back(&documents->table());
        if (autoReplies) all.push_back(&autoReplies->table());
        return all;
    }

    // The hive variable and the mail directory are set first, before any service is built or any
    // table created.
    Store() {
        ::setenv(kHiveEnvVar, (dir + "hive").c_str(), 1);
        setMailDirectory(dir);
        bag = std::make_unique<MailBagSystem>(&messages, &queue);
        lists = std::make_unique<MailingListService>(*bag, identity, policy);
        documents = std::make_unique<DocumentSystem>(*bag, identity, current);
        autoReplies = std::make_unique<AutoMailBack>(*documents);
        // Runs after lists, documents and autoReplies are built; any earlier, tables() would leave
        // out theirs and they would never be created.
        for (GenericDatabase* t : tables()) {
            t->buildPath();
            check(t->createTable() == 0);
        }
        accounts = std::make_unique<NtAccounts>();
        mailBoxes = std::make_unique<MailBoxSystem>(&users, &boxes, bag.get(), accounts.get());
        aliasResolver = std::make_unique<MailBoxAliasResolver>(aliases, users);
        ServerSettings initial(nullptr);
        initial.admPasswd = std::string("fuzz");
        current.publish(initial);
        // The context holds raw pointers into this Store and lambdas that capture it, so the Store
        // must stay at one address and outlive the session. Settings are fetched through a lambda
        // at each call, which lets a later replaceSettings take effect.
        AdminContext context{mailBoxes.get(), &localHosts, &refusedHosts, accounts.get(),
                             [this] { return current.get(); }};
        context.lists = lists.get();
        context.documents = documents.get();
        context.autoReplies = autoReplies.get();
        context.modules = &modules;
        context.documentPrefix = [this] { return prefix; };
        // The prefix is kept in memory alone and saving always reports success.
        context.saveDocumentPrefix = [this](const std::string& p) {
            prefix = p;
            return true;
        };
        context.aliases = aliasResolver.get();
        context.aliasTable = &aliases;
        context.replaceSettings = [this](ServerSettings& s) { current.publish(s); };
        context.smtpFilter = &policy.smtpFilter();
        context.pop3Filter = &policy.pop3Filter();
        context.rasEntries = RasSession::listEntryNames;
        context.agents = &agents;
        admin = std::make_unique<AdminSession>(std::move(context));
    }
    // The session goes first because it points at the tables and services. The tables are closed
    // while the services that own some of them still exist, then the services go in reverse order
    // of construction, and the directory is removed last. The error_code form of remove_all
    // reports a failed removal without throwing from the destructor.
    ~Store() {
        admin.reset();
        for (GenericDatabase* t : tables())
            t->closeTable();
        autoReplies.reset();
        documents.reset();
        lists.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// Inputs served by one store; fresh tables then keep each input cheap.
constexpr uint32_t kInputsPerStore = 256;
// Inside Store the same name means its settings member, not this pointer.
std::unique_ptr<Store> current;
uint32_t served = 0;

Store& store() {
    // The first call finds no store and leaves served at 0, because the increment is skipped.
    // Calls 2 to 256 raise it to 255, and call 257 reaches 256, which divides evenly and brings a
    // new store, so each store serves 256 inputs.
    if (!current || ++served % kInputsPerStore == 0) {
        // The old store must be gone before the new one is built: both set the same process-wide
        // variable and mail directory, and a plain assignment would construct the second while the
        // first was still open.
        current.reset();
        current = std::make_unique<Store>();
    }
    return *current;
}

// The last store's directory goes with the process.
const int cleanup = std::atexit([] { current.reset(); });

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Store& s = store();
    int fds[2];
    check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    std::string received;
    {
        RefPtr<StreamSocket> sock(new StreamSocket);
        check(sock->attach(fds[0], 0x7F000001) == 0);
        // The other end needs its own thread because run occupies this one; on a single thread, a
        // full socket buffer could block both sides. received belongs to that thread until the
        // join.
        std::thread client = feedAndDrain(fds[1], data, size, &received);
        s.admin->run(*sock);
        client.join();
        // sock still holds its reference here, so this shows that the session closed the socket
        // itself and not that the destructor did.
        check(!sock->isOpen());
    }
    ::close(fds[1]);
    // The length 8 is explicit because the literal contains zero bytes, at which a plain C string
    // would end. A reply shorter than 8 bytes compares unequal, so an empty or cut greeting fails
    // too.
    check(received.compare(0, 8, std::string("\0\0\0\xDE\0\0\x80\0", 8)) == 0);
    return 0;
}
