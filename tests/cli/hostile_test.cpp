// SPDX-License-Identifier: MIT
// Hostile inputs through the real program. Each case has its expected
// console bytes, exit status and the files it leaves; none may crash, hang,
// write outside its current directory or change its input. The program
// runs in run/ of the scratch directory, so a stray file next to it shows.
#include <gtest/gtest.h>

#include <unistd.h>

#include "tests/cli/cli_case.h"
#include "tests/cli/fixtures.h"

namespace dravix::testing {
namespace {

namespace fx = fixtures;
using fx::Bytes;
using fx::Samples;

// A case run in run/: the paths of files and outputs are given relative to
// it.
CliCase InRun(std::string name, std::vector<CaseFile> files, std::vector<std::string> args, std::string console,
              int status, std::vector<CaseFile> outputs) {
    for (CaseFile& f : files) f.Path = "run/" + f.Path;
    for (CaseFile& f : outputs) f.Path = "run/" + f.Path;
    files.insert(files.begin(), Dir("run"));
    return {std::move(name), std::move(files), std::move(args), std::move(console), status, std::move(outputs), "run"};
}

std::vector<CaseFile> Wav(Channels channels, const Samples& samples) {
    return {File("x.wav", ExpectedWav(channels, "x.acm", samples))};
}

std::string Ok(int marks, int bytes, bool warning = false, const std::string& echo = "") {
    return Converted("x.acm", "x.wav", echo, marks, bytes, warning);
}
std::string Fails(const std::string& message) { return Failed("x.acm", "x.wav", "", 0, message); }

// The stream cut at every offset: Levels 0, Rows 2, 2 samples; one block
// with AmpPower 15, AmpStep 1 (A(i) = i), code 16 and the values 0x1234
// (u0 = 0x9234) and -2 (u1 = 0x7FFE), 22 bytes. Block bits: AmpPower 0-3,
// AmpStep 4-19, code 20-24, u0 25-40, u1 41-56; file byte 14 + j holds block
// bits 8j to 8j + 7, and every missing bit reads as 0.
Bytes CutStream() {
    tools::AcmWriter w;
    w.Header(2, 1, 22050, 0, 2);
    w.BlockHead(15, 1);
    w.Column(16, {0x1234, -2});
    return w.Finish();
}

struct Cut {
    std::size_t length;
    enum class Kind { ShortRead, Empty, NotAcm, Decodes } kind;
    Samples samples;
};

const Cut kCuts[] = {
    // Fewer than 4 bytes: the tag test cannot read its 4 bytes.
    {0, Cut::Kind::ShortRead, {}},
    {1, Cut::Kind::ShortRead, {}},
    {2, Cut::Kind::ShortRead, {}},
    {3, Cut::Kind::ShortRead, {}},
    // Magic and version: sample count 0, a valid empty sound.
    {4, Cut::Kind::Empty, {}},
    // The sample count (2) is there, the rows (byte 12) are not: no rows
    // with samples declared is refused.
    {5, Cut::Kind::NotAcm, {}},
    {6, Cut::Kind::NotAcm, {}},
    {7, Cut::Kind::NotAcm, {}},
    {8, Cut::Kind::NotAcm, {}},
    {9, Cut::Kind::NotAcm, {}},
    {10, Cut::Kind::NotAcm, {}},
    {11, Cut::Kind::NotAcm, {}},
    {12, Cut::Kind::NotAcm, {}},
    // Byte 12 (0x20: Levels 0, low row bits 2) makes the header whole.
    // Without the code's top bit (bit 24) the code reads as 0: zeros.
    {13, Cut::Kind::Decodes, {0, 0}},
    {14, Cut::Kind::Decodes, {0, 0}},
    {15, Cut::Kind::Decodes, {0, 0}},
    {16, Cut::Kind::Decodes, {0, 0}},
    {17, Cut::Kind::Decodes, {0, 0}},
    // Bits 25-31: u0 = 0x34, level 0x34 - 0x8000; u1 = 0: level -32768.
    {18, Cut::Kind::Decodes, {-32716, -32768}},
    // Bits 25-39: u0 = 0x1234, level 0x1234 - 0x8000 = -28108.
    {19, Cut::Kind::Decodes, {-28108, -32768}},
    // u0 whole (4660); bits 41-47: u1 = 0x7E, level 126 - 32768.
    {20, Cut::Kind::Decodes, {4660, -32642}},
    // u1's top bit, bit 56, is 0: both values whole.
    {21, Cut::Kind::Decodes, {4660, -2}},
    {22, Cut::Kind::Decodes, {4660, -2}},
};

std::vector<CliCase> CutCases() {
    const Bytes whole = CutStream();
    std::vector<CliCase> cases;
    for (const Cut& cut : kCuts) {
        const Bytes bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut.length));
        const std::string name = "CutAt" + std::to_string(cut.length);
        const std::vector<CaseFile> input = {File("x.acm", bytes)};
        switch (cut.kind) {
            case Cut::Kind::ShortRead:
                cases.push_back(InRun(name, input, {"x.acm"}, Fails("Read beyond end of file"), kError, {}));
                break;
            case Cut::Kind::Empty:
                cases.push_back(InRun(name, input, {"x.acm"}, Ok(0, 0), kOk, Wav(Channels::Stereo, {})));
                break;
            case Cut::Kind::NotAcm:
                cases.push_back(InRun(name, input, {"x.acm"}, Fails(kNotAcm), kError, {}));
                break;
            case Cut::Kind::Decodes:
                cases.push_back(InRun(name, input, {"x.acm", "-m"}, Ok(1, 4, false, " (mono)"), kOk,
                                      Wav(Channels::Mono, cut.samples)));
                break;
        }
    }
    return cases;
}

