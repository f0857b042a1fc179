// Sets up mailing lists in a mail directory for the end-to-end tests, while no
// server runs there:
//   list_tables DIR create TITLE SECRET|- FLAGS   prints the new list's number
//   list_tables DIR member NUMBER USER HOST
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tier3/MailingList.h"

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    std::string dir = argv[1];
    if (dir.back() != '/') dir += '/';
    setMailDirectory(dir);
    const std::string what = argv[2];
    if (what == "create" && argc == 6) {
        MailingListTitles titles;
        if (titles.openAndPack() != 0 && titles.createTable() != 0) return 1;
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
        if (members.openAndPack() != 0 && members.createTable() != 0) return 1;
        return members.subscribe(std::atoi(argv[3]), email(argv[4], argv[5])) == 0 ? 0 : 1;
    }
    return 2;
}
