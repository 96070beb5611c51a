// SPDX-License-Identifier: MIT
// dravix-encode: reads a sound file (WAV, AIFF, FLAC, Ogg and whatever else
// libsndfile reads), converts it to 16-bit samples and writes an ACM file.
//
//   dravix-encode [options] IN [OUT.acm]
//
// Without OUT the output is IN's base name with the extension .acm, in the
// current directory. The input is never overwritten.
#include <sndfile.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "encoder/acm_encoder.h"
#include "platform/error.h"
#include "platform/host.h"

namespace {

using dravix::encoder::EncodeMode;
using dravix::encoder::EncoderOptions;

// Converts one sound file into one ACM file per run. ParseArguments settles the options and both
// paths and ends the process itself for help (status 0) or a usage error (status 2). Run then
// checks that the output is not the input, reads the whole sound into memory, encodes it there and
// only afterwards creates the output, so a failed read or encode leaves an existing output file as
// it was. Failures in Run travel as exceptions to main, which prints them and returns 1.
constexpr const char* kUsage =
    "Usage: dravix-encode [options] IN [OUT.acm]\n"
    "  --step N         quality step (AmpStep), 1 to 32767; smaller is better\n"
    "                   (default: the finest step that keeps to about 4 bits/sample)\n"
    "  --hq             high quality: the finest step that keeps to about 6 bits/sample\n"
    "  --levels L       transform levels, 0 to 15, or auto (default): the depth\n"
    "                   that codes the sound best without turning it down\n"
    "  --rows R         rows per block, 1 to 4095 (default: 1024 samples a block,\n"
    "                   at least 16 rows; the smallest file in --lossless)\n"
    "  --lossless       every sample exact (levels 0)\n"
    "  --near-lossless  no sample off by more than 1 (levels 1, step 1)\n"
    "  --sfad N         put an SFAD prefix of N bytes in front of the stream\n"
    "  --quiet          print nothing but errors\n"
    "The input is read through libsndfile and converted to 16 bits; several\n"
    "channels are coded as the interleaved stream.\n";

// Output is filled in even when the command line names none, so Run can rely on both paths.
struct Arguments {
    EncoderOptions Options;
    bool Quiet = false;
    std::string Input;
    std::string Output;
};

// value may be overwritten even when the result is false: "12x" stores 12 and fails because
// characters are left over. Callers use it only after a true result. An empty text is an error,
// and "-5" parses but falls below the low bound.
bool ParseNumber(std::string_view text, long long low, long long high, long long& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && value >= low && value <= high;
}

// Does not return, so the callers go on without a value to hand back or an else branch. Status 2
// keeps usage errors apart from the 1 that main returns for a failed run.
[[noreturn]] void UsageError(const std::string& message) {
    std::fprintf(stderr, "dravix-encode: %s\n%s", message.c_str(), kUsage);
    std::exit(2);
}

Arguments ParseArguments(int argc, char** argv) {
    Arguments args;
    std::vector<std::string> positional;
    // These three record what was given, for the check on conflicts after the loop; the option
    // values alone could not tell a default from an explicit choice.
    bool modeSet = false;
    bool stepSet = false;
    bool levelsSet = false;
    // Takes the index by reference so that the loop steps over the value. The next argument is
    // taken even if it looks like an option: "--step --hq" tries to read "--hq" as a number and
    // fails.
    const auto value = [&](int& i, std::string_view name) -> std::string_view {
        if (i + 1 >= argc) UsageError(std::string(name) + " needs a value");
        return argv[++i];
    };
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        long long n = 0;
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (arg == "--step") {
            if (!ParseNumber(value(i, arg), 1, 32767, n)) UsageError("--step takes 1 to 32767");
            args.Options.Step = static_cast<int>(n);
            stepSet = true;
        } else if (arg == "--hq") {
            // Writes the same field as --step, so the later of the two sets the step: "--step 8
            // --hq" ends with the automatic one.
            args.Options.Step = dravix::encoder::kAutoStep;
            args.Options.TargetBitsPerSample = dravix::encoder::kHighQualityBitsPerSample;
            // Marked as a step choice so that --hq, too, is refused with the lossless modes.
            stepSet = true;
        } else if (arg == "--levels") {
            const std::string_view levels = value(i, arg);
            if (levels == "auto") {
                args.Options.Levels = dravix::encoder::kAutoLevels;
            } else if (ParseNumber(levels, 0, 15, n)) {
                args.Options.Levels = static_cast<int>(n);
            } else {
                UsageError("--levels takes 0 to 15 or auto");
            }
            // Also set for "auto", so "--levels auto --lossless" is refused although auto is the
            // default.
            levelsSet = true;
        } else if (arg == "--rows") {
            if (!ParseNumber(value(i, arg), 1, 4095, n)) UsageError("--rows takes 1 to 4095");
            args.Options.Rows = static_cast<int>(n);
        } else if (arg == "--lossless" || arg == "--near-lossless") {
            // Refuses a repeated mode as well, even the same one twice.
            if (modeSet) UsageError("choose one of --lossless and --near-lossless");
            args.Options.Mode = arg == "--lossless" ? EncodeMode::Lossless : EncodeMode::NearLossless;
            modeSet = true;
        } else if (arg == "--sfad") {
            // The upper bound 1 << 24 is the 16777216 of the message and fits the 32-bit length.
            if (!ParseNumber(value(i, arg), 0, 1 << 24, n)) UsageError("--sfad takes 0 to 16777216");
            // A flag of its own, because 0 is a valid length: "--sfad 0" still asks for a prefix.
            args.Options.Sfad = true;
            args.Options.SfadLength = static_cast<std::uint32_t>(n);
        } else if (arg == "--quiet" || arg == "-q") {
            // Has to come before the next branch, which refuses whatever else starts with a dash.
            // A lone "-" is too short for that test and is kept as a file name.
            args.Quiet = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            UsageError("unknown option " + std::string(arg));
        } else {
            positional.emplace_back(arg);
        }
    }
    if (positional.empty() || positional.size() > 2) UsageError("give one input file and at most one output file");
    // Checked after the loop, so the conflict is found in whichever order the options came.
    if (modeSet && (stepSet || levelsSet)) UsageError("--step, --hq and --levels do not go with the lossless modes");
    args.Input = positional[0];
    if (positional.size() == 2) {
        args.Output = positional[1];
    } else {
        // The input's base name with .acm, in the current directory.
        std::string base = args.Input;
        // The folder goes first, so that a dot in a folder's name is not taken for the extension:
        // "a.b/sound" gives "sound.acm".
        const auto slash = base.find_last_of('/');
        if (slash != std::string::npos) base = base.substr(slash + 1);
        const auto dot = base.find_last_of('.');
        // Only the last extension is replaced: "intro.theme.wav" becomes "intro.theme.acm". A name
        // whose only dot comes first is kept whole, so ".wav" becomes ".wav.acm".
        if (dot != std::string::npos && dot > 0) base = base.substr(0, dot);
        args.Output = base + ".acm";
    }
    // Applied last, when the mode and the options that go with it are all known.
    args.Options = dravix::encoder::OptionsForMode(args.Options);
    return args;
}

