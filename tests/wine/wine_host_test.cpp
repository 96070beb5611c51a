// SPDX-License-Identifier: MIT
// The Windows build against the native one. Every case runs dravix.exe
// (through a wrapper such as wine) and the native dravix in scratch
// directories laid out alike, then compares console bytes, exit status and
// the files left behind. The Windows-only cases (backslashes, drive
// letters, letter case) also check the console against the exact text the
// front end must print, since both builds could share a fault.
//
// Environment: DRAVIX_EXE (dravix.exe), DRAVIX_WRAPPER (e.g. "wine"; may be
// empty), DRAVIX_NATIVE (the native dravix). Windows paths of the scratch
// directories use the drive Z:, which a fresh Wine prefix maps to "/".
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/acm_writer.h"
#include "tests/support/visible_text.h"

namespace dravix {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

struct Programs {
    std::vector<std::string> Windows;  // wrapper words, then dravix.exe
    std::vector<std::string> Native;
};

Programs& Configured() {
    static Programs programs;
    return programs;
}

struct RunResult {
    std::string Console;
    int Status = -1;
};

// Runs a command in a directory and collects its standard output; standard
// error (where Wine may talk) is left out. The output goes through a file,
// not a pipe: Wine's helper processes inherit the descriptor and keep a pipe
// open long after the program has ended.
RunResult RunIn(const std::vector<std::string>& command, const fs::path& directory) {
    char outputName[] = "/tmp/dravix-console-XXXXXX";
    const int output = ::mkstemp(outputName);
    if (output < 0) throw std::runtime_error("mkstemp failed");
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        ::dup2(output, STDOUT_FILENO);
        const int devNull = ::open("/dev/null", O_RDWR);
        if (devNull >= 0) {
            ::dup2(devNull, STDIN_FILENO);
            ::dup2(devNull, STDERR_FILENO);
        }
        if (::chdir(directory.c_str()) != 0) ::_exit(126);
        std::vector<char*> argv;
        for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(output);
    int status = 0;
    ::waitpid(child, &status, 0);
    RunResult result;
    const Bytes console = tools::ReadFile(outputName);
    result.Console.assign(console.begin(), console.end());
    ::unlink(outputName);
    result.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// Every regular file under a directory, by relative path, with its bytes;
// directories and symbolic links appear as markers.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(entry.path(), root).generic_string();
        if (entry.is_symlink()) {
            files[name] = "<link to " + fs::read_symlink(entry.path()).string() + ">";
        } else if (entry.is_directory()) {
            files[name] = "<dir>";
        } else {
            const Bytes bytes = tools::ReadFile(entry.path().string());
            files[name] = std::string(bytes.begin(), bytes.end());
        }
    }
    return files;
}

// The regular files under a directory other than the one named.
std::vector<std::string> FilesBesides(const fs::path& root, const std::string& input) {
    std::vector<std::string> names;
    for (const auto& [name, content] : Snapshot(root)) {
        if (name != input && content != "<dir>") names.push_back(name);
    }
    return names;
}

// The Windows form of an absolute POSIX path on drive Z:.
std::string OnDriveZ(const fs::path& path) {
    std::string text = "Z:" + path.string();
    for (char& c : text) {
        if (c == '/') c = '\\';
    }
    return text;
}

// ---- Inputs, made with the stream writer ----------------------------------

// A small deterministic generator, so that every run sees the same streams.
class Lcg {
public:
    explicit Lcg(std::uint32_t seed) : state_(seed) {}
    std::uint32_t Next() {
        state_ = state_ * 1664525u + 1013904223u;
        return state_ >> 8;
    }
    int Between(int low, int high) {
        return low + static_cast<int>(Next() % static_cast<std::uint32_t>(high - low + 1));
    }

private:
    std::uint32_t state_;
};

