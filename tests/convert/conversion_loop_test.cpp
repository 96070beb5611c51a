// SPDX-License-Identifier: MIT
// The conversion loop and the WAV file, driven by a test sample source: a
// source that declares a total size and delivers a given number of bytes,
// at most a given chunk per read.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "acm/sample_source.h"
#include "convert/conversion.h"
#include "convert/wav_file.h"
#include "platform/error.h"
#include "platform/host.h"
#include "platform/memory.h"
#include "programs/dravix/front_end.h"
#include "tests/support/acm_writer.h"
#include "tests/support/byte_pattern.h"
#include "tests/support/expected_wav.h"
#include "tests/support/scratch_dir.h"

namespace dravix {
namespace {

using testing::Channels;
using testing::ExpectedWav;
using testing::Pattern;
using testing::PatternByte;
using testing::ScratchDir;

constexpr std::int32_t kMiB = 1048576;
constexpr std::int32_t kUnlimited = std::numeric_limits<std::int32_t>::max();

class TestSource final : public SampleSource {
public:
    TestSource(std::int32_t declared, std::int64_t deliverable, std::int32_t chunk)
        : declared_(declared),
          deliverable_(deliverable),
          chunk_(chunk) {}

    std::int32_t ByteSize() const override {
        ++sizeCalls;
        return declared_;
    }

    std::int32_t Read(std::uint8_t* buffer, std::int32_t count) override {
        if (static_cast<int>(requests.size()) == failingRead) {
            requests.push_back(count);
            Raise("I/O error 5");
        }
        if (ended) readAfterEnd = true;
        requests.push_back(count);
        lineOffsets.push_back(reinterpret_cast<std::uintptr_t>(buffer) % platform::kLineBytes);
        const std::int64_t n = std::min<std::int64_t>({count, chunk_, deliverable_ - delivered_});
        for (std::int64_t i = 0; i < n; ++i) buffer[i] = PatternByte(delivered_ + i);
        delivered_ += n;
        if (n == 0) ended = true;
        return static_cast<std::int32_t>(n);
    }

    const platform::File* SourceFile() const override { return file.IsOpen() ? &file : nullptr; }

