#include "app/batch/batch_host.h"

#include <fcntl.h>
#include <stdio.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include "platform/error.h"

namespace dravix::batch {
namespace {

// A signal handler can only leave a mark in an object of static storage:
// this is the one place of the program that keeps such a state, and only
// StopSignals sets it up and reads it. A lock-free atomic may be written
// by a handler and read by every thread.
std::atomic<int> g_stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void RecordStopSignal(int signal) {
    const int saved = errno;
    int none = 0;
    g_stopSignal.compare_exchange_strong(none, signal);
    errno = saved;
}

void Install(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocking read of a pipe returns
    ::sigaction(signal, &action, nullptr);
}

// The host's code for errno, as the platform layer reports file errors.
[[noreturn]] void RaiseWriteError(int error) {
    if (error == ENOSPC) RaiseFileError(kErrDiskFull);
    if (error == EACCES || error == EPERM) RaiseFileError(kErrAccessDenied);
    RaiseFileError(error);
}

}  // namespace

StopSignals::StopSignals() {
    g_stopSignal.store(0);
    Install(SIGINT, RecordStopSignal);
    Install(SIGTERM, RecordStopSignal);
}

StopSignals::~StopSignals() {
    Install(SIGINT, SIG_DFL);
    Install(SIGTERM, SIG_DFL);
}

int StopSignals::Received() const { return g_stopSignal.load(); }

bool StandardErrorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

bool StandardOutputIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

void WriteStandardError(std::string_view text) noexcept {
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

void WriteStandardOutput(const void* bytes, std::size_t count) {
    const auto* data = static_cast<const char*>(bytes);
    while (count > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, data, count);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) RaiseWriteError(errno);
        if (n == 0) RaiseFileError(kErrDiskFull);
        data += n;
        count -= static_cast<std::size_t>(n);
    }
}

bool PatchStandardOutput(std::uint64_t position, const void* bytes, std::size_t count) {
    struct stat info {};
    if (::fstat(STDOUT_FILENO, &info) != 0 || !S_ISREG(info.st_mode)) return false;
    const auto* data = static_cast<const char*>(bytes);
    auto at = static_cast<off_t>(position);
    while (count > 0) {
        const ssize_t n = ::pwrite(STDOUT_FILENO, data, count, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) RaiseWriteError(errno);
        if (n == 0) RaiseFileError(kErrDiskFull);
        data += n;
        at += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

std::size_t StandardInputSource::ReadUpTo(std::uint8_t* buffer, std::size_t count) {
    std::size_t total = 0;
    while (total < count) {
        // A pipe may stay silent: it is watched in short waits, so that a
        // stop signal (received by whichever thread) ends the read.
        if (g_stopSignal.load() != 0) break;
        pollfd watch{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&watch, 1, 100);
        if (ready < 0 && errno != EINTR) RaiseFileError(errno);
        if (ready <= 0) continue;
        const ssize_t n = ::read(STDIN_FILENO, buffer + total, count - total);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) RaiseFileError(errno == EISDIR ? kErrAccessDenied : errno);
        if (n == 0) break;
        total += static_cast<std::size_t>(n);
    }
    return total;
}

void SyncPath(const std::string& path, bool directory) {
    const int fd = ::open(path.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) RaiseFileError(errno == ENOENT ? kErrFileNotFound : errno);
    const int result = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (result != 0) RaiseWriteError(error);
}

std::optional<bool> RenameNoReplace(const std::string& from, const std::string& to) {
#if defined(__linux__) && defined(RENAME_NOREPLACE)
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    // EINVAL: the file system has no such rename; anything else, the caller's
    // way meets it again and reports it.
#endif
    return std::nullopt;
}

std::uint64_t ProcessNumber() { return static_cast<std::uint64_t>(::getpid()); }

}  // namespace dravix::batch
