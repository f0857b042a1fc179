// A Windows command line split into argv the way the Microsoft C runtime splits it,
// so that a configured command line reaches the program as it would on Windows.
// No shell sees the text: nothing in it is expanded, redirected or chained.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace process {

// argv[0] is the program name: quotes group and are dropped, backslashes are plain.
// Later arguments are delimited by blanks and tabs; "..." groups; inside a group ""
// is one literal quote; 2n backslashes before a quote give n backslashes and the
// quote delimits, 2n+1 give n backslashes and a literal quote; other backslashes are
// literal. A line that starts with a blank or tab has an empty program name.
std::vector<std::string> splitCommandLine(std::string_view line);

} // namespace process
