// SPDX-License-Identifier: MIT
// Fuzz target: the whole conversion of a file, as the program runs it.
//
// Input: byte 0 picks the option (byte 0 % 4: none, -m, -l, -r, which set
// the output's channels and the stream's variant as the front end does) and
// whether the output is written on a second thread (byte 0 / 4 % 2); the
// rest is written as the file in.acm in a scratch directory of the process
// (made once: a directory per input took a seventh of the time; in /dev/shm
// unless TMPDIR names another place), and
// AcmFile::Open (SFAD prefix, header) and ConvertSound (conversion loop, WAV
// writer) turn it into in.wav there.
//
// Checked after a conversion: the WAV file holds the header, exactly the
// bytes reported, the INFO list and the name field, and its header states
// those sizes and the format; no more bytes were written than the stream
// declared, and in the raw-block variants exactly as many; the console got
// one "#" per buffer written and a line end, after the localization warning
// where the first block's first code is 31 without a raw-block variant; the
// samples are the ones AcmStream decodes from the same stream in memory
// with reads of the conversion's buffer size. DravixError (a refused input)
// is an expected outcome; anything else aborts.
//
// The work per input is bounded: a header that declares more samples than
// kMaxSamples or kBlockBudget blocks (but few enough to be accepted) is
// rewritten to declare that many, and inputs whose block holds more than
// kMaxBlockValues values are skipped. So long sounds, the buffer sizes of
// more than kMaxSamples samples and very large blocks are left out here
// (the conversion and command-line tests convert long sounds, several
// buffers of them; the decode targets take blocks of up to 16,384 values and
// the equivalence tests blocks of every level count).
#include <unistd.h>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "acm/acm_file.h"
#include "acm/acm_header.h"
#include "acm/acm_stream.h"
#include "acm/block_source.h"
#include "bitstream/byte_source.h"
#include "convert/conversion.h"
#include "convert/wav_file.h"
#include "decode/codings.h"
#include "decode/fillers.h"
#include "platform/error.h"

namespace {

using dravix::RawBlocks;

constexpr std::uint32_t kMaxSamples = 1u << 13;
constexpr std::uint32_t kBlockBudget = 16;
constexpr std::uint32_t kMaxBlockValues = 1u << 12;
constexpr const char* kInputName = "in.acm";
constexpr const char* kOutputName = "in.wav";

void Check(bool condition) {
    if (!condition) std::abort();
}

// The process's scratch directory, removed at exit; each input's files are
// removed once it is done with.
class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = BaseDir() + "/dravix-convert-fuzz-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("dravix_convert_fuzz: scratch directory");
            std::abort();
        }
        path_ = pattern;
    }
    ~ScratchDir() { ::rmdir(path_.c_str()); }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    // Removes what an input left.
    void Clear() const {
        std::remove(File(kInputName).c_str());
        std::remove(File(kOutputName).c_str());
    }

    std::string File(const char* name) const { return path_ + "/" + name; }

private:
    // TMPDIR where it is set; else /dev/shm, a file system in memory, where
    // there is one: on a disk file system, creating, writing and removing
    // the two files of each input took over half of the run time.
    static std::string BaseDir() {
        const char* base = std::getenv("TMPDIR");
        if (base != nullptr && *base != '\0') return base;
        if (::access("/dev/shm", W_OK | X_OK) == 0) return "/dev/shm";
        return "/tmp";
    }

    std::string path_;
};

std::uint32_t Le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

std::uint32_t Le16(const std::uint8_t* p) { return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8; }

// Byte i of the file, zero past its end (as the header reads there).
std::uint32_t ByteAt(const std::vector<std::uint8_t>& file, std::size_t i) {
    return i < file.size() ? std::uint32_t{file[i]} : 0u;
}

