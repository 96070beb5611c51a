// SPDX-License-Identifier: MIT
// Splitting a whole command line into arguments, for hosts that hand the
// program one line of text instead of a ready list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dravix::platform {

// Splits a command line at blanks (spaces and tabs). A stretch between
// double quotes may contain blanks; the quotes themselves are dropped and do
// not end the argument they stand in (a"b c"d is the one argument ab cd).
// A quote left open runs to the end of the line. The program's name is the
// first element, like every other word of the line.
std::vector<std::string> SplitCommandLine(std::string_view line);

}  // namespace dravix::platform
