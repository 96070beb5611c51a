// SPDX-License-Identifier: MIT
// dravix-batch: many ACM files converted at once, each in the format its
// header states (or dravix's own with --classic), none of them lost.
#pragma once

#include <string>
#include <vector>

namespace dravix::batch {

inline constexpr int kExitConverted = 0;
inline constexpr int kExitSomeFailed = 1;
inline constexpr int kExitUsage = 2;

// Runs the program on its arguments (after its name); returns the exit
// status.
int RunBatch(const std::vector<std::string>& arguments);

// Writes "dravix-batch: MESSAGE" and a line end to standard error without
// allocating, so that even a failed allocation can be reported.
void ReportFailure(const char* message) noexcept;

}  // namespace dravix::batch