// Samples holds the channels interleaved, so its size is the number of frames times Channels.
struct Sound {
    std::vector<std::int16_t> Samples;
    int Channels = 0;
    int Rate = 0;
};

Sound ReadSound(const std::string& path) {
    // Zeroed because libsndfile expects the format field to be 0 when it opens a file for reading.
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    // No handle exists after a failed open, so the reason is asked for with a null one.
    if (file == nullptr) dravix::Raise("Cannot read " + path + ": " + sf_strerror(nullptr));
    // Floating-point data beyond full scale is clipped, not wrapped.
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    Sound sound;
    sound.Channels = info.channels;
    sound.Rate = info.samplerate;
    // sf_readf_short counts frames, not samples, so the buffer must hold 65536 of them for every
    // channel: 131072 samples for stereo. A smaller one would be written past its end.
    std::vector<std::int16_t> chunk(65536 * static_cast<std::size_t>(info.channels));
    for (;;) {
        const sf_count_t frames = sf_readf_short(file, chunk.data(), 65536);
        // Both the end of the file and a read error stop the loop here; sf_error tells them apart
        // afterwards.
        if (frames <= 0) break;
        // Appends only what arrived, as the last chunk is usually shorter: 1000 stereo frames add
        // 2000 samples.
        sound.Samples.insert(sound.Samples.end(), chunk.begin(),
                             chunk.begin() + static_cast<std::ptrdiff_t>(frames * info.channels));
    }
    const int error = sf_error(file);
    // Copied before sf_close, because the text is asked for through the handle. The handle is a
    // plain pointer that nothing else closes, so closing also has to come before the raise.
    const std::string message = error != 0 ? sf_strerror(file) : "";
    sf_close(file);
    if (error != 0) dravix::Raise("Cannot read " + path + ": " + message);
    return sound;
}

