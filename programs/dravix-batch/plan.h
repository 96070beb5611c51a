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
    // with the same WAV, a folder without ACM files); the message is
    // reported in its place.
    std::string PlanError;
    // An entry of a folder named *.acm that is not a regular file: never
    // opened, reported (PlanError) and counted as skipped.
    bool Special = false;
};

inline constexpr const char* kNotRegularMessage = "not a regular file, skipped";
inline constexpr const char* kNoAcmFilesMessage = "no ACM files found";

// Whether a name ends in ".wav", in any letter case.
bool HasWavExtension(const std::string& name);

// The base name that standard input is converted under.
inline constexpr const char* kStandardInputName = "stdin.acm";

// Whether a file name ends in ".acm", in any letter case.
bool HasAcmExtension(const std::string& name);

std::vector<Job> PlanJobs(const Options& options);

}  // namespace dravix::batch
