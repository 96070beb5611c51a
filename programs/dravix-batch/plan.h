// SPDX-License-Identifier: MIT
// The files of a batch: each INPUT expanded (a folder into the ACM files
// under it, in name order), each given the path of its WAV file.
#pragma once

#include <string>
#include <vector>

#include "programs/dravix-batch/options.h"

namespace dravix::batch {

struct Job {
    std::string InputPath;   // as the messages name it; "-" for standard input
    std::string BaseName;    // the name the WAV's INFO list states
    std::string OutputPath;  // empty with -o -
    // Set when the job cannot even start (an unreadable folder, two inputs
    // with the same WAV); the message is reported in its place.
    std::string PlanError;
};

// The base name that standard input is converted under.
inline constexpr const char* kStandardInputName = "stdin.acm";

// Whether a file name ends in ".acm", in any letter case.
bool HasAcmExtension(const std::string& name);

std::vector<Job> PlanJobs(const Options& options);

}  // namespace dravix::batch
