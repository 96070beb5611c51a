// SPDX-License-Identifier: MIT
// The command line of dravix-batch, in the usual GNU style: short options
// (which may be grouped, "-fq", and take their value joined or apart,
// "-j4" or "-j 4"), long options ("--jobs=4" or "--jobs 4", or any prefix
// that names one of them alone: "--for" for "--force"), options and inputs
// in any order, and "--" to end the options.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "decode/fillers.h"

namespace dravix::batch {

struct Options {
    std::vector<std::string> Inputs;
    std::string OutputDir = ".";
    bool ToStandardOutput = false;  // -o -
    // -o NAME.wav (any letter case) that is not an existing folder: the
    // one input's WAV file (set when the run starts).
    std::string OutputFile;
    unsigned Jobs = 0;  // 0: the usable processors
    bool Force = false;
    bool FailFast = false;
    bool Sync = false;
    bool Quiet = false;
    std::optional<std::uint16_t> Channels;
    std::optional<std::uint32_t> Rate;
    bool Classic = false;      // dravix's fixed format
    bool ClassicMono = false;  // dravix's -m
    RawBlocks Variant = RawBlocks::None;
    bool Info = false;
    bool Json = false;
    bool Help = false;
    bool Version = false;
};

// Raised for a command line that cannot be run; the message says why.
struct UsageError {
    std::string Message;
};

// Reads the arguments (after the program's name); raises UsageError.
Options ParseOptions(const std::vector<std::string>& arguments);

// The text of --help.
std::string HelpText();

}  // namespace dravix::batch
