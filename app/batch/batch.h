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

}  // namespace dravix::batch