// Where the ACM stream begins: behind an SFAD prefix of length L at 8 + L
// (the file's end when that lies past it), else at 0.
std::size_t StreamStart(const std::vector<std::uint8_t>& file) {
    if (file.size() < 8 || std::memcmp(file.data(), "SFAD", 4) != 0) return 0;
    const std::uint64_t length = std::uint64_t{file[4]} << 24 | std::uint64_t{file[5]} << 16 |
                                 std::uint64_t{file[6]} << 8 | std::uint64_t{file[7]};
    return static_cast<std::size_t>(std::min<std::uint64_t>(8 + length, file.size()));
}

// Bounds the work of one input; false when it is to be skipped.
bool BoundWork(std::vector<std::uint8_t>& file) {
    const std::size_t at = StreamStart(file);
    const std::uint32_t word = ByteAt(file, at + 12) | ByteAt(file, at + 13) << 8;
    const std::uint32_t blockSize = (1u << (word & 15u)) * (word >> 4);
    if (blockSize > kMaxBlockValues) return false;
    // A header without rows that declares samples is refused; it keeps its
    // count. With rows, byte 12 and so the whole count are in the file.
    if (blockSize == 0) return true;
    const std::uint32_t count = Le32(&file[at + 4]);
    const std::uint32_t limit = std::min(kMaxSamples, kBlockBudget * blockSize);
    if (count > limit && count <= dravix::kMaxSampleCount) {
        for (std::size_t i = 0; i < 4; ++i) file[at + 4 + i] = static_cast<std::uint8_t>(limit >> (8 * i));
    }
    return true;
}

void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    Check(out != nullptr);
    Check(bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size());
    Check(std::fclose(out) == 0);
}

std::vector<std::uint8_t> ReadBytes(const std::string& path) {
    std::vector<std::uint8_t> bytes;
    std::FILE* in = std::fopen(path.c_str(), "rb");
    Check(in != nullptr);
    std::vector<std::uint8_t> chunk(65536);
    for (std::size_t n; (n = std::fread(chunk.data(), 1, chunk.size(), in)) > 0;) {
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    }
    std::fclose(in);
    return bytes;
}

// The stream's samples as AcmStream decodes them from memory, read as the
// conversion reads: buffers of its size until a read gives 0.
std::vector<std::uint8_t> DecodeInMemory(std::span<const std::uint8_t> stream, RawBlocks variant) {
    dravix::MemoryByteSource source(stream);
    dravix::AcmOptions options;
    options.Variant = variant;
    dravix::AcmStream acm(source, options);
    const std::int32_t size = dravix::ConversionBufferSize(acm.ByteSize());
    std::vector<std::uint8_t> samples;
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(size));
    for (std::int32_t n; (n = acm.Read(buffer.data(), size)) > 0;) {
        samples.insert(samples.end(), buffer.begin(), buffer.begin() + n);
    }
    return samples;
}

