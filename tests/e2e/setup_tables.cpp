// Sets up mailing lists and local delivery rules in a mail directory for the
// end-to-end tests, while no server runs there:
//   setup_tables DIR create TITLE SECRET|- FLAGS   prints the new list's number
//   setup_tables DIR member NUMBER USER HOST
//   setup_tables DIR alias NAME USER HOST
//   setup_tables DIR document NAME               a document without text yet
//   setup_tables DIR rule USER SUBJECT|- DOCUMENT   "-" for the "*" rule
//   setup_tables DIR module USER PATH CMDLINE
//   setup_tables DIR agent HOST USER PASSWORD LOCALUSER LOCALHOST   a POP3 robot account
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tier3/MailingList.h"
#include "tier3/POP3AgentBase.h"
#include "tier3/RuleTables.h"

namespace {

template <class Table> bool opened(Table& t) {
    return t.openAndPack() == 0 || t.createTable() == 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    std::string dir = argv[1];
    if (dir.back() != '/') dir += '/';
    setMailDirectory(dir);
    const std::string what = argv[2];
    if (what == "create" && argc == 6) {
        MailingListTitles titles;
        if (!opened(titles)) return 1;
        MailingListTitleRecord r;
        r.title = argv[3];
        if (std::string(argv[4]) != "-") r.secret = argv[4];
        r.flags = static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 0));
        if (titles.create(r) != 0) return 1;
        std::printf("%d\n", static_cast<int>(r.token));
        return 0;
    }
    if (what == "member" && argc == 6) {
        SubscriberBase members;
        if (!opened(members)) return 1;
        return members.subscribe(std::atoi(argv[3]), email(argv[4], argv[5])) == 0 ? 0 : 1;
    }
    if (what == "alias" && argc == 6) {
        MailBoxAlias aliases;
        if (!opened(aliases)) return 1;
        MailBoxAliasRecord r;
        r.user = argv[3];
        r.setForward(std::string(argv[4]), std::string(argv[5]));
        return aliases.insert(r) == 0 ? 0 : 1;
    }
    if (what == "document" && argc == 4) {
        DocBase documents;
        if (!opened(documents)) return 1;
        DocumentRecord r;
        r.name = argv[3];
        return documents.insert(r) == 0 ? 0 : 1;
    }
    if (what == "rule" && argc == 6) {
        AutoMailBackBase rules;
        if (!opened(rules)) return 1;
        AutoMailBackRecord r;
        r.user = argv[3];
        r.subject = std::string(argv[4]) == "-" ? std::string(kAnySubject) : argv[4];
        r.docName = argv[5];
        return rules.insert(r) == 0 ? 0 : 1;
    }
    if (what == "module" && argc == 6) {
        ExternalModule modules;
        if (!opened(modules)) return 1;
        ExternalModuleRecord r;
        r.user = argv[3];
        r.modulePath = argv[4];
        r.cmdLine = argv[5];
        return modules.insert(r) == 0 ? 0 : 1;
    }
    if (what == "agent" && argc == 8) {
        POP3AgentBase agents;
        agents.buildPath();
        if (!opened(agents)) return 1;
        POP3AgentRecord r;
        r.account.assign(argv[4], argv[3]);
        r.password = argv[5];
        r.localRecipient.assign(argv[6], argv[7]);
        return agents.addAgent(r) == 0 ? 0 : 1;
    }
    return 2;
}
