/*
 * Splits a line in two phases, since the program name and the later arguments follow different
 * quoting rules. One index moves left to right: takeProgram leaves it at the blank that ends the
 * name, then splitCommandLine skips blanks and lets takeArgument fill one new string per round
 * until the line ends.
 */
#include "platform/process/CommandLine.h"

namespace process {

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// The program name: up to the first blank or tab outside quotes.
size_t takeProgram(std::string_view line, std::string& out) {
    bool quoted = false;
    size_t i = 0;
    for (; i < line.size(); ++i) {
        char c = line[i];
        if (c == '"')
            quoted = !quoted;
        else if (!quoted && isBlank(c))
            break;
        else
            out += c;
    }
    return i;
}

// One later argument starting at i (not a blank); returns the index after it.
size_t takeArgument(std::string_view line, size_t i, std::string& out) {
    bool quoted = false;
    while (i < line.size()) {
        size_t slashes = 0;
        while (i < line.size() && line[i] == '\\') {
            ++slashes;
            ++i;
        }
        if (i < line.size() && line[i] == '"') {
            // A quote follows the run, so pairs collapse: three backslashes and a quote give one
            // backslash and, the count being odd, a literal quote.
            out.append(slashes / 2, '\\');
            if (slashes % 2 == 1) {
                out += '"';
            } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                out += '"';
                ++i;
            } else {
                quoted = !quoted;
            }
            ++i;
            continue;
        }
        out.append(slashes, '\\');
        if (i >= line.size() || (!quoted && isBlank(line[i]))) break;
        out += line[i++];
    }
    return i;
}

} // namespace

std::vector<std::string> splitCommandLine(std::string_view line) {
    // Starts with one empty string, so argv[0] exists even for an empty line.
    std::vector<std::string> argv(1);
    size_t i = takeProgram(line, argv[0]);
    for (;;) {
        while (i < line.size() && isBlank(line[i]))
            ++i;
        if (i >= line.size()) break;
        argv.emplace_back();
        i = takeArgument(line, i, argv.back());
    }
    return argv;
}

} // namespace process
