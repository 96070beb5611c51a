// SPDX-License-Identifier: MIT
#include "programs/dravix-batch/batch_host.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>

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

// An errno as the platform layer reports file errors: the conditions the
// table of file-error messages names get their message, any other errno is
// "I/O error N" with its own number (EIO is 5, which in the table would read
// as "File access denied").
[[noreturn]] void RaiseErrno(int error) {
    if (error == ENOSPC || error == EFBIG || error == EDQUOT) RaiseFileError(kErrDiskFull);
    if (error == EACCES || error == EPERM || error == EROFS || error == EISDIR) RaiseFileError(kErrAccessDenied);
    if (error == ENOENT) RaiseFileError(kErrPathNotFound);
    RaiseHostError(error);
}

void WriteAll(int fd, const void* bytes, std::size_t count) {
    const auto* data = static_cast<const char*>(bytes);
    while (count > 0) {
        const ssize_t n = ::write(fd, data, count);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) RaiseErrno(errno);
        if (n == 0) RaiseFileError(kErrDiskFull);
        data += n;
        count -= static_cast<std::size_t>(n);
    }
}

void WriteAllAt(int fd, std::uint64_t position, const void* bytes, std::size_t count) {
    const auto* data = static_cast<const char*>(bytes);
    auto at = static_cast<off_t>(position);
    while (count > 0) {
        const ssize_t n = ::pwrite(fd, data, count, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) RaiseErrno(errno);
        if (n == 0) RaiseFileError(kErrDiskFull);
        data += n;
        at += n;
        count -= static_cast<std::size_t>(n);
    }
}

// The name of an open descriptor in /proc, through which a file that has no
// name yet is linked to one.
std::string DescriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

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

bool WriteStandardError(std::string_view text) noexcept {
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

void WriteStandardOutput(const void* bytes, std::size_t count) {
    const auto* data = static_cast<const char*>(bytes);
    while (count > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, data, count);
        if (n < 0 && errno == EINTR) continue;
        // SIGPIPE is ignored: a reader that has gone is this error.
        if (n < 0 && errno == EPIPE) Raise(kClosedOutputMessage);
        if (n < 0) RaiseErrno(errno);
        if (n == 0) RaiseFileError(kErrDiskFull);
        data += n;
        count -= static_cast<std::size_t>(n);
    }
}

bool PatchStandardOutput(std::uint64_t position, const void* bytes, std::size_t count) {
    struct stat info {};
    if (::fstat(STDOUT_FILENO, &info) != 0 || !S_ISREG(info.st_mode)) return false;
    WriteAllAt(STDOUT_FILENO, position, bytes, count);
    return true;
}

namespace {

// Reads a stream as its bytes arrive. A pipe may stay silent (a named one
// may not even have a writer yet): it is watched in short waits, so that a
// stop signal (received by whichever thread) ends the read.
std::size_t ReadStream(int fd, std::uint8_t* buffer, std::size_t count) {
    std::size_t total = 0;
    while (total < count) {
        if (g_stopSignal.load() != 0) break;
        pollfd watch{fd, POLLIN, 0};
        const int ready = ::poll(&watch, 1, 100);
        if (ready < 0 && errno != EINTR) RaiseErrno(errno);
        if (ready <= 0) continue;
        const ssize_t n = ::read(fd, buffer + total, count - total);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) RaiseErrno(errno);
        if (n == 0) break;
        total += static_cast<std::size_t>(n);
    }
    return total;
}

}  // namespace

std::size_t StandardInputSource::ReadUpTo(std::uint8_t* buffer, std::size_t count) {
    return ReadStream(STDIN_FILENO, buffer, count);
}

bool IsStreamPath(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode));
}

PathStreamSource::PathStreamSource(const std::string& path) {
    // Without O_NONBLOCK the open of a named pipe waits for a writer, and
    // nothing could end that wait but the writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) RaiseErrno(errno);
    handle_ = fd;
}

PathStreamSource::~PathStreamSource() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

std::size_t PathStreamSource::ReadUpTo(std::uint8_t* buffer, std::size_t count) {
    return ReadStream(static_cast<int>(handle_), buffer, count);
}