int Run(const Arguments& args) {
    const auto input = dravix::platform::IdentityOfPath(args.Input);
    if (!input) dravix::Raise("File not found: " + args.Input);
    const auto output = dravix::platform::IdentityOfPath(args.Output);
    // An output that does not exist yet has no identity and cannot be the input. This has to come
    // before File::Create touches the output path.
    if (output && *output == *input) dravix::Raise(args.Output + ": " + dravix::kSameFileMessage);

    const Sound sound = ReadSound(args.Input);
    // The count covers all channels: at 44100 Hz progress is shown above 882000 samples, which is
    // 20 seconds of mono or 10 of stereo. The test for a positive rate also guards the cast to
    // unsigned.
    const bool showProgress =
        !args.Quiet && sound.Rate > 0 && sound.Samples.size() > 20ull * static_cast<unsigned>(sound.Rate);
    int lastPercent = -1;
    // Prints only when the whole percentage changes: 0.421 and 0.428 both give 42 and make one
    // line. Starting from -1 lets 0% appear too. The carriage return overwrites the previous
    // figure, and the flush shows it although no newline follows.
    const dravix::encoder::ProgressFn progress = [&](double done) {
        const int percent = static_cast<int>(done * 100.0);
        if (percent == lastPercent) return;
        lastPercent = percent;
        std::fprintf(stderr, "\rEncoding %s: %3d%%", args.Input.c_str(), percent);
        std::fflush(stderr);
    };
    const dravix::encoder::EncodedSound encoded =
        dravix::encoder::EncodeAcm(sound.Samples, sound.Channels, sound.Rate, args.Options,
                                   showProgress ? progress : dravix::encoder::ProgressFn{});
    // Ends the progress line, so that what is printed next starts on a line of its own.
    if (showProgress) std::fputs("\n", stderr);

    // The platform layer's messages ("Invalid filename", "Disk full") say
    // what went wrong, not with which file: the output's name comes first.
    try {
        dravix::platform::File out = dravix::platform::File::Create(args.Output);
        out.Write(encoded.Bytes.data(), encoded.Bytes.size());
        // Closed explicitly inside the try, so that an error raised on closing also gets the
        // output's name.
        out.Close();
    } catch (const dravix::DravixError& error) {
        dravix::Raise(args.Output + ": " + error.what());
    }

    // The summary goes to standard output, while progress and errors go to standard error. It is
    // one line built in pieces: the parts up to the coefficient count are always there, and the
    // optional ones after it each bring their own leading comma.
    if (!args.Quiet) {
        const auto& s = encoded.Stats;
        std::printf("%s -> %s: %llu samples, %d channel%s, %d Hz, %.3f bits/sample, peak error %d, ",
                    args.Input.c_str(), args.Output.c_str(), static_cast<unsigned long long>(s.Samples), sound.Channels,
                    sound.Channels == 1 ? "" : "s", sound.Rate, s.BitsPerSample, s.PeakError);
        // Without any error there is no noise to set the signal against, so "exact" takes the
        // place of a ratio.
        if (s.PeakError == 0) {
            std::printf("exact, ");
        } else {
            std::printf("SNR %.1f dB, ", s.SnrDb);
        }
        std::printf("%llu coefficients saturated", static_cast<unsigned long long>(s.Saturated));
        if (s.LevelLoweredSamples > 0) {
            // Samples are counted over all channels, so the time divides by channels times rate:
            // 88200 samples of stereo at 22050 Hz are 2.0 seconds. A rate of 0 is raised to 1 to
            // avoid dividing by zero.
            std::printf(", level lowered by %.1f dB over %.1f s", s.LevelLoweredDb,
                        static_cast<double>(s.LevelLoweredSamples) /
                            (static_cast<double>(sound.Channels) * std::max(sound.Rate, 1)));
        }
        if (s.LimitedSamples > 0) {
            std::printf(", %llu samples limited to +-%d", static_cast<unsigned long long>(s.LimitedSamples),
                        s.PeakLimit);
        }
        std::printf(", levels %d, rows %d", s.Levels, s.Rows);
        // The step is reported for the lossy mode alone, the one in which --step and --hq are
        // accepted.
        if (args.Options.Mode == EncodeMode::Lossy) std::printf(", step %d", s.Step);
        if (s.Passes > 1) std::printf(", %d passes", s.Passes);
        if (s.Wrapped > 0) std::printf(", %llu samples wrapped", static_cast<unsigned long long>(s.Wrapped));
        std::printf("\n");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Outside the try, since it reports its own errors and exits.
    const Arguments args = ParseArguments(argc, argv);
    try {
        return Run(args);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "dravix-encode: %s\n", error.what());
        return 1;
    }
}