std::vector<std::uint8_t> Sfad(std::uint32_t length, const Bytes& stream) {
    Bytes out = {'S', 'F', 'A', 'D'};
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
    out.insert(out.end(), stream.begin(), stream.end());
    return out;
}

std::vector<CliCase> SfadCases() {
    const Bytes stream = fx::Level0();
    return {
        InRun("SfadLength0", {File("x.acm", Sfad(0, stream))}, {"x.acm"}, Ok(1, 8), kOk,
              Wav(Channels::Stereo, fx::kLevel0Samples)),
        // These lengths point at or past the end of the file (8 + L computed
        // without wrapping), where the header reads as zeros.
        InRun("SfadLengthAtEnd", {File("x.acm", Sfad(26, stream))}, {"x.acm"}, Fails(kNotAcm), kError, {}),
        InRun("SfadLengthPastEnd", {File("x.acm", Sfad(1000, stream))}, {"x.acm"}, Fails(kNotAcm), kError, {}),
        InRun("SfadLengthMax", {File("x.acm", Sfad(0xFFFFFFFFu, stream))}, {"x.acm"}, Fails(kNotAcm), kError, {}),
        // 8 + 0xFFFFFFF8 wraps to 0 in 32 bits, which would read the tag as
        // a header; unwrapped it lies past the end as well.
        InRun("SfadLengthWrapsTo0", {File("x.acm", Sfad(0xFFFFFFF8u, stream))}, {"x.acm"}, Fails(kNotAcm), kError, {}),
    };
}

