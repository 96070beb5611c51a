// SPDX-License-Identifier: MIT
// The host layer: files, console, memory and arguments. One interface for
// every host; host_posix.cpp and host_windows.cpp implement it. Nothing
// above this folder knows which host it runs on.
//
// Every operation is checked at once; a failure raises the DravixError whose
// message belongs to the host's error code (see error.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dravix::platform {

// What identifies a file on its volume, whatever name or link reaches it.
struct FileIdentity {
    std::uint64_t Volume = 0;
    std::uint64_t Index = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

class File {
public:
    File() = default;
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;

    // Opens an existing file for reading only. Missing file: "File not
    // found"; missing directory on the path: "Invalid filename"; a
    // directory or an unreadable file: "File access denied".
    static File OpenRead(const std::string& path);
    // Creates a file, or empties and replaces an existing one, for writing.
    static File Create(const std::string& path);

    // Reads up to count bytes, as far as the file allows; 0 at its end.
    std::size_t ReadUpTo(void* buffer, std::size_t count);
    // Reads exactly count bytes; fewer raises "Read beyond end of file".
    void ReadExact(void* buffer, std::size_t count);
    // Sets the absolute position (may lie past the end of the file).
    void Seek(std::uint64_t position);
    // Writes every byte or raises ("Disk full" for a short write).
    void Write(const void* buffer, std::size_t count);
    // Sets aside the disk space of a file of size bytes, written from its
    // start, where the file system can do that in one step (the writes
    // then cost less); the file's size and bytes stay as they are. Returns
    // whether the space was set aside; where it was not, nothing changed.
    bool Reserve(std::uint64_t size) noexcept;
    // Gives back the space set aside past the current position, which
    // must be the file's end, as far as the host can.
    void ReleaseReserve() noexcept;
    // Closes the file; a failing close raises.
    void Close();

    FileIdentity Identity() const;
    // Whether the file can be read again from any position: a file on a
    // disk, not a pipe, a socket or a character device (whose bytes are
    // read once, in order).
    bool Seekable() const;
    bool IsOpen() const { return handle_ >= 0; }

private:
    explicit File(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_ = -1;
};

// The identity of the file a name designates now, or nothing when there is
// no such file.
std::optional<FileIdentity> IdentityOfPath(const std::string& path);

// Standard output. Lines end in CR LF; every write is flushed at once. A
// failing write raises like a failing file write.
void ConsoleWrite(std::string_view text);
void ConsoleLine(std::string_view text);
// Where a layer sends console text (ConsoleWrite in the program).
using ConsoleSink = std::function<void(std::string_view)>;

// Last resort when the console itself failed: the message on standard error.
void ReportToStandardError(std::string_view text) noexcept;

// Prepares the process (for instance: broken pipes become write errors
// instead of signals; standard output in binary mode).
void InitHost();

// The program's arguments after its name, split by the host's rules.
std::vector<std::string> ProgramArguments(int argc, char** argv);

// The processors this process may run on, at least 1: those its affinity
// allows, and no more than a CPU quota of its control group grants.
unsigned UsableProcessors();

// Zero-filled memory that cannot be had raises "Out of memory".
void* AllocateZeroed(std::size_t bytes);
void ReleaseMemory(void* block) noexcept;

}  // namespace dravix::platform
