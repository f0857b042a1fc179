// A stand-in for quillond in the supervisor's tests, installed as "quillond" in a
// directory of its own. It records how it was started (arguments, session, inherited
// descriptors, standard streams) into "start.txt" in its MailPath directory, appends
// its name to the file named by the instance's "FakeLog", and then plays the server's
// side of the "CMD" handshake as the instance's DWORD "FakeMode" says:
//   0 never answers; 1 answers like the server (200 per 1, 400 and end on 2);
//   2 answers the start but ignores the stop; 3 fails its start (400 and end).
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/registry/Registry.h"

namespace {

constexpr const char* kProductKey = "SOFTWARE\\Tormac Workshop\\Quillon\\";

enum Mode : DWORD { kSilent = 0, kServer = 1, kDeafToStop = 2, kFailsStart = 3 };

DWORD readDword(HKEY key, const char* name, DWORD fallback) {
    uint8_t b[4] = {};
    DWORD size = sizeof b;
    if (RegQueryValueExA(key, name, nullptr, nullptr, b, &size) != ERROR_SUCCESS || size != 4)
        return fallback;
    return DWORD(b[0]) | DWORD(b[1]) << 8 | DWORD(b[2]) << 16 | DWORD(b[3]) << 24;
}

void writeDword(HKEY key, const char* name, DWORD v) {
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    RegSetValueExA(key, name, 0, REG_DWORD, b, sizeof b);
}

std::string readString(HKEY key, const char* name) {
    char buf[1024] = {};
    DWORD size = sizeof buf - 1;
    if (RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<uint8_t*>(buf), &size) !=
        ERROR_SUCCESS)
        return {};
    return std::string(buf);
}

// Before anything else opens a descriptor: those the process was given.
std::string inheritedDescriptors() {
    std::string out;
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return "?";
    const int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.' || std::stoi(e->d_name) == own) continue;
        out += std::string(out.empty() ? "" : " ") + e->d_name;
    }
    ::closedir(d);
    return out;
}

std::string link(const char* path) {
    char buf[4096];
    ssize_t n = ::readlink(path, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "?";
}

void appendFile(const std::string& path, const std::string& text, bool truncate) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND),
                    0600);
    if (fd < 0) return;
    [[maybe_unused]] ssize_t n = ::write(fd, text.data(), text.size());
    ::close(fd);
}

} // namespace

int main(int argc, char** argv) {
    const std::string fds = inheritedDescriptors();
    if (argc != 3) return 2;
    const std::string name = argv[2];
    HKEY instance = nullptr, command = nullptr;
    if (RegOpenKeyA(HKEY_LOCAL_MACHINE, (kProductKey + name).c_str(), &instance) != ERROR_SUCCESS ||
        RegOpenKeyA(instance, "CMD", &command) != ERROR_SUCCESS)
        return 3;

    std::string report = "pid " + std::to_string(::getpid()) + "\n";
    report += "argc " + std::to_string(argc) + "\n";
    for (int i = 0; i < argc; ++i)
        report += "argv " + std::string(argv[i]) + "\n";
    report += "own session " + std::to_string(::getsid(0) == ::getpid()) + "\n";
    report += "fds " + fds + "\n";
    for (const char* fd : {"0", "1", "2"})
        report += "fd" + std::string(fd) + " " +
                  link(("/proc/self/fd/" + std::string(fd)).c_str()) + "\n";
    const std::string mailPath = readString(instance, "MailPath");
    ::mkdir(mailPath.c_str(), 0700);
    appendFile(mailPath + "/start.txt", report, true);
    const std::string log = readString(instance, "FakeLog");
    if (!log.empty()) appendFile(log, name + "\n", false);

    const DWORD mode = readDword(instance, "FakeMode", kServer);
    if (mode == kSilent) {
        for (;;)
            ::pause();
    }
    if (mode == kFailsStart) {
        writeDword(command, "CMD", 400);
        return 1;
    }
    writeDword(command, "CMD", 200);
    for (;;) {
        if (RegNotifyChangeKeyValue(command, 0, 7, nullptr, 0) != ERROR_SUCCESS) break;
        const DWORD cmd = readDword(command, "CMD", 0);
        if (cmd == 1) writeDword(command, "CMD", 200);
        if (cmd == 2 && mode == kServer) break;
    }
    writeDword(command, "CMD", 400);
    return 0;
}