    std::vector<std::int32_t> requests;
    // Where each read's buffer starts within its cache line.
    std::vector<std::uintptr_t> lineOffsets;
    mutable int sizeCalls = 0;
    bool ended = false;
    bool readAfterEnd = false;
    int failingRead = -1;  // the read (counted from 0) that raises "I/O error 5"
    platform::File file;   // the file the samples come from, when open

private:
    std::int32_t declared_;
    std::int64_t deliverable_;
    std::int32_t chunk_;
    std::int64_t delivered_ = 0;
};

struct Conversion {
    std::shared_ptr<std::string> console = std::make_shared<std::string>();
    std::int32_t bytesWritten = 0;
    std::unique_ptr<TestSource> source;
};

// Runs ConvertSound on the test source, writing to run.OutputName and
// printing marks into the conversion's console text.
Conversion Convert(ConversionRun& run, std::int32_t declared, std::int64_t deliverable,
                   std::int32_t chunk = kUnlimited) {
    Conversion result;
    result.source = std::make_unique<TestSource>(declared, deliverable, chunk);
    run.Console = [console = result.console](std::string_view text) { *console += text; };
    ConvertSound(run, *result.source);
    result.bytesWritten = run.BytesWritten;
    return result;
}

ConversionRun MakeRun(const ScratchDir& scratch, const std::string& baseName = "x.acm") {
    ConversionRun run;
    run.InputBaseName = baseName;
    run.OutputName = scratch / "out.wav";
    return run;
}

// ---------------------------------------------------------------------------
// Buffer sizing: B is the limit 1048576 above it, else TotalSize rounded up
// to a multiple of 65536; every read asks for the full B, one "#" per read
// that returned bytes, the loop ends at the first 0 and never reads again.

struct BufferCase {
    const char* name;
    std::int32_t totalSize;
    std::int32_t chunk;  // the most the source delivers per read
    std::int32_t bufferSize;
    int marks;
};

const BufferCase kBufferCases[] = {
    {"Total0", 0, kUnlimited, 0, 0},
    {"Total2", 2, kUnlimited, 65536, 1},
    {"Total65536", 65536, kUnlimited, 65536, 1},
    {"Total65538", 65538, kUnlimited, 131072, 1},
    {"Total1048576", kMiB, kUnlimited, kMiB, 1},
    {"Total1048578", kMiB + 2, kUnlimited, kMiB, 2},
    {"Total3MiBLess2", 3 * kMiB - 2, kUnlimited, kMiB, 3},
    // A source that returns less than asked is written as it comes, and
    // asked again: 65 reads of 1000 and one of 538.
    {"Total65538InChunksOf1000", 65538, 1000, 131072, 66},
    {"Total2InChunksOf1", 2, 1, 65536, 2},
};

void PrintTo(const BufferCase& c, std::ostream* out) { *out << c.name; }

class BufferSizing : public ::testing::TestWithParam<BufferCase> {};

// Both ways of writing: each buffer in turn, and each buffer written on a
// second thread while the next is read.
TEST_P(BufferSizing, BufferMarksAndBytes) {
    const BufferCase& c = GetParam();
    for (const bool background : {false, true}) {
        SCOPED_TRACE(background ? "written in the background" : "written in turn");
        ScratchDir scratch;
        ConversionRun run = MakeRun(scratch);
        run.BackgroundWrite = background;
        const Conversion result = Convert(run, c.totalSize, c.totalSize, c.chunk);

        EXPECT_EQ(ConversionBufferSize(c.totalSize), c.bufferSize);
        EXPECT_EQ(result.source->sizeCalls, 1);
        ASSERT_EQ(result.source->requests.size(), static_cast<std::size_t>(c.marks) + 1);
        for (std::int32_t request : result.source->requests) EXPECT_EQ(request, c.bufferSize);
        // Each buffer's bytes lie in their cache lines as they will in the
        // file, after the header (a sound of no bytes has no buffer).
        for (const std::uintptr_t offset : result.source->lineOffsets) {
            if (c.bufferSize > 0) {
                EXPECT_EQ(offset, kWavHeaderSize % platform::kLineBytes);
            }
        }
        EXPECT_FALSE(result.source->readAfterEnd);
        EXPECT_EQ(*result.console, std::string(static_cast<std::size_t>(c.marks), '#') + "\r\n");
        EXPECT_EQ(result.bytesWritten, c.totalSize);
        EXPECT_EQ(tools::ReadFile(run.OutputName), ExpectedWav(Channels::Stereo, "x.acm", Pattern(c.totalSize)));
    }
}

INSTANTIATE_TEST_SUITE_P(Loop, BufferSizing, ::testing::ValuesIn(kBufferCases),
                         [](const ::testing::TestParamInfo<BufferCase>& param) {
                             return std::string(param.param.name);
                         });

// ---------------------------------------------------------------------------
// A sound that ends early: the marks count the reads that returned bytes,
// the INFO list follows the W bytes written, and the header states W.

struct EarlyEndCase {
    const char* name;
    std::int32_t declared;
    std::int64_t delivered;
    int marks;
};

const EarlyEndCase kEarlyEndCases[] = {
    {"NothingOf100", 100, 0, 0},
    {"Bytes6000Of10000", 10000, 6000, 1},
    // Two buffers: 1048576 and 451424 bytes of the 3000000 declared.
    {"Bytes1500000Of3000000", 3000000, 1500000, 2},
};

void PrintTo(const EarlyEndCase& c, std::ostream* out) { *out << c.name; }

class EarlyEnd : public ::testing::TestWithParam<EarlyEndCase> {};

TEST_P(EarlyEnd, HeaderStatesBytesWritten) {
    const EarlyEndCase& c = GetParam();
    for (const bool background : {false, true}) {
        SCOPED_TRACE(background ? "written in the background" : "written in turn");
        ScratchDir scratch;
        ConversionRun run = MakeRun(scratch);
        run.BackgroundWrite = background;
        const Conversion result = Convert(run, c.declared, c.delivered);

        EXPECT_EQ(*result.console, std::string(static_cast<std::size_t>(c.marks), '#') + "\r\n");
        EXPECT_EQ(result.bytesWritten, c.delivered);
        EXPECT_FALSE(result.source->readAfterEnd);
        const auto bytes = tools::ReadFile(run.OutputName);
        ASSERT_EQ(bytes.size(), static_cast<std::size_t>(44 + c.delivered + 76 + 8));
        EXPECT_EQ(bytes, ExpectedWav(Channels::Stereo, "x.acm", Pattern(c.delivered)));
    }
}

// A read that raises after some buffers: the buffers before it are written
// and marked, the error comes out of the conversion, nothing follows them
// in the file (no INFO list; the header keeps the declared sizes).
TEST(ReadFailure, BuffersBeforeTheErrorAreWrittenAndMarked) {
    for (const bool background : {false, true}) {
        for (const int failingRead : {0, 1, 2}) {
            SCOPED_TRACE(std::string(background ? "background" : "in turn") + ", read " + std::to_string(failingRead));
            ScratchDir scratch;
            ConversionRun run = MakeRun(scratch);
            run.BackgroundWrite = background;
            std::string console;
            TestSource source(3 * kMiB, 3 * kMiB, kUnlimited);
            source.failingRead = failingRead;
            run.Console = [&console](std::string_view text) { console += text; };
            try {
                ConvertSound(run, source);
                ADD_FAILURE() << "the conversion did not fail";
            } catch (const DravixError& error) {
                EXPECT_STREQ(error.what(), "I/O error 5");
            }
            EXPECT_EQ(source.requests.size(), static_cast<std::size_t>(failingRead) + 1);
            EXPECT_EQ(console, std::string(static_cast<std::size_t>(failingRead), '#'));
            EXPECT_EQ(run.BytesWritten, failingRead * kMiB);
            // The conversion closed the file on its way out.
            std::vector<std::uint8_t> expected = ExpectedWav(Channels::Stereo, "x.acm", Pattern(3 * kMiB));
            expected.resize(44 + static_cast<std::size_t>(failingRead) * kMiB);
            EXPECT_EQ(tools::ReadFile(run.OutputName), expected);
        }
    }
}

// A source that follows a script: each read returns the chosen number of
// bytes (no more than asked for), kRaise raises "I/O error 5", and once the
// script is used up every read returns 0.
constexpr std::int32_t kRaise = -1;

class ScriptedSource final : public SampleSource {
public:
    ScriptedSource(std::int32_t declared, std::vector<std::int32_t> script)
        : declared_(declared),
          script_(std::move(script)) {}

