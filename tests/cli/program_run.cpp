// SPDX-License-Identifier: MIT
#include "tests/cli/program_run.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace dravix::testing {
namespace {

namespace fs = std::filesystem;

// Generous: the largest cases decode a 536 MB block in a few seconds.
constexpr auto kHangLimit = std::chrono::minutes(5);

// Runs of whitespace count as one separator and empty text gives no words, so an unset wrapper
// adds nothing to the command. Quotes have no special meaning: a quoted phrase is still split at
// its blanks.
std::vector<std::string> SplitAtBlanks(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// A variable that is set but empty counts as unset and yields the fallback.
std::string EnvOr(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

// Must directly follow the failing call, since the message is built from errno.
[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// Reads both pipes until they close; false when the limit passed first.
bool Drain(int out, int err, std::string& outText, std::string& errText,
           std::chrono::steady_clock::time_point deadline) {
    // out is -1 when standard output is not captured; poll skips entries with a negative
    // descriptor and leaves their revents at 0.
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    std::string* sinks[2] = {&outText, &errText};
    // Counts the pipes still to reach their end: 2 with a captured standard output, otherwise 1
    // for standard error alone.
    int open = (out >= 0 ? 1 : 0) + 1;
    if (out < 0) fds[0].fd = -1;
    while (open > 0) {
        // The time left is worked out anew each round, so the limit covers the whole run and not
        // each wait. A remainder below one millisecond truncates to 0 and counts as passed.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // Waiting on both pipes at once keeps the child from blocking on a full pipe while we read
        // the other. A timeout returns 0, finds no revents below and ends at the deadline test of
        // the next round.
        const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0) {
            if (errno == EINTR) continue;
            Fail("poll");
        }
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, not just POLLIN: a closed pipe may report only POLLHUP,
            // and the read then returns 0.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // End of file or a real error retires this pipe; an interrupted read leaves it for
                // the next round.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    return true;
}

}  // namespace

std::vector<std::string> ProgramCommand() {
    // The wrapper's words come first, so the wrapper is what gets executed and the program's path
    // is its argument: "w -q" gives w, -q, /path/to/program.
    std::vector<std::string> command = SplitAtBlanks(EnvOr("DRAVIX_WRAPPER", ""));
    // The program runs in the scratch directory, so its path must not be
    // relative to ours.
    command.push_back(fs::absolute(EnvOr("DRAVIX_EXE", DRAVIX_DEFAULT_EXE)).string());
    return command;
}

// The child redirects its streams, enters cwd, sets its limits and executes the command; the
// parent drains the pipes, then collects the status. A failed setup step in the child shows as
// exit status 126, a failed exec as 127.
RunResult RunProgram(const std::string& cwd, const std::vector<std::string>& arguments, const RunOptions& options) {
    const StdoutMode mode = options.Stdout;
    std::vector<std::string> command = ProgramCommand();
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers refer into the strings of command, which must not change from here on. The
    // array is built before the fork because allocating memory is not async-signal-safe.
    for (std::string& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);

    // -1 marks a pipe that was never made; the closing code and Drain test for it.
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    if (mode == StdoutMode::Capture && ::pipe(outPipe) != 0) Fail("pipe");
    if (::pipe(errPipe) != 0) Fail("pipe");

    const pid_t child = ::fork();
    if (child < 0) Fail("fork");
    if (child == 0) {
        // Only async-signal-safe calls from here to exec.
        const int devNull = ::open("/dev/null", O_RDONLY);
        if (devNull < 0 || ::dup2(devNull, STDIN_FILENO) < 0) ::_exit(126);
        if (mode == StdoutMode::Capture) {
            if (::dup2(outPipe[1], STDOUT_FILENO) < 0) ::_exit(126);
            ::close(outPipe[0]);
            ::close(outPipe[1]);
        } else if (mode == StdoutMode::DevFull) {
            // Opening this device succeeds, but writes to it fail with ENOSPC.
            const int full = ::open("/dev/full", O_WRONLY);
            if (full < 0 || ::dup2(full, STDOUT_FILENO) < 0) ::_exit(126);
            ::close(full);
        } else {
            ::close(STDOUT_FILENO);
        }
        if (::dup2(errPipe[1], STDERR_FILENO) < 0) ::_exit(126);
        ::close(errPipe[0]);
        ::close(errPipe[1]);
        ::close(devNull);
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        // 0 means no limit. Soft and hard limit are set alike, and both survive exec.
        if (options.FileSizeLimit > 0) {
            const rlimit limit = {static_cast<rlim_t>(options.FileSizeLimit),
                                  static_cast<rlim_t>(options.FileSizeLimit)};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
        }
        if (options.AddressSpaceLimit > 0) {
            const rlimit limit = {static_cast<rlim_t>(options.AddressSpaceLimit),
                                  static_cast<rlim_t>(options.AddressSpaceLimit)};
            if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(126);
        }
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }

    // The parent must give up its write ends, or the reads would never see end of file and Drain
    // would run into the deadline.
    if (outPipe[1] >= 0) ::close(outPipe[1]);
    ::close(errPipe[1]);
    RunResult result;
    const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    if (!Drain(outPipe[0], errPipe[0], result.Stdout, result.Stderr, deadline)) {
        result.TimedOut = true;
        ::kill(child, SIGKILL);
    }
    if (outPipe[0] >= 0) ::close(outPipe[0]);
    ::close(errPipe[0]);

    int status = 0;
    // Waiting comes after draining, since a child blocked on a full pipe would never exit.
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) Fail("waitpid");
    }
    // Only one of the two applies; the other field keeps its initial value.
    if (WIFEXITED(status)) result.ExitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.Signal = WTERMSIG(status);
    return result;
}

// Keys are relative to root with forward slashes: under root /tmp/a, the file /tmp/a/run/x.wav is
// listed as run/x.wav. The root itself has no entry.
Tree ListTree(const std::string& root) {
    Tree tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path& path = it->path();
        const std::string key = fs::relative(path, root).generic_string();
        Entry entry;
        // Looks at the link itself. Following it would treat a link to /dev/full as a file, and
        // reading that device never ends.
        const auto status = fs::symlink_status(path);
        if (fs::is_symlink(status)) {
            entry.Type = Entry::Kind::Link;
            entry.Target = fs::read_symlink(path).string();
        } else if (fs::is_directory(status)) {
            entry.Type = Entry::Kind::Directory;
        } else {
            entry.Type = Entry::Kind::File;
            std::ifstream in(path, std::ios::binary);
            // An unreadable file (a permission case) lists without bytes.
            if (in) entry.Bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        tree.emplace(key, std::move(entry));
    }
    return tree;
}

// An empty result means the trees match. A shared path gives at most one line, for the first of
// kind, link target and content that differs.
std::string DescribeDifference(const Tree& expected, const Tree& actual) {
    std::ostringstream out;
    for (const auto& [path, entry] : expected) {
        const auto found = actual.find(path);
        if (found == actual.end()) {
            out << "missing: " << path << "\n";
            continue;
        }
        const Entry& got = found->second;
        if (got.Type != entry.Type) {
            out << "other kind of entry: " << path << "\n";
        } else if (got.Target != entry.Target) {
            out << "link " << path << " points to " << got.Target << ", not " << entry.Target << "\n";
        } else if (got.Bytes != entry.Bytes) {
            // Stops at the first differing byte or at the shorter length: 1 2 against an expected
            // 1 2 3 gives offset 2, and no byte values are printed.
            std::size_t at = 0;
            while (at < got.Bytes.size() && at < entry.Bytes.size() && got.Bytes[at] == entry.Bytes[at]) ++at;
            out << "content of " << path << ": " << got.Bytes.size() << " bytes (expected " << entry.Bytes.size()
                << "), first difference at offset " << at;
            if (at < got.Bytes.size() && at < entry.Bytes.size()) {
                out << ": " << int{got.Bytes[at]} << " instead of " << int{entry.Bytes[at]};
            }
            out << "\n";
        }
    }
    // Shared paths were compared above, so this pass looks only for additional names.
    for (const auto& [path, entry] : actual) {
        if (expected.find(path) == expected.end()) out << "unexpected: " << path << "\n";
    }
    return out.str();
}

}  // namespace dravix::testing