// Levels 2 (4 columns), Rows 1, 4 samples: the first block stops at the bad
// code, at column 0 or at column 3 after three good columns, so the first
// read delivers nothing and ends the conversion; a good block follows that
// is never reached. The header states 0 data bytes. Code 31 warns only at
// the first column of the run.
std::vector<CliCase> BadCodeCases() {
    std::vector<CliCase> cases;
    for (int code : {1, 2, 25, 28, 30, 31}) {
        for (int column : {0, 3}) {
            tools::AcmWriter w;
            w.Header(4, 1, 22050, 2, 1);
            w.BlockHead(15, 1);
            for (int c = 0; c < column; ++c) w.Column(16, {100 * (c + 1)});
            w.Code(code);
            w.BlockHead(15, 1);
            for (int c = 0; c < 4; ++c) w.Column(16, {c});
            const std::string name = "BadCode" + std::to_string(code) + "AtColumn" + std::to_string(column);
            cases.push_back(InRun(name, {File("x.acm", w.Finish())}, {"x.acm"}, Ok(0, 0, code == 31 && column == 0),
                                  kOk, Wav(Channels::Stereo, {})));
        }
    }
    // With -l, code 31 at the last column is the raw filler away from
    // column 0: it reads all BlockSize (4) raw values and stores the one
    // that fits (0x0140 << 2 = 1280 at element 3); the block is delivered
    // untransformed: 8, -8, 40, 1280 shifted right by 2 = 2, -2, 10, 320.
    // Block 2 follows the fourth raw value: 10, 20, 30, 40 with the memory
    // still zero transforms into 11, 2, 42, -38: shifted, 2, 0, 10, -10.
    {
        tools::AcmWriter w;
        w.Header(8, 1, 22050, 2, 1);
        w.BlockHead(15, 1);
        w.Column(16, {8});
        w.Column(16, {-8});
        w.Column(16, {40});
        w.Code(31);
        for (std::uint16_t raw : std::initializer_list<std::uint16_t>{0x0140, 0x1111, 0x2222, 0x3333}) w.Raw16(raw);
        w.BlockHead(15, 1);
        for (int v : {10, 20, 30, 40}) w.Column(16, {v});
        cases.push_back(InRun("RawFillerAtLastColumnLevcorp", {File("x.acm", w.Finish())}, {"x.acm", "-l"},
                              Ok(1, 16, false, " (Levcorp, mono)"), kOk,
                              Wav(Channels::Mono, {2, -2, 10, 320, 2, 0, 10, -10})));
    }
    return cases;
}

// Every level count with Rows 0, 1 and 4095, header only. Rows 0 is a valid
// empty sound with 0 samples and refused with 1. With rows, the one sample
// comes from a block of zero bits: every column FillZero; the transform
// with its memory at zero leaves the pass's first value at 1 (the offset
// step's +1; each butterfly's first output is s0 + 2 s1 + x0 = x0), and
// 1 >> Levels is 0; with Levels 0 the value is 0 itself.
std::vector<CliCase> GeometryCases() {
    std::vector<CliCase> cases;
    for (int levels = 0; levels <= 15; ++levels) {
        const std::string tag = "Levels" + std::to_string(levels) + "Rows";
        auto header = [levels](std::uint32_t count, int rows) {
            tools::AcmWriter w;
            w.Header(count, 1, 22050, levels, rows);
            return w.Finish();
        };
        cases.push_back(
            InRun(tag + "0Empty", {File("x.acm", header(0, 0))}, {"x.acm"}, Ok(0, 0), kOk, Wav(Channels::Stereo, {})));
        cases.push_back(
            InRun(tag + "0OneSample", {File("x.acm", header(1, 0))}, {"x.acm"}, Fails(kNotAcm), kError, {}));
        for (int rows : {1, 4095}) {
            cases.push_back(InRun(tag + std::to_string(rows), {File("x.acm", header(1, rows))}, {"x.acm"}, Ok(1, 2),
                                  kOk, Wav(Channels::Stereo, {0})));
        }
    }
    return cases;
}

std::vector<CliCase> SampleCountCases() {
    auto header = [](std::uint32_t count) {
        tools::AcmWriter w;
        w.Header(count, 1, 22050, 0, 1);
        return w.Finish();
    };
    return {
        InRun("SampleCount0", {File("x.acm", header(0))}, {"x.acm"}, Ok(0, 0), kOk, Wav(Channels::Stereo, {})),
        InRun("SampleCount1", {File("x.acm", header(1))}, {"x.acm"}, Ok(1, 2), kOk, Wav(Channels::Stereo, {0})),
        InRun("SampleCount2Pow30", {File("x.acm", header(1u << 30))}, {"x.acm"}, Fails(kTooLarge), kError, {}),
        InRun("SampleCount2Pow31", {File("x.acm", header(1u << 31))}, {"x.acm"}, Fails(kTooLarge), kError, {}),
        InRun("SampleCount2Pow32Less1", {File("x.acm", header(0xFFFFFFFFu))}, {"x.acm"}, Fails(kTooLarge), kError, {}),
    };
}