    std::int32_t ByteSize() const override { return declared_; }
    std::int32_t Read(std::uint8_t* buffer, std::int32_t count) override {
        requests.push_back(count);
        const std::size_t step = requests.size() - 1;
        if (step >= script_.size()) return 0;
        if (script_[step] == kRaise) Raise("I/O error 5");
        const std::int32_t n = std::min(script_[step], count);
        for (std::int32_t i = 0; i < n; ++i) buffer[i] = PatternByte(delivered_ + i);
        delivered_ += n;
        return n;
    }

    std::vector<std::int32_t> requests;

private:
    std::int32_t declared_;
    std::vector<std::int32_t> script_;
    std::int64_t delivered_ = 0;
};

struct ScriptCase {
    const char* name;
    std::int32_t declared;
    std::vector<std::int32_t> script;
    std::size_t reads;     // the reads the loop makes
    std::int32_t written;  // the bytes it writes
    bool fails;            // the conversion ends with the error
};

const ScriptCase kScripts[] = {
    // Reads of any size are written as they come, each with its mark.
    {"ChosenSizes", 200000, {1000, 2, 262144, 50}, 5, 263196, false},
    // The first read that returns 0 ends the loop, even with bytes left:
    // the source is not asked again, and the sizes state what was written.
    {"ZeroReadEndsTheLoop", 200000, {4000, 0, 4000}, 2, 4000, false},
    {"ZeroAtOnce", 200000, {0, 4000}, 1, 0, false},
    // An error after short reads: what came before it is written and marked.
    {"ErrorAfterShortReads", 200000, {4000, 10, kRaise, 4000}, 3, 4010, true},
    {"ErrorAtOnce", 200000, {kRaise}, 1, 0, true},
};

void PrintTo(const ScriptCase& c, std::ostream* out) { *out << c.name; }

class ScriptedReads : public ::testing::TestWithParam<ScriptCase> {};

// The file holds the header and the bytes written; after a clean end the
// INFO list follows and the sizes state the bytes written; after an error
// nothing follows them and the header keeps the declared sizes.
TEST_P(ScriptedReads, WrittenAsTheReadsCame) {
    const ScriptCase& c = GetParam();
    for (const bool background : {false, true}) {
        SCOPED_TRACE(background ? "written in the background" : "written in turn");
        ScratchDir scratch;
        ConversionRun run = MakeRun(scratch);
        run.BackgroundWrite = background;
        std::string console;
        run.Console = [&console](std::string_view text) { console += text; };
        ScriptedSource source(c.declared, c.script);
        bool failed = false;
        try {
            ConvertSound(run, source);
        } catch (const DravixError& error) {
            failed = true;
            EXPECT_STREQ(error.what(), "I/O error 5");
        }
        EXPECT_EQ(failed, c.fails);
        ASSERT_EQ(source.requests.size(), c.reads);
        for (const std::int32_t request : source.requests) EXPECT_EQ(request, ConversionBufferSize(c.declared));
        std::size_t marks = 0;
        for (std::size_t i = 0; i < std::min(c.reads, c.script.size()); ++i) marks += c.script[i] > 0 ? 1u : 0u;
        EXPECT_EQ(console, std::string(marks, '#') + (c.fails ? "" : "\r\n"));
        EXPECT_EQ(run.BytesWritten, c.written);
        std::vector<std::uint8_t> expected;
        if (c.fails) {
            expected = ExpectedWav(Channels::Stereo, "x.acm", Pattern(c.declared));
            expected.resize(44);
            const std::vector<std::uint8_t> data = Pattern(c.written);
            expected.insert(expected.end(), data.begin(), data.end());
        } else {
            expected = ExpectedWav(Channels::Stereo, "x.acm", Pattern(c.written));
        }
        EXPECT_EQ(tools::ReadFile(run.OutputName), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Loop, ScriptedReads, ::testing::ValuesIn(kScripts),
                         [](const ::testing::TestParamInfo<ScriptCase>& param) {
                             return std::string(param.param.name);
                         });

// The buffer for the largest sounds: the limit, whatever the total.
TEST(BufferSize, LargeTotalsTakeTheLimit) {
    for (const std::int32_t total : {kMiB - 1, kMiB, kMiB + 1, std::numeric_limits<std::int32_t>::max()}) {
        SCOPED_TRACE(total);
        EXPECT_EQ(ConversionBufferSize(total), kMiB);
    }
    EXPECT_EQ(kMaxBufferSize, kMiB);
}

INSTANTIATE_TEST_SUITE_P(Loop, EarlyEnd, ::testing::ValuesIn(kEarlyEndCases),
                         [](const ::testing::TestParamInfo<EarlyEndCase>& param) {
                             return std::string(param.param.name);
                         });

// ---------------------------------------------------------------------------
// Write failures: the header cannot be written to a full device. The error
// reaches the caller as "Disk full" and no mark was printed.

TEST(WriteFailure, PosixOutputLinkedToFullDevice) {
    ScratchDir scratch;
    std::filesystem::create_symlink("/dev/full", scratch / "out.wav");
    ConversionRun run = MakeRun(scratch);
    try {
        Convert(run, 4, 4);
        FAIL() << "the conversion did not fail";
    } catch (const DravixError& error) {
        EXPECT_STREQ(error.what(), "Disk full");
    }
    EXPECT_EQ(run.BytesWritten, 0);
}

// A missing directory for the output: the create fails before any read.
TEST(WriteFailure, OutputInMissingDirectory) {
    ScratchDir scratch;
    ConversionRun run = MakeRun(scratch);
    run.OutputName = scratch / "nodir/out.wav";
    try {
        Convert(run, 4, 4);
        FAIL() << "the conversion did not fail";
    } catch (const DravixError& error) {
        EXPECT_STREQ(error.what(), "Invalid filename");
    }
}

// ---------------------------------------------------------------------------
// The WAV file field by field, for names whose field sizes differ.

std::uint32_t U32At(const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
           std::uint32_t{b[at + 3]} << 24;
}
std::uint32_t U16At(const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8;
}
std::string TextAt(const std::vector<std::uint8_t>& b, std::size_t at, std::size_t n) {
    return std::string(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
}

struct NameCase {
    const char* baseName;
    std::uint32_t fieldSize;  // worked out by hand: the length rounded up to 4
};

const NameCase kNames[] = {
    {"", 4},                                             // (0 - 1) / 4 truncates to 0: one unit of 4
    {"x.acm", 8},      {"abc.acm", 8}, {"abcd.acm", 8},  // already a multiple of 4: no NUL at all
    {"abcde.acm", 12},
};

void PrintTo(const NameCase& c, std::ostream* out) { *out << '"' << c.baseName << '"'; }

class WavLayout : public ::testing::TestWithParam<NameCase> {};

TEST_P(WavLayout, FieldByField) {
    const NameCase& c = GetParam();
    const std::string name = c.baseName;
    const std::uint32_t n = c.fieldSize;
    constexpr std::int32_t kData = 6;
    ScratchDir scratch;
    ConversionRun run = MakeRun(scratch, name);
    Convert(run, kData, kData);
    const auto b = tools::ReadFile(run.OutputName);

    EXPECT_EQ(NameFieldSize(name.size()), n);
    ASSERT_EQ(b.size(), 44 + kData + 76 + n);
    EXPECT_EQ(TextAt(b, 0, 4), "RIFF");
    EXPECT_EQ(U32At(b, 4), kData + 112 + n);  // the file's length less 8
    EXPECT_EQ(U32At(b, 4), b.size() - 8);
    EXPECT_EQ(TextAt(b, 8, 8), "WAVEfmt ");
    EXPECT_EQ(U32At(b, 16), 16u);
    EXPECT_EQ(U16At(b, 20), 1u);  // PCM
    EXPECT_EQ(U16At(b, 22), 2u);
    EXPECT_EQ(U32At(b, 24), 22050u);
    EXPECT_EQ(U32At(b, 28), 88200u);
    EXPECT_EQ(U16At(b, 32), 4u);
    EXPECT_EQ(U16At(b, 34), 16u);
    EXPECT_EQ(TextAt(b, 36, 4), "data");
    EXPECT_EQ(U32At(b, 40), static_cast<std::uint32_t>(kData));
    EXPECT_EQ(std::vector<std::uint8_t>(b.begin() + 44, b.begin() + 44 + kData), Pattern(kData));

    const std::size_t info = 44 + kData;
    EXPECT_EQ(TextAt(b, info, 4), "LIST");
    EXPECT_EQ(U32At(b, info + 4), n + 68);  // the list's bytes after its size
    EXPECT_EQ(U32At(b, info + 4), b.size() - info - 8);
    EXPECT_EQ(TextAt(b, info + 8, 8), "INFOISFT");
    EXPECT_EQ(U32At(b, info + 16), 48u);
    EXPECT_EQ(TextAt(b, info + 20, 48), std::string("Dravix") + std::string(42, '\0'));
    EXPECT_EQ(TextAt(b, info + 68, 4), "INAM");
    EXPECT_EQ(U32At(b, info + 72), n);
    EXPECT_EQ(TextAt(b, info + 76, n), name + std::string(n - name.size(), '\0'));
}

INSTANTIATE_TEST_SUITE_P(Names, WavLayout, ::testing::ValuesIn(kNames),
                         [](const ::testing::TestParamInfo<NameCase>& param) {
                             return "Length" + std::to_string(std::string(param.param.baseName).size());
                         });

// The INAM text is the base name, without the directories of the path.
TEST(WavLayout, NameWithoutDirectories) {
    for (const char* path : {"C:\\snd\\a.acm", "snd/a.acm", "C:a.acm", "/x/y.z/a.acm"}) {
        SCOPED_TRACE(path);
        ScratchDir scratch;
        ConversionRun run = MakeRun(scratch);
        run.InputBaseName = BaseNameOf(path);
        Convert(run, 2, 2);
        EXPECT_EQ(tools::ReadFile(run.OutputName), ExpectedWav(Channels::Stereo, "a.acm", Pattern(2)));
    }
}

// The mono edit changes channels, bytes per second and block align, and
// nothing else.
TEST(WavLayout, MonoEditChangesThreeFields) {
    ScratchDir scratch;
    ConversionRun stereoRun = MakeRun(scratch);
    Convert(stereoRun, 10, 10);
    const auto stereo = tools::ReadFile(stereoRun.OutputName);

    ConversionRun monoRun = MakeRun(scratch);
    monoRun.Format.Channels = 1;
    Convert(monoRun, 10, 10);
    const auto mono = tools::ReadFile(monoRun.OutputName);

    ASSERT_EQ(mono.size(), stereo.size());
    EXPECT_EQ(U16At(mono, 22), 1u);
    EXPECT_EQ(U32At(mono, 28), 44100u);
    EXPECT_EQ(U16At(mono, 32), 2u);
    for (std::size_t i = 0; i < mono.size(); ++i) {
        const bool edited = (i >= 22 && i < 24) || (i >= 28 && i < 34);
        if (!edited) {
            EXPECT_EQ(mono[i], stereo[i]) << "offset " << i;
        }
    }
    EXPECT_EQ(mono, ExpectedWav(Channels::Mono, "x.acm", Pattern(10)));
}

// ---------------------------------------------------------------------------
// Output naming from the input path.

struct NamingCase {
    const char* path;
    const char* baseName;
    const char* outputName;
};

const NamingCase kNaming[] = {
    {"x.acm", "x.acm", "x.wav"},
    {"X.ACM", "X.ACM", "X.wav"},
    {"a.b.acm", "a.b.acm", "a.b.wav"},
    {".acm", ".acm", ".wav"},
    {"x.", "x.", "x.wav"},
    {"x", "x", "x.wav"},
    {"C:\\snd\\x.acm", "x.acm", "x.wav"},
    {"C:x.acm", "x.acm", "x.wav"},
    {"snd/x.acm", "x.acm", "x.wav"},
    {"snd\\sub/x.acm", "x.acm", "x.wav"},
    {"snd/sub\\x.acm", "x.acm", "x.wav"},
    {"s.nd/x", "x", "x.wav"},  // a dot in a directory is no extension
    {"snd/", "", ".wav"},
};

TEST(OutputNaming, BaseNameAndOutputName) {
    for (const NamingCase& c : kNaming) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(BaseNameOf(c.path), c.baseName);
        EXPECT_EQ(OutputNameFor(c.baseName), c.outputName);
    }
}

// ---------------------------------------------------------------------------
// An output that is the source's own file, by whatever name: refused before
// the file is created, so the input stays as it was and nothing is printed.

TEST(SameFile, OutputThatIsTheSourceIsRefused) {
    ScratchDir scratch;
    const std::string input = scratch / "in.acm";
    const std::vector<std::uint8_t> original = {1, 2, 3, 4};
    tools::WriteFile(input, original);
    std::filesystem::create_hard_link(input, scratch / "link.wav");
    for (const std::string& output : {input, scratch / "link.wav"}) {
        SCOPED_TRACE(output);
        ConversionRun run = MakeRun(scratch);
        run.OutputName = output;
        std::string console;
        run.Console = [&console](std::string_view text) { console += text; };
        TestSource source(4, 4, kUnlimited);
        source.file = platform::File::OpenRead(input);
        try {
            ConvertSound(run, source);
            ADD_FAILURE() << "the conversion did not fail";
        } catch (const DravixError& error) {
            EXPECT_STREQ(error.what(), kSameFileMessage);
        }
        EXPECT_TRUE(source.requests.empty());
        EXPECT_EQ(console, "");
        EXPECT_EQ(tools::ReadFile(input), original);
    }
}

// A source with a file of its own converts into any other file.
TEST(SameFile, OutputBesideTheSourceIsWritten) {
    ScratchDir scratch;
    const std::string input = scratch / "in.acm";
    tools::WriteFile(input, std::vector<std::uint8_t>{1, 2, 3, 4});
    ConversionRun run = MakeRun(scratch);
    TestSource source(4, 4, kUnlimited);
    source.file = platform::File::OpenRead(input);
    run.Console = [](std::string_view) {};
    ConvertSound(run, source);
    EXPECT_EQ(tools::ReadFile(run.OutputName), ExpectedWav(Channels::Stereo, "x.acm", Pattern(4)));
}

// ---------------------------------------------------------------------------
// The format the "fmt " chunk states: 16-bit PCM at 22050 Hz; block align
// and bytes per second follow from the channels.

TEST(WavFormatFigures, DerivedFromTheChannels) {
    struct FormatCase {
        std::uint16_t channels;
        std::uint16_t blockAlign;
        std::uint32_t byteRate;
    };
    EXPECT_EQ(WavFormat::kSampleRate, 22050u);
    EXPECT_EQ(WavFormat::kBitsPerSample, 16);
    EXPECT_EQ(WavFormat{}.Channels, 2);  // stereo unless the front end says mono
    for (const FormatCase c : {FormatCase{1, 2, 44100}, FormatCase{2, 4, 88200}}) {
        SCOPED_TRACE(c.channels);
        const WavFormat format{c.channels};
        EXPECT_EQ(format.BlockAlign(), c.blockAlign);
        EXPECT_EQ(format.ByteRate(), c.byteRate);
    }
}

}  // namespace
}  // namespace dravix
