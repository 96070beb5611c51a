// SPDX-License-Identifier: MIT
#include "programs/dravix-batch/convert_job.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "acm/acm_file.h"
#include "convert/batch_rules.h"
#include "convert/conversion.h"
#include "platform/error.h"
#include "platform/memory.h"

namespace dravix::batch {
namespace {

constexpr const char* kStoppedMessage = "Stopped by a signal";

// A stream read once, in order (standard input, a named pipe, a device),
// as an ACM stream: an SFAD prefix ("SFAD", a 32-bit big-endian length L,
// L bytes) is read past, since a pipe cannot seek; any other first four
// bytes are handed out again before the rest.
class SequentialAcm final : public ByteSource {
public:
    explicit SequentialAcm(std::unique_ptr<ByteSource> raw) : raw_(std::move(raw)) {
        have_ = ReadFull(head_, 4);
        if (have_ == 4 && IsSfadTag(head_)) {
            std::uint8_t length[4];
            if (ReadFull(length, 4) != 4) RaiseFileError(kErrReadBeyondEnd);
            std::uint64_t skip = SfadLength(length);
            std::uint8_t scratch[4096];
            while (skip > 0) {
                const std::size_t step = skip < sizeof scratch ? static_cast<std::size_t>(skip) : sizeof scratch;
                const std::size_t got = raw_->ReadUpTo(scratch, step);
                if (got == 0) break;  // the header read that follows fails
                skip -= got;
            }
            have_ = 0;
            sfad_ = true;
        }
    }
    bool HadSfadPrefix() const { return sfad_; }

    std::size_t ReadUpTo(std::uint8_t* buffer, std::size_t count) override {
        std::size_t total = 0;
        while (pos_ < have_ && total < count) buffer[total++] = head_[pos_++];
        if (total < count) total += raw_->ReadUpTo(buffer + total, count - total);
        return total;
    }

private:
    std::size_t ReadFull(std::uint8_t* buffer, std::size_t count) {
        std::size_t have = 0;
        while (have < count) {
            const std::size_t got = raw_->ReadUpTo(buffer + have, count - have);
            if (got == 0) break;
            have += got;
        }
        return have;
    }

