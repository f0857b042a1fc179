// Facts about the running system, read once by initOsInfo. The server reports itself
// as Windows NT 4.0 build 1381 so that the NT paths of the design run; the
// service-pack text is the Linux kernel release.
#pragma once

#include <cstdint>
#include <string>

constexpr uint32_t VER_PLATFORM_WIN32_WINDOWS = 1;
constexpr uint32_t VER_PLATFORM_WIN32_NT = 2;

void initOsInfo();
extern uint32_t osVersionNumber; // major * 100 + minor
uint32_t osMajorVersion();
uint32_t osMinorVersion();
uint32_t osBuildNumber();
uint32_t osPlatformId();
const std::string& osServicePackText();
bool isWindowsNT();

// Full path of the running program (from /proc/self/exe); empty when unknown.
std::string programFilePath();
