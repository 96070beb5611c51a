// SPDX-License-Identifier: MIT
#include "programs/dravix-batch/options.h"

#include <charconv>
#include <limits>
#include <string_view>

namespace dravix::batch {
namespace {

// Turns the argument list into an Options value or raises UsageError. ParseOptions walks the
// arguments once and sorts each into an input, the "--" marker, a long option or a group of short
// letters. Long names are resolved by FindLong and letters by a scan of kOptions; either way the
// entry found goes to Apply with its value. Apply chooses by the long name, so both spellings of
// an option end in the same branch. Checks that involve several options wait until the last
// argument is read, so the order on the command line does not affect them.
struct OptionEntry {
    char Short;  // 0: long only
    std::string_view Long;
    bool TakesValue;
};

// Each long name needs a branch in Apply with the same spelling, since Apply passes over a name it
// does not know without an error. A new name can also make a prefix ambiguous that was accepted
// before: "--r" already fits both rate and rus.
constexpr OptionEntry kOptions[] = {
    {'o', "output", true}, {'j', "jobs", true},        {'f', "force", false}, {0, "fail-fast", false},
    {0, "sync", false},    {'q', "quiet", false},      {0, "channels", true}, {0, "rate", true},
    {0, "classic", false}, {0, "classic-mono", false}, {0, "levcorp", false}, {0, "rus", false},
    {0, "info", false},    {0, "json", false},         {'h', "help", false},  {'V', "version", false},
};

// The whole text must be one decimal number. from_chars skips no blanks and takes no plus sign,
// and it stops at the first foreign character, so "4x" leaves ptr short of end and is refused; a
// number too large for 64 bits comes back as an error. Both bounds are inclusive, and the callers'
// narrowing casts rely on them.
std::uint64_t Number(const std::string& option, const std::string& text, std::uint64_t low, std::uint64_t high) {
    std::uint64_t value = 0;
    const auto end = text.data() + text.size();
    const auto [ptr, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || ptr != end || value < low || value > high) {
        throw UsageError{"invalid value '" + text + "' for " + option + " (a number from " + std::to_string(low) +
                         " to " + std::to_string(high) + ")"};
    }
    return value;
}

// name is the option as typed ("-j" or "--jo") and serves the messages only. A repeated option
// overwrites the earlier one: "-j2 -j4" leaves 4.
void Apply(const OptionEntry& entry, const std::string& name, const std::string& value, Options& options) {
    const std::string_view o = entry.Long;
    if (o == "output") {
        if (value.empty()) throw UsageError{"the folder of " + name + " is empty"};
        // Assigned rather than only set to true, so that in "-o - -o out" the later folder also
        // takes back the choice of standard output.
        options.ToStandardOutput = value == "-";
        options.OutputDir = value;
    } else if (o == "jobs") {
        // The lower bound keeps out 0, which in Jobs means that no number was asked for.
        options.Jobs = static_cast<unsigned>(Number(name, value, 1, 1024));
    } else if (o == "force") {
        options.Force = true;
    } else if (o == "fail-fast") {
        options.FailFast = true;
    } else if (o == "sync") {
        options.Sync = true;
    } else if (o == "quiet") {
        options.Quiet = true;
    } else if (o == "channels") {
        options.Channels = static_cast<std::uint16_t>(Number(name, value, 1, 255));
    } else if (o == "rate") {
        options.Rate = static_cast<std::uint32_t>(Number(name, value, 1, 1000000));
    } else if (o == "classic") {
        options.Classic = true;
    } else if (o == "classic-mono") {
        // Classic is set as well, so the check against --channels and --rate in ParseOptions needs
        // to test one flag only.
        options.Classic = true;
        options.ClassicMono = true;
    } else if (o == "levcorp") {
        // Shares its field with --rus: given both, the later one holds.
        options.Variant = RawBlocks::Bits16;
    } else if (o == "rus") {
        options.Variant = RawBlocks::Bits8;
    } else if (o == "info") {
        options.Info = true;
    } else if (o == "json") {
        options.Json = true;
    } else if (o == "help") {
        options.Help = true;
    } else if (o == "version") {
        options.Version = true;
    }
}

// The long option that "--name" designates: its full name, or a prefix of
// exactly one long name ("--for" for "--force"); a prefix of several is
// refused, unless it is one of them in full ("--classic").
const OptionEntry* FindLong(const std::string& name) {
    // The name must begin with two dashes; ParseOptions has tested that before it calls.
    const std::string_view wanted = std::string_view(name).substr(2);
    const OptionEntry* found = nullptr;
    std::string candidates;
    std::size_t count = 0;
    for (const auto& entry : kOptions) {
        // A full match returns at once and drops any candidates gathered so far, so the order of
        // the table does not matter.
        if (entry.Long == wanted) return &entry;
        // An empty name would be a prefix of every entry. "--=x" arrives here as "--" and is
        // refused as unknown instead.
        if (!wanted.empty() && entry.Long.substr(0, wanted.size()) == wanted) {
            found = &entry;
            candidates += std::string(count == 0 ? " " : ", ") + "--" + std::string(entry.Long);
            // For "--r" the text grows to " --rate, --rus"; its leading space follows "it could
            // be" in the message.
            ++count;
        }
    }
    if (count == 0) throw UsageError{"unknown option " + name};
    if (count > 1) throw UsageError{"option " + name + " is ambiguous; it could be" + candidates};
    return found;
}

}  // namespace

// Example: "-fj4 a.acm --rate=8000" sets Force, Jobs to 4 and Rate to 8000, and leaves a.acm as
// the one input.
Options ParseOptions(const std::vector<std::string>& arguments) {
    Options options;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // A lone "-" is an input (standard input), and so is an empty argument. After "--" even
        // "-x" is taken as a file name.
        if (optionsEnded || argument == "-" || argument.size() < 2 || argument[0] != '-') {
            options.Inputs.push_back(argument);
            continue;
        }
        if (argument == "--") {
            optionsEnded = true;
            continue;
        }
        // The value of an option that takes one: joined, or the next argument.
        const auto valueOf = [&](const std::string& name, std::optional<std::string> joined) {
            // A joined value may be empty: "--output=" yields an empty text and does not reach for
            // the next argument.
            if (joined) return *joined;
            if (i + 1 >= arguments.size()) throw UsageError{"option " + name + " needs a value"};
            // Moves the loop's own index, so the value is not read again as an argument. It is
            // taken whatever it looks like: in "-j -f" the value is "-f", which Number refuses.
            return arguments[++i];
        };
        if (argument[1] == '-') {
            // Only the first equals sign splits, so "--output=a=b" names the folder "a=b". Without
            // one, substr takes the whole argument as the name.
            const auto equals = argument.find('=');
            const std::string name = argument.substr(0, equals);
            const OptionEntry* found = FindLong(name);
            std::optional<std::string> joined;
            if (equals != std::string::npos) joined = argument.substr(equals + 1);
            // Refuses "--quiet=" too, since an empty joined text still counts as given.
            if (!found->TakesValue && joined) throw UsageError{"option " + name + " takes no value"};
            Apply(*found, name, found->TakesValue ? valueOf(name, joined) : std::string(), options);
            continue;
        }
        // Letters without a value are applied one by one; the first that takes a value ends the
        // group. In "-qj4" the q is applied and "4" goes to j. An equals sign is not skipped here:
        // "-j=4" passes "=4", which is no number.
        for (std::size_t k = 1; k < argument.size(); ++k) {
            const OptionEntry* found = nullptr;
            for (const auto& entry : kOptions) {
                if (entry.Short != 0 && entry.Short == argument[k]) found = &entry;
            }
            const std::string name = std::string("-") + argument[k];
            if (found == nullptr) throw UsageError{"unknown option " + name};
            if (!found->TakesValue) {
                Apply(*found, name, std::string(), options);
                continue;
            }
            std::optional<std::string> joined;
            if (k + 1 < argument.size()) joined = argument.substr(k + 1);
            Apply(*found, name, valueOf(name, joined), options);
            // The rest of the argument was the value, or the next argument was, so no letters are
            // left to read.
            break;
        }
    }
    // Ahead of the checks below, so that "--help" works without an input. A bad option anywhere on
    // the line has already raised by now.
    if (options.Help || options.Version) return options;
    if (options.Inputs.empty()) throw UsageError{"no input given"};
    if (options.ToStandardOutput && options.Inputs.size() != 1) {
        throw UsageError{"-o - writes one WAV to standard output: give exactly one input"};
    }
    std::size_t stdinCount = 0;
    // A "-" given after "--" counts as well, as PlanJobs reads it as standard input in either
    // place.
    for (const auto& input : options.Inputs) stdinCount += input == "-" ? 1u : 0u;
    if (stdinCount > 1) throw UsageError{"standard input (-) can be read only once"};
    if (options.Classic && (options.Channels || options.Rate)) {
        throw UsageError{"--classic and --classic-mono fix the format: no --channels or --rate with them"};
    }
    if (options.Json && !options.Info) throw UsageError{"--json goes with --info"};
    return options;
}

