// SPDX-License-Identifier: MIT
// The host layer on 32-bit Windows, written with the Win32 API. The file
// error codes 2 to 5 are the system's own (2 file not found, 3 path not
// found, 4 too many open files, 5 access denied), so they reach the messages
// without translation; a full disk becomes the short-write code 101, and any
// other code is "I/O error N" with the system's number.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "platform/command_line.h"
#include "platform/error.h"
#include "platform/host.h"
#include "platform/host_windows.h"

namespace dravix::platform {
namespace {

[[noreturn]] void RaiseLastError() { RaiseWindowsError(::GetLastError()); }

HANDLE Native(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

std::intptr_t Stored(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

std::optional<FileIdentity> IdentityOfHandle(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info)) return std::nullopt;
    return FileIdentity{info.dwVolumeSerialNumber, (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

// Codes the file-error table shares with the system; a full disk is the
// short-write code.
int TableCodeOf(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_TOO_MANY_OPEN_FILES:
        case ERROR_ACCESS_DENIED:
            return static_cast<int>(error);
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return kErrDiskFull;
        default:
            return 0;
    }
}

}  // namespace

std::string WindowsErrorMessage(DWORD error) {
    const int code = TableCodeOf(error);
    return code != 0 ? FileErrorMessage(code) : "I/O error " + std::to_string(error);
}

void RaiseWindowsError(DWORD error) {
    const int code = TableCodeOf(error);
    if (code != 0) RaiseFileError(code);
    RaiseHostError(static_cast<int>(error));
}

DWORD TransferSize(std::size_t count) {
    constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;
    return static_cast<DWORD>(count < kMaxTransfer ? count : kMaxTransfer);
}

void WriteAll(HANDLE handle, const void* buffer, std::size_t count) {
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    while (count > 0) {
        DWORD done = 0;
        if (!::WriteFile(handle, bytes, TransferSize(count), &done, nullptr)) RaiseLastError();
        if (done == 0) RaiseFileError(kErrDiskFull);
        bytes += done;
        count -= done;
    }
}

File::~File() {
    if (handle_ >= 0) ::CloseHandle(Native(handle_));
}

File::File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (handle_ >= 0) ::CloseHandle(Native(handle_));
        handle_ = other.handle_;
        other.handle_ = -1;
    }
    return *this;
}

File File::OpenRead(const std::string& path) {
    // Others may go on reading and writing the file while it is converted,
    // as they could with a file opened read-only by the C runtime.
    const HANDLE handle = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) RaiseLastError();
    File file(Stored(handle));
    // Directories do not open without backup semantics; should one open
    // anyway, it is refused as input all the same.
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info)) RaiseLastError();
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) RaiseFileError(kErrAccessDenied);
    return file;
}

File File::Create(const std::string& path) {
    const HANDLE handle = ::CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) RaiseLastError();
    return File(Stored(handle));
}

std::size_t File::ReadUpTo(void* buffer, std::size_t count) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    std::size_t total = 0;
    while (total < count) {
        DWORD done = 0;
        if (!::ReadFile(Native(handle_), bytes + total, TransferSize(count - total), &done, nullptr)) {
            if (::GetLastError() == ERROR_HANDLE_EOF) break;
            RaiseLastError();
        }
        if (done == 0) break;
        total += done;
    }
    return total;
}

void File::ReadExact(void* buffer, std::size_t count) {
    if (ReadUpTo(buffer, count) != count) RaiseFileError(kErrReadBeyondEnd);
}

void File::Seek(std::uint64_t position) {
    if (position > static_cast<std::uint64_t>(std::numeric_limits<LONGLONG>::max())) {
        RaiseHostError(ERROR_NEGATIVE_SEEK);
    }
    LARGE_INTEGER distance{};
    distance.QuadPart = static_cast<LONGLONG>(position);
    if (!::SetFilePointerEx(Native(handle_), distance, nullptr, FILE_BEGIN)) RaiseLastError();
}

void File::Write(const void* buffer, std::size_t count) { WriteAll(Native(handle_), buffer, count); }

// Nothing is set aside here: the writes go as they come.
bool File::Reserve(std::uint64_t) noexcept { return false; }

void File::ReleaseReserve() noexcept {}

void File::Close() {
    const HANDLE handle = Native(handle_);
    handle_ = -1;
    if (!::CloseHandle(handle)) RaiseLastError();
}

bool File::Seekable() const { return ::GetFileType(Native(handle_)) == FILE_TYPE_DISK; }

FileIdentity File::Identity() const {
    const auto identity = IdentityOfHandle(Native(handle_));
    if (!identity) RaiseLastError();
    return *identity;
}

std::optional<FileIdentity> IdentityOfPath(const std::string& path) {
    // No access is asked for: only the file's information is read, which
    // works even while another handle holds the file open. Backup semantics
    // let directories open too.
    const DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const HANDLE handle =
        ::CreateFileA(path.c_str(), 0, shareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
    const auto identity = IdentityOfHandle(handle);
    ::CloseHandle(handle);
    return identity;
}

void ConsoleWrite(std::string_view text) {
    // WriteFile on the standard handle passes the bytes unchanged: the CR LF
    // line ends leave as they are, never as CR CR LF.
    WriteAll(::GetStdHandle(STD_OUTPUT_HANDLE), text.data(), text.size());
}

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
    const std::size_t length = std::min(text.size(), sizeof line - prefix.size() - 2);
    std::memcpy(line, prefix.data(), prefix.size());
    std::memcpy(line + prefix.size(), text.data(), length);
    line[prefix.size() + length] = '\r';
    line[prefix.size() + length + 1] = '\n';
    DWORD ignored = 0;
    ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), line, static_cast<DWORD>(prefix.size() + length + 2), &ignored,
                nullptr);
}

void InitHost() {
    // A missing disk or a drive that is not ready is an error code for the
    // program to report, not a dialog box that waits for the user.
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    // Whatever the C runtime might still write to standard output passes in
    // binary mode too, so it never adds a CR of its own.
    _setmode(_fileno(stdout), _O_BINARY);
}

std::vector<std::string> ProgramArguments(int, char**) {
    // Windows hands the program its command line as one text; the C
    // runtime's own splitting (with backslash escapes) is not the rule here.
    std::vector<std::string> words = SplitCommandLine(::GetCommandLineA());
    if (!words.empty()) words.erase(words.begin());
    return words;
}

unsigned UsableProcessors() {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    unsigned count = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) != 0) {
        for (; process != 0; process &= process - 1) ++count;
    }
    return count > 0 ? count : 1;
}

void* AllocateZeroed(std::size_t bytes) {
    void* block = ::HeapAlloc(::GetProcessHeap(), HEAP_ZERO_MEMORY, bytes == 0 ? 1 : bytes);
    if (block == nullptr) RaiseOutOfMemory();
    return block;
}

void ReleaseMemory(void* block) noexcept {
    if (block != nullptr) ::HeapFree(::GetProcessHeap(), 0, block);
}

}  // namespace dravix::platform
