// SPDX-License-Identifier: MIT
#include "tests/cli/cli_case.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <filesystem>

#include "tests/support/acm_writer.h"

namespace dravix::testing {
namespace {

namespace fs = std::filesystem;

// Entries are made one at a time in the order of the case's list, so an entry that relies on
// another must come after it.
void Make(const ScratchDir& scratch, const CaseFile& entry) {
    const std::string path = scratch / entry.Path;
    // Parents are made on demand: "sub/x.acm" needs no Dir entry for "sub".
    fs::create_directories(fs::path(path).parent_path());
    switch (entry.Type) {
        case CaseFile::Kind::File:
            tools::WriteFile(path, entry.Bytes);
            break;
        case CaseFile::Kind::Directory:
            fs::create_directories(path);
            break;
        case CaseFile::Kind::Link:
            // The target is stored as written, so a relative one resolves from the link's own
            // directory, not from the scratch root.
            fs::create_symlink(entry.Target, path);
            break;
        case CaseFile::Kind::HardLink:
            // Unlike a symlink, a hard link needs its target to exist already, and that path is
            // taken from the scratch root.
            fs::create_hard_link(scratch / entry.Target, path);
            break;
    }
    // Set last, because a mode such as 0444 could block writing the content. Zero is a real mode;
    // only negative values leave the default.
    if (entry.Permissions >= 0) {
        fs::permissions(path, static_cast<fs::perms>(entry.Permissions), fs::perm_options::replace);
    }
}

// Zero marks give an empty string, which Lines still turns into a bare CR LF.
std::string Progress(int marks) { return std::string(static_cast<std::size_t>(marks), '#'); }

std::string Start(const std::string& input, const std::string& output, const std::string& echo, bool warning) {
    std::vector<std::string> lines = {kBanner, " Converting " + input + " to " + output + echo};
    if (warning) lines.push_back(kWarning);
    return Lines(lines);
}

}  // namespace

std::string Lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    return text;
}

std::string Converted(const std::string& input, const std::string& output, const std::string& echo, int marks,
                      std::int64_t bytesWritten, bool warning) {
    // With 1 mark and 8 bytes the text ends in "#", CR LF, "8 bytes written", CR LF.
    return Start(input, output, echo, warning) +
           Lines({Progress(marks), std::to_string(bytesWritten) + " bytes written"});
}

std::string Failed(const std::string& input, const std::string& output, const std::string& echo, int marks,
                   const std::string& message, bool warning) {
    return Start(input, output, echo, warning) + Lines({Progress(marks), "Error: " + message});
}

void RunCase(const CliCase& c) {
    ScratchDir scratch;
    for (const CaseFile& entry : c.Files) Make(scratch, entry);
    // Listed before the run, so the inputs are expected back unchanged.
    Tree expected = ListTree(scratch.Path());
    for (const CaseFile& output : c.Outputs) {
        ASSERT_EQ(output.Type, CaseFile::Kind::File) << "outputs are plain files";
        Entry entry;
        entry.Bytes = output.Bytes;
        // Assignment replaces an entry already listed, as when the run overwrites an existing
        // x.wav.
        expected[output.Path] = entry;
    }

    const RunResult result = RunProgram(scratch / c.Cwd, c.Args);
    // A hung or killed run ends the case here, before its console and status are compared.
    ASSERT_FALSE(result.TimedOut) << "the program hung";
    ASSERT_EQ(result.Signal, 0) << "the program was killed by signal " << result.Signal
                                << "; stderr: " << result.Stderr;
    EXPECT_EQ(Escaped(result.Stdout), Escaped(c.Console));
    EXPECT_EQ(result.ExitStatus, c.Status) << "stderr: " << result.Stderr;
    const std::string difference = DescribeDifference(expected, ListTree(scratch.Path()));
    EXPECT_TRUE(difference.empty()) << difference;
}

}  // namespace dravix::testing