std::string JoinPath(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    if (name.empty()) return folder;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

std::string FolderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return "";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string PathKey(const std::string& path) {
    // Empty and "." parts dropped; ".." is kept (a link may lead it
    // anywhere).
    std::string key = path.size() > 0 && path[0] == '/' ? "/" : "";
    std::size_t at = 0;
    while (at <= path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(at, end - at);
        if (!part.empty() && part != ".") {
            if (!key.empty() && key.back() != '/') key += '/';
            key += part;
        }
        at = end + 1;
    }
    return key;
}

bool IsFolder(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool NameExists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

void MakeFolders(const std::string& path) {
    if (path.empty() || ::mkdir(path.c_str(), 0777) == 0) return;
    int error = errno;
    if (error == ENOENT) {
        // The folder above is missing too.
        const std::string parent = FolderOf(path);
        if (!parent.empty() && parent != path) {
            MakeFolders(parent);
            if (::mkdir(path.c_str(), 0777) == 0) return;
            error = errno;
        }
    }
    if (error == EEXIST && IsFolder(path)) return;
    if (error == EEXIST) RaiseFileError(kErrAccessDenied);  // a file in the folder's place
    RaiseErrno(error);
}

namespace {

struct CloseFolder {
    void operator()(DIR* folder) const { ::closedir(folder); }
};

// Walks one folder; relative is its path below the walk's top ("" there).
void Walk(const std::string& path, const std::string& relative, const WalkVisitor& visit) {
    const std::unique_ptr<DIR, CloseFolder> folder(::opendir(path.c_str()));
    if (!folder) {
        visit.Failed(relative, std::strerror(errno));
        return;
    }
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(folder.get());
        if (entry == nullptr) {
            if (errno != 0) visit.Failed(relative, std::strerror(errno));
            return;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string full = path + "/" + name;
        const std::string below = relative.empty() ? name : relative + "/" + name;
        // The type comes with the entry on most file systems; a link (or
        // an entry of unknown type) is asked about, never opened.
        unsigned char type = entry->d_type;
        if (type == DT_LNK || type == DT_UNKNOWN) {
            struct stat info {};
            if (::lstat(full.c_str(), &info) != 0) continue;  // gone meanwhile
            if (S_ISDIR(info.st_mode)) {
                type = DT_DIR;
            } else if (S_ISLNK(info.st_mode)) {
                type = ::stat(full.c_str(), &info) == 0 && S_ISREG(info.st_mode) ? DT_REG : DT_LNK;
            } else {
                type = S_ISREG(info.st_mode) ? DT_REG : DT_UNKNOWN;
            }
        }
        if (type == DT_REG) {
            visit.File(below);
        } else if (type == DT_DIR) {
            Walk(full, below, visit);
        } else {
            visit.Special(below);
        }
    }
}

}  // namespace

void WalkFiles(const std::string& folder, const WalkVisitor& visit) { Walk(folder, "", visit); }

bool PathLess(const std::string& a, const std::string& b) {
    // The separator orders before every other byte, so that one folder's
    // files stay together.
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] == b[i]) continue;
        if (a[i] == '/') return true;
        if (b[i] == '/') return false;
        return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    }
    return a.size() < b.size();
}

// Where the system can, the file is made without a name in its target
// folder and linked to its final name when complete: a run that is killed
// outright leaves nothing behind, and the link never replaces a file.
// Elsewhere it is created under ".NAME.PID-N.tmp" beside its final name.
bool UnnamedFilesCanBeNamed() {
    // They are named through their descriptor's name in /proc.
#if defined(__linux__) && defined(O_TMPFILE)
    return ::access("/proc/self/fd", X_OK) == 0;
#else
    return false;
#endif
}

NewOutputFile::NewOutputFile(const std::string& target, std::uint64_t number, bool unnamed) : target_(target) {
    const std::string folder = FolderOf(target);
#if defined(__linux__) && defined(O_TMPFILE)
    if (unnamed) {
        const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (fd >= 0) {
            handle_ = fd;
            return;
        }
        // Not every file system has unnamed files: those take a name.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) RaiseErrno(errno);
    }
#else
    (void)unnamed;
#endif
    for (unsigned attempt = 0;; ++attempt) {
        temporary_ = TemporaryName(target, static_cast<std::uint64_t>(::getpid()), number, attempt);
        const int fd = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            handle_ = fd;
            return;
        }
        // One left by an earlier run of the same process number is kept.
        if (errno != EEXIST || attempt == 100) {
            const int error = errno;
            temporary_.clear();
            RaiseErrno(error);
        }
    }
}

NewOutputFile::~NewOutputFile() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

void NewOutputFile::Write(const void* bytes, std::size_t count) { WriteAll(static_cast<int>(handle_), bytes, count); }

void NewOutputFile::WriteAt(std::uint64_t position, const void* bytes, std::size_t count) {
    WriteAllAt(static_cast<int>(handle_), position, bytes, count);
}

void NewOutputFile::Sync() {
    if (::fsync(static_cast<int>(handle_)) != 0) RaiseErrno(errno);
}

bool NewOutputFile::Commit(bool replace) {
    const int fd = static_cast<int>(handle_);
    if (temporary_.empty()) {
        // An unnamed file: linked while it is open, then closed.
        const std::string self = DescriptorPath(fd);
        if (!replace) {
            if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) != 0) {
                if (errno == EEXIST) return false;  // the destructor closes it, and it is gone
                RaiseErrno(errno);
            }
            handle_ = -1;
            if (::close(fd) != 0) RaiseErrno(errno);
            return true;
        }
        // Replacing: a name beside the target first, then one rename over it.
        for (unsigned attempt = 0;; ++attempt) {
            const std::string named = TemporaryName(target_, static_cast<std::uint64_t>(::getpid()), 0, attempt + 1);
            if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, named.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                temporary_ = named;
                break;
            }
            if (errno != EEXIST || attempt == 100) RaiseErrno(errno);
        }
    }
    handle_ = -1;
    if (::close(fd) != 0) RaiseErrno(errno);
    if (!replace) {
#if defined(__linux__) && defined(RENAME_NOREPLACE)
        if (::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) == 0) {
            temporary_.clear();
            return true;
        }
        if (errno == EEXIST) return false;
            // EINVAL: the file system has no such rename; a hard link is the
            // other way that never replaces.
#endif
        if (::link(temporary_.c_str(), target_.c_str()) == 0) {
            ::unlink(temporary_.c_str());
            temporary_.clear();
            return true;
        }
        if (errno == EEXIST) return false;
        // Neither: the name is checked just before the rename.
        if (NameExists(target_)) return false;
    }
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) RaiseErrno(errno);
    temporary_.clear();
    return true;
}

void SyncFolder(const std::string& path) {
    const int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) RaiseErrno(errno);
    const int result = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (result != 0) RaiseErrno(error);
}

}  // namespace dravix::batch
