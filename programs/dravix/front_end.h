// SPDX-License-Identifier: MIT
// The front end: the command line, the console dialogue and the exit
// status of one run.
#pragma once

#include <string>
#include <vector>

namespace dravix {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;

// The part of a path after its last "\", ":" or "/".
std::string BaseNameOf(const std::string& path);
// The base name with its last extension replaced by ".wav" (or ".wav"
// appended when it has none).
std::string OutputNameFor(const std::string& baseName);

// Runs the program on its arguments (after the program's name) and returns
// the exit status: 0 for a completed conversion and for the usage text, 1
// after an error.
int RunDravix(const std::vector<std::string>& arguments);

}  // namespace dravix
