// SPDX-License-Identifier: MIT
#include "programs/dravix/front_end.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "acm/acm_file.h"
#include "convert/conversion.h"
#include "platform/error.h"
#include "platform/host.h"
#include "programs/dravix/version.h"

namespace dravix {
namespace {

constexpr std::string_view kUsage[] = {
    "",
    " Usage: DRAVIX acm_file_name [-m|-l]",
    "    -m    produce mono WAV (effects and speech are mono files)",
    "    -l    convert sound effects from Levcorp localization",
    "    -r    convert sound effects from RUS localization",
};

std::string UpperAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// Sets the output's channels and the decoder's variant for the option and
// returns its echo.
std::string_view ApplyOption(const std::string& option, ConversionRun& run, AcmOptions& decoder) {
    const std::string upper = UpperAscii(option);
    if (upper == "-M") {
        run.Format.Channels = 1;
        return " (mono)";
    }
    if (upper == "-L") {
        run.Format.Channels = 1;
        decoder.Variant = RawBlocks::Bits16;
        return " (Levcorp, mono)";
    }
    if (upper == "-R") {
        run.Format.Channels = 1;
        decoder.Variant = RawBlocks::Bits8;
        return " (RUS, mono)";
    }
    return "";
}

void Convert(const std::vector<std::string>& arguments, ConversionRun& run, AcmOptions& decoder) {
    const std::string& inputPath = arguments[0];
    run.InputBaseName = BaseNameOf(inputPath);
    run.OutputName = OutputNameFor(run.InputBaseName);
    platform::ConsoleWrite(" Converting " + inputPath + " to " + run.OutputName);
    const std::string option = arguments.size() > 1 ? arguments[1] : std::string();
    platform::ConsoleLine(ApplyOption(option, run, decoder));
    // The input is opened first: a missing or invalid one is reported
    // before the conversion buffer is allocated and the output created.
    const auto input = AcmFile::Open(inputPath, decoder);
    ConvertSound(run, *input);
    platform::ConsoleLine(std::to_string(run.BytesWritten) + " bytes written");
}

}  // namespace

std::string BaseNameOf(const std::string& path) {
    const auto separator = path.find_last_of("\\:/");
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

std::string OutputNameFor(const std::string& baseName) {
    const auto dot = baseName.rfind('.');
    return (dot == std::string::npos ? baseName : baseName.substr(0, dot)) + ".wav";
}

int RunDravix(const std::vector<std::string>& arguments) {
    try {
        platform::ConsoleLine("Dravix v" + std::string(kDravixVersion));
        if (arguments.empty()) {
            for (const auto line : kUsage) platform::ConsoleLine(line);
            return kExitSuccess;
        }
        ConversionRun run;
        AcmOptions decoder;
        run.Console = platform::ConsoleWrite;
        decoder.Console = platform::ConsoleWrite;
        const unsigned processors = platform::UsableProcessors();
        run.BackgroundWrite = processors > 1;
        // Blocks decoded on worker threads where processors are to spare
        // (measured: on three the program is as fast as serial, on more
        // faster); past four workers the thread that scans the stream sets
        // the pace.
        decoder.Threads = processors > 2 ? static_cast<std::int32_t>(std::min(processors, 4u)) : 1;
        try {
            Convert(arguments, run, decoder);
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