// Blocks whose columns use every valid coding with random levels.
Bytes MixedStream(std::uint32_t seed, int levels, int rows, int blocks, std::uint16_t channels) {
    static const int kCodes[] = {0, 3, 4, 5, 7, 9, 12, 16, 17, 18, 19, 20, 21, 22, 23, 24, 26, 27, 29};
    Lcg random(seed);
    const int columns = 1 << levels;
    const auto count = static_cast<std::uint32_t>(columns * rows * blocks - 3);
    tools::AcmWriter w;
    w.Header(count, channels, 22050, levels, rows);
    for (int b = 0; b < blocks; ++b) {
        w.BlockHead(random.Between(0, 15), static_cast<std::uint16_t>(random.Next()));
        for (int c = 0; c < columns; ++c) {
            const int code = kCodes[random.Next() % std::size(kCodes)];
            const int limit = tools::MaxLevel(code);
            std::vector<int> column;
            for (int r = 0; r < rows; ++r) {
                column.push_back(code >= 3 && code <= 16 ? random.Between(-limit - 1, limit)
                                                         : random.Between(-limit, limit));
            }
            w.Column(code, column);
        }
    }
    return w.Finish();
}

// Blocks of raw PCM behind code 31, as the localized variants store them.
Bytes RawStream(int bits, int rows, int blocks) {
    Lcg random(static_cast<std::uint32_t>(bits * 7919 + rows));
    tools::AcmWriter w;
    w.Header(static_cast<std::uint32_t>(rows * blocks), 1, 22050, 0, rows);
    for (int b = 0; b < blocks; ++b) {
        w.BlockHead(0, 0);
        w.Code(31);
        for (int r = 0; r < rows; ++r) w.Bits(random.Next(), bits);
    }
    return w.Finish();
}

// Silent blocks enough for more than one 1,048,576-byte buffer.
Bytes LongSilence() {
    tools::AcmWriter w;
    w.Header(600000, 2, 22050, 7, 255);
    const int blocks = (600000 + 128 * 255 - 1) / (128 * 255);
    for (int b = 0; b < blocks; ++b) {
        w.BlockHead(3, 5);
        for (int c = 0; c < 128; ++c) w.Code(0);
    }
    return w.Finish();
}

