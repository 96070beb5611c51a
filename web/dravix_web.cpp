// SPDX-License-Identifier: MIT
// The WebAssembly module's own entry points, over the library's C interface:
// figures as doubles (JavaScript numbers) instead of 64-bit integers and
// structures, and the WAV file that dravix-batch writes, made in memory with
// the converter's own WAV layout (convert/wav_file.h).
#include <emscripten/emscripten.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "convert/wav_file.h"
#include "dravix/dravix.h"

namespace {

// The message of the last failed dravix_web_wav.
std::string g_wavMessage;

// The format of the WAV, as dravix-batch chooses it (FormatFor in
// programs/dravix-batch/convert_job.cpp): the header's channels and rate,
// or dravix's fixed 22050 Hz, in two channels unless mono is asked for or
// the stream is of a localization variant.
enum WavKind : int { kHeaderFormat = 0, kClassicStereo = 1, kClassicMono = 2 };

bool FormatFor(const dravix_info& info, int kind, dravix_variant variant, dravix::WavFormat& format,
               std::string& message) {
    if (kind == kClassicStereo || kind == kClassicMono) {
        format.Channels = kind == kClassicMono || variant != DRAVIX_VARIANT_STANDARD ? 1 : 2;
        return true;
    }
    if (info.channels < 1 || info.channels > 255) {
        message =
            "The header states " + std::to_string(info.channels) + " channels (--channels sets the number of channels)";
        return false;
    }
    if (info.rate < 1) {
        message = "The header states a rate of " + std::to_string(info.rate) + " Hz (--rate sets the rate)";
        return false;
    }
    format.Channels = static_cast<std::uint16_t>(info.channels);
    format.Rate = static_cast<std::uint32_t>(info.rate);
    return true;
}

}  // namespace

extern "C" {

// TEMPORARY until the library's damage report is merged: no damage known.
__attribute__((weak)) dravix_status dravix_get_damage(const dravix_decoder* decoder, dravix_damage* damage) {
    if (decoder == nullptr || damage == nullptr) return DRAVIX_ERROR_ARGUMENT;
    *damage = dravix_damage{};
    return DRAVIX_OK;
}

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

// The WAV file of the stream open on decoder (read from its start) for an
// input named baseName, in the format `kind` (WavKind): the bytes
// dravix-batch writes, in memory from malloc, their count in *size. NULL on
// a failure, whose message is dravix_web_wav_message's.
EMSCRIPTEN_KEEPALIVE std::uint8_t* dravix_web_wav(dravix_decoder* decoder, int variant, int kind, const char* baseName,
                                                  double* size) {
    g_wavMessage.clear();
    dravix_info info{};
    if (dravix_get_info(decoder, &info) != DRAVIX_OK) {
        g_wavMessage = dravix_message(decoder);
        return nullptr;
    }
    dravix::WavFormat format;
    if (!FormatFor(info, kind, static_cast<dravix_variant>(variant), format, g_wavMessage)) return nullptr;
    const std::size_t nameLength = std::strlen(baseName);
    const std::uint32_t nameField = dravix::NameFieldSize(nameLength);
    const std::size_t declared = static_cast<std::size_t>(info.sample_count) * 2;
    const std::size_t tail = dravix::kInfoListSize + nameField;
    auto* bytes = static_cast<std::uint8_t*>(std::malloc(dravix::kWavHeaderSize + declared + tail));
    if (bytes == nullptr) {
        g_wavMessage = "Out of memory";
        return nullptr;
    }
    // The samples, as many as the stream delivers; a WAV whose sound ends
    // early states what it holds, as the batch's mended file does.
    std::size_t samples = 0;
    auto* data = reinterpret_cast<std::int16_t*>(bytes + dravix::kWavHeaderSize);
    while (samples < info.sample_count) {
        std::size_t written = 0;
        if (dravix_read(decoder, data + samples, info.sample_count - samples, &written) != DRAVIX_OK) {
            g_wavMessage = dravix_message(decoder);
            std::free(bytes);
            return nullptr;
        }
        if (written == 0) break;
        samples += written;
    }
    const auto dataSize = static_cast<std::uint32_t>(samples * 2);
    const auto header = dravix::SerializeWavHeader(format, dataSize, nameField);
    std::memcpy(bytes, header.data(), header.size());
    std::uint8_t* end = bytes + dravix::kWavHeaderSize + dataSize;
    const auto list = dravix::SerializeInfoList(nameField);
    std::memcpy(end, list.data(), list.size());
    std::memcpy(end + list.size(), baseName, nameLength);
    std::memset(end + list.size() + nameLength, 0, nameField - nameLength);
    *size = static_cast<double>(dravix::kWavHeaderSize + dataSize + tail);
    return bytes;
}

EMSCRIPTEN_KEEPALIVE const char* dravix_web_wav_message(void) { return g_wavMessage.c_str(); }

}  // extern "C"
