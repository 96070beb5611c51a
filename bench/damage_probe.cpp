// SPDX-License-Identifier: MIT
// Decodes an ACM file block by block as the library read it before the
// damaged-stream policy: a block that stops on a bad code is left out and
// the bits after it are read as further blocks, until the declared count is
// delivered. Writes the samples (16-bit little-endian) to OUT.raw and prints
// one line per block ("BLOCK FIRST_BIT COMPLETE FIRST_SAMPLE"); bench/damage
// compares the samples of damaged files with the clean decode.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "acm/acm_file.h"
#include "acm/acm_header.h"
#include "acm/block_source.h"
#include "bitstream/bit_reader.h"
#include "bitstream/byte_source.h"
#include "decode/block_decoder.h"
#include "platform/host.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: dravix-damage-probe IN.acm OUT.raw\n");
        return 2;
    }
    try {
        auto file = dravix::platform::File::OpenRead(argv[1]);
        dravix::FileByteSource source(file);
        dravix::BitReader reader(source);
        const dravix::AcmHeader header = dravix::ReadAcmHeader(reader);
        dravix::BlockDecoder decoder(header.Geometry(), dravix::RawBlocks::None);
        dravix::DecodedBlocks blocks(reader, decoder, dravix::RawBlocks::None, {});
        const std::uint64_t count = header.SampleCount;
        const auto size = static_cast<std::uint64_t>(header.Geometry().BlockSize);
        std::vector<std::uint8_t> out;
        out.reserve(2 * count);
        std::uint64_t have = 0;
        // A stream of nothing but stops would never end: a bound, far past
        // any real stream's blocks.
        for (std::uint64_t block = 0; have < count && size > 0 && block < 4 * (count / size + 16); ++block) {
            const std::uint64_t bit = reader.BitPosition();
            const dravix::SourceBlock b = blocks.NextBlock();
            std::printf("%llu %llu %d %llu\n", static_cast<unsigned long long>(block),
                        static_cast<unsigned long long>(bit), b.Complete ? 1 : 0,
                        static_cast<unsigned long long>(have));
            if (!b.Complete) continue;
            const std::uint64_t n = std::min(size, count - have);
            std::vector<std::uint8_t> bytes(2 * n);
            dravix::StoreSamples(b.Values, bytes.data(), static_cast<std::int32_t>(n), header.Levels);
            out.insert(out.end(), bytes.begin(), bytes.end());
            have += n;
        }
        std::FILE* raw = std::fopen(argv[2], "wb");
        if (raw == nullptr || std::fwrite(out.data(), 1, out.size(), raw) != out.size() || std::fclose(raw) != 0) {
            std::fprintf(stderr, "cannot write %s\n", argv[2]);
            return 1;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", argv[1], error.what());
        return 1;
    }
    return 0;
}
