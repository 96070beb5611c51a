// SPDX-License-Identifier: MIT
// Console bytes made readable for failure messages: "\r" shown as such,
// each "\n" shown and kept, so that a mismatch reads line by line.
#pragma once

#include <string>

namespace dravix::testing {

inline std::string Escaped(const std::string& bytes) {
    std::string out;
    for (const char c : bytes) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n\n";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace dravix::testing
