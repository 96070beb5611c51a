// SPDX-License-Identifier: MIT
// The batch's host on Windows, written with the Win32 API in its narrow
// (ANSI code page) form, as the platform layer opens files: a path found by
// the walk opens as it was found. The error codes are the system's own, as
// the platform layer reports them; only a full disk becomes the short-write
// code.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <csignal>

#include "platform/error.h"
#include "platform/host_windows.h"
#include "programs/dravix-batch/batch_host.h"

namespace dravix::batch {
namespace {

// A console control handler runs on a thread of its own and can only leave
// a mark in an object of static storage: this is the one place of the
// program that keeps such a state, and only StopSignals sets it up and
// reads it.
std::atomic<int> g_stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

BOOL WINAPI RecordStopSignal(DWORD event) {
    // Ctrl-C is the interrupt of a POSIX terminal; Ctrl-Break and the
    // console's closing, logging off or shutting down ask the program to
    // end, as SIGTERM does.
    const int signal = event == CTRL_C_EVENT ? SIGINT : SIGTERM;
    int none = 0;
    g_stopSignal.compare_exchange_strong(none, signal);
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        // The system ends the process when the handler returns: the
        // workers are given a moment to remove their temporary files.
        ::Sleep(500);
    }
    return TRUE;
}

using platform::TransferSize;
using platform::WriteAll;

[[noreturn]] void RaiseLastError() { platform::RaiseWindowsError(::GetLastError()); }

HANDLE Native(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// Writes at an absolute position and puts the write position back.
void WriteAllAt(HANDLE handle, std::uint64_t position, const void* bytes, std::size_t count) {
    LARGE_INTEGER zero{};
    LARGE_INTEGER current{};
    if (!::SetFilePointerEx(handle, zero, &current, FILE_CURRENT)) RaiseLastError();
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(position);
    if (!::SetFilePointerEx(handle, at, nullptr, FILE_BEGIN)) RaiseLastError();
    WriteAll(handle, bytes, count);
    if (!::SetFilePointerEx(handle, current, nullptr, FILE_BEGIN)) RaiseLastError();
}

bool IsConsole(HANDLE handle) {
    DWORD mode = 0;
    return handle != INVALID_HANDLE_VALUE && handle != nullptr && ::GetConsoleMode(handle, &mode) != 0;
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// The length of a path's root: "C:\" 3, "C:" 2, "\" 1, none 0.
std::size_t RootLength(const std::string& path) {
    if (path.size() >= 2 && path[1] == ':') return path.size() >= 3 && IsSeparator(path[2]) ? 3 : 2;
    return !path.empty() && IsSeparator(path[0]) ? 1 : 0;
}

void Walk(const std::string& path, const std::string& relative, const WalkVisitor& visit) {
    WIN32_FIND_DATAA entry{};
    const HANDLE search = ::FindFirstFileExA(JoinPath(path, "*").c_str(), FindExInfoBasic, &entry,
                                             FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_FILE_NOT_FOUND) visit.Failed(relative, platform::WindowsErrorMessage(error));
        return;
    }
    do {
        const std::string name = entry.cFileName;
        if (name == "." || name == "..") continue;
        const std::string below = relative.empty() ? name : relative + "\\" + name;
        const DWORD attributes = entry.dwFileAttributes;
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            // A junction or a link to a folder is not followed.
            if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
                Walk(JoinPath(path, name), below, visit);
            } else {
                visit.Special(below);
            }
        } else if ((attributes & FILE_ATTRIBUTE_DEVICE) == 0) {
            visit.File(below);
        } else {
            visit.Special(below);
        }
    } while (::FindNextFileA(search, &entry));
    const DWORD error = ::GetLastError();
    ::FindClose(search);
    if (error != ERROR_NO_MORE_FILES) visit.Failed(relative, platform::WindowsErrorMessage(error));
}

}  // namespace

StopSignals::StopSignals() {
    g_stopSignal.store(0);
    ::SetConsoleCtrlHandler(RecordStopSignal, TRUE);
}

StopSignals::~StopSignals() { ::SetConsoleCtrlHandler(RecordStopSignal, FALSE); }

int StopSignals::Received() const { return g_stopSignal.load(); }

