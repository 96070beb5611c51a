// SPDX-License-Identifier: MIT
// The command line through the real program: usage, options and their
// echo, output naming, refusals, the SFAD prefix and whole conversions in
// every mode, each with the exact console bytes, exit status and files.
#include <gtest/gtest.h>

#include "tests/cli/cli_case.h"
#include "tests/cli/fixtures.h"

namespace dravix::testing {
namespace {

namespace fx = fixtures;
using fx::Bytes;
using fx::Samples;

std::vector<std::uint8_t> StereoWav(const std::string& name, const Samples& samples) {
    return ExpectedWav(Channels::Stereo, name, samples);
}
std::vector<std::uint8_t> MonoWav(const std::string& name, const Samples& samples) {
    return ExpectedWav(Channels::Mono, name, samples);
}

std::vector<std::uint8_t> Concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

const std::string kUsage = Lines({
    kBanner,
    "",
    " Usage: DRAVIX acm_file_name [-m|-l]",
    "    -m    produce mono WAV (effects and speech are mono files)",
    "    -l    convert sound effects from Levcorp localization",
    "    -r    convert sound effects from RUS localization",
});

// A file at `path` holding the Level0 stream, converted to `output`.
CliCase NameCase(std::string name, std::string path, std::string output, std::string baseName) {
    return {std::move(name),
            {File(path, fx::Level0())},
            {path},
            Converted(path, output, "", 1, 8),
            kOk,
            {File(output, StereoWav(baseName, fx::kLevel0Samples))}};
}

std::vector<CliCase> UsageCases() {
    return {
        {"UsageWithoutArguments", {}, {}, kUsage, kOk, {}},
        // An ACM file lying there is not converted.
        {"UsageMakesNoFile", {File("x.acm", fx::Level0())}, {}, kUsage, kOk, {}},
    };
}

// Every option on the Levels 1 stream: the echo, the header's channel count,
// and the same samples in every mode (the stream has no code 31).
std::vector<CliCase> OptionCases() {
    struct Option {
        const char* name;
        const char* text;
        const char* echo;
        Channels channels;
    };
    const Option options[] = {
        {"Option_m", "-m", " (mono)", Channels::Mono},
        {"Option_M", "-M", " (mono)", Channels::Mono},
        {"Option_l", "-l", " (Levcorp, mono)", Channels::Mono},
        {"Option_L", "-L", " (Levcorp, mono)", Channels::Mono},
        {"Option_r", "-r", " (RUS, mono)", Channels::Mono},
        {"Option_R", "-R", " (RUS, mono)", Channels::Mono},
        {"Option_x_MatchesNothing", "-x", "", Channels::Stereo},
        {"Option_mono_MatchesNothing", "-mono", "", Channels::Stereo},
        {"Option_m_WithoutDash_MatchesNothing", "m", "", Channels::Stereo},
        {"Option_slash_m_MatchesNothing", "/m", "", Channels::Stereo},
        {"Option_Empty_MatchesNothing", "", "", Channels::Stereo},
    };
    std::vector<CliCase> cases;
    cases.push_back({"NoOptionStereo",
                     {File("x.acm", fx::Level1())},
                     {"x.acm"},
                     Converted("x.acm", "x.wav", "", 1, 8),
                     kOk,
                     {File("x.wav", StereoWav("x.acm", fx::kLevel1Samples))}});
    for (const Option& o : options) {
        cases.push_back({o.name,
                         {File("x.acm", fx::Level1())},
                         {"x.acm", o.text},
                         Converted("x.acm", "x.wav", o.echo, 1, 8),
                         kOk,
                         {File("x.wav", ExpectedWav(o.channels, "x.acm", fx::kLevel1Samples))}});
    }
    // A third argument is ignored, even a valid option after an invalid one.
    cases.push_back({"ThirdArgumentIgnoredAfterUnknownOption",
                     {File("x.acm", fx::Level1())},
                     {"x.acm", "-x", "-m"},
                     Converted("x.acm", "x.wav", "", 1, 8),
                     kOk,
                     {File("x.wav", StereoWav("x.acm", fx::kLevel1Samples))}});
    // -m applies and -l does not: the localized file is not decoded raw.
    cases.push_back({"ThirdArgumentIgnoredAfterMono",
                     {File("x.acm", fx::Localized())},
                     {"x.acm", "-m", "-l"},
                     Converted("x.acm", "x.wav", " (mono)", 0, 0, true),
                     kOk,
                     {File("x.wav", MonoWav("x.acm", {}))}});
    return cases;
}

std::vector<CliCase> NamingCases() {
    std::vector<CliCase> cases = {
        NameCase("PlainName", "x.acm", "x.wav", "x.acm"),
        NameCase("UpperCaseExtension", "X.ACM", "X.wav", "X.ACM"),
        NameCase("SeveralDots", "a.b.acm", "a.b.wav", "a.b.acm"),
        NameCase("NoExtension", "speech", "speech.wav", "speech"),
        // Name bytes pass through unchanged (on Windows they would go
        // through the code page).
        NameCase("PosixNonAsciiName", "\xC3\xA9t\xC3\xA9.acm", "\xC3\xA9t\xC3\xA9.wav", "\xC3\xA9t\xC3\xA9.acm"),
        // Windows drops a trailing dot from file names; POSIX keeps it.
        NameCase("PosixTrailingDot", "x.", "x.wav", "x."),
        NameCase("OnlyExtension", ".acm", ".wav", ".acm"),
        NameCase("BlankInName", "a b.acm", "a b.wav", "a b.acm"),
        NameCase("EightCharacterNameHasNoPadding", "abcd.acm", "abcd.wav", "abcd.acm"),
        NameCase("NineCharacterNamePadsToTwelve", "abcde.acm", "abcde.wav", "abcde.acm"),
    };
    // A directory in front: the output goes to the current directory and
    // the INAM text is the base name alone.
    cases.push_back({"DirectoryInInput",
                     {File("sub/x.acm", fx::Level0())},
                     {"sub/x.acm"},
                     Converted("sub/x.acm", "x.wav", "", 1, 8),
                     kOk,
                     {File("x.wav", StereoWav("x.acm", fx::kLevel0Samples))}});
    // A dot in the directory part is no extension.
    cases.push_back({"DotInDirectoryOnly",
                     {File("sub.d/x", fx::Level0())},
                     {"sub.d/x"},
                     Converted("sub.d/x", "x.wav", "", 1, 8),
                     kOk,
                     {File("x.wav", StereoWav("x", fx::kLevel0Samples))}});
    cases.push_back({"InputInParentDirectory",
                     {Dir("run"), File("in/x.acm", fx::Level0())},
                     {"../in/x.acm"},
                     Converted("../in/x.acm", "x.wav", "", 1, 8),
                     kOk,
                     {File("run/x.wav", StereoWav("x.acm", fx::kLevel0Samples))},
                     "run"});
    // An input named x.wav elsewhere is not the output x.wav here.
    cases.push_back({"WavNamedInputInOtherDirectory",
                     {File("sub/x.wav", fx::Level0())},
                     {"sub/x.wav"},
                     Converted("sub/x.wav", "x.wav", "", 1, 8),
                     kOk,
                     {File("x.wav", StereoWav("x.wav", fx::kLevel0Samples))}});
    // An existing output is emptied and replaced, not appended to.
    cases.push_back({"ExistingOutputReplaced",
                     {File("x.acm", fx::Level0()), File("x.wav", Bytes(1000, 0x5A))},
                     {"x.acm"},
                     Converted("x.acm", "x.wav", "", 1, 8),
                     kOk,
                     {File("x.wav", StereoWav("x.acm", fx::kLevel0Samples))}});
    // On POSIX "\" and ":" are ordinary name characters, yet they end the
    // directory part of the base name as on every host.
    cases.push_back({"PosixBackslashEndsBaseName",
                     {File("a\\b.acm", fx::Level0())},
                     {"a\\b.acm"},
                     Converted("a\\b.acm", "b.wav", "", 1, 8),
                     kOk,
                     {File("b.wav", StereoWav("b.acm", fx::kLevel0Samples))}});
    cases.push_back({"PosixColonEndsBaseName",
                     {File("c:x.acm", fx::Level0())},
                     {"c:x.acm"},
                     Converted("c:x.acm", "x.wav", "", 1, 8),
                     kOk,
                     {File("x.wav", StereoWav("x.acm", fx::kLevel0Samples))}});
    return cases;
}

std::vector<CliCase> OpenFailureCases() {
    return {
        {"MissingInput",
         {},
         {"nothere.acm"},
         Failed("nothere.acm", "nothere.wav", "", 0, "File not found"),
         kError,
         {}},
        // The echo is printed before the input is opened.
        {"MissingInputWithOption",
         {},
         {"nothere.acm", "-r"},
         Failed("nothere.acm", "nothere.wav", " (RUS, mono)", 0, "File not found"),
         kError,
         {}},
        {"MissingDirectory",
         {},
         {"nodir/x.acm"},
         Failed("nodir/x.acm", "x.wav", "", 0, "Invalid filename"),
         kError,
         {}},
        {"FileUsedAsDirectory",
         {File("plain", {1, 2, 3})},
         {"plain/x.acm"},
         Failed("plain/x.acm", "x.wav", "", 0, "Invalid filename"),
         kError,
         {}},
    };
}

// Input and output are the same file: refused before the output is made.
std::vector<CliCase> SameFileCases() {
    return {
        {"InputIsOutput",
         {File("x.wav", fx::Level0())},
         {"x.wav"},
         Failed("x.wav", "x.wav", "", 0, kSameFile),
         kError,
         {}},
        {"InputIsOutputWithDotDirectory",
         {File("x.wav", fx::Level0())},
         {"./x.wav"},
         Failed("./x.wav", "x.wav", "", 0, kSameFile),
         kError,
         {}},
        // Names that differ and designate the same file.
        {"InputIsOutputThroughParentStep",
         {Dir("sub"), File("x.wav", fx::Level0())},
         {"sub/../x.wav"},
         Failed("sub/../x.wav", "x.wav", "", 0, kSameFile),
         kError,
         {}},
        {"HardLinkedOutputIsInput",
         {File("in.acm", fx::Level0()), HardLink("in.wav", "in.acm")},
         {"in.acm"},
         Failed("in.acm", "in.wav", "", 0, kSameFile),
         kError,
         {}},
        {"PosixSymlinkedOutputIsInput",
         {File("in.acm", fx::Level0()), Link("in.wav", "in.acm")},
         {"in.acm"},
         Failed("in.acm", "in.wav", "", 0, kSameFile),
         kError,
         {}},
        {"PosixInputIsLinkToOutput",
         {File("x.wav", fx::Level0()), Link("x.acm", "x.wav")},
         {"x.acm", "-m"},
         Failed("x.acm", "x.wav", " (mono)", 0, kSameFile),
         kError,
         {}},
    };
}

std::vector<CliCase> PrefixAndHeaderCases() {
    const Bytes level0 = fx::Level0();
    auto wav = [](const Samples& s) { return std::vector<CaseFile>{File("x.wav", StereoWav("x.acm", s))}; };
    auto failing = [](const std::string& message) { return Failed("x.acm", "x.wav", "", 0, message); };
    const std::string converted = Converted("x.acm", "x.wav", "", 1, 8);
    const std::string empty = Converted("x.acm", "x.wav", "", 0, 0);
    return {
        // Sixteen bytes of anything are skipped unread. (Lengths 0, at and
        // past the end are in the hostile-input table.)
        {"SfadLength16",
         {File("x.acm", tools::WithSfad(level0, 16, 0x97))},
         {"x.acm"},
         converted,
         kOk,
         wav(fx::kLevel0Samples)},
        {"SfadWithoutLength",
         {File("x.acm", {'S', 'F', 'A', 'D'})},
         {"x.acm"},
         failing("Read beyond end of file"),
         kError,
         {}},
        {"SfadShortLength",
         {File("x.acm", {'S', 'F', 'A', 'D', 0, 0, 0})},
         {"x.acm"},
         failing("Read beyond end of file"),
         kError,
         {}},
        // The tag reversed or in other letters is no tag.
        {"SfadTagReversed",
         {File("x.acm", Concat({{'D', 'A', 'F', 'S', 0, 0, 0, 0}, level0}))},
         {"x.acm"},
         failing(kNotAcm),
         kError,
         {}},
        {"SfadTagLowerCase",
         {File("x.acm", Concat({{'s', 'f', 'a', 'd', 0, 0, 0, 0}, level0}))},
         {"x.acm"},
         failing(kNotAcm),
         kError,
         {}},
        {"EmptyFile", {File("x.acm", {})}, {"x.acm"}, failing("Read beyond end of file"), kError, {}},
        {"ThreeByteFile",
         {File("x.acm", {0x97, 0x28, 0x03})},
         {"x.acm"},
         failing("Read beyond end of file"),
         kError,
         {}},
        // Magic and version alone: the rest of the header reads as zeros,
        // a valid empty sound.
        {"MagicAndVersionOnly", {File("x.acm", {0x97, 0x28, 0x03, 0x01})}, {"x.acm"}, empty, kOk, wav({})},
        {"BadMagic",
         {File("x.acm", Concat({{0x97, 0x28, 0x04}, Bytes(level0.begin() + 3, level0.end())}))},
         {"x.acm"},
         failing(kNotAcm),
         kError,
         {}},
        {"Version0",
         {File("x.acm", {0x97, 0x28, 0x03, 0x00, 4, 0, 0, 0, 1, 0, 0x22, 0x56, 0x40, 0})},
         {"x.acm"},
         failing(kNotAcm),
         kError,
         {}},
        {"Version2",
         {File("x.acm", {0x97, 0x28, 0x03, 0x02, 4, 0, 0, 0, 1, 0, 0x22, 0x56, 0x40, 0})},
         {"x.acm"},
         failing(kNotAcm),
         kError,
         {}},
        // The input is opened for reading only.
        {"PosixReadOnlyInputConverts",
         {ReadOnly(File("x.acm", level0))},
         {"x.acm"},
         converted,
         kOk,
         wav(fx::kLevel0Samples)},
    };
}

// Six samples declared, Rows 2; the file ends after block 1. Block 1's 57
// bits fill 7 bytes and one bit: its last bit, the top bit of u = -100 +
// 32768 = 0x7F9C, is 0, so 14 + 7 = 21 bytes hold all of block 1. Blocks 2
// and 3 then read zero bits: four zero samples.
Bytes TruncatedStream() {
    tools::AcmWriter w;
    w.Header(6, 1, 22050, 0, 2);
    w.BlockHead(15, 1);
    w.Column(16, {100, -100});
    w.BlockHead(15, 1);
    w.Column(16, {5, 6});
    return w.Finish();
}

// Two blocks of 57 bits after the header: 14 + 15 bytes, so the cut at 21
// falls inside block 2.
TEST(CommandLineFixture, TruncatedStreamLength) { EXPECT_EQ(TruncatedStream().size(), 29u); }

std::vector<CliCase> StreamCases() {
    std::vector<CliCase> cases;
    const Bytes localized = fx::Localized();
    cases.push_back({"LocalizedWithLevcorp",
                     {File("x.acm", localized)},
                     {"x.acm", "-l"},
                     Converted("x.acm", "x.wav", " (Levcorp, mono)", 1, 6),
                     kOk,
                     {File("x.wav", MonoWav("x.acm", fx::kLocalizedLevcorp))}});
    cases.push_back({"LocalizedWithRus",
                     {File("x.acm", localized)},
                     {"x.acm", "-R"},
                     Converted("x.acm", "x.wav", " (RUS, mono)", 1, 6),
                     kOk,
                     {File("x.wav", MonoWav("x.acm", fx::kLocalizedRus))}});
    // Without an option the first block stops at code 31: the warning, no
    // sample, and the header states the 0 bytes written (not 6).
    cases.push_back({"LocalizedWithoutOption",
                     {File("x.acm", localized)},
                     {"x.acm"},
                     Converted("x.acm", "x.wav", "", 0, 0, true),
                     kOk,
                     {File("x.wav", StereoWav("x.acm", {}))}});

    // Every block starts with code 31: the warning comes once.
    {
        tools::AcmWriter w;
        w.Header(3, 1, 22050, 0, 1);
        for (int i = 0; i < 3; ++i) {
            w.BlockHead(0, 0);
            w.Code(31);
        }
        cases.push_back({"WarningPrintedOnce",
                         {File("x.acm", w.Finish())},
                         {"x.acm", "-m"},
                         Converted("x.acm", "x.wav", " (mono)", 0, 0, true),
                         kOk,
                         {File("x.wav", MonoWav("x.acm", {}))}});
    }
    // Code 31 first met in the second block: no warning. The first read
    // returns the sample of block 1 and stops at block 2; the next read
    // takes the bits after the code as a new block, the end of the file:
    // zero bits, so AmpPower 0, AmpStep 0 and code 0, the sample 0.
    {
        tools::AcmWriter w;
        w.Header(2, 1, 22050, 0, 1);
        w.BlockHead(15, 1);
        w.Column(16, {7});
        w.BlockHead(0, 0);
        w.Code(31);
        cases.push_back({"Code31InLaterBlockNoWarning",
                         {File("x.acm", w.Finish())},
                         {"x.acm"},
                         Converted("x.acm", "x.wav", "", 2, 4),
                         kOk,
                         {File("x.wav", StereoWav("x.acm", {7, 0}))}});
    }
    // A bad code in the first block ends the conversion at once; the header
    // states 0 data bytes although 4 were declared.
    cases.push_back({"BadCodeAtStart",
                     {File("x.acm", fx::FirstCode(1))},
                     {"x.acm"},
                     Converted("x.acm", "x.wav", "", 0, 0),
                     kOk,
                     {File("x.wav", StereoWav("x.acm", {}))}});
    // Six samples declared, Rows 2. Read 1: block 1 (10, -20), block 2
    // stops at code 25: 4 bytes. Read 2: block 3 (7, 8), block 4 stops at
    // code 30: 4 bytes. Read 3 begins with block 5, code 2: nothing, the
    // end. 8 of 12 bytes: data size 8, RIFF size 8 + 112 + 8.
    {
        tools::AcmWriter w;
        w.Header(6, 1, 22050, 0, 2);
        w.BlockHead(15, 1);
        w.Column(16, {10, -20});
        w.BlockHead(15, 1);
        w.Code(25);
        w.BlockHead(15, 1);
        w.Column(16, {7, 8});
        w.BlockHead(15, 1);
        w.Code(30);
        w.BlockHead(15, 1);
        w.Code(2);
        cases.push_back({"BadCodeInMiddle",
                         {File("x.acm", w.Finish())},
                         {"x.acm"},
                         Converted("x.acm", "x.wav", "", 2, 8),
                         kOk,
                         {File("x.wav", StereoWav("x.acm", {10, -20, 7, 8}))}});
    }
    {
        Bytes cut = TruncatedStream();
        cut.resize(21);
        cases.push_back({"TruncatedFileEndsInSilence",
                         {File("x.acm", cut)},
                         {"x.acm"},
                         Converted("x.acm", "x.wav", "", 1, 12),
                         kOk,
                         {File("x.wav", StereoWav("x.acm", {100, -100, 0, 0, 0, 0}))}});
    }
    // A file longer than the 512-byte read buffer, cut inside the block:
    // Levels 0, Rows 300, one column of code 16 with level k for even k and
    // -k for odd k. Value k takes block bits 25 + 16k to 40 + 16k; the cut
    // keeps 563 block bytes, bits 0 to 4503: values 0 to 278 whole, value
    // 279 without its top bit, which is 0 anyway (u = -279 + 32768 < 32768),
    // and values 280 to 299 read u = 0: level -32768.
    {
        tools::AcmWriter w;
        w.Header(300, 1, 22050, 0, 300);
        w.BlockHead(15, 1);
        std::vector<int> levels;
        Samples expected;
        for (int k = 0; k < 300; ++k) {
            levels.push_back(k % 2 == 0 ? k : -k);
            expected.push_back(static_cast<std::int16_t>(k < 280 ? levels.back() : -32768));
        }
        w.Column(16, levels);
        Bytes cut = w.Finish();
        cut.resize(14 + 563);
        cases.push_back({"TruncatedPastFirst512Bytes",
                         {File("x.acm", cut)},
                         {"x.acm"},
                         Converted("x.acm", "x.wav", "", 1, 600),
                         kOk,
                         {File("x.wav", StereoWav("x.acm", expected))}});
    }
    // 600000 samples from a header alone (Levels 0, Rows 1000: blocks of
    // zero bits, every sample 0) take two buffers of at most 1048576 bytes.
    {
        tools::AcmWriter w;
        w.Header(600000, 1, 22050, 0, 1000);
        cases.push_back({"TwoBuffers",
                         {File("x.acm", w.Finish())},
                         {"x.acm", "-m"},
                         Converted("x.acm", "x.wav", " (mono)", 2, 1200000),
                         kOk,
                         {File("x.wav", MonoWav("x.acm", Samples(600000, 0)))}});
    }
    return cases;
}

class CommandLine : public ::testing::TestWithParam<CliCase> {};

TEST_P(CommandLine, Run) { RunCase(GetParam()); }

std::string CaseName(const ::testing::TestParamInfo<CliCase>& info) { return info.param.Name; }

INSTANTIATE_TEST_SUITE_P(Usage, CommandLine, ::testing::ValuesIn(UsageCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(Options, CommandLine, ::testing::ValuesIn(OptionCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(Naming, CommandLine, ::testing::ValuesIn(NamingCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(OpenFailures, CommandLine, ::testing::ValuesIn(OpenFailureCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(SameFile, CommandLine, ::testing::ValuesIn(SameFileCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(PrefixAndHeader, CommandLine, ::testing::ValuesIn(PrefixAndHeaderCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(Streams, CommandLine, ::testing::ValuesIn(StreamCases()), CaseName);

}  // namespace
}  // namespace dravix::testing
