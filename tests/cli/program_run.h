// SPDX-License-Identifier: MIT
// Runs the real dravix program in a scratch directory and looks at what it
// left behind: the exact bytes on standard output, the exit status, and
// every file, directory and link under the scratch directory.
//
// The program is found through the environment:
//   DRAVIX_EXE      the program to run (default: the dravix built alongside)
//   DRAVIX_WRAPPER  words put in front of it, for instance "wine" to run a
//                   Windows build; the command becomes WRAPPER EXE ARGS
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/support/scratch_dir.h"
#include "tests/support/visible_text.h"

namespace dravix::testing {

enum class StdoutMode {
    Capture,  // a pipe whose bytes are collected
    Closed,   // descriptor 1 is not open
    DevFull,  // descriptor 1 is /dev/full: every write fails for want of space
};

struct RunResult {
    std::string Stdout;
    std::string Stderr;
    int ExitStatus = -1;  // the status the program ended with
    int Signal = 0;       // the signal that ended it, 0 when it exited
    bool TimedOut = false;
};

// The command line before the program's own arguments.
std::vector<std::string> ProgramCommand();

struct RunOptions {
    StdoutMode Stdout = StdoutMode::Capture;
    std::uint64_t FileSizeLimit = 0;      // above 0: the largest file the program may write
    std::uint64_t AddressSpaceLimit = 0;  // above 0: the program's memory limit in bytes
};

// Runs the program with the arguments in the directory cwd. A run that has
// not ended after several minutes is killed (a hang is a failure).
RunResult RunProgram(const std::string& cwd, const std::vector<std::string>& arguments, const RunOptions& options = {});

// One entry under a directory, without following links.
struct Entry {
    enum class Kind { File, Directory, Link } Type = Kind::File;
    std::vector<std::uint8_t> Bytes;  // a file's content
    std::string Target;               // a link's target
    friend bool operator==(const Entry&, const Entry&) = default;
};
using Tree = std::map<std::string, Entry>;  // keyed by path relative to the root

Tree ListTree(const std::string& root);

// A description of the first difference of two trees, empty when equal.
std::string DescribeDifference(const Tree& expected, const Tree& actual);

}  // namespace dravix::testing