bool StandardErrorIsTerminal() {
    const HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
    if (!IsConsole(handle)) return false;
    // The progress line erases the rest of its line with an escape
    // sequence, which a console understands once asked to; one that
    // cannot be asked shows no progress line.
    DWORD mode = 0;
    ::GetConsoleMode(handle, &mode);
    constexpr DWORD kVirtualTerminal = 0x0004;  // ENABLE_VIRTUAL_TERMINAL_PROCESSING
    return (mode & kVirtualTerminal) != 0 || ::SetConsoleMode(handle, mode | kVirtualTerminal) != 0;
}

bool StandardOutputIsTerminal() { return IsConsole(::GetStdHandle(STD_OUTPUT_HANDLE)); }

bool WriteStandardError(std::string_view text) noexcept {
    const HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        DWORD done = 0;
        if (!::WriteFile(handle, data, TransferSize(left), &done, nullptr) || done == 0) return false;
        data += done;
        left -= done;
    }
    return true;
}

void WriteStandardOutput(const void* bytes, std::size_t count) {
    WriteAll(::GetStdHandle(STD_OUTPUT_HANDLE), bytes, count);
}

bool PatchStandardOutput(std::uint64_t position, const void* bytes, std::size_t count) {
    const HANDLE handle = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (::GetFileType(handle) != FILE_TYPE_DISK) return false;
    WriteAllAt(handle, position, bytes, count);
    return true;
}

std::size_t StandardInputSource::ReadUpTo(std::uint8_t* buffer, std::size_t count) {
    const HANDLE handle = ::GetStdHandle(STD_INPUT_HANDLE);
    bool watch = ::GetFileType(handle) == FILE_TYPE_PIPE;
    std::size_t total = 0;
    while (total < count) {
        if (g_stopSignal.load() != 0) break;
        std::size_t want = count - total;
        if (watch) {
            // A pipe may stay silent: it is watched in short waits, so that
            // a stop request ends the read. A pipe that cannot be watched
            // (Wine's view of a POSIX pipe) is read as it comes.
            DWORD available = 0;
            if (!::PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr)) {
                if (::GetLastError() == ERROR_BROKEN_PIPE) break;  // the writer is done
                watch = false;
                continue;
            }
            if (available == 0) {
                ::Sleep(10);
                continue;
            }
            want = std::min<std::size_t>(want, available);
        }
        DWORD done = 0;
        if (!::ReadFile(handle, buffer + total, TransferSize(want), &done, nullptr)) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) break;
            platform::RaiseWindowsError(error);
        }
        if (done == 0) break;
        total += done;
    }
    return total;
}

// A path on Windows names a file or a device that opens like one; a pipe
// reaches the batch as standard input.
bool IsStreamPath(const std::string&) { return false; }

PathStreamSource::PathStreamSource(const std::string& path) {
    const HANDLE handle = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) RaiseLastError();
    handle_ = reinterpret_cast<std::intptr_t>(handle);
}

PathStreamSource::~PathStreamSource() {
    if (handle_ != -1) ::CloseHandle(Native(handle_));
}

std::size_t PathStreamSource::ReadUpTo(std::uint8_t* buffer, std::size_t count) {
    std::size_t total = 0;
    while (total < count && g_stopSignal.load() == 0) {
        DWORD done = 0;
        if (!::ReadFile(Native(handle_), buffer + total, TransferSize(count - total), &done, nullptr)) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) break;
            platform::RaiseWindowsError(error);
        }
        if (done == 0) break;
        total += done;
    }
    return total;
}

std::string JoinPath(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    if (name.empty()) return folder;
    if (IsSeparator(folder.back()) || (folder.size() == 2 && folder[1] == ':')) return folder + name;
    return folder + "\\" + name;
}

std::string FolderOf(const std::string& path) {
    const std::size_t root = RootLength(path);
    std::size_t end = path.size();
    while (end > root && !IsSeparator(path[end - 1])) --end;
    if (end <= root) return path.substr(0, root);
    return path.substr(0, end - 1);
}

std::string NameOf(const std::string& path) {
    const std::size_t root = RootLength(path);
    std::size_t start = path.size();
    while (start > root && !IsSeparator(path[start - 1])) --start;
    return path.substr(start);
}

std::string PathKey(const std::string& path) {
    // One separator, no empty or "." parts, and one letter case: the names
    // of a Windows folder do not differ in case alone.
    std::string key;
    const bool share = path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1]);
    if (share) key = "\\\\";
    std::size_t at = share ? 2 : 0;
    if (!share && RootLength(path) > 0) {
        key = path.substr(0, RootLength(path));
        for (char& c : key) c = c == '/' ? '\\' : c;
        at = key.size();
    }
    while (at <= path.size()) {
        std::size_t end = at;
        while (end < path.size() && !IsSeparator(path[end])) ++end;
        const std::string part = path.substr(at, end - at);
        if (!part.empty() && part != ".") {
            if (!key.empty() && key.back() != '\\' && key.back() != ':') key += '\\';
            key += part;
        }
        at = end + 1;
    }
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return key;
}

