// SPDX-License-Identifier: MIT
// Writes the GStreamer plugin's test streams into a folder, each beside the
// samples the library decodes from it (NAME.acm, NAME.raw: 16-bit
// little-endian, interleaved, whole frames), and a table of them
// (streams.tsv: name, channels, rate, frames, variant). With --decode IN OUT
// it writes only OUT, the library's samples of the file IN.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "dravix/dravix.hpp"
#include "tests/support/acm_writer.h"

namespace {

using dravix::tools::AcmWriter;

struct Stream {
    std::string Name;
    int Channels;
    int Rate;
    dravix::Variant Variant;
    std::vector<std::uint8_t> Bytes;
};

const char* VariantName(dravix::Variant variant) {
    switch (variant) {
        case dravix::Variant::Levcorp:
            return "levcorp";
        case dravix::Variant::Rus:
            return "rus";
        default:
            return "standard";
    }
}

// Blocks of noise columns; the header's count cuts the last block short.
std::vector<std::uint8_t> Noise(int channels, int rate, int levels, int rows, int blocks, std::uint32_t seed) {
    const std::uint32_t blockSize = (1u << levels) * static_cast<std::uint32_t>(rows);
    std::uint32_t count = static_cast<std::uint32_t>(blocks) * blockSize - blockSize / 3;
    count -= count % static_cast<std::uint32_t>(channels);
    AcmWriter w;
    w.Header(count, static_cast<std::uint16_t>(channels), static_cast<std::uint16_t>(rate), levels, rows);
    for (int b = 0; b < blocks; ++b) dravix::tools::NoiseBlock(w, levels, rows, seed);
    return w.Finish();
}

// A mono stream of 1024-sample blocks whose block 59 (at 2.73995 s) stops on a bad code
// after three columns.
std::vector<std::uint8_t> Damaged() {
    const int levels = 4, rows = 64, blocks = 70;
    AcmWriter w;
    w.Header(blocks * (1u << levels) * rows, 1, 22050, levels, rows);
    std::uint32_t seed = 77;
    for (int b = 0; b < blocks; ++b) {
        if (b != 59) {
            dravix::tools::NoiseBlock(w, levels, rows, seed);
            continue;
        }
        w.BlockHead(6, 200);
        for (int c = 0; c < 3; ++c) w.Column(8, std::vector<int>(rows, 5 * c - 7));
        w.Code(1);
    }
    return w.Finish();
}

// Blocks of 32 samples, every third a raw block of 16-bit values (code 31),
// as the Levcorp localization writes them.
std::vector<std::uint8_t> Levcorp() {
    const int levels = 2, rows = 8, blocks = 300;
    AcmWriter w;
    w.Header(blocks * 32, 1, 22050, levels, rows);
    std::uint32_t seed = 5;
    for (int b = 0; b < blocks; ++b) {
        if (b % 3 != 1) {
            dravix::tools::NoiseBlock(w, levels, rows, seed);
            continue;
        }
        w.BlockHead(0, 0);
        w.Code(dravix::tools::kRaw);
        for (int i = 0; i < 32; ++i) w.Raw16(static_cast<std::uint16_t>(i * 997 + b * 31));
    }
    return w.Finish();
}

bool WriteSamples(const std::string& path, const std::vector<std::int16_t>& samples) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(samples.size() * 2);
    for (const std::int16_t s : samples) {
        const auto u = static_cast<std::uint16_t>(s);
        bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    dravix::tools::WriteFile(path, bytes);
    return true;
}

// The library's samples of a whole stream, cut to whole frames.
std::vector<std::int16_t> Decode(dravix::Decoder decoder) {
    std::vector<std::int16_t> all;
    std::vector<std::int16_t> buffer(8192);
    while (const std::size_t n = decoder.read(buffer))
        all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    all.resize(all.size() - all.size() % static_cast<std::size_t>(decoder.channels()));
    return all;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 4 && std::string(argv[1]) == "--decode") {
            WriteSamples(argv[3], Decode(dravix::Decoder::open_file(argv[2])));
            return 0;
        }
        if (argc != 2) {
            std::fprintf(stderr, "usage: %s FOLDER | --decode IN.acm OUT.raw\n", argv[0]);
            return 2;
        }
        const std::string folder = argv[1];
        const auto standard = dravix::Variant::Standard;
        const std::vector<Stream> streams = {
            {"mono-8000", 1, 8000, standard, Noise(1, 8000, 5, 16, 50, 1)},
            {"mono-11025-sfad", 1, 11025, standard, dravix::tools::WithSfad(Noise(1, 11025, 6, 9, 40, 2), 100)},
            {"stereo-22050", 2, 22050, standard, Noise(2, 22050, 7, 32, 33, 3)},
            {"stereo-22050-sfad", 2, 22050, standard, dravix::tools::WithSfad(Noise(2, 22050, 5, 40, 30, 4), 37, 0x00)},
            {"stereo-44100", 2, 44100, standard, Noise(2, 44100, 6, 20, 104, 5)},
            // More than two channels: raw audio without a channel layout.
            {"three-16000", 3, 16000, standard, Noise(3, 16000, 4, 30, 40, 6)},
            {"damaged", 1, 22050, standard, Damaged()},
            {"levcorp", 1, 22050, dravix::Variant::Levcorp, Levcorp()},
        };
        std::ofstream table(folder + "/streams.tsv", std::ios::trunc);
        for (const Stream& s : streams) {
            dravix::tools::WriteFile(folder + "/" + s.Name + ".acm", s.Bytes);
            const auto samples = Decode(dravix::Decoder::open_memory(s.Bytes, {s.Variant}));
            WriteSamples(folder + "/" + s.Name + ".raw", samples);
            table << s.Name << '\t' << s.Channels << '\t' << s.Rate << '\t'
                  << samples.size() / static_cast<std::size_t>(s.Channels) << '\t' << VariantName(s.Variant) << '\n';
        }
        // Streams the element refuses: a header whose magic is right but
        // that declares samples without rows, and a text.
        AcmWriter bad;
        bad.RawHeader(0x032897, 1, 1000, 1, 22050, 0x0003);
        dravix::tools::WriteFile(folder + "/no-rows.acm", bad.Finish());
        std::string text;
        for (int i = 0; i < 200; ++i) text += "This is a text, not a sound.\n";
        dravix::tools::WriteFile(folder + "/text.acm", std::vector<std::uint8_t>(text.begin(), text.end()));
        return table ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "make_fixtures: %s\n", error.what());
        return 1;
    }
}
