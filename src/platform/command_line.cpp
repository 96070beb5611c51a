// SPDX-License-Identifier: MIT
#include "platform/command_line.h"

#include <utility>

namespace dravix::platform {
namespace {

// Cuts a line into words in one pass from left to right: blanks are skipped, then characters are
// gathered up to the next blank outside quotes.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view line) {
    std::vector<std::string> words;
    std::size_t i = 0;
    for (;;) {
        while (i < line.size() && IsBlank(line[i])) ++i;
        if (i == line.size()) break;
        std::string word;
        bool quoted = false;
        for (; i < line.size() && (quoted || !IsBlank(line[i])); ++i) {
            if (line[i] == '"') {
                quoted = !quoted;
            } else {
                word += line[i];
            }
        }
        // Added even when empty: a bare pair of quotes gives an empty argument.
        words.push_back(std::move(word));
    }
    return words;
}

}  // namespace dravix::platform
