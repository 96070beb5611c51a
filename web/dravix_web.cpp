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

// Bytes read per step, as the batch reads a large file.
constexpr std::int32_t kReadStep = 1 << 20;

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

// damage: damaged (0 or 1), block, first sample, silent samples.
EMSCRIPTEN_KEEPALIVE int dravix_web_damage(const dravix_decoder* decoder, double* out) {
    dravix_damage damage{};
    const dravix_status status = dravix_get_damage(decoder, &damage);
    if (status != DRAVIX_OK) return status;
    const double values[4] = {static_cast<double>(damage.damaged), static_cast<double>(damage.block),
                              static_cast<double>(damage.first_sample), static_cast<double>(damage.silent_samples)};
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

// The WAV file dravix-batch writes for the ACM file input (size bytes)
// named baseName, in the format `kind` (WavKind), read as `variant`: in
// memory from malloc, its byte count in *wavSize. figures gets the
// channels, rate, sample count, levels, rows, SFAD prefix (0 or 1), damage
// (0 or 1), the damaged block and its first sample. NULL on a failure;
// *message gets, from malloc, the failure, or after a success what the
// batch reports for the file, one a line (empty when nothing).
EMSCRIPTEN_KEEPALIVE std::uint8_t* dravix_web_wav(const std::uint8_t* input, std::size_t size, int variant, int kind,
                                                  const char* baseName, double* figures, double* wavSize,
                                                  char** message) {
    std::vector<std::string> messages;
    std::uint8_t* bytes = nullptr;
    try {
        const auto origin = dravix::library::MemoryOrigin({input, size});
        const auto source = origin->From(0);
        dravix::AcmOptions options;
        options.Variant = RawBlocksOf(variant);
        const bool classic = kind == kClassicStereo || kind == kClassicMono;
        // dravix's bytes in the classic formats; else silence after a bad code.
        options.SilenceAfterDamage = !classic;
        options.Console = [&](std::string_view text) {
            std::string line(text);
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            if (!line.empty()) messages.push_back(line);
        };
        dravix::AcmStream stream(*source, options);
        const dravix::AcmHeader& header = stream.Header();
        const dravix::WavFormat format =
            dravix::WavFormatFor(header, {classic, kind == kClassicMono, options.Variant, {}, {}});

        const std::size_t nameLength = std::strlen(baseName);
        const std::uint32_t nameField = dravix::NameFieldSize(nameLength);
        const auto declared = static_cast<std::size_t>(stream.ByteSize());
        const std::size_t tail = dravix::kInfoListSize + nameField;
        bytes = static_cast<std::uint8_t*>(std::malloc(dravix::kWavHeaderSize + declared + tail));
        if (bytes == nullptr) throw std::bad_alloc();
        // The samples, as many as the stream delivers; a sound that ends
        // early gives a WAV that states what it holds, as the batch's does.
        std::size_t written = 0;
        for (;;) {
            const auto want = static_cast<std::int32_t>(std::min<std::size_t>(kReadStep, declared - written));
            const std::int32_t n = stream.Read(bytes + dravix::kWavHeaderSize + written, want);
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
        }
        const auto dataSize = static_cast<std::uint32_t>(written);
        const auto wavHeader = dravix::SerializeWavHeader(format, dataSize, nameField);
        std::memcpy(bytes, wavHeader.data(), wavHeader.size());
        std::uint8_t* end = bytes + dravix::kWavHeaderSize + dataSize;
        const auto list = dravix::SerializeInfoList(nameField);
        std::memcpy(end, list.data(), list.size());
        std::memcpy(end + list.size(), baseName, nameLength);
        std::memset(end + list.size() + nameLength, 0, nameField - nameLength);
        *wavSize = static_cast<double>(dravix::kWavHeaderSize + dataSize + tail);

        const dravix::StreamDamage& damage = stream.Damage();
        if (damage.Damaged) messages.push_back(dravix::DamageMessage(damage, header, format, classic, written / 2));
        const double values[9] = {static_cast<double>(header.Channels),
                                  static_cast<double>(header.Rate),
                                  static_cast<double>(header.SampleCount),
                                  static_cast<double>(header.Levels),
                                  static_cast<double>(header.Rows),
                                  origin->HadSfadPrefix() ? 1.0 : 0.0,
                                  damage.Damaged ? 1.0 : 0.0,
                                  static_cast<double>(damage.Block),
                                  static_cast<double>(damage.FirstSample)};
        std::memcpy(figures, values, sizeof values);
        std::string report;
        for (const std::string& line : messages) {
            if (!report.empty()) report += '\n';
            report += line;
        }
        *message = CopyOf(report);
        return bytes;
    } catch (const std::bad_alloc&) {
        *message = CopyOf(dravix::kOutOfMemoryMessage);
    } catch (const std::exception& error) {
        *message = CopyOf(error.what());
    }
    std::free(bytes);
    return nullptr;
}

}  // extern "C"