// Whether the stream's first block begins with code 31: its first code lies
// behind the 14-byte header and the 20 bits of the block head.
bool FirstCodeIsRaw(std::span<const std::uint8_t> stream) {
    constexpr std::size_t kBit = 14 * 8 + 4 + 16;
    std::uint32_t code = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(dravix::kCodeBits); ++i) {
        const std::size_t bit = kBit + i;
        if (bit / 8 < stream.size() && (stream[bit / 8] >> (bit % 8) & 1u) != 0) code |= 1u << i;
    }
    return code == static_cast<std::uint32_t>(dravix::kRawCode);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::vector<std::uint8_t> file(data + 1, data + size);
    if (!BoundWork(file)) return 0;
    static const ScratchDir scratch;
    struct Clear {
        ~Clear() { scratch.Clear(); }
    } clear;
    WriteBytes(scratch.File(kInputName), file);

    const int option = data[0] % 4;
    constexpr RawBlocks kVariants[] = {RawBlocks::None, RawBlocks::None, RawBlocks::Bits16, RawBlocks::Bits8};
    const RawBlocks variant = kVariants[option];
    dravix::ConversionRun run;
    run.InputBaseName = kInputName;
    run.OutputName = scratch.File(kOutputName);
    if (option != 0) run.Format.Channels = 1;
    run.BackgroundWrite = data[0] / 4 % 2 == 1;
    std::string console;
    run.Console = [&console](std::string_view text) { console += text; };
    dravix::AcmOptions options;
    options.Variant = variant;
    options.Console = run.Console;

    std::int32_t declared = 0;
    try {
        const auto input = dravix::AcmFile::Open(scratch.File(kInputName), options);
        declared = input->ByteSize();
        Check(input->HadSfadPrefix() == (file.size() >= 4 && std::memcmp(file.data(), "SFAD", 4) == 0));
        Check(input->SourceFile() != nullptr);
        dravix::ConvertSound(run, *input);
    } catch (const dravix::DravixError&) {
        return 0;  // a refused input: an expected outcome
    }

    // The file: header, exactly the bytes reported, INFO list, name field;
    // the header states what it holds.
    const std::vector<std::uint8_t> wav = ReadBytes(scratch.File(kOutputName));
    const std::size_t nameField = dravix::NameFieldSize(std::strlen(kInputName));
    Check(run.BytesWritten >= 0 && run.BytesWritten % 2 == 0 && run.BytesWritten <= declared);
    const auto bytes = static_cast<std::size_t>(run.BytesWritten);
    Check(wav.size() == dravix::kWavHeaderSize + bytes + dravix::kInfoListSize + nameField);
    const dravix::WavFormat& format = run.Format;
    Check(std::memcmp(wav.data(), "RIFF", 4) == 0 && Le32(&wav[4]) == wav.size() - 8);
    Check(std::memcmp(&wav[8], "WAVEfmt ", 8) == 0 && Le32(&wav[16]) == 16 && Le16(&wav[20]) == 1);
    Check(Le16(&wav[22]) == format.Channels && Le32(&wav[24]) == dravix::WavFormat::kSampleRate);
    Check(Le32(&wav[28]) == format.ByteRate() && Le16(&wav[32]) == format.BlockAlign());
    Check(Le16(&wav[34]) == dravix::WavFormat::kBitsPerSample);
    Check(std::memcmp(&wav[36], "data", 4) == 0 && Le32(&wav[40]) == bytes);
    Check(std::memcmp(&wav[dravix::kWavHeaderSize + bytes], "LIST", 4) == 0);
    Check(std::memcmp(&wav[wav.size() - nameField], kInputName, std::strlen(kInputName)) == 0);

    // The raw-block variants deliver a stopped block as it is: every
    // declared sample arrives.
    if (variant != RawBlocks::None) Check(run.BytesWritten == declared);

    // The console: the warning (where it belongs), a "#" per buffer, CR LF.
    const std::span<const std::uint8_t> stream(file.data() + StreamStart(file), file.size() - StreamStart(file));
    const std::string warning = std::string(dravix::kLocalizationWarning) + "\r\n";
    const bool warned = variant == RawBlocks::None && declared > 0 && FirstCodeIsRaw(stream);
    std::string_view marks = console;
    if (warned) {
        Check(marks.substr(0, warning.size()) == warning);
        marks.remove_prefix(warning.size());
    }
    Check(marks.size() >= 2 && marks.substr(marks.size() - 2) == "\r\n");
    marks.remove_suffix(2);
    Check(std::all_of(marks.begin(), marks.end(), [](char c) { return c == '#'; }));
    const auto buffers = static_cast<std::size_t>(marks.size());
    const auto bufferSize = static_cast<std::size_t>(dravix::ConversionBufferSize(declared));
    Check(buffers * bufferSize >= bytes && buffers <= bytes / 2);
    if (variant != RawBlocks::None && bytes > 0) Check(buffers == (bytes + bufferSize - 1) / bufferSize);

    // The samples: those the stream decodes to in memory.
    const std::vector<std::uint8_t> samples = DecodeInMemory(stream, variant);
    const auto inFile = wav.begin() + static_cast<std::ptrdiff_t>(dravix::kWavHeaderSize);
    Check(samples.size() == bytes && std::equal(samples.begin(), samples.end(), inFile));
    return 0;
}
