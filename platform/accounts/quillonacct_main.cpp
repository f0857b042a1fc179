// quillonacct: manages the local accounts and groups that mailboxes may belong to.
// Passwords are read from standard input (one line; not echoed on a terminal) and
// never taken from the command line, where other users could see them.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "platform/accounts/AccountStore.h"

namespace {

// Scripts can tell outcomes apart by these values, so they must stay stable; fail maps the store's
// statuses onto the codes from 2 up.
constexpr int kExitOk = 0;
constexpr int kExitRefused = 1; // check: the password is wrong
constexpr int kExitUsage = 2;
constexpr int kExitNotFound = 3;
constexpr int kExitExists = 4;
constexpr int kExitFailed = 5;

constexpr const char* kUsage =
    "usage: quillonacct [--hive DIR] COMMAND ARGS\n"
    "  add NAME [--no-password]   add an account; the password is read from stdin\n"
    "  remove NAME                remove an account and its group memberships\n"
    "  list                       list the accounts\n"
    "  passwd NAME                set the password, read from stdin\n"
    "  check NAME                 exit 0 when the password read from stdin is right\n"
    "  groups NAME                the account's local groups, indirect ones included\n"
    "  group-add GROUP [COMMENT]  add a local group\n"
    "  group-remove GROUP         remove a local group\n"
    "  group-list                 list the local groups with their comments\n"
    "  join GROUP MEMBER          make an account or group a member of GROUP\n"
    "  leave GROUP MEMBER         take a member out of GROUP\n"
    "  members GROUP              list the members of GROUP\n";

// For command lines that cannot be run; the text goes to stderr, so stdout carries nothing but
// results.
int usage(const std::string& why) {
    std::cerr << "quillonacct: " << why << "\n" << kUsage;
    return kExitUsage;
}

// Turns a store status into a message on stderr and an exit code. Statuses sharing a code differ
// only in their text: a missing account, group or membership all exit with 3. Call it for failures
// only, as NERR_Success would land in the default case.
int fail(NET_API_STATUS r, const std::string& what) {
    std::string text;
    // Stays in force for the cases that set no code of their own: access denied and the default.
    int code = kExitFailed;
    switch (r) {
    case NERR_UserNotFound:
        text = "no such account";
        code = kExitNotFound;
        break;
    case ERROR_NO_SUCH_ALIAS:
        text = "no such group";
        code = kExitNotFound;
        break;
    case ERROR_NO_SUCH_MEMBER:
        text = "no such account or group";
        code = kExitNotFound;
        break;
    case ERROR_MEMBER_NOT_IN_ALIAS:
        text = "not a member";
        code = kExitNotFound;
        break;
    case NERR_UserExists:
        text = "an account of that name exists";
        code = kExitExists;
        break;
    case ERROR_ALIAS_EXISTS:
        text = "a group of that name exists";
        code = kExitExists;
        break;
    case ERROR_MEMBER_IN_ALIAS:
        text = "already a member";
        code = kExitExists;
        break;
    case ERROR_INVALID_ACCOUNT_NAME:
        text = "invalid name (1 to " + std::to_string(accounts::kMaxAccountName) +
               " bytes, none of \" / \\ [ ] : ; | = , + * ? < > or control characters)";
        code = kExitUsage;
        break;
    // The status covers both length faults, but the text speaks of the upper limit, taken from
    // kMaxPassword so that it follows a change there.
    case NERR_PasswordTooShort:
        text = "password longer than " + std::to_string(accounts::kMaxPassword) + " bytes";
        code = kExitUsage;
        break;
    case ERROR_INVALID_PARAMETER:
        text = "invalid argument";
        code = kExitUsage;
        break;
    case ERROR_ACCESS_DENIED:
        text = "access denied";
        break;
    default:
        text = "account store error " + std::to_string(r);
        break;
    }
    std::cerr << "quillonacct: " << what << ": " << text << "\n";
    return code;
}

// One line from stdin without its line end; false at end of input with nothing read.
bool readPassword(std::string& out) {
    out.clear();
    // Prompt and echo handling apply to a terminal only; piped input is read silently.
    bool tty = ::isatty(STDIN_FILENO);
    termios old{};
    if (tty && ::tcgetattr(STDIN_FILENO, &old) == 0) {
        termios quiet = old;
        quiet.c_lflag &= ~ECHO;
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        std::cerr << "Password: " << std::flush;
    } else {
        // Also reached when the terminal's settings could not be read; clearing tty keeps the
        // restore below from applying the zeroed old.
        tty = false;
    }
    // Input that ends without a newline still counts as read, so a password piped without one
    // works.
    bool got = static_cast<bool>(std::getline(std::cin, out));
    if (tty) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
        std::cerr << "\n";
    }
    // Input with CRLF line ends leaves a '\r' that getline does not strip: "secret\r\n" gives
    // "secret". Only one is removed.
    if (!out.empty() && out.back() == '\r') out.pop_back();
    // An empty line is a password that was read, though an empty one; whether to accept it is left
    // to the store.
    return got || !out.empty();
}

