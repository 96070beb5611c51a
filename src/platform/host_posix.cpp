// SPDX-License-Identifier: MIT
// The host layer on POSIX systems. The error codes are those of the original
// platform, so that messages read the same on every host.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <limits>
#include <thread>

#include "platform/error.h"
#include "platform/host.h"

namespace dravix::platform {
namespace {

// The directory part of a path, for telling a missing file (2) from a
// missing directory (3).
std::string ParentOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool IsDirectory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Maps errno to the original platform's codes; 0 for an errno that has no
// entry in the table of file-error messages.
int CodeFromErrno(int error, const std::string* path) {
    switch (error) {
        case ENOENT:
            // An empty name designates no file at all: like a name whose
            // directory is missing, it is an invalid file name.
            if (path != nullptr && (path->empty() || !IsDirectory(ParentOf(*path)))) {
                return kErrPathNotFound;
            }
            return kErrFileNotFound;
        case ENOTDIR:
            return kErrPathNotFound;
        case EMFILE:
        case ENFILE:
            return kErrTooManyOpenFiles;
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR:
            return kErrAccessDenied;
        case ENOSPC:
            return kErrDiskFull;
        default:
            return 0;
    }
}

// Any other errno is reported with its own number, "I/O error 5" for EIO.
[[noreturn]] void RaiseErrno(int error, const std::string* path = nullptr) {
    const int code = CodeFromErrno(error, path);
    if (code == 0) RaiseHostError(error);
    RaiseFileError(code);
}

int Fd(std::intptr_t handle) { return static_cast<int>(handle); }

// Writes all bytes to a descriptor; partial writes continue, a write that
// stores nothing or fails with ENOSPC is "Disk full".
void WriteAll(int fd, const void* buffer, std::size_t count) {
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    while (count > 0) {
        const ssize_t done = ::write(fd, bytes, count);
        if (done < 0) {
            if (errno == EINTR) continue;
            RaiseErrno(errno);
        }
        if (done == 0) RaiseFileError(kErrDiskFull);
        bytes += done;
        count -= static_cast<std::size_t>(done);
    }
}

}  // namespace

File::~File() {
    if (handle_ >= 0) ::close(Fd(handle_));
}

File::File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (handle_ >= 0) ::close(Fd(handle_));
        handle_ = other.handle_;
        other.handle_ = -1;
    }
    return *this;
}

File File::OpenRead(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) RaiseErrno(errno, &path);
    // A directory opens read-only on POSIX; as an input file it is refused.
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        RaiseErrno(error);
    }
    if (S_ISDIR(info.st_mode)) {
        ::close(fd);
        RaiseFileError(kErrAccessDenied);
    }
    return File(fd);
}

File File::Create(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) RaiseErrno(errno, &path);
    return File(fd);
}

std::size_t File::ReadUpTo(void* buffer, std::size_t count) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    std::size_t total = 0;
    while (total < count) {
        const ssize_t done = ::read(Fd(handle_), bytes + total, count - total);
        if (done < 0) {
            if (errno == EINTR) continue;
            RaiseErrno(errno);
        }
        if (done == 0) break;
        total += static_cast<std::size_t>(done);
    }
    return total;
}

void File::ReadExact(void* buffer, std::size_t count) {
    if (ReadUpTo(buffer, count) != count) RaiseFileError(kErrReadBeyondEnd);
}

void File::Seek(std::uint64_t position) {
    if (position > static_cast<std::uint64_t>(INT64_MAX) ||
        ::lseek(Fd(handle_), static_cast<off_t>(position), SEEK_SET) < 0) {
        RaiseErrno(position > static_cast<std::uint64_t>(INT64_MAX) ? EINVAL : errno);
    }
}

bool File::Reserve(std::uint64_t size) noexcept {
#if defined(__linux__)
    if (size == 0 || size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return false;
    const int fd = Fd(handle_);
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0) return true;
    // A disk too full for the whole may have given a part: it goes back,
    // so that the writes meet the disk as they would have.
    ReleaseReserve();
    return false;
#else
    (void)size;
    return false;
#endif
}

void File::ReleaseReserve() noexcept {
    // Cutting a file at its own end drops the blocks past it.
    const int fd = Fd(handle_);
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    if (end >= 0) [[maybe_unused]]
        const int ignored = ::ftruncate(fd, end);
}

void File::Write(const void* buffer, std::size_t count) { WriteAll(Fd(handle_), buffer, count); }

void File::Close() {
    const int fd = Fd(handle_);
    handle_ = -1;
    if (::close(fd) != 0 && errno != EINTR) RaiseErrno(errno);
}

FileIdentity File::Identity() const {
    struct stat info {};
    if (::fstat(Fd(handle_), &info) != 0) RaiseErrno(errno);
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

bool File::Seekable() const {
    struct stat info {};
    if (::fstat(Fd(handle_), &info) != 0) RaiseErrno(errno);
    return S_ISREG(info.st_mode) || S_ISBLK(info.st_mode);
}

std::optional<FileIdentity> IdentityOfPath(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

void ConsoleWrite(std::string_view text) { WriteAll(STDOUT_FILENO, text.data(), text.size()); }

void ConsoleLine(std::string_view text) {
    std::string line(text);
    line += "\r\n";
    ConsoleWrite(line);
}

void ReportToStandardError(std::string_view text) noexcept {
    // Laid out in a buffer of its own: this runs when memory may have run
    // out, and an allocation failing here would end the program unreported.
    char line[512];
    const std::string_view prefix = "dravix: ";
    const std::size_t length = std::min(text.size(), sizeof line - prefix.size() - 1);
    std::memcpy(line, prefix.data(), prefix.size());
    std::memcpy(line + prefix.size(), text.data(), length);
    line[prefix.size() + length] = '\n';
    [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, line, prefix.size() + length + 1);
}

void InitHost() {
    // A closed pipe on standard output is a failing console write, not a
    // signal that kills the program before it can end with status 1.
    std::signal(SIGPIPE, SIG_IGN);
    // Likewise a write past the file-size limit fails (EFBIG) and is
    // reported, instead of ending the program without a word.
    std::signal(SIGXFSZ, SIG_IGN);
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
    // The shell has already split the command line at blanks and grouped
    // quoted stretches.
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    return arguments;
}

unsigned UsableProcessors() {
    unsigned count = 0;
#if defined(__linux__)
    // (The affinity mask is one system call; the processor count that
    // stands in where it fails reads a file.)
    cpu_set_t set;
    CPU_ZERO(&set);
    count = sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set))
                                                        : std::thread::hardware_concurrency();
    // cgroup v2: "max PERIOD" or "QUOTA PERIOD" (microseconds of CPU time per
    // period); a quota of 1.5 periods lets two threads run, half the time.
    if (std::FILE* file = std::fopen("/sys/fs/cgroup/cpu.max", "r")) {
        char quota[32] = {};
        unsigned long period = 0;
        if (std::fscanf(file, "%31s %lu", quota, &period) == 2 && period > 0 && std::strcmp(quota, "max") != 0) {
            const unsigned long granted = (std::strtoul(quota, nullptr, 10) + period - 1) / period;
            if (granted < count) count = static_cast<unsigned>(granted);
        }
        std::fclose(file);
    }
#else
    count = std::thread::hardware_concurrency();
#endif
    return count > 0 ? count : 1;
}

void* AllocateZeroed(std::size_t bytes) {
    void* block = std::calloc(bytes == 0 ? 1 : bytes, 1);
    if (block == nullptr) RaiseOutOfMemory();
    return block;
}

void ReleaseMemory(void* block) noexcept { std::free(block); }

}  // namespace dravix::platform
