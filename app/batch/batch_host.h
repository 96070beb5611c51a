// What dravix-batch needs of the host beyond the platform layer: the stop
// signals, terminals, standard input and output as raw streams, and the
// flushes that make a file survive a power loss. POSIX only
// (batch_host_posix.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bitstream/byte_source.h"

namespace dravix::batch {

// While one exists, SIGINT and SIGTERM do not end the process: they are
// recorded, and the batch stops starting files, abandons the one under way
// and removes its temporary files. The signal's default action is restored
// when it is destroyed.
class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // The first stop signal received, 0 while none is. Safe from any thread.
    int Received() const;
    // The exit status for a run that a signal stopped: 128 + its number.
    static int ExitStatusFor(int signal) { return 128 + signal; }
};

bool StandardErrorIsTerminal();
bool StandardOutputIsTerminal();

// Writes all of text to standard error; a failure is ignored (there is
// nowhere left to report it).
void WriteStandardError(std::string_view text) noexcept;

// Writes every byte to standard output or raises like a file write.
void WriteStandardOutput(const void* bytes, std::size_t count);
// Writes bytes at an absolute position of standard output when it is a
// file that can seek; returns false (and writes nothing) when it cannot.
bool PatchStandardOutput(std::uint64_t position, const void* bytes, std::size_t count);

// Standard input as a byte source, read as it arrives (a pipe or a
// terminal cannot seek).
class StandardInputSource final : public ByteSource {
public:
    std::size_t ReadUpTo(std::uint8_t* buffer, std::size_t count) override;
};

// Flushes a closed file's bytes, or a folder's entries, to the disk.
void SyncPath(const std::string& path, bool directory);

// Gives the file from the name to, in one step, unless to exists: true when
// renamed, false when to exists (nothing changed), nothing where the file
// system cannot rename that way (the caller then takes another way).
std::optional<bool> RenameNoReplace(const std::string& from, const std::string& to);

// A number that tells this process's temporary files from another's.
std::uint64_t ProcessNumber();

}  // namespace dravix::batch
