/*
 * Runs one conversion from the command line: the first argument names the input, the optional
 * second one is a switch. RunDravix sets up a ConversionRun, which Convert fills with names and
 * flags before handing it to ConvertSnd. Failures travel up as exceptions and become an exit code
 * here. The two name helpers are also used to plan batch jobs.
 */
#include "app/front_end.h"

#include <string_view>

#include "convert/load_snd.h"
#include "platform/error.h"
#include "platform/host.h"

namespace dravix {
namespace {

constexpr std::string_view kBanner = "Dravix v1.32";
constexpr std::string_view kUsage[] = {
    "",
    " Usage: DRAVIX acm_file_name [-m|-l]",
    "    -m    produce mono WAV (effects and speech are mono files)",
    "    -l    convert sound effects from Levcorp localization",
    "    -r    convert sound effects from RUS localization",
};

// The kind and type codes of a streamed 16-bit sound record.
constexpr std::int32_t kStreamedKind = 14;
constexpr std::int32_t kSixteenBitType = 16;

// Changes only a to z, whatever the locale, so "-m" and "-M" select the same option.
std::string UpperAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// Sets the flags of the option and returns its echo.
std::string_view ApplyOption(const std::string& option, ConversionRun& run) {
    const std::string upper = UpperAscii(option);
    if (upper == "-M") {
        run.Header.SetMono();
        return " (mono)";
    }
    if (upper == "-L") {
        run.Header.SetMono();
        run.Decoder.Variant = RawBlocks::Bits16;
        return " (Levcorp, mono)";
    }
    if (upper == "-R") {
        run.Header.SetMono();
        run.Decoder.Variant = RawBlocks::Bits8;
        return " (RUS, mono)";
    }
    // An empty or unknown option leaves the run unchanged and echoes nothing.
    return "";
}

// Needs at least one argument, which RunDravix checks first; those after the second are ignored.
void Convert(const std::vector<std::string>& arguments, ConversionRun& run) {
    run.InputPath = arguments[0];
    run.InputBaseName = BaseNameOf(run.InputPath);
    run.OutputName = OutputNameFor(run.InputBaseName);
    platform::ConsoleWrite(" Converting " + run.InputPath + " to " + run.OutputName);
    const std::string option = arguments.size() > 1 ? arguments[1] : std::string();
    // Ends the line begun above, and must come before ConvertSnd so that the run carries the
    // option's flags.
    platform::ConsoleLine(ApplyOption(option, run));
    ConvertSnd(run, run.InputPath, kStreamedKind, kSixteenBitType);
    platform::ConsoleLine(std::to_string(run.BytesWritten) + " bytes written");
}

}  // namespace

std::string BaseNameOf(const std::string& path) {
    // The colon covers drive-relative paths: "C:tune.acm" gives "tune.acm". A path ending in a
    // separator gives an empty name.
    const auto separator = path.find_last_of("\\:/");
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

std::string OutputNameFor(const std::string& baseName) {
    // Only the last extension is replaced: "a.b.acm" becomes "a.b.wav", and "tune" becomes
    // "tune.wav".
    const auto dot = baseName.rfind('.');
    return (dot == std::string::npos ? baseName : baseName.substr(0, dot)) + ".wav";
}

int RunDravix(const std::vector<std::string>& arguments) {
    try {
        platform::ConsoleLine(kBanner);
        if (arguments.empty()) {
            for (const auto line : kUsage) platform::ConsoleLine(line);
            return kExitSuccess;
        }
        ConversionRun run;
        run.Console = platform::ConsoleWrite;
        run.Decoder.Console = platform::ConsoleWrite;
        const unsigned processors = platform::UsableProcessors();
        run.BackgroundWrite = processors > 1;
        // Console failures inside the handlers below leave this inner try and reach the outer
        // catch, as do other standard exceptions from Convert.
        try {
            Convert(arguments, run);
            return kExitSuccess;
        } catch (const DravixError& error) {
            platform::ConsoleWrite("\r\n");
            platform::ConsoleLine(std::string("Error: ") + error.what());
            return kExitFailure;
        } catch (const std::bad_alloc&) {
            platform::ConsoleWrite("\r\n");
            platform::ConsoleLine(std::string("Error: ") + kOutOfMemoryMessage);
            return kExitFailure;
        }
    } catch (const std::exception& error) {
        // The console itself failed: nothing more can be said there.
        platform::ReportToStandardError(error.what());
        return kExitFailure;
    }
}

}  // namespace dravix
