// SPDX-License-Identifier: MIT
#include "programs/dravix-batch/plan.h"

#include <algorithm>
#include <map>
#include <string_view>

#include "programs/dravix-batch/batch_host.h"
#include "programs/dravix/front_end.h"

namespace dravix::batch {

namespace {

// Whether a name ends in extension (".acm"), in any letter case, after a
// name of its own.
bool HasExtension(const std::string& name, std::string_view extension) {
    // A name that is nothing but the extension does not count: ".acm" has 4 characters and fails,
    // while "A.ACM" has 5 and its tail is lowered to ".acm".
    if (name.size() <= extension.size()) return false;
    std::string tail = name.substr(name.size() - extension.size());
    for (char& c : tail) {
        // Lowers ASCII letters only, whatever the locale. The extension passed in must already be
        // in lower case.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return tail == extension;
}

}  // namespace

// Expects a bare file name: "dir/.acm" would pass, as the folder counts toward the length.
// HasWavExtension cuts the folder off itself and can take a path.
bool HasAcmExtension(const std::string& name) { return HasExtension(name, ".acm"); }
bool HasWavExtension(const std::string& name) { return HasExtension(NameOf(name), ".wav"); }

// Jobs follow the order of the inputs, and within a folder the sorted order of its entries. An
// entry that cannot be converted still becomes a job, with PlanError set, so that it is reported
// in its turn.
std::vector<Job> PlanJobs(const Options& options) {
    std::vector<Job> jobs;
    const std::string& outputDir = options.OutputDir;
    for (const auto& input : options.Inputs) {
        if (input == "-") {
            // The braces fill InputPath, BaseName, OutputPath and PlanError in that order.
            // OutputPath stays empty when the WAV goes to standard output.
            Job job{input, kStandardInputName, "", ""};
            if (!options.OutputFile.empty()) {
                job.OutputPath = options.OutputFile;
            } else if (!options.ToStandardOutput) {
                job.OutputPath = JoinPath(outputDir, OutputNameFor(kStandardInputName));
            }
            jobs.push_back(job);
            continue;
        }
        // An input named directly is taken whatever its extension; only entries found under a
        // folder are filtered by name.
        if (!IsFolder(input)) {
            Job job{input, BaseNameOf(input), "", ""};
            if (!options.OutputFile.empty()) {
                job.OutputPath = options.OutputFile;
            } else if (!options.ToStandardOutput) {
                job.OutputPath = JoinPath(outputDir, OutputNameFor(job.BaseName));
            }
            jobs.push_back(job);
            continue;
        }
        // The ACM files under the folder, the entries named like them that
        // are no regular files, and the folders that could not be read, in
        // name order, each keeping its path below the folder.
        struct Found {
            std::string Relative;
            std::string Message;  // "" for an ACM file
            bool Special = false;
        };
        std::vector<Found> found;
        WalkVisitor visit;
        visit.File = [&](const std::string& relative) {
            if (HasAcmExtension(NameOf(relative))) found.push_back({relative, ""});
        };
        visit.Special = [&](const std::string& relative) {
            if (HasAcmExtension(NameOf(relative))) found.push_back({relative, kNotRegularMessage, true});
        };
        visit.Failed = [&](const std::string& relative, const std::string& message) {
            // Not filtered by name, since an unreadable folder need not end in .acm. An empty
            // message is replaced because an empty Message marks a file to convert.
            found.push_back({relative, message.empty() ? "cannot be read" : message});
        };
        WalkFiles(input, visit);
        // Failures count as found, so an unreadable folder is reported with its own message and
        // not as one without ACM files.
        if (found.empty()) {
            // A mistyped path must not look like a success.
            jobs.push_back(Job{input, "", "", kNoAcmFilesMessage});
            continue;
        }
        // The order also decides which of two files with the same output keeps it in the last
        // loop.
        std::sort(found.begin(), found.end(),
                  [](const Found& a, const Found& b) { return PathLess(a.Relative, b.Relative); });
        for (const auto& [relative, message, special] : found) {
            // An empty relative path stands for INPUT itself.
            const std::string path = relative.empty() ? input : JoinPath(input, relative);
            if (!message.empty()) {
                Job job{path, "", "", message};
                job.Special = special;
                jobs.push_back(job);
                continue;
            }
            const std::string name = NameOf(relative);
            Job job{path, name, "", ""};
            if (!options.OutputFile.empty()) {
                job.OutputPath = options.OutputFile;
            } else if (!options.ToStandardOutput) {
                // Keeps the path below INPUT: for "in" holding "a/b.acm" and the output folder
                // "out", the WAV goes into "out/a".
                job.OutputPath = JoinPath(JoinPath(outputDir, FolderOf(relative)), OutputNameFor(name));
            }
            jobs.push_back(job);
        }
    }
    // Two inputs that would make the same WAV: the first one has it.
    std::map<std::string, std::string> owners;
    for (auto& job : jobs) {
        // Jobs without an output path must be passed over, or they would all clash on the empty
        // one.
        if (job.OutputPath.empty() || !job.PlanError.empty()) continue;
        // emplace leaves an existing entry as it is, so it->second names the input that claimed
        // the path first. With a single OutputFile and a folder of several ACM files, all but the
        // first get this error.
        const auto [it, added] = owners.emplace(PathKey(job.OutputPath), job.InputPath);
        if (!added) job.PlanError = job.OutputPath + " is also the output of " + it->second;
    }
    return jobs;
}

// For "out/a.wav", process 812 and number 3 the name is ".a.wav.812-3.tmp" in "out"; attempt 2
// makes it ".a.wav.812-3-2.tmp". Staying in the target's folder lets a rename put the file in
// place without copying it to another file system.
std::string TemporaryName(const std::string& target, std::uint64_t processId, std::uint64_t number, unsigned attempt) {
    std::string name = ".";
    name += NameOf(target);
    name += '.';
    name += std::to_string(processId);
    name += '-';
    name += std::to_string(number);
    if (attempt > 0) {
        name += '-';
        name += std::to_string(attempt);
    }
    name += ".tmp";
    return JoinPath(FolderOf(target), name);
}

}  // namespace dravix::batch
