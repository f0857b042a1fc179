#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process/CommandLine.h"

namespace {

struct SplitCase {
    const char* line;
    std::vector<std::string> argv;
};

// The Microsoft C runtime's documented examples (after a program name), then the
// program-name rules and the edges around them.
const SplitCase kCases[] = {
    {R"(prog "abc" d e)", {"prog", "abc", "d", "e"}},
    {R"(prog a\\b d"e f"g h)", {"prog", R"(a\\b)", "de fg", "h"}},
    {R"(prog a\\\"b c d)", {"prog", R"(a\"b)", "c", "d"}},
    {R"(prog a\\\\"b c" d e)", {"prog", R"(a\\b c)", "d", "e"}},
    {R"(prog a"b"" c d)", {"prog", R"(ab" c d)"}},
    // The program name: quotes group, backslashes are plain.
    {R"("/opt/my mods/deliver" -x)", {"/opt/my mods/deliver", "-x"}},
    {R"(/opt/"my mods"/deliver)", {"/opt/my mods/deliver"}},
    {R"(C:\mods\a\"b c)", {R"(C:\mods\a\b c)"}},
    {" leading", {"", "leading"}},
    {"", {""}},
    // Program and empty arguments: the blank adds nothing.
    {"prog ", {"prog"}},
    {"prog \t ", {"prog"}},
    {"prog a\tb", {"prog", "a", "b"}},
    {R"(prog "" x "")", {"prog", "", "x", ""}},
    {R"(prog "a b)", {"prog", "a b"}},
    {R"(prog a\\\\)", {"prog", R"(a\\\\)"}},
    {R"(prog a\b\c)", {"prog", R"(a\b\c)"}},
    {R"(prog a\\\\\"b)", {"prog", R"(a\\"b)"}},
    {R"(prog \"a\")", {"prog", R"("a")"}},
    {R"(prog "a""b")", {"prog", R"(a"b)"}},
    {R"(prog """")", {"prog", R"(")"}},
    {R"(prog a"b c"d)", {"prog", "ab cd"}},
    {R"(prog "a\"b" c)", {"prog", R"(a"b)", "c"}},
    // Nothing a shell would act on is special.
    {"prog $HOME `id` a;b|c >out", {"prog", "$HOME", "`id`", "a;b|c", ">out"}},
};

TEST(CommandLine, SplitsByTheWindowsRules) {
    for (const SplitCase& c : kCases)
        EXPECT_EQ(process::splitCommandLine(c.line), c.argv) << "line: " << c.line;
}

} // namespace
