// SPDX-License-Identifier: MIT
// The WebAssembly module's own entry points: over the library's C interface,
// figures as doubles (JavaScript numbers) instead of 64-bit integers and
// structures; and the WAV file that dravix-batch writes, made in memory by
// the decoding dravix-batch runs (the ACM stream of acm/, read as the batch
// reads it) in the converter's own WAV layout (convert/wav_file.h).
#include <emscripten/emscripten.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "acm/acm_stream.h"
#include "convert/batch_rules.h"
#include "convert/wav_file.h"
#include "dravix/dravix.h"
#include "library/stream_origin.h"
#include "platform/error.h"

namespace {

// The format of the WAV: the header's channels and rate, as dravix-batch
// chooses them, or dravix's fixed 22050 Hz (--classic, --classic-mono).
enum WavKind : int { kHeaderFormat = 0, kClassicStereo = 1, kClassicMono = 2 };

dravix::RawBlocks RawBlocksOf(int variant) {
    return variant == DRAVIX_VARIANT_LEVCORP ? dravix::RawBlocks::Bits16
           : variant == DRAVIX_VARIANT_RUS   ? dravix::RawBlocks::Bits8
                                             : dravix::RawBlocks::None;
}

// A message for the caller, who frees it; NULL when memory runs out.
char* CopyOf(std::string_view text) {
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

}  // namespace

extern "C" {

// info: channels, rate, sample count, levels, rows, SFAD prefix, seekable.
EMSCRIPTEN_KEEPALIVE int dravix_web_info(const dravix_decoder* decoder, double* out) {
    dravix_info info{};
    const dravix_status status = dravix_get_info(decoder, &info);
    if (status != DRAVIX_OK) return status;
    const double values[7] = {static_cast<double>(info.channels),     static_cast<double>(info.rate),
                              static_cast<double>(info.sample_count), static_cast<double>(info.levels),
                              static_cast<double>(info.rows),         static_cast<double>(info.sfad_prefix),
                              static_cast<double>(info.seekable)};
    std::memcpy(out, values, sizeof values);
    return DRAVIX_OK;
}

// damage: damaged (0 or 1), block, first sample, silent samples, cut (0 or 1).
EMSCRIPTEN_KEEPALIVE int dravix_web_damage(const dravix_decoder* decoder, double* out) {
    dravix_damage damage{};
    const dravix_status status = dravix_get_damage(decoder, &damage);
    if (status != DRAVIX_OK) return status;
    const double values[5] = {static_cast<double>(damage.damaged), static_cast<double>(damage.block),
                              static_cast<double>(damage.first_sample), static_cast<double>(damage.silent_samples),
                              static_cast<double>(damage.cut)};
    std::memcpy(out, values, sizeof values);
    return DRAVIX_OK;
}

EMSCRIPTEN_KEEPALIVE double dravix_web_position(const dravix_decoder* decoder) {
    std::uint64_t position = 0;
    if (dravix_position(decoder, &position) != DRAVIX_OK) return -1;
    return static_cast<double>(position);
}

EMSCRIPTEN_KEEPALIVE int dravix_web_seek(dravix_decoder* decoder, double sample) {
    const double clamped = std::max(0.0, sample);
    return dravix_seek(decoder, static_cast<std::uint64_t>(clamped));
}

// The WAV file dravix-batch writes for an ACM file, made in steps so that
// the module holds no more of it than a step: dravix_web_wav_open reads the
// header, dravix_web_wav_read hands out the samples (the WAV's data), and
// dravix_web_wav_finish gives the WAV's header and the INFO list after the
// data, once the data's size is known.
struct WavJob {
    std::vector<std::string> Messages;
    dravix::AcmOptions Options;
    std::unique_ptr<dravix::library::StreamOrigin> Origin;
    std::unique_ptr<dravix::ByteSource> Source;
    std::unique_ptr<dravix::AcmStream> Stream;
    dravix::WavFormat Format;
    bool Classic = false;
    std::string BaseName;
    std::size_t Declared = 0;
    std::size_t Written = 0;
    std::string Failure;
};

// Stores a copy of the text (from malloc) in *message.
static void Tell(char** message, std::string_view text) { *message = CopyOf(text); }

// Opens the ACM file input (size bytes, kept alive by the caller until
// dravix_web_wav_free) named baseName, for the WAV format `kind` (WavKind),
// read as `variant`; sizes gets the bytes of data the header declares and
// those of the WAV's header and INFO list together. NULL on a failure, with
// the message in *message (from malloc).
EMSCRIPTEN_KEEPALIVE WavJob* dravix_web_wav_open(const std::uint8_t* input, std::size_t size, int variant, int kind,
                                                 const char* baseName, double* sizes, char** message) {
    *message = nullptr;
    try {
        auto job = std::make_unique<WavJob>();
        job->Options.Variant = RawBlocksOf(variant);
        job->Classic = kind == kClassicStereo || kind == kClassicMono;
        // dravix's bytes in the classic formats; else silence after a bad code.
        job->Options.SilenceAfterDamage = !job->Classic;
        WavJob* raw = job.get();
        job->Options.Console = [raw](std::string_view text) {
            std::string line(text);
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            if (!line.empty()) raw->Messages.push_back(line);
        };
        job->Origin = dravix::library::MemoryOrigin({input, size});
        job->Source = job->Origin->From(0);
        job->Stream = std::make_unique<dravix::AcmStream>(*job->Source, job->Options);
        job->Format = dravix::WavFormatFor(job->Stream->Header(),
                                           {job->Classic, kind == kClassicMono, job->Options.Variant, {}, {}});
        job->BaseName = baseName;
        job->Declared = static_cast<std::size_t>(job->Stream->ByteSize());
        sizes[0] = static_cast<double>(job->Declared);
        sizes[1] = static_cast<double>(dravix::kWavHeaderSize + dravix::kInfoListSize +
                                       dravix::NameFieldSize(job->BaseName.size()));
        return job.release();
    } catch (const std::bad_alloc&) {
        Tell(message, dravix::kOutOfMemoryMessage);
    } catch (const std::exception& error) {
        Tell(message, error.what());
    }
    return nullptr;
}

// Up to size bytes of the WAV's data into buffer: how many (0 at the end),
// or -1 on a failure (its message from dravix_web_wav_finish).
EMSCRIPTEN_KEEPALIVE double dravix_web_wav_read(WavJob* job, std::uint8_t* buffer, std::int32_t size) {
    try {
        const auto want = static_cast<std::int32_t>(
            std::min<std::size_t>(static_cast<std::size_t>(size), job->Declared - job->Written));
        if (want <= 0) return 0;
        const std::int32_t n = job->Stream->Read(buffer, want);
        if (n <= 0) {
            // A sound that ends early gives a WAV that states what it holds,
            // as the batch's does.
            job->Declared = job->Written;
            return 0;
        }
        job->Written += static_cast<std::size_t>(n);
        return n;
    } catch (const std::bad_alloc&) {
        job->Failure = dravix::kOutOfMemoryMessage;
    } catch (const std::exception& error) {
        job->Failure = error.what();
    }
    return -1;
}

// After the data: the WAV's header (kWavHeaderSize bytes) then the INFO
// list that follows the data, from malloc, their byte count in *size.
// figures gets the channels, rate, sample count, levels, rows, SFAD prefix
// (0 or 1), damage (0 or 1), the damaged block, its first sample and cut
// (0 or 1: the stream ends before its declared samples).
// *message gets, from malloc, the failure (and NULL comes back), or what
// the batch reports for the file, one a line (empty when nothing).
EMSCRIPTEN_KEEPALIVE std::uint8_t* dravix_web_wav_finish(WavJob* job, double* figures, double* size, char** message) {
    *message = nullptr;
    try {
        if (!job->Failure.empty()) {
            Tell(message, job->Failure);
            return nullptr;
        }
        const dravix::AcmHeader& header = job->Stream->Header();
        const std::uint32_t nameField = dravix::NameFieldSize(job->BaseName.size());
        const auto dataSize = static_cast<std::uint32_t>(job->Written);
        const auto wavHeader = dravix::SerializeWavHeader(job->Format, dataSize, nameField);
        const auto list = dravix::SerializeInfoList(nameField);
        const std::size_t total = wavHeader.size() + list.size() + nameField;
        auto* bytes = static_cast<std::uint8_t*>(std::malloc(total));
        if (bytes == nullptr) throw std::bad_alloc();
        std::memcpy(bytes, wavHeader.data(), wavHeader.size());
        std::uint8_t* tail = bytes + wavHeader.size();
        std::memcpy(tail, list.data(), list.size());
        std::memcpy(tail + list.size(), job->BaseName.data(), job->BaseName.size());
        std::memset(tail + list.size() + job->BaseName.size(), 0, nameField - job->BaseName.size());
        *size = static_cast<double>(total);

        std::vector<std::string> messages = job->Messages;
        const dravix::StreamDamage& damage = job->Stream->Damage();
        if (damage.Damaged) {
            messages.push_back(dravix::DamageMessage(damage, header, job->Format, job->Classic, job->Written / 2));
        }
        const double values[10] = {static_cast<double>(header.Channels),
                                   static_cast<double>(header.Rate),
                                   static_cast<double>(header.SampleCount),
                                   static_cast<double>(header.Levels),
                                   static_cast<double>(header.Rows),
                                   job->Origin->HadSfadPrefix() ? 1.0 : 0.0,
                                   damage.Damaged ? 1.0 : 0.0,
                                   static_cast<double>(damage.Block),
                                   static_cast<double>(damage.FirstSample),
                                   damage.Cut ? 1.0 : 0.0};
        std::memcpy(figures, values, sizeof values);
        std::string report;
        for (const std::string& line : messages) {
            if (!report.empty()) report += '\n';
            report += line;
        }
        *message = CopyOf(report);
        if (*message == nullptr) {
            std::free(bytes);
            throw std::bad_alloc();
        }
        return bytes;
    } catch (const std::bad_alloc&) {
        Tell(message, dravix::kOutOfMemoryMessage);
    } catch (const std::exception& error) {
        Tell(message, error.what());
    }
    return nullptr;
}

EMSCRIPTEN_KEEPALIVE void dravix_web_wav_free(WavJob* job) { delete job; }

}  // extern "C"
