/*
 * Holds the system facts that the rest of the program asks for: fixed version numbers and, as the
 * service-pack text, the kernel release from uname. The text is empty until initOsInfo runs, while
 * the numbers have their values from the start.
 */
#include "foundation/OsInfo.h"

#include <climits>
#include <sys/utsname.h>
#include <unistd.h>

namespace {
constexpr uint32_t kMajor = 4, kMinor = 0, kBuild = 1381;
constexpr size_t kServicePackMax = 127;
uint32_t platformId = VER_PLATFORM_WIN32_NT;
uint32_t buildNumber = kBuild;
std::string servicePack;
} // namespace

uint32_t osVersionNumber = kMajor * 100 + kMinor;

void initOsInfo() {
    osVersionNumber = kMajor * 100 + kMinor;
    buildNumber = kBuild;
    platformId = VER_PLATFORM_WIN32_NT;
    utsname u{};
    servicePack = ::uname(&u) == 0 ? u.release : "";
    if (servicePack.size() > kServicePackMax) servicePack.resize(kServicePackMax);
}

uint32_t osMajorVersion() {
    // Major and minor are split from the one public number, so 400 gives 4 and 0.
    return osVersionNumber / 100;
}
uint32_t osMinorVersion() {
    return osVersionNumber % 100;
}
uint32_t osBuildNumber() {
    return buildNumber;
}
uint32_t osPlatformId() {
    return platformId;
}
const std::string& osServicePackText() {
    return servicePack;
}
bool isWindowsNT() {
    return platformId == VER_PLATFORM_WIN32_NT;
}

std::string programFilePath() {
    char buf[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the returned length.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}