std::vector<CliCase> FileSystemCases() {
    const Bytes stream = fx::Level0();
    return {
        InRun("DirectoryAsInput", {Dir("d.acm")}, {"d.acm"}, Failed("d.acm", "d.wav", "", 0, "File access denied"),
              kError, {}),
        InRun("OutputIsExistingDirectory", {File("x.acm", stream), Dir("x.wav")}, {"x.acm"},
              Fails("File access denied"), kError, {}),
        // The header's write fails: "Disk full", and the link stays.
        InRun("PosixOutputOnFullDevice", {File("x.acm", stream), Link("x.wav", "/dev/full")}, {"x.acm"},
              Fails("Disk full"), kError, {}),
        InRun("PosixUnreadableInput", {WithPermissions(File("x.acm", stream), 0)}, {"x.acm"},
              Fails("File access denied"), kError, {}),
        InRun("PosixWriteProtectedOutput", {File("x.acm", stream), ReadOnly(File("x.wav", {1, 2, 3}))}, {"x.acm"},
              Fails("File access denied"), kError, {}),
    };
}

TEST(HostileFixture, CutStreamHas22Bytes) {
    // The offsets of the cut table are worked out for this length.
    EXPECT_EQ(CutStream().size(), 22u);
}

class Hostile : public ::testing::TestWithParam<CliCase> {};

TEST_P(Hostile, Run) {
    const CliCase& c = GetParam();
    // Permission bits deny nothing to the superuser.
    const bool needsPermissions = c.Name == "PosixUnreadableInput" || c.Name == "PosixWriteProtectedOutput";
    if (needsPermissions && ::geteuid() == 0) GTEST_SKIP() << "running as root: permission bits deny nothing";
    RunCase(c);
}

std::string CaseName(const ::testing::TestParamInfo<CliCase>& info) { return info.param.Name; }

