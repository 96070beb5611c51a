// SPDX-License-Identifier: MIT
// What dravix-batch needs of the host beyond the platform layer: the stop
// signals, terminals, standard input and output as raw streams, the walk
// through folders, and the WAV file that gets its final name only once it
// is complete. One interface, two hosts: batch_host_posix.cpp and
// batch_host_win32.cpp. Paths are the host's own narrow strings, as the
// platform layer opens them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "bitstream/byte_source.h"

namespace dravix::batch {

// While one exists, the stop requests (SIGINT and SIGTERM on POSIX; Ctrl-C,
// Ctrl-Break and the console's closing on Windows) do not end the process:
// they are recorded, and the batch stops starting files, abandons the ones
// under way and removes their temporary files. The default action is
// restored when it is destroyed.
class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // The number of the first stop signal received (SIGINT 2, SIGTERM 15),
    // 0 while none is. Safe from any thread.
    int Received() const;
    // The exit status for a run that a signal stopped: 128 + its number.
    static int ExitStatusFor(int signal) { return 128 + signal; }
};

// Whether standard error is a terminal that understands the progress
// line's carriage return and erase-to-end-of-line.
bool StandardErrorIsTerminal();
bool StandardOutputIsTerminal();

// Writes all of text to standard error; returns whether all of it was
// written (a failure has nowhere left to be reported).
bool WriteStandardError(std::string_view text) noexcept;

// The failure of a write to standard output whose reader has closed it.
inline constexpr const char* kClosedOutputMessage = "Broken pipe: the program reading standard output has closed it";

// Writes every byte to standard output or raises like a file write
// (kClosedOutputMessage for a pipe that nothing reads any more).
void WriteStandardOutput(const void* bytes, std::size_t count);
// Writes bytes at an absolute position of standard output when it is a
// file that can seek, leaving the write position where it was; returns
// false (and writes nothing) when it cannot.
bool PatchStandardOutput(std::uint64_t position, const void* bytes, std::size_t count);

// Standard input as a byte source, read as it arrives (a pipe or a
// terminal cannot seek). A stop signal ends a read that waits.
class StandardInputSource final : public ByteSource {
public:
    std::size_t ReadUpTo(std::uint8_t* buffer, std::size_t count) override;
};

// Whether a path names what is read as a stream, as standard input is: a
// named pipe or a character device (so /dev/stdin and /dev/fd/N where they
// are a pipe or a terminal). Asks without opening.
bool IsStreamPath(const std::string& path);

// Such a path as a byte source: opened without waiting for a writer, read
// as the bytes arrive. A stop signal ends a wait (then the read returns
// what it has). Raises the platform layer's messages.
class PathStreamSource final : public ByteSource {
public:
    explicit PathStreamSource(const std::string& path);
    ~PathStreamSource() override;
    PathStreamSource(const PathStreamSource&) = delete;
    PathStreamSource& operator=(const PathStreamSource&) = delete;
    std::size_t ReadUpTo(std::uint8_t* buffer, std::size_t count) override;

private:
    std::intptr_t handle_ = -1;
};

// The path of name inside folder (name alone for no folder, the folder
// alone for no name).
std::string JoinPath(const std::string& folder, const std::string& name);
// The folder part of a path ("" when it has none) and its last part.
std::string FolderOf(const std::string& path);
std::string NameOf(const std::string& path);

// ".x.wav.PID-N.tmp" (".x.wav.PID-N-A.tmp" for a later attempt) beside the
// target x.wav: hidden, and told from every other run's and file's.
std::string TemporaryName(const std::string& target, std::uint64_t processId, std::uint64_t number, unsigned attempt);
// A key that is equal for two paths of this run when they name one file
// ("out//a/./x.wav" and "out/a/x.wav"; and letter case on Windows).
std::string PathKey(const std::string& path);

bool IsFolder(const std::string& path);
// Whether anything (even a dangling link) has the name.
bool NameExists(const std::string& path);
// Makes the folder and those above it that are missing; raises.
void MakeFolders(const std::string& path);

// What a walk through a folder reports: every regular file under it, by
// its path relative to the folder (links to files are taken like files,
// links to folders are not followed: a link back up would never end);
// every other entry that is not a folder (a named pipe, a socket, a
// device, a link to one or to a folder, a dangling link), which is never
// opened; and every folder that could not be read (relative path, "" for
// the top one; the host's message), after which the walk goes on.
struct WalkVisitor {
    std::function<void(const std::string& relative)> File;
    std::function<void(const std::string& relative)> Special;
    std::function<void(const std::string& relative, const std::string& message)> Failed;
};
void WalkFiles(const std::string& folder, const WalkVisitor& visit);
// Orders two relative paths part by part, as a walk in name order visits
// them: "a/b" before "a-b".
bool PathLess(const std::string& a, const std::string& b);

// A WAV file being written: created new next to its final name, visible
// under that name only once Commit() gave it, in one step, and removed
// (whatever it holds) when it is destroyed without that.
class NewOutputFile {
public:
    // number tells this file from the others the run writes at the same
    // time; unnamed: made without a name where the file system allows
    // (when UnnamedFilesCanBeNamed()).
    NewOutputFile(const std::string& target, std::uint64_t number, bool unnamed);
    ~NewOutputFile();
    NewOutputFile(const NewOutputFile&) = delete;
    NewOutputFile& operator=(const NewOutputFile&) = delete;

    // Writes every byte at the end, or raises ("Disk full" when no room).
    void Write(const void* bytes, std::size_t count);
    // Writes bytes at an absolute position (the end is not moved).
    void WriteAt(std::uint64_t position, const void* bytes, std::size_t count);
    // Flushes the bytes to the disk.
    void Sync();
    // Closes the file and gives it its final name: replacing a file there
    // when replace is set, else only when the name is free. Returns false
    // (and removes the file) when the name was taken meanwhile.
    bool Commit(bool replace);

private:
    std::string target_;
    std::string temporary_;  // its name until Commit (empty for an unnamed file)
    std::intptr_t handle_ = -1;
};

// Whether this system can give a file made without a name its name once
// complete (asked once per run).
bool UnnamedFilesCanBeNamed();

// Flushes a folder's entries to the disk (after a commit, with --sync).
void SyncFolder(const std::string& path);

}  // namespace dravix::batch
