// SPDX-License-Identifier: MIT
// Splitting a Windows command line into the program's arguments: blanks
// separate, double quotes group and vanish.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/command_line.h"

namespace dravix::platform {
namespace {

struct SplitCase {
    // Ends up as the last part of the test's name, so GoogleTest needs it unique in the table and
    // made of letters, digits and underscores.
    const char* Name;
    const char* Line;
    // The program name counts as the first word. An empty list expects no words at all, which
    // differs from a list holding one empty string.
    std::vector<std::string> Words;
};

class SplitCommandLineTest : public testing::TestWithParam<SplitCase> {};

// Comparing whole vectors checks the number of words, their order and their text at once.
TEST_P(SplitCommandLineTest, GivesTheWords) { EXPECT_EQ(SplitCommandLine(GetParam().Line), GetParam().Words); }

// In BackslashBeforeQuote the backslash stays and the quote still closes, so -m is a word of its
// own; under the usual Windows argument rules, \" would be a literal quote and the word would run
// on.
const SplitCase kSplitCases[] = {
    {"Empty", "", {}},
    {"OnlyBlanks", " \t  ", {}},
    {"NameOnly", "dravix.exe", {"dravix.exe"}},
    {"PathAndOption", "dravix C:\\snd\\x.acm -m", {"dravix", "C:\\snd\\x.acm", "-m"}},
    {"RunsOfBlanksAndTabs", "  dravix \t x.acm\t\t-l  ", {"dravix", "x.acm", "-l"}},
    {"QuotedProgramName", "\"C:\\Program Files\\dravix.exe\" x.acm", {"C:\\Program Files\\dravix.exe", "x.acm"}},
    {"QuotedPathWithBlanks", "dravix \"a b.acm\" -m", {"dravix", "a b.acm", "-m"}},
    {"QuotesInsideAWord", "dravix a\"b c\"d", {"dravix", "ab cd"}},
    {"QuotedStretchThenWord", "dravix \"C:\\my snd\"\\x.acm", {"dravix", "C:\\my snd\\x.acm"}},
    {"EmptyQuotesAreAnEmptyArgument", "dravix \"\" -m", {"dravix", "", "-m"}},
    {"AdjacentQuotedStretches", "dravix \"a\"\"b\"", {"dravix", "ab"}},
    {"OpenQuoteRunsToTheEnd", "dravix \"a b -m", {"dravix", "a b -m"}},
    // Backslashes are path separators, never escapes.
    {"BackslashBeforeQuote", "dravix \"C:\\a b\\\" -m", {"dravix", "C:\\a b\\", "-m"}},
    {"TabInsideQuotes", "dravix \"a\tb\"", {"dravix", "a\tb"}},
};

INSTANTIATE_TEST_SUITE_P(Lines, SplitCommandLineTest, testing::ValuesIn(kSplitCases),
                         [](const testing::TestParamInfo<SplitCase>& param) { return std::string(param.param.Name); });

}  // namespace
}  // namespace dravix::platform