// Names, defaults and rules are written out by hand here, so a change to kOptions or to the checks
// in ParseOptions has to be repeated in this text.
std::string HelpText() {
    return "Usage: dravix-batch [OPTION]... INPUT...\n"
           "Converts ACM files to 16-bit PCM WAV files. Each INPUT is an ACM file, a folder\n"
           "(searched recursively for files ending in .acm, in any letter case), a named\n"
           "pipe or device (read as a stream), or - for standard input (written as\n"
           "stdin.wav). A block that stops on a bad code damages the rest of its stream:\n"
           "from there the WAV holds silence, and the file is reported as damaged.\n"
           "\n"
           "Output:\n"
           "  -o, --output=DIR   write the WAV files under DIR (default: the current folder);\n"
           "                     files found under a folder INPUT keep their relative path;\n"
           "                     -o NAME.wav (not a folder) is the one input's WAV file;\n"
           "                     -o - writes the one input's WAV to standard output\n"
           "  -f, --force        replace existing WAV files (never an input file)\n"
           "      --sync         flush each file and its folder to the disk\n"
           "Format (default: channels and rate as each file's header states them):\n"
           "      --channels=N   state N channels\n"
           "      --rate=HZ      state HZ samples per second\n"
           "      --classic      the bytes dravix makes: two channels at 22050 Hz\n"
           "      --classic-mono the bytes of dravix's mono option: one channel at 22050 Hz\n"
           "      --levcorp      sound effects of the Levcorp localization (mono with --classic)\n"
           "      --rus          sound effects of the RUS localization (mono with --classic)\n"
           "Running:\n"
           "  -j, --jobs=N       convert N files at a time (default: the usable processors)\n"
           "      --fail-fast    stop at the first file that fails\n"
           "  -q, --quiet        no progress line and no summary\n"
           "      --info         convert nothing: print each input's header as a table\n"
           "      --json         with --info: one JSON object per line\n"
           "  -h, --help         print this help and exit\n"
           "  -V, --version      print the version and exit\n"
           "\n"
           "Exit status: 0 when every file was converted (or skipped because its WAV\n"
           "exists or it is not a regular file), 1 when some failed or was damaged (its WAV\n"
           "is kept) or a folder holds no ACM file, 2 for a usage error, 130 or 143 when\n"
           "stopped by SIGINT or SIGTERM.\n";
}

}  // namespace dravix::batch
