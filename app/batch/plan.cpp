#include "app/batch/plan.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>

#include "app/front_end.h"

namespace fs = std::filesystem;

namespace dravix::batch {
namespace {

// The ACM files under a folder, relative to it, in name order.
std::vector<fs::path> AcmFilesUnder(const fs::path& folder, std::error_code& error) {
    std::vector<fs::path> found;
    // Links to folders are not followed (a link back up would never end);
    // links to files are taken like the files.
    fs::recursive_directory_iterator it(folder, fs::directory_options::none, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        std::error_code ignored;
        if (!it->is_regular_file(ignored)) continue;
        if (!HasAcmExtension(it->path().filename().string())) continue;
        found.push_back(it->path().lexically_relative(folder));
    }
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace

bool HasAcmExtension(const std::string& name) {
    if (name.size() < 5) return false;  // a name of its own before ".acm"
    std::string tail = name.substr(name.size() - 4);
    for (char& c : tail) {
        // Folds ASCII letters only, so the result does not depend on the locale.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return tail == ".acm";
}

std::vector<Job> PlanJobs(const Options& options) {
    std::vector<Job> jobs;
    const fs::path outputDir(options.OutputDir);
    for (const auto& input : options.Inputs) {
        if (input == "-") {
            Job job{input, kStandardInputName, "", ""};
            if (!options.ToStandardOutput) {
                job.OutputPath = (outputDir / OutputNameFor(kStandardInputName)).string();
            }
            jobs.push_back(job);
            continue;
        }
        std::error_code error;
        if (!fs::is_directory(input, error)) {
            Job job{input, BaseNameOf(input), "", ""};
            if (!options.ToStandardOutput) job.OutputPath = (outputDir / OutputNameFor(job.BaseName)).string();
            jobs.push_back(job);
            continue;
        }
        const auto files = AcmFilesUnder(input, error);
        if (error) {
            jobs.push_back(Job{input, "", "", error.message()});
            continue;
        }
        for (const auto& relative : files) {
            const std::string name = relative.filename().string();
            Job job{(fs::path(input) / relative).string(), name, "", ""};
            if (!options.ToStandardOutput) {
                job.OutputPath = (outputDir / relative.parent_path() / OutputNameFor(name)).string();
            }
            jobs.push_back(job);
        }
    }
    // Two inputs that would make the same WAV: the first one has it.
    std::map<std::string, std::string> owners;
    for (auto& job : jobs) {
        if (job.OutputPath.empty() || !job.PlanError.empty()) continue;
        const std::string key = fs::path(job.OutputPath).lexically_normal().string();
        const auto [it, added] = owners.emplace(key, job.InputPath);
        if (!added) job.PlanError = job.OutputPath + " is also the output of " + it->second;
    }
    return jobs;
}

}  // namespace dravix::batch