bool IsFolder(const std::string& path) {
    const DWORD attributes = ::GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool NameExists(const std::string& path) { return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

void MakeFolders(const std::string& path) {
    if (path.empty() || ::CreateDirectoryA(path.c_str(), nullptr)) return;
    DWORD error = ::GetLastError();
    if (error == ERROR_PATH_NOT_FOUND) {
        const std::string parent = FolderOf(path);
        if (!parent.empty() && parent != path) {
            MakeFolders(parent);
            if (::CreateDirectoryA(path.c_str(), nullptr)) return;
            error = ::GetLastError();
        }
    }
    // A drive's root or a folder that exists (a file in its place is not).
    if (IsFolder(path)) return;
    if (error == ERROR_ALREADY_EXISTS) RaiseFileError(kErrAccessDenied);
    platform::RaiseWindowsError(error);
}

void WalkFiles(const std::string& folder, const WalkVisitor& visit) { Walk(folder, "", visit); }

bool PathLess(const std::string& a, const std::string& b) {
    // The separator orders before every other byte, so that one folder's
    // files stay together.
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] == b[i]) continue;
        if (IsSeparator(a[i])) return true;
        if (IsSeparator(b[i])) return false;
        return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    }
    return a.size() < b.size();
}

bool UnnamedFilesCanBeNamed() { return false; }

// The file is created new (never opening one that exists) under a hidden
// temporary name beside its final name, and moved to it when complete: a
// move without MOVEFILE_REPLACE_EXISTING fails where the name exists.
NewOutputFile::NewOutputFile(const std::string& target, std::uint64_t number, bool) : target_(target) {
    for (unsigned attempt = 0;; ++attempt) {
        temporary_ = TemporaryName(target, ::GetCurrentProcessId(), number, attempt);
        const HANDLE handle = ::CreateFileA(temporary_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                            FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            handle_ = reinterpret_cast<std::intptr_t>(handle);
            return;
        }
        const DWORD error = ::GetLastError();
        // One left by an earlier run of the same process number is kept.
        if ((error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) || attempt == 100) {
            temporary_.clear();
            platform::RaiseWindowsError(error);
        }
    }
}

NewOutputFile::~NewOutputFile() {
    if (handle_ != -1) ::CloseHandle(Native(handle_));
    if (!temporary_.empty()) ::DeleteFileA(temporary_.c_str());
}

void NewOutputFile::Write(const void* bytes, std::size_t count) { WriteAll(Native(handle_), bytes, count); }

void NewOutputFile::WriteAt(std::uint64_t position, const void* bytes, std::size_t count) {
    WriteAllAt(Native(handle_), position, bytes, count);
}

void NewOutputFile::Sync() {
    if (!::FlushFileBuffers(Native(handle_))) RaiseLastError();
}

bool NewOutputFile::Commit(bool replace) {
    const HANDLE handle = Native(handle_);
    handle_ = -1;
    if (!::CloseHandle(handle)) RaiseLastError();
    // The final file is not hidden, and not marked as one soon deleted.
    ::SetFileAttributesA(temporary_.c_str(), FILE_ATTRIBUTE_NORMAL);
    const DWORD flags = replace ? MOVEFILE_REPLACE_EXISTING : 0;
    if (!::MoveFileExA(temporary_.c_str(), target_.c_str(), flags)) {
        const DWORD error = ::GetLastError();
        if (!replace && (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)) return false;
        platform::RaiseWindowsError(error);
    }
    temporary_.clear();
    return true;
}

void SyncFolder(const std::string& path) {
    // A folder opens as a handle only with backup semantics, and flushes
    // only where it opens for writing; where it does not, the file system
    // journals its entries itself.
    const HANDLE folder = ::CreateFileA(path.empty() ? "." : path.c_str(), GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder == INVALID_HANDLE_VALUE) return;
    const BOOL flushed = ::FlushFileBuffers(folder);
    const DWORD error = ::GetLastError();
    ::CloseHandle(folder);
    if (!flushed && error != ERROR_ACCESS_DENIED && error != ERROR_INVALID_FUNCTION) {
        platform::RaiseWindowsError(error);
    }
}

}  // namespace dravix::batch