Bytes Truncated(Bytes bytes) {
    bytes.resize(bytes.size() / 2);
    return bytes;
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The stream the path cases convert: 2 levels, 8 rows, 3 blocks, one
// channel. Its header declares 4 x 8 x 3 - 3 = 93 samples: 186 bytes.
Bytes PathStream() { return MixedStream(42, 2, 8, 3, 1); }
constexpr const char* kPathStreamBytes = "186";

// ---- Fixture ---------------------------------------------------------------

class WineHost : public ::testing::Test {
public:
    void SetUp() override {
        char pattern[] = "/tmp/dravix-wine-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        windowsDir_ = root_ / "win";
        nativeDir_ = root_ / "native";
        fs::create_directories(windowsDir_);
        fs::create_directories(nativeDir_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Puts the same file into both scratch directories.
    void Place(const std::string& name, const Bytes& bytes) {
        PlaceWindows(name, bytes);
        PlaceNative(name, bytes);
    }
    void PlaceWindows(const std::string& name, const Bytes& bytes) { Write(windowsDir_ / name, bytes); }
    void PlaceNative(const std::string& name, const Bytes& bytes) { Write(nativeDir_ / name, bytes); }

    RunResult RunWindows(const std::vector<std::string>& arguments) {
        return RunIn(Command(Configured().Windows, arguments), windowsDir_);
    }
    RunResult RunNative(const std::vector<std::string>& arguments) {
        return RunIn(Command(Configured().Native, arguments), nativeDir_);
    }

    // Both builds with the same arguments must leave the same console bytes,
    // status and files.
    void ExpectSameRun(const std::vector<std::string>& arguments) {
        const RunResult windows = RunWindows(arguments);
        const RunResult native = RunNative(arguments);
        EXPECT_EQ(testing::Escaped(windows.Console), testing::Escaped(native.Console));
        EXPECT_EQ(windows.Status, native.Status);
        EXPECT_TRUE(Snapshot(windowsDir_) == Snapshot(nativeDir_)) << "the two builds left different files";
    }

    // Placeholders in arguments: {WIN} is the Windows scratch directory on
    // drive Z:, {WINROOTLESS} the same without the drive, {DIR} the native one.
    std::string Expand(std::string text) const {
        const auto replace = [&text](const std::string& key, const std::string& value) {
            for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
                text.replace(at, key.size(), value);
            }
        };
        replace("{WINROOTLESS}", OnDriveZ(windowsDir_).substr(2));
        replace("{WIN}", OnDriveZ(windowsDir_));
        replace("{DIR}", nativeDir_.string());
        return text;
    }

    fs::path root_;
    fs::path windowsDir_;
    fs::path nativeDir_;

private:
    static void Write(const fs::path& path, const Bytes& bytes) {
        fs::create_directories(path.parent_path());
        tools::WriteFile(path.string(), bytes);
    }
    static std::vector<std::string> Command(std::vector<std::string> program,
                                            const std::vector<std::string>& arguments) {
        program.insert(program.end(), arguments.begin(), arguments.end());
        return program;
    }
};

// ---- Differential: the same command line on both builds --------------------

struct DifferentialCase {
    const char* Name;
    std::function<Bytes()> Input;  // nothing placed when empty
    std::vector<std::string> Arguments;
};

void PrintTo(const DifferentialCase& c, std::ostream* out) { *out << c.Name; }

class Differential : public WineHost, public ::testing::WithParamInterface<DifferentialCase> {};

TEST_P(Differential, SameConsoleStatusAndFiles) {
    if (GetParam().Input) Place("in.acm", GetParam().Input());
    ExpectSameRun(GetParam().Arguments);
}

Bytes Mixed() { return MixedStream(7, 3, 16, 5, 2); }

const DifferentialCase kDifferentialCases[] = {
    {"Usage", nullptr, {}},
    {"Mixed", Mixed, {"in.acm"}},
    {"MixedMono", Mixed, {"in.acm", "-m"}},
    {"MixedUpperMono", Mixed, {"in.acm", "-M"}},
    {"MixedUnknownOption", Mixed, {"in.acm", "-x"}},
    {"ThirdArgumentIgnored", Mixed, {"in.acm", "-x", "-m"}},
    {"OptionWithoutDash", Mixed, {"in.acm", "m"}},
    {"DeepLevels", [] { return MixedStream(11, 9, 4, 3, 2); }, {"in.acm"}},
    {"NoLevels", [] { return MixedStream(12, 0, 300, 4, 1); }, {"in.acm", "-m"}},
    {"Sfad", [] { return tools::WithSfad(Mixed(), 37); }, {"in.acm"}},
    {"TwoBuffers", LongSilence, {"in.acm"}},
    {"Truncated", [] { return Truncated(Mixed()); }, {"in.acm"}},
    {"Raw16Levcorp", [] { return RawStream(16, 64, 3); }, {"in.acm", "-l"}},
    {"Raw8Rus", [] { return RawStream(8, 64, 3); }, {"in.acm", "-R"}},
    {"RawWithoutOptionWarns", [] { return RawStream(16, 64, 3); }, {"in.acm"}},
    {"NotAcm", [] { return Text("RIFF, but not a sound at all"); }, {"in.acm"}},
    {"EmptyFile", [] { return Bytes{}; }, {"in.acm"}},
    {"MissingFile", nullptr, {"in.acm", "-m"}},
    {"EmptyName", nullptr, {"", "-m"}},
};

INSTANTIATE_TEST_SUITE_P(Inputs, Differential, ::testing::ValuesIn(kDifferentialCases),
                         [](const ::testing::TestParamInfo<DifferentialCase>& param) {
                             return std::string(param.param.Name);
                         });

// ---- Windows paths: drive letters, backslashes, letter case ----------------

struct PathCase {
    const char* Name;
    const char* WindowsFile;  // where the input lies in the Windows scratch directory
    const char* NativeFile;   // and in the native one
    const char* WindowsPath;  // the first argument on Windows
    const char* NativePath;   // the equivalent first argument on POSIX
    const char* Option;
    const char* OutputName;  // the WAV file's name in the current directory
    const char* Echo;        // what the option adds to the converting line
};

void PrintTo(const PathCase& c, std::ostream* out) { *out << c.Name; }

class WindowsPath : public WineHost, public ::testing::WithParamInterface<PathCase> {};

TEST_P(WindowsPath, ConvertsIntoTheCurrentDirectoryLikeTheNativeBuild) {
    const PathCase& c = GetParam();
    PlaceWindows(c.WindowsFile, PathStream());
    PlaceNative(c.NativeFile, PathStream());
    const std::string windowsPath = Expand(c.WindowsPath);
    const std::string nativePath = Expand(c.NativePath);
    std::vector<std::string> windowsArguments{windowsPath};
    std::vector<std::string> nativeArguments{nativePath};
    if (*c.Option != '\0') {
        windowsArguments.emplace_back(c.Option);
        nativeArguments.emplace_back(c.Option);
    }

    const RunResult windows = RunWindows(windowsArguments);
    const RunResult native = RunNative(nativeArguments);

    // The converting line echoes the path as given; the rest is the same.
    const auto expected = [&c](const std::string& path) {
        return "Dravix v1.32\r\n Converting " + path + " to " + c.OutputName + c.Echo + "\r\n#\r\n" + kPathStreamBytes +
               " bytes written\r\n";
    };
    EXPECT_EQ(testing::Escaped(windows.Console), testing::Escaped(expected(windowsPath)));
    EXPECT_EQ(testing::Escaped(native.Console), testing::Escaped(expected(nativePath)));
    EXPECT_EQ(windows.Status, 0);
    EXPECT_EQ(native.Status, 0);

    const fs::path windowsWav = windowsDir_ / c.OutputName;
    const fs::path nativeWav = nativeDir_ / c.OutputName;
    ASSERT_TRUE(fs::is_regular_file(windowsWav)) << "no " << c.OutputName << " here";
    ASSERT_TRUE(fs::is_regular_file(nativeWav));
    EXPECT_TRUE(tools::ReadFile(windowsWav.string()) == tools::ReadFile(nativeWav.string())) << "the WAV files differ";
    // The one file written is the WAV file in the current directory.
    const std::vector<std::string> written{c.OutputName};
    EXPECT_EQ(FilesBesides(windowsDir_, c.WindowsFile), written);
    EXPECT_EQ(FilesBesides(nativeDir_, c.NativeFile), written);
}

const PathCase kPathCases[] = {
    {"Backslash", "sub/x.acm", "sub/x.acm", "sub\\x.acm", "sub/x.acm", "-m", "x.wav", " (mono)"},
    {"DotBackslash", "sub/x.acm", "sub/x.acm", ".\\sub\\x.acm", "./sub/x.acm", "", "x.wav", ""},
    {"ForwardSlashOnWindows", "sub/x.acm", "sub/x.acm", "sub/x.acm", "sub/x.acm", "-l", "x.wav", " (Levcorp, mono)"},
    {"DriveLetterAbsolute", "a/b/x.acm", "a/b/x.acm", "{WIN}\\a\\b\\x.acm", "{DIR}/a/b/x.acm", "-m", "x.wav",
     " (mono)"},
    {"LowerCaseDrive", "a/x.acm", "a/x.acm", "z:{WINROOTLESS}\\a\\x.acm", "{DIR}/a/x.acm", "", "x.wav", ""},
    {"RootWithoutDrive", "a/x.acm", "a/x.acm", "{WINROOTLESS}\\a\\x.acm", "{DIR}/a/x.acm", "-r", "x.wav",
     " (RUS, mono)"},
    // After a drive letter without a backslash the name is relative to the
    // drive's current directory; the base name begins after the colon.
    {"DriveRelative", "x.acm", "x.acm", "Z:x.acm", "x.acm", "-m", "x.wav", " (mono)"},
    {"DriveRelativeWithDirectory", "sub/x.acm", "sub/x.acm", "Z:sub\\x.acm", "sub/x.acm", "", "x.wav", ""},
    {"ParentDirectory", "x.acm", "x.acm", "sub\\..\\x.acm", "x.acm", "", "x.wav", ""},
    {"BlanksInDirectoryAndName", "my snd/a b.acm", "my snd/a b.acm", "my snd\\a b.acm", "my snd/a b.acm", "-m",
     "a b.wav", " (mono)"},
    // Windows finds sub\x.acm under any letter case; the output takes the
    // case of the name as typed.
    {"LetterCaseOfTheInput", "sub/x.acm", "SUB/X.ACM", "SUB\\X.ACM", "SUB/X.ACM", "-m", "X.wav", " (mono)"},
    {"NoExtension", "snd/speech", "snd/speech", "snd\\speech", "snd/speech", "", "speech.wav", ""},
    {"SeveralDots", "snd/a.b.acm", "snd/a.b.acm", "{WIN}\\snd\\a.b.acm", "{DIR}/snd/a.b.acm", "", "a.b.wav", ""},
};

INSTANTIATE_TEST_SUITE_P(Paths, WindowsPath, ::testing::ValuesIn(kPathCases),
                         [](const ::testing::TestParamInfo<PathCase>& param) { return std::string(param.param.Name); });

// ---- Windows paths that fail ----------------------------------------------

struct PathErrorCase {
    const char* Name;
    std::function<void(WineHost&)> Setup;  // lays out both directories alike
    const char* WindowsPath;
    const char* NativePath;
    const char* WindowsOutputName;
    const char* NativeOutputName;
    const char* Message;
};

void PrintTo(const PathErrorCase& c, std::ostream* out) { *out << c.Name; }

class WindowsPathError : public WineHost, public ::testing::WithParamInterface<PathErrorCase> {};

TEST_P(WindowsPathError, ReportsTheErrorLikeTheNativeBuild) {
    const PathErrorCase& c = GetParam();
    c.Setup(*this);
    const auto before = Snapshot(windowsDir_);
    const std::string windowsPath = Expand(c.WindowsPath);
    const std::string nativePath = Expand(c.NativePath);

    const RunResult windows = RunWindows({windowsPath, "-m"});
    const RunResult native = RunNative({nativePath, "-m"});

    const auto expected = [&c](const std::string& path, const std::string& output) {
        return "Dravix v1.32\r\n Converting " + path + " to " + output + " (mono)\r\n\r\nError: " + c.Message + "\r\n";
    };
    EXPECT_EQ(testing::Escaped(windows.Console), testing::Escaped(expected(windowsPath, c.WindowsOutputName)));
    EXPECT_EQ(testing::Escaped(native.Console), testing::Escaped(expected(nativePath, c.NativeOutputName)));
    EXPECT_EQ(windows.Status, native.Status);
    EXPECT_NE(windows.Status, 0);
    // Nothing created, nothing replaced.
    EXPECT_TRUE(Snapshot(windowsDir_) == before) << "the failing run changed files";
}

void SubWithStream(WineHost& host) { host.Place("sub/x.acm", PathStream()); }

// An ACM stream under the name x.wav, which its own output would replace.
void StreamNamedLikeItsOutput(WineHost& host) { host.Place("x.wav", PathStream()); }

// x.wav in the current directory is a second name (a hard link) of the input.
void OutputIsALinkToTheInput(WineHost& host) {
    host.Place("sub/x.acm", PathStream());
    fs::create_hard_link(host.windowsDir_ / "sub/x.acm", host.windowsDir_ / "x.wav");
    fs::create_hard_link(host.nativeDir_ / "sub/x.acm", host.nativeDir_ / "x.wav");
}

void OutputIsADirectory(WineHost& host) {
    host.Place("sub/x.acm", PathStream());
    fs::create_directory(host.windowsDir_ / "x.wav");
    fs::create_directory(host.nativeDir_ / "x.wav");
}

// x.wav leads to a device on which every write fails for want of space.
void OutputOnAFullDevice(WineHost& host) {
    host.Place("sub/x.acm", PathStream());
    fs::create_symlink("/dev/full", host.windowsDir_ / "x.wav");
    fs::create_symlink("/dev/full", host.nativeDir_ / "x.wav");
}

const PathErrorCase kPathErrorCases[] = {
    {"MissingFile", SubWithStream, "sub\\none.acm", "sub/none.acm", "none.wav", "none.wav", "File not found"},
    {"MissingDirectory", SubWithStream, "nodir\\x.acm", "nodir/x.acm", "x.wav", "x.wav", "Invalid filename"},
    {"MissingDirectoryOnDrive", SubWithStream, "{WIN}\\nodir\\x.acm", "{DIR}/nodir/x.acm", "x.wav", "x.wav",
     "Invalid filename"},
    {"DirectoryAsInput", SubWithStream, "{WIN}\\sub", "{DIR}/sub", "sub.wav", "sub.wav", "File access denied"},
    {"OutputIsADirectory", OutputIsADirectory, "sub\\x.acm", "sub/x.acm", "x.wav", "x.wav", "File access denied"},
    {"OutputOnAFullDevice", OutputOnAFullDevice, "sub\\x.acm", "sub/x.acm", "x.wav", "x.wav", "Disk full"},
    // The input x.wav named in another letter case is still the file that
    // X.wav, the output, would replace.
    {"InputIsOutputByLetterCase", StreamNamedLikeItsOutput, "X.WAV", "x.wav", "X.wav", "x.wav",
     "The output file would replace the input file"},
    {"InputIsOutputThroughDirectory", StreamNamedLikeItsOutput, ".\\X.wav", "./x.wav", "X.wav", "x.wav",
     "The output file would replace the input file"},
    {"InputIsOutputOnDrive", StreamNamedLikeItsOutput, "{WIN}\\x.WAV", "{DIR}/x.wav", "x.wav", "x.wav",
     "The output file would replace the input file"},
    {"InputIsOutputThroughALink", OutputIsALinkToTheInput, "sub\\x.acm", "sub/x.acm", "x.wav", "x.wav",
     "The output file would replace the input file"},
};

INSTANTIATE_TEST_SUITE_P(Paths, WindowsPathError, ::testing::ValuesIn(kPathErrorCases),
                         [](const ::testing::TestParamInfo<PathErrorCase>& param) {
                             return std::string(param.param.Name);
                         });

// ---- Command lines as Windows hands them over ------------------------------

// The wrapper builds dravix.exe's command line from a list of words, quoting
// as it sees fit. To reach the program with a command line exactly as a
// user types it, the line goes into a batch file that cmd runs as written.
struct CommandLineCase {
    const char* Name;
    const char* File;                          // the input, alike on both sides
    const char* WindowsTail;                   // the command line after the program's name
    std::vector<std::string> NativeArguments;  // the same words as a POSIX list
    const char* WindowsPath;                   // the first argument the program must see
    const char* AfterPath;                     // the console from " to " on
};

void PrintTo(const CommandLineCase& c, std::ostream* out) { *out << c.Name; }

class WindowsCommandLine : public WineHost, public ::testing::WithParamInterface<CommandLineCase> {
protected:
    RunResult RunBatch(const std::string& programPrefix, const std::string& tail) {
        const fs::path batch = root_ / "run.bat";
        const std::string line = "@" + programPrefix + tail + "\r\n";
        tools::WriteFile(batch.string(), Bytes(line.begin(), line.end()));
        std::vector<std::string> command = Configured().Windows;
        command.pop_back();  // dravix.exe itself is named in the batch file
        command.insert(command.end(), {"cmd", "/c", OnDriveZ(batch)});
        return RunIn(command, windowsDir_);
    }
};

TEST_P(WindowsCommandLine, SplitsAtBlanksWithQuotesGrouping) {
    const CommandLineCase& c = GetParam();
    Place(c.File, PathStream());
    const std::string exe = OnDriveZ(fs::absolute(Configured().Windows.back()));

    const RunResult windows = RunBatch(exe, c.WindowsTail);
    const RunResult quotedProgram = RunBatch("\"" + exe + "\"", c.WindowsTail);
    const RunResult native = RunNative(c.NativeArguments);

    const auto expected = [&c](const std::string& path) {
        return "Dravix v1.32\r\n Converting " + path + " to " + c.AfterPath;
    };
    EXPECT_EQ(testing::Escaped(windows.Console), testing::Escaped(expected(c.WindowsPath)));
    EXPECT_EQ(testing::Escaped(quotedProgram.Console), testing::Escaped(expected(c.WindowsPath)));
    EXPECT_EQ(testing::Escaped(native.Console), testing::Escaped(expected(c.NativeArguments[0])));
    EXPECT_EQ(windows.Status, native.Status);
    EXPECT_EQ(quotedProgram.Status, native.Status);
    EXPECT_TRUE(Snapshot(windowsDir_) == Snapshot(nativeDir_)) << "the two builds left different files";
}

const std::string kConverted = "x.wav (mono)\r\n#\r\n" + std::string(kPathStreamBytes) + " bytes written\r\n";
const std::string kConvertedBlanks = "a b.wav (mono)\r\n#\r\n" + std::string(kPathStreamBytes) + " bytes written\r\n";

const CommandLineCase kCommandLineCases[] = {
    {"QuotedDirectoryThenName",
     "my snd/x.acm",
     " \"my snd\"\\x.acm -m",
     {"my snd/x.acm", "-m"},
     "my snd\\x.acm",
     kConverted.c_str()},
    // A backslash is a path separator, never an escape of the quote after it.
    {"BackslashBeforeQuote",
     "my snd/x.acm",
     " \"my snd\\\"x.acm -m",
     {"my snd/x.acm", "-m"},
     "my snd\\x.acm",
     kConverted.c_str()},
    {"QuotesInsideTheName", "a b.acm", " a\" \"b.acm -m", {"a b.acm", "-m"}, "a b.acm", kConvertedBlanks.c_str()},
    {"RunsOfBlanksAndTabs",
     "a b.acm",
     "   \"a b.acm\" \t  -M  ",
     {"a b.acm", "-M"},
     "a b.acm",
     kConvertedBlanks.c_str()},
    {"QuotedOption", "x.acm", " x.acm \"-m\" ignored", {"x.acm", "-m", "ignored"}, "x.acm", kConverted.c_str()},
    // An open quote runs to the end: the option becomes part of the path.
    {"OpenQuote",
     "my snd/x.acm",
     " \"my snd\\x.acm -m",
     {"my snd/x.acm -m"},
     "my snd\\x.acm -m",
     "x.wav\r\n\r\nError: File not found\r\n"},
    {"EmptyQuotedPath", "x.acm", " \"\" -m", {"", "-m"}, "", ".wav (mono)\r\n\r\nError: Invalid filename\r\n"},
};

INSTANTIATE_TEST_SUITE_P(Lines, WindowsCommandLine, ::testing::ValuesIn(kCommandLineCases),
                         [](const ::testing::TestParamInfo<CommandLineCase>& param) {
                             return std::string(param.param.Name);
                         });

}  // namespace
}  // namespace dravix

namespace {

std::vector<std::string> Words(const char* text) {
    std::vector<std::string> words;
    std::istringstream in(text == nullptr ? "" : text);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const char* exe = std::getenv("DRAVIX_EXE");
    const char* native = std::getenv("DRAVIX_NATIVE");
    if (exe == nullptr || *exe == '\0' || native == nullptr || *native == '\0') {
        std::cerr << "set DRAVIX_EXE (dravix.exe), DRAVIX_NATIVE (native dravix) and, for\n"
                     "Wine, DRAVIX_WRAPPER=wine\n";
        return 2;
    }
    auto& programs = dravix::Configured();
    programs.Windows = Words(std::getenv("DRAVIX_WRAPPER"));
    programs.Windows.emplace_back(exe);
    programs.Native = {native};
    return RUN_ALL_TESTS();
}
