// The Windows system directory as the system sees it. Linux has none, so the layer
// fixes the text of a standard Windows NT 4.0 installation: values derived from it
// (the settings cipher key) stay the same on every machine, so stored secrets move
// with a registry export. Never a file path; nothing here fails.
#pragma once

#include <string>

namespace kernel {

// GetSystemDirectoryA: at most 260 characters, no trailing backslash.
inline constexpr const char* kSystemDirectory = "C:\\WINNT\\system32";

inline std::string systemDirectory() {
    return kSystemDirectory;
}

} // namespace kernel
