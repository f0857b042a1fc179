/*
 * Turns resolv.conf text into two strings. The text is cut at line feeds and each line into words,
 * whose first decides which string the rest feeds: name servers pile up, while a later search or
 * domain line replaces the earlier one. Reading from a path only adds the bounded file read in
 * front of the same parser.
 */
#include "platform/registry/ResolvConf.h"

#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "platform/registry/HiveFiles.h"

namespace registry {

namespace {

constexpr size_t kMaxResolvConf = 64 * 1024;

std::vector<std::string> words(std::string_view line) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        // A carriage return counts as a blank, so a line ending in CRLF gives the same words as
        // one ending in LF.
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
            ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
            ++i;
        if (i > start) out.emplace_back(line.substr(start, i - start));
    }
    return out;
}

std::string joined(const std::vector<std::string>& w, size_t from) {
    std::string out;
    for (size_t i = from; i < w.size(); ++i) {
        if (!out.empty()) out.push_back(' ');
        out += w[i];
    }
    return out;
}

} // namespace

ResolverFacts parseResolvConf(std::string_view text) {
    ResolverFacts facts;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        // Moves on before the checks below, so a skipped line is not read again. Without a final
        // newline this is text.size() + 1, which also ends the loop.
        at = end + 1;
        if (!line.empty() && (line[0] == '#' || line[0] == ';')) continue;
        auto w = words(line);
        if (w.size() < 2) continue;
        if (w[0] == "nameserver") {
            if (!facts.nameServers.empty()) facts.nameServers.push_back(' ');
            facts.nameServers += w[1];
        } else if (w[0] == "search" || w[0] == "domain") {
            // "domain a.b c.d" keeps only "a.b"; "search a.b c.d" keeps both names.
            facts.searchList = w[0] == "domain" ? w[1] : joined(w, 1);
        }
    }
    return facts;
}

ResolverFacts readResolvConf(const std::string& path) {
    std::string text;
    if (readFileAt(AT_FDCWD, path, text, kMaxResolvConf, true) != 0) return {};
    return parseResolvConf(text);
}

} // namespace registry
