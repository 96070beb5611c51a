// SPDX-License-Identifier: MIT
// One file of the batch: its input opened, its WAV written under a
// temporary name in the target folder and renamed into place once it is
// complete, or written to standard output.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "acm/acm_file.h"
#include "acm/acm_stream.h"
#include "convert/wav_file.h"
#include "platform/memory.h"
#include "programs/dravix-batch/batch_host.h"
#include "programs/dravix-batch/options.h"
#include "programs/dravix-batch/plan.h"

namespace dravix::batch {

// An input opened and its header read: an ACM file by its path, or the ACM
// stream on standard input or on a path that names a named pipe or a
// device (after an SFAD prefix, which is skipped there by reading past
// it).
class OpenInput {
public:
    OpenInput(const Job& job, const AcmOptions& decoder);
    const AcmHeader& Header() const { return header_; }
    bool HadSfadPrefix() const { return sfad_; }
    SampleSource& Samples() { return *samples_; }
    // The first damaged block its samples have reached.
    const StreamDamage& Damage() const;

private:
    std::unique_ptr<AcmFile> file_;
    std::unique_ptr<ByteSource> input_;
    std::unique_ptr<AcmStream> stream_;
    SampleSource* samples_ = nullptr;
    AcmHeader header_;
    bool sfad_ = false;
};

struct Outcome {
    // Damaged: converted, but a block stopped on a bad code (reported).
    enum class Status { Converted, Damaged, Failed, Skipped, Stopped };
    Status Result = Status::Failed;
    std::vector<std::string> Messages;  // "PATH: MESSAGE" lines
    std::uint64_t BytesWritten = 0;     // of the WAV file
    double Seconds = 0;                 // of audio converted
};

// Where a run writes: its output folders, each made (or found to exist)
// once whatever the number of its files and workers, and whether its files
// are made without a name until complete.
class OutputPlaces {
public:
    OutputPlaces() : unnamed_(UnnamedFilesCanBeNamed()) {}
    void Make(const std::string& folder);
    bool UnnamedFiles() const { return unnamed_; }

private:
    std::mutex mutex_;
    std::set<std::string> made_;
    bool unnamed_;
};

// A worker's buffer, kept from one file to the next and grown when one
// needs more: files of an archive are converted without allocating it
// each time. It starts at a cache line, as a WAV file does.
class WorkBuffer {
public:
    std::uint8_t* Get(std::size_t bytes) {
        if (bytes > array_.size()) array_ = platform::ZeroedArray<std::uint8_t>(bytes, 0);
        return array_.data();
    }

private:
    platform::ZeroedArray<std::uint8_t> array_;
};

// The WAV of a sound into a new file; returns the bytes written. The
// header (with the sizes the source declares), the samples and the INFO
// list are gathered in the buffer and written when it is full, so that a
// short sound, as most of an archive's are, takes one write. A sound that
// ends early gets the sizes of what arrived: in the buffer when it is still
// there, else by writing the header again at the start. The bytes are those
// of dravix's conversion. Every write starts from a place in the buffer that
// lies as far into its cache line as the file position does into its own:
// the kernel copies such bytes into the file's pages much faster.
std::uint64_t ConvertToFile(const Job& job, const WavFormat& format, SampleSource& source, NewOutputFile& file,
                            WorkBuffer& work);

// Converts one job; never raises. A stop signal abandons the file (its
// temporary file is removed).
Outcome ConvertJob(const Job& job, std::uint64_t number, const Options& options, const StopSignals& stop,
                   OutputPlaces& places, WorkBuffer& buffer);

}  // namespace dravix::batch
