// SPDX-License-Identifier: MIT
#include "programs/dravix-batch/plan.h"

#include <algorithm>
#include <map>

#include "programs/dravix-batch/batch_host.h"
#include "programs/dravix/front_end.h"

namespace dravix::batch {

bool HasAcmExtension(const std::string& name) {
    if (name.size() < 5) return false;  // a name of its own before ".acm"
    std::string tail = name.substr(name.size() - 4);
    for (char& c : tail) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return tail == ".acm";
}

std::vector<Job> PlanJobs(const Options& options) {
    std::vector<Job> jobs;
    const std::string& outputDir = options.OutputDir;
    for (const auto& input : options.Inputs) {
        if (input == "-") {
            Job job{input, kStandardInputName, "", ""};
            if (!options.ToStandardOutput) job.OutputPath = JoinPath(outputDir, OutputNameFor(kStandardInputName));
            jobs.push_back(job);
            continue;
        }
        if (!IsFolder(input)) {
            Job job{input, BaseNameOf(input), "", ""};
            if (!options.ToStandardOutput) job.OutputPath = JoinPath(outputDir, OutputNameFor(job.BaseName));
            jobs.push_back(job);
            continue;
        }
        // The ACM files under the folder and the folders that could not be
        // read, in name order, each keeping its path below the folder.
        std::vector<std::pair<std::string, std::string>> found;  // relative path, message
        WalkVisitor visit;
        visit.File = [&](const std::string& relative) {
            if (HasAcmExtension(NameOf(relative))) found.emplace_back(relative, "");
        };
        visit.Failed = [&](const std::string& relative, const std::string& message) {
            found.emplace_back(relative, message.empty() ? "cannot be read" : message);
        };
        WalkFiles(input, visit);
        std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return PathLess(a.first, b.first); });
        for (const auto& [relative, message] : found) {
            const std::string path = relative.empty() ? input : JoinPath(input, relative);
            if (!message.empty()) {
                jobs.push_back(Job{path, "", "", message});
                continue;
            }
            const std::string name = NameOf(relative);
            Job job{path, name, "", ""};
            if (!options.ToStandardOutput) {
                job.OutputPath = JoinPath(JoinPath(outputDir, FolderOf(relative)), OutputNameFor(name));
            }
            jobs.push_back(job);
        }
    }
    // Two inputs that would make the same WAV: the first one has it.
    std::map<std::string, std::string> owners;
    for (auto& job : jobs) {
        if (job.OutputPath.empty() || !job.PlanError.empty()) continue;
        const auto [it, added] = owners.emplace(PathKey(job.OutputPath), job.InputPath);
        if (!added) job.PlanError = job.OutputPath + " is also the output of " + it->second;
    }
    return jobs;
}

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