INSTANTIATE_TEST_SUITE_P(Cuts, Hostile, ::testing::ValuesIn(CutCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(Sfad, Hostile, ::testing::ValuesIn(SfadCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(BadCodes, Hostile, ::testing::ValuesIn(BadCodeCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(Geometry, Hostile, ::testing::ValuesIn(GeometryCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(SampleCounts, Hostile, ::testing::ValuesIn(SampleCountCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(FileSystem, Hostile, ::testing::ValuesIn(FileSystemCases()), CaseName);

// Standard output that cannot be written: the banner fails, nothing is
// converted, and the status says so even though nothing could be reported.
struct ConsoleCase {
    const char* name;
    StdoutMode mode;
    std::vector<std::string> args;
};

void PrintTo(const ConsoleCase& c, std::ostream* out) { *out << c.name; }

class BrokenConsole : public ::testing::TestWithParam<ConsoleCase> {};

TEST_P(BrokenConsole, EndsWithStatus1AndNoOutput) {
    const ConsoleCase& c = GetParam();
    ScratchDir scratch;
    tools::WriteFile(scratch / "x.acm", fx::Level0());
    const Tree before = ListTree(scratch.Path());
    RunOptions options;
    options.Stdout = c.mode;
    const RunResult result = RunProgram(scratch.Path(), c.args, options);
    ASSERT_FALSE(result.TimedOut);
    EXPECT_EQ(result.Signal, 0);
    EXPECT_EQ(result.ExitStatus, kError);
    const std::string difference = DescribeDifference(before, ListTree(scratch.Path()));
    EXPECT_TRUE(difference.empty()) << difference;
}

INSTANTIATE_TEST_SUITE_P(Console, BrokenConsole,
                         ::testing::Values(ConsoleCase{"PosixStdoutClosed", StdoutMode::Closed, {"x.acm"}},
                                           ConsoleCase{"PosixStdoutClosedUsage", StdoutMode::Closed, {}},
                                           ConsoleCase{"PosixStdoutFull", StdoutMode::DevFull, {"x.acm"}},
                                           ConsoleCase{"PosixStdoutFullUsage", StdoutMode::DevFull, {}}),
                         [](const ::testing::TestParamInfo<ConsoleCase>& param) {
                             return std::string(param.param.name);
                         });

// A write that fails during the data. A header-only stream decodes to zero
// samples; the file may hold the 44-byte header and part of the sample
// bytes. The error is reported after the marks of the buffers written whole
// (the program writes one buffer while it decodes the next, but reports in
// the order of one thread), and the status is 1; the file stays as far as it
// was written, with the sizes of the whole sound and without the INFO list.
// EFBIG is no code of its own: "I/O error 27".
struct SizeLimitCase {
    const char* name;
    std::uint32_t samples;
    std::uint64_t limit;
    int marks;
};

class FileSizeLimit : public ::testing::TestWithParam<SizeLimitCase> {};

TEST_P(FileSizeLimit, WriteFailsDuringData) {
    const SizeLimitCase& c = GetParam();
    ScratchDir scratch;
    tools::AcmWriter w;
    w.Header(c.samples, 1, 22050, 0, 100);
    tools::WriteFile(scratch / "x.acm", w.Finish());
    RunOptions options;
    options.FileSizeLimit = c.limit;
    const RunResult result = RunProgram(scratch.Path(), {"x.acm"}, options);
    ASSERT_FALSE(result.TimedOut);
    ASSERT_EQ(result.Signal, 0) << "ended by a signal instead of an error report";
    EXPECT_EQ(Escaped(result.Stdout), Escaped(Failed("x.acm", "x.wav", "", c.marks, "I/O error 27")));
    EXPECT_EQ(result.ExitStatus, kError);
    std::vector<std::uint8_t> expected = ExpectedWavHeader(Channels::Stereo, 2 * c.samples, 8);
    expected.resize(static_cast<std::size_t>(c.limit), 0);
    EXPECT_EQ(tools::ReadFile(scratch / "x.wav"), expected);
}

// The first buffer (200 bytes) fails half-way; of three buffers (1 MiB,
// 1 MiB, 200 bytes) the second fails after 100 bytes, the third is decoded
// meanwhile and never written.
INSTANTIATE_TEST_SUITE_P(Posix, FileSizeLimit,
                         ::testing::Values(SizeLimitCase{"FirstBuffer", 100, 144, 0},
                                           SizeLimitCase{"SecondBuffer", (1u << 20) + 100, 44 + (1u << 20) + 100, 1}),
                         [](const ::testing::TestParamInfo<SizeLimitCase>& param) {
                             return std::string("Posix") + param.param.name;
                         });

// The largest geometry, Levels 15 and Rows 4095, needs a Block of 536,739,840
// bytes; under a 256 MB address-space limit it cannot be had: "Out of
// memory", status 1, and no WAV file, since the stream is opened before the
// output is made.
TEST(MemoryLimit, PosixLargestBlockOutOfMemory) {
    constexpr std::uint64_t kLimit = 256u << 20;
    ScratchDir scratch;
    RunOptions options;
    options.AddressSpaceLimit = kLimit;
    // A build whose runtime reserves more than the limit at start-up (a
    // sanitizer build) cannot show this.
    if (RunProgram(scratch.Path(), {}, options).ExitStatus != kOk) {
        GTEST_SKIP() << "the program does not start under a 256 MB address-space limit";
    }
    tools::AcmWriter w;
    w.Header(1, 1, 22050, 15, 4095);
    tools::WriteFile(scratch / "x.acm", w.Finish());
    const Tree before = ListTree(scratch.Path());
    const RunResult result = RunProgram(scratch.Path(), {"x.acm"}, options);
    ASSERT_FALSE(result.TimedOut);
    ASSERT_EQ(result.Signal, 0) << "stderr: " << result.Stderr;
    EXPECT_EQ(Escaped(result.Stdout), Escaped(Fails("Out of memory")));
    EXPECT_EQ(result.ExitStatus, kError);
    const std::string difference = DescribeDifference(before, ListTree(scratch.Path()));
    EXPECT_TRUE(difference.empty()) << difference;
}

}  // namespace
}  // namespace dravix::testing
