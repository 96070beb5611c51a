// Fuzz target: the whole conversion as the program runs it.
//
// Input: byte 0 picks the option (none, -m, -l, -r); the rest is written as
// the file in.acm in a scratch directory (the process moves there once), and
// ConvertAcmFile turns it into in.wav through the front end's ACM open, the
// conversion loop and the WAV writer. Console text goes into a sink.
//
// To keep every run short, a header that declares more than kMaxSamples
// samples (but few enough to be accepted) is rewritten to declare
// kMaxSamples, and inputs whose block holds more than kMaxBlockValues values
// are skipped. Errors raised as DravixError are an expected outcome; a WAV
// file that does not match what the conversion reported aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "acm/acm_header.h"
#include "app/acm_input.h"
#include "convert/conversion.h"
#include "convert/wav_file.h"
#include "platform/error.h"

namespace {

constexpr std::uint32_t kMaxSamples = 1u << 17;
constexpr std::uint32_t kMaxBlockValues = 1u << 17;
constexpr const char* kInput = "in.acm";
constexpr const char* kOutput = "in.wav";

std::string scratchDir;

void Check(bool condition) {
    if (!condition) std::abort();
}

void RemoveScratch() {
    std::remove(kInput);
    std::remove(kOutput);
    if (!scratchDir.empty()) ::rmdir(scratchDir.c_str());
}

std::uint32_t Le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

// Bounds the work of one input; false when it is to be skipped.
bool BoundWork(std::vector<std::uint8_t>& file) {
    std::size_t at = 0;
    if (file.size() >= 8 && std::memcmp(file.data(), "SFAD", 4) == 0) {
        const std::uint64_t length = std::uint64_t{file[4]} << 24 | std::uint64_t{file[5]} << 16 |
                                     std::uint64_t{file[6]} << 8 | std::uint64_t{file[7]};
        if (8 + length >= file.size()) return true;  // the header reads as zeros
        at = static_cast<std::size_t>(8 + length);
    }
    if (at + 8 <= file.size()) {
        const std::uint32_t count = Le32(&file[at + 4]);
        if (count > kMaxSamples && count <= dravix::kMaxSampleCount) {
            for (int i = 0; i < 4; ++i) file[at + 4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(kMaxSamples >> (8 * i));
        }
    }
    if (at + 14 <= file.size()) {
        const std::uint32_t word = std::uint32_t{file[at + 12]} | std::uint32_t{file[at + 13]} << 8;
        if ((std::uint32_t{1} << (word & 15u)) * (word >> 4) > kMaxBlockValues) return false;
    }
    return true;
}

void WriteInput(const std::vector<std::uint8_t>& bytes) {
    std::FILE* out = std::fopen(kInput, "wb");
    Check(out != nullptr);
    Check(bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size());
    Check(std::fclose(out) == 0);
}

std::vector<std::uint8_t> ReadOutput() {
    std::vector<std::uint8_t> bytes;
    std::FILE* in = std::fopen(kOutput, "rb");
    if (in == nullptr) return bytes;
    std::uint8_t chunk[65536];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(in);
    return bytes;
}

}  // namespace

// The process works in its own scratch directory, so the paths that
// libFuzzer takes from the command line (corpus directories, artifact
// prefixes, dictionaries) are made absolute before it moves there. With
// -jobs or -workers the process only starts the fuzzing processes (each of
// which makes its own directory) and stays where it is, since those write
// their logs into the current directory.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static std::vector<std::string> arguments;
    static std::vector<char*> pointers;
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) std::abort();
    const auto absolute = [&cwd](std::string path) { return path.empty() || path[0] == '/' ? path : std::string(cwd) + "/" + path; };
    bool launcher = false;
    for (int i = 0; i < *argc; ++i) {
        std::string argument = (*argv)[i];
        if (i > 0 && !argument.empty() && argument[0] != '-') argument = absolute(argument);
        for (const char* flag : {"-artifact_prefix=", "-exact_artifact_path=", "-dict="}) {
            const std::size_t length = std::strlen(flag);
            if (argument.compare(0, length, flag) == 0) argument = flag + absolute(argument.substr(length));
        }
        if (argument.rfind("-jobs=", 0) == 0 || argument.rfind("-workers=", 0) == 0) launcher = true;
        arguments.push_back(argument);
    }
    for (std::string& argument : arguments) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    *argv = pointers.data();
    if (launcher) return 0;

    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/dravix-convert-fuzz-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr || ::chdir(name.data()) != 0) {
        std::perror("dravix_convert_fuzz: scratch directory");
        std::abort();
    }
    scratchDir = name.data();
    std::atexit(RemoveScratch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::vector<std::uint8_t> file(data + 1, data + size);
    if (!BoundWork(file)) return 0;
    WriteInput(file);
    std::remove(kOutput);

    const int option = data[0] % 4;
    dravix::ConversionRun run;
    dravix::DecoderContext decoder;
    run.InputBaseName = kInput;
    run.OutputName = kOutput;
    if (option != 0) run.Format.Channels = 1;
    decoder.LevcorpMode = option == 2;
    decoder.RusMode = option == 3;
    std::string console;
    run.Console = [&console](std::string_view text) { console += text; };
    decoder.Console = run.Console;

    bool converted = false;
    try {
        dravix::ConvertAcmFile(run, decoder, kInput);
        converted = true;
    } catch (const dravix::DravixError&) {
        // Refused input: an expected outcome.
    }
    if (!converted) return 0;

    // The file holds the header, exactly the bytes reported, the INFO list
    // and the name field; the header states the sizes of what it holds.
    const std::vector<std::uint8_t> wav = ReadOutput();
    const std::size_t nameField = dravix::NameFieldSize(std::strlen(kInput));
    const auto bytes = static_cast<std::size_t>(run.BytesWritten);
    Check(run.BytesWritten >= 0 && bytes % 2 == 0);
    Check(wav.size() == dravix::kWavHeaderSize + bytes + dravix::kInfoListSize + nameField);
    Check(std::memcmp(wav.data(), "RIFF", 4) == 0 && Le32(&wav[4]) == wav.size() - 8);
    Check(Le32(&wav[40]) == bytes);
    Check(wav[22] == (option != 0 ? 1 : 2) && wav[23] == 0);
    Check(console.size() >= 2 && console.compare(console.size() - 2, 2, "\r\n") == 0);
    return 0;
}