// Picks the command by name and argument count together, and expects the arguments without the
// program name and --hive. Most branches leave their status in r for the common ending; those that
// can already tell the outcome return at once.
int run(const std::vector<std::string>& a) {
    if (a.empty()) return usage("no command");
    const std::string& cmd = a[0];
    // Counts the arguments after the command: need(1, 2) accepts a.size() of 2 or 3. A known
    // command with a wrong count matches no branch and ends as "bad command line".
    auto need = [&](size_t lo, size_t hi) { return a.size() >= lo + 1 && a.size() <= hi + 1; };
    NET_API_STATUS r = NERR_Success;
    std::string password;

    if (cmd == "add" && need(1, 2)) {
        bool noPassword = a.size() == 3;
        if (noPassword && a[2] != "--no-password") return usage("unknown option " + a[2]);
        // Tested before the password is read, so nobody types one for a name that will be refused.
        if (!accounts::validName(a[1])) return fail(ERROR_INVALID_ACCOUNT_NAME, a[1]);
        if (!noPassword && !readPassword(password)) return usage("no password on stdin");
        r = accounts::addUser(a[1], password, !noPassword);
    } else if (cmd == "remove" && need(1, 1)) {
        r = accounts::removeUser(a[1]);
    } else if (cmd == "list" && need(0, 0)) {
        std::vector<std::string> names;
        if ((r = accounts::listUsers(names)) == NERR_Success)
            for (auto& n : names)
                std::cout << n << "\n";
    } else if (cmd == "passwd" && need(1, 1)) {
        // Looks the account up first for the same reason; setPassword still returns its own
        // status.
        if (!accounts::findUser(a[1])) return fail(NERR_UserNotFound, a[1]);
        if (!readPassword(password)) return usage("no password on stdin");
        r = accounts::setPassword(a[1], password);
    } else if (cmd == "check" && need(1, 1)) {
        if (!readPassword(password)) return usage("no password on stdin");
        // Any status but success exits with 1, so an unknown account is not told apart from a
        // wrong password.
        if (accounts::checkPassword(a[1], password) != NERR_Success) {
            std::cerr << "quillonacct: " << a[1] << ": logon refused\n";
            return kExitRefused;
        }
    } else if (cmd == "groups" && need(1, 1)) {
        std::string stored;
        // A group's name is accepted as well, since groups can be members too; an account of that
        // name is tried first. The stored spelling is what goes on to groupsOf.
        if (!accounts::findUser(a[1], &stored) && !accounts::findGroup(a[1], &stored))
            return fail(ERROR_NO_SUCH_MEMBER, a[1]);
        std::vector<std::string> groups;
        if ((r = accounts::groupsOf(stored, true, groups)) == NERR_Success)
            for (auto& g : groups)
                std::cout << g << "\n";
    } else if (cmd == "group-add" && need(1, 2)) {
        r = accounts::addGroup(a[1], a.size() == 3 ? a[2] : std::string());
    } else if (cmd == "group-remove" && need(1, 1)) {
        r = accounts::removeGroup(a[1]);
    } else if (cmd == "group-list" && need(0, 0)) {
        std::vector<std::string> names;
        if ((r = accounts::listGroups(names)) == NERR_Success)
            for (auto& n : names) {
                std::string comment;
                // The result is not needed: if the group cannot be found any more, comment stays
                // empty and the name is printed alone.
                accounts::findGroup(n, nullptr, &comment);
                std::cout << n << (comment.empty() ? "" : "\t" + comment) << "\n";
            }
    } else if (cmd == "join" && need(2, 2)) {
        r = accounts::addMember(a[1], a[2]);
    } else if (cmd == "leave" && need(2, 2)) {
        r = accounts::removeMember(a[1], a[2]);
    } else if (cmd == "members" && need(1, 1)) {
        std::vector<std::string> names;
        if ((r = accounts::groupMembers(a[1], names)) == NERR_Success)
            for (auto& n : names)
                std::cout << n << "\n";
    } else {
        return usage("bad command line");
    }
    // Comes before fail builds its message; for commands that read no password the string is empty
    // and nothing happens.
    std::fill(password.begin(), password.end(), '\0');
    // Messages name the first argument, which is the group for join and leave; commands without
    // arguments, such as list, name themselves.
    return r == NERR_Success ? kExitOk : fail(r, a.size() > 1 ? a[1] : cmd);
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // Recognised only as the first argument. Without a directory after it, "--hive" is taken for a
    // command and refused by run.
    if (args.size() >= 2 && args[0] == "--hive") {
        // The directory must exist already, so a mistyped path is reported before any store call.
        // The variable is set before run for the same reason of order: the store is first used
        // there.
        struct stat st {};
        if (::stat(args[1].c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return usage("no such hive directory: " + args[1]);
        ::setenv(kHiveEnvVar, args[1].c_str(), 1);
        args.erase(args.begin(), args.begin() + 2);
    }
    // Tested after --hive has been removed, so "--hive DIR --help" works too. Help that was asked
    // for goes to stdout with exit code 0, unlike usage.
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
        std::cout << kUsage;
        return kExitOk;
    }
    return run(args);
}
