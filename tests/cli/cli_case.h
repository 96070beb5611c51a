// SPDX-License-Identifier: MIT
// A command-line case: the files to make, the arguments, and what the run
// must leave: the exact console bytes, the exit status and the files.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tests/cli/program_run.h"
#include "tests/support/expected_wav.h"

namespace dravix::testing {

struct CaseFile {
    enum class Kind { File, Directory, Link, HardLink } Type = Kind::File;
    std::string Path;                 // relative to the scratch directory
    std::vector<std::uint8_t> Bytes;  // a file's content
    std::string Target;               // a link's target; a hard link's existing path
    int Permissions = -1;             // POSIX permission bits set after making it
};

inline CaseFile MakeCaseFile(CaseFile::Kind kind, std::string path, std::vector<std::uint8_t> bytes,
                             std::string target) {
    CaseFile entry;
    entry.Type = kind;
    entry.Path = std::move(path);
    entry.Bytes = std::move(bytes);
    entry.Target = std::move(target);
    return entry;
}
inline CaseFile File(std::string path, std::vector<std::uint8_t> bytes) {
    return MakeCaseFile(CaseFile::Kind::File, std::move(path), std::move(bytes), {});
}
inline CaseFile Dir(std::string path) { return MakeCaseFile(CaseFile::Kind::Directory, std::move(path), {}, {}); }
inline CaseFile Link(std::string path, std::string target) {
    return MakeCaseFile(CaseFile::Kind::Link, std::move(path), {}, std::move(target));
}
inline CaseFile HardLink(std::string path, std::string existing) {
    return MakeCaseFile(CaseFile::Kind::HardLink, std::move(path), {}, std::move(existing));
}

inline CaseFile WithPermissions(CaseFile entry, int permissions) {
    entry.Permissions = permissions;
    return entry;
}
inline CaseFile ReadOnly(CaseFile entry) { return WithPermissions(std::move(entry), 0444); }

struct CliCase {
    CliCase(std::string name, std::vector<CaseFile> files, std::vector<std::string> args, std::string console,
            int status, std::vector<CaseFile> outputs, std::string cwd = "")
        : Name(std::move(name)),
          Files(std::move(files)),
          Args(std::move(args)),
          Console(std::move(console)),
          Status(status),
          Outputs(std::move(outputs)),
          Cwd(std::move(cwd)) {}

    std::string Name;               // the test's name; "Posix..." for POSIX-only cases
    std::vector<CaseFile> Files;    // made first; they must be left as they were
    std::vector<std::string> Args;  // the program's arguments
    std::string Console;            // the exact bytes on standard output
    int Status = 0;                 // the exit status
    // Files that the run writes (or replaces), besides those made first.
    std::vector<CaseFile> Outputs;
    std::string Cwd;  // where the program runs, relative to the scratch directory
};

inline void PrintTo(const CliCase& c, std::ostream* out) { *out << c.Name; }

// Makes the files, runs the program and checks console, status and files.
void RunCase(const CliCase& c);

// Console text: each line followed by CR LF.
std::string Lines(const std::vector<std::string>& lines);

inline const std::string kBanner = "Dravix v1.32";

// The console of a conversion that completes: the converting line with the
// option's echo, the warning when the stream asks for it, one "#" per
// buffer written and the total.
std::string Converted(const std::string& input, const std::string& output, const std::string& echo, int marks,
                      std::int64_t bytesWritten, bool warning = false);
// The console of a conversion that fails with the message.
std::string Failed(const std::string& input, const std::string& output, const std::string& echo, int marks,
                   const std::string& message, bool warning = false);

// The program's exit statuses: success (and usage), and an error reported.
inline constexpr int kOk = 0;
inline constexpr int kError = 1;

inline const std::string kWarning = "Warning: this ACM is probably from some localization. Try -l or -r options.";
inline const std::string kNotAcm = "File does not appear to be a valid ACM file";
inline const std::string kSameFile = "The output file would replace the input file";
inline const std::string kTooLarge = "Sample count too large (the sound must hold fewer than 1073741824 samples)";

}  // namespace dravix::testing