    std::unique_ptr<ByteSource> raw_;
    std::uint8_t head_[4] = {};
    std::size_t have_ = 0;
    std::size_t pos_ = 0;
    bool sfad_ = false;
};

// The samples of a source, until a stop signal arrives: then a read raises,
// which abandons the conversion under way.
class StoppableSamples final : public SampleSource {
public:
    StoppableSamples(SampleSource& inner, const StopSignals& stop) : inner_(inner), stop_(stop) {}
    std::int32_t ByteSize() const override { return inner_.ByteSize(); }
    std::int32_t Read(std::uint8_t* buffer, std::int32_t count) override {
        if (stop_.Received() != 0) Raise(kStoppedMessage);
        const std::int32_t n = inner_.Read(buffer, count);
        delivered_ += static_cast<std::uint64_t>(n > 0 ? n : 0);
        return n;
    }
    // The bytes of samples the source delivered (not those of any silence
    // that fills up a pipe).
    std::uint64_t Delivered() const { return delivered_; }
    const platform::File* SourceFile() const override { return inner_.SourceFile(); }

private:
    SampleSource& inner_;
    const StopSignals& stop_;
    std::uint64_t delivered_ = 0;
};

// The WAV format for the input: dravix's fixed one with --classic, else the
// header's channels and rate unless the options state others.
WavFormat FormatFor(const AcmHeader& header, const Options& options) {
    return WavFormatFor(header,
                        {options.Classic, options.ClassicMono, options.Variant, options.Channels, options.Rate});
}

// The WAV to standard output. The sizes are known from the header, so the
// header is written first; a sound that ends early is mended in place when
// standard output is a file, and filled up with silence to the declared
// size on a pipe (with a message), so that the header stays true.
//
// The WAV starts the stream, and every write starts from a place that lies
// as far into its cache line as the stream's end does, so that its bytes
// lie in their lines as in the pages the kernel copies them to, which it
// does much faster: the header from the start of a line, the samples from a
// buffer that starts at a line, kWavHeaderSize bytes into it.
std::uint64_t ConvertToStandardOutput(const Job& job, const WavFormat& format, SampleSource& source,
                                      std::vector<std::string>& messages) {
    const std::int32_t total = source.ByteSize();
    const std::uint32_t nameField = NameFieldSize(job.BaseName.size());
    static_assert(kWavHeaderSize < platform::kLineBytes);
    alignas(platform::kLineBytes) std::uint8_t start[kWavHeaderSize];
    const auto header = SerializeWavHeader(format, static_cast<std::uint32_t>(total), nameField);
    std::memcpy(start, header.data(), sizeof start);
    WriteStandardOutput(start, sizeof start);
    const std::int32_t size = ConversionBufferSize(total);
    const std::size_t tail = kInfoListSize + nameField;
    const std::size_t bytes = platform::kLineBytes + std::max(static_cast<std::size_t>(size), tail);
    platform::ZeroedArray<std::uint8_t> buffer(bytes, 0);
    // Where bytes to write go in the buffer: as far into a line as position
    // pos of the stream lies into its own.
    const auto placed = [&](std::uint64_t pos) {
        return buffer.data() + static_cast<std::size_t>(pos % platform::kLineBytes);
    };
    std::uint8_t* const samples = placed(kWavHeaderSize);
    std::uint64_t written = 0;
    for (;;) {
        const std::int32_t n = source.Read(samples, size);
        if (n == 0) break;
        WriteStandardOutput(samples, static_cast<std::size_t>(n));
        written += static_cast<std::uint64_t>(n);
    }
    if (written < static_cast<std::uint64_t>(total)) {
        const auto data = static_cast<std::uint32_t>(written);
        const auto mended = SerializeWavHeader(format, data, nameField);
        std::memcpy(start, mended.data(), sizeof start);
        if (!PatchStandardOutput(0, start, sizeof start)) {
            std::memset(buffer.data(), 0, buffer.size());
            std::uint64_t left = static_cast<std::uint64_t>(total) - written;
            messages.push_back(job.InputPath + ": the sound ends early; " + std::to_string(left / 2) +
                               " samples of silence fill it up on standard output");
            // Each step but the last is a whole number of lines long.
            std::uint8_t* const silence = placed(kWavHeaderSize + written);
            while (left > 0) {
                const std::size_t step = left < static_cast<std::uint64_t>(size) ? static_cast<std::size_t>(left)
                                                                                 : static_cast<std::size_t>(size);
                WriteStandardOutput(silence, step);
                left -= step;
            }
            written = static_cast<std::uint64_t>(total);
        }
    }
    // The INFO list and the name field, in one write.
    std::uint8_t* const end = placed(kWavHeaderSize + written);
    const auto info = SerializeInfoList(nameField);
    std::memcpy(end, info.data(), info.size());
    std::memcpy(end + info.size(), job.BaseName.data(), job.BaseName.size());
    std::memset(end + info.size() + job.BaseName.size(), 0, nameField - job.BaseName.size());
    WriteStandardOutput(end, tail);
    return kWavHeaderSize + written + tail;
}

}  // namespace

// After each write the next bytes go as far into the buffer (which starts
// at a cache line) as the file's end lies into its line.
std::uint64_t ConvertToFile(const Job& job, const WavFormat& format, SampleSource& source, NewOutputFile& file,
                            WorkBuffer& work) {
    const std::int32_t total = source.ByteSize();
    const std::uint32_t nameField = NameFieldSize(job.BaseName.size());
    const auto size = static_cast<std::size_t>(ConversionBufferSize(total));
    const std::size_t tail = kInfoListSize + nameField;
    // What one write gathers at most: the header, a full read and the tail.
    const std::size_t room = kWavHeaderSize + size + tail;
    std::uint8_t* const buffer = work.Get(platform::kLineBytes + room);
    const auto header = SerializeWavHeader(format, static_cast<std::uint32_t>(total), nameField);
    std::memcpy(buffer, header.data(), header.size());
    std::size_t start = 0;  // where the bytes of the next write begin
    std::size_t used = kWavHeaderSize;
    bool headerWritten = false;
    std::uint64_t written = 0;  // bytes of samples
    std::uint64_t fileBytes = 0;
    for (;;) {
        // A full read fits after what the buffer holds; once the declared
        // bytes have all arrived, the read that finds the end goes into
        // what is left.
        const std::size_t want = std::min(size, room - (used - start));
        const std::int32_t n = source.Read(buffer + used, static_cast<std::int32_t>(want));
        if (n <= 0) break;
        used += static_cast<std::size_t>(n);
        written += static_cast<std::uint64_t>(n);
        if (written != static_cast<std::uint64_t>(total)) {
            file.Write(buffer + start, used - start);
            fileBytes += used - start;
            start = static_cast<std::size_t>(fileBytes % platform::kLineBytes);
            used = start;
            headerWritten = true;
        }
    }
    const bool mend = written != static_cast<std::uint64_t>(total);
    const auto mended = SerializeWavHeader(format, static_cast<std::uint32_t>(written), nameField);
    if (mend && !headerWritten) std::memcpy(buffer, mended.data(), mended.size());
    const auto info = SerializeInfoList(nameField);
    std::memcpy(buffer + used, info.data(), info.size());
    std::memcpy(buffer + used + info.size(), job.BaseName.data(), job.BaseName.size());
    std::memset(buffer + used + info.size() + job.BaseName.size(), 0, nameField - job.BaseName.size());
    file.Write(buffer + start, used - start + tail);
    fileBytes += used - start + tail;
    if (mend && headerWritten) {
        // The buffer's start lies in its line as the file's does.
        std::memcpy(buffer, mended.data(), mended.size());
        file.WriteAt(0, buffer, mended.size());
    }
    return fileBytes;
}

OpenInput::OpenInput(const Job& job, const AcmOptions& decoder) {
    std::unique_ptr<ByteSource> raw;
    if (job.InputPath == "-") {
        raw = std::make_unique<StandardInputSource>();
    } else if (IsStreamPath(job.InputPath)) {
        raw = std::make_unique<PathStreamSource>(job.InputPath);
    }
    if (raw) {
        auto input = std::make_unique<SequentialAcm>(std::move(raw));
        sfad_ = input->HadSfadPrefix();
        input_ = std::move(input);
        stream_ = std::make_unique<AcmStream>(*input_, decoder);
        header_ = stream_->Header();
        samples_ = stream_.get();
    } else {
        file_ = AcmFile::Open(job.InputPath, decoder);
        header_ = file_->Header();
        sfad_ = file_->HadSfadPrefix();
        samples_ = file_.get();
    }
}

const StreamDamage& OpenInput::Damage() const { return stream_ ? stream_->Damage() : file_->Damage(); }

void OutputPlaces::Make(const std::string& folder) {
    if (folder.empty()) return;
    const std::lock_guard lock(mutex_);
    if (made_.count(folder) != 0) return;
    MakeFolders(folder);
    made_.insert(folder);
}

Outcome ConvertJob(const Job& job, std::uint64_t number, const Options& options, const StopSignals& stop,
                   OutputPlaces& places, WorkBuffer& buffer) {
    Outcome outcome;
    const auto report = [&](const std::string& message) { outcome.Messages.push_back(job.InputPath + ": " + message); };
    try {
        if (!job.PlanError.empty()) {
            report(job.PlanError);
            if (job.Special) outcome.Result = Outcome::Status::Skipped;
            return outcome;
        }
        const bool toFile = !job.OutputPath.empty();
        if (toFile && NameExists(job.OutputPath)) {
            // An input is never replaced, whatever name reaches it.
            if (job.InputPath != "-") {
                const auto input = platform::IdentityOfPath(job.InputPath);
                const auto output = platform::IdentityOfPath(job.OutputPath);
                if (input && output && *input == *output) Raise(kSameFileMessage);
            }
            if (!options.Force) {
                outcome.Result = Outcome::Status::Skipped;
                report(job.OutputPath + " exists and is left as it is (--force replaces it)");
                return outcome;
            }
        }
        AcmOptions decoder;
        decoder.Variant = options.Variant;
        // dravix's bytes with --classic; else silence after a bad code.
        decoder.SilenceAfterDamage = !options.Classic;
        // The decoder's warning, without its line end, among the file's messages.
        decoder.Console = [&](std::string_view text) {
            std::string line(text);
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            if (!line.empty()) report(line);
        };
        OpenInput input(job, decoder);
        const WavFormat format = FormatFor(input.Header(), options);
        StoppableSamples samples(input.Samples(), stop);
        if (!toFile) {
            outcome.BytesWritten = ConvertToStandardOutput(job, format, samples, outcome.Messages);
            if (stop.Received() != 0) Raise(kStoppedMessage);
        } else {
            // Each file is decoded and written on its worker's one thread:
            // a writing thread per file costs more than it saves on the
            // short files of an archive, and the workers keep the
            // processors busy.
            const std::string folder = FolderOf(job.OutputPath);
            places.Make(folder);
            NewOutputFile file(job.OutputPath, number, places.UnnamedFiles());
            const std::uint64_t bytes = ConvertToFile(job, format, samples, file, buffer);
            // A signal during the last read may have cut the input short.
            if (stop.Received() != 0) Raise(kStoppedMessage);
            if (options.Sync) file.Sync();
            if (!file.Commit(options.Force)) {
                // Another run made the WAV meanwhile.
                outcome.Result = Outcome::Status::Skipped;
                report(job.OutputPath + " exists and is left as it is (--force replaces it)");
                return outcome;
            }
            if (options.Sync) SyncFolder(folder);
            outcome.BytesWritten = bytes;
        }
        const std::uint64_t overhead = kWavHeaderSize + kInfoListSize + NameFieldSize(job.BaseName.size());
        const std::uint64_t dataBytes = outcome.BytesWritten > overhead ? outcome.BytesWritten - overhead : 0;
        outcome.Seconds = static_cast<double>(dataBytes) / static_cast<double>(format.ByteRate());
        if (const StreamDamage& damage = input.Damage(); damage.Damaged) {
            report(DamageMessage(damage, input.Header(), format, options.Classic, samples.Delivered() / 2));
            outcome.Result = Outcome::Status::Damaged;
        } else {
            outcome.Result = Outcome::Status::Converted;
        }
    } catch (const DravixError& error) {
        if (stop.Received() != 0) {
            outcome.Result = Outcome::Status::Stopped;
        } else {
            report(error.what());
        }
    } catch (const std::bad_alloc&) {
        report(kOutOfMemoryMessage);
    } catch (const std::exception& error) {
        report(error.what());
    }
    return outcome;
}

}  // namespace dravix::batch
