// SPDX-License-Identifier: MIT
// Fuzz target: ACM streams made from a compact description, so that a
// mutation keeps a header the decoder accepts (or refuses in a chosen way)
// and changes the blocks column by column: every coding, the stop codes,
// raw blocks in the localization variants and streams cut inside a block.
// The project's ACM writer lays the stream out; the checks are those of the
// decode target (decode_checks.h), and a stream behind an SFAD prefix is
// opened from a file by AcmFile as well.
//
// The description, byte by byte (bytes past the input's end read as 0):
//   0      variant (byte % 3: standard, 16-bit raw blocks, 8-bit raw
//          blocks); the kernel compared (byte / 3 % 16 as in the decode
//          target: 13 scalar, 14 SSE2, 15 AVX2, 12 worker threads, each
//          only where the description passes the comparison gate of
//          input_hash.h)
//   1      levels (low 4 bits); the header's form (high 4 bits): 0-9 valid,
//          10 a wrong magic, 11 a wrong version, 12 no rows, 13 too many
//          samples, 14 the header cut short, 15 no samples
//   2, 3   rows: 1 + (byte 2 + 256 * (byte 3 / 16)) % (2048 / columns),
//          at least 1
//   3, 4   the declared samples: (1 + byte 3 % 4) blocks, less byte 4 %
//          the block size
//   5      the SFAD prefix: below 0xC0 none; else by byte % 4 a whole
//          prefix of (byte / 4 % 16) * 5 bytes, the tag alone, the tag and
//          half a length, a length past the file's end
//   6      the cut: 0 none, else the stream ends after byte * size / 256
//          bytes
//   7      the seed of the request sizes
//   8      the blocks described (byte % 8); then per block:
//            AmpPower (low 4 bits), AmpStep (2 bytes), the column codes
//            described n (1 + byte % 8), n code bytes (code = byte % 32;
//            column c takes code c % n), a byte seeding the column levels
//   then   the rest of the input, appended as raw bits
//
// A block of more than 64 columns writes its first 64 and leaves the rest
// to the zero bits past the stream's end (code 0), and ends the stream:
// the transform of up to 15 levels runs, without writing 32,768 columns.
#include <unistd.h>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "acm/acm_file.h"
#include "decode_checks.h"
#include "tests/support/acm_writer.h"

namespace {

using dravix::CodingFamily;
using dravix::tools::AcmWriter;

constexpr std::int32_t kMaxRowsTimesColumns = 2048;
constexpr std::int32_t kMaxWrittenColumns = 64;

class Description {
public:
    Description(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint16_t Word() {
        const std::uint16_t low = Byte();
        return static_cast<std::uint16_t>(low | Byte() << 8);
    }
    // What the description has not used.
    std::vector<std::uint8_t> Rest() const {
        return at_ < size_ ? std::vector<std::uint8_t>(data_ + at_, data_ + size_) : std::vector<std::uint8_t>();
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// The levels of one column, from a seed.
class Levels {
public:
    explicit Levels(std::uint32_t seed) : state_(0x2545F491u ^ (seed * 0x9E3779B1u)) {}
    std::uint32_t Next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_;
    }
    // A level the coding stores; a quarter of them 0, so that zero pairs
    // and zero rows come up.
    int Level(const dravix::Coding& coding) {
        const std::uint32_t r = Next();
        if (r % 4 == 0) return 0;
        const auto span = static_cast<std::uint32_t>(coding.MaxLevel - coding.MinLevel + 1);
        return coding.MinLevel + static_cast<int>((r >> 2) % span);
    }

private:
    std::uint32_t state_;
};

struct Stream {
    std::vector<std::uint8_t> bytes;  // the ACM stream, header first
    std::vector<std::uint8_t> file;   // with the SFAD prefix, where one is chosen
    bool sfad = false;
    std::uint8_t seed = 0;  // of the request sizes
};

Stream Build(Description& d, RawBlocks variant) {
    AcmWriter w;
    const std::uint8_t shape = d.Byte();
    const int levels = shape & 15;
    const int form = shape >> 4;
    const std::int32_t columns = 1 << levels;
    const std::int32_t maxRows = std::max(1, kMaxRowsTimesColumns / columns);
    const std::uint8_t rowsLow = d.Byte();
    const std::uint8_t blocksAndRows = d.Byte();
    const int rows = 1 + (rowsLow + 256 * (blocksAndRows >> 4)) % maxRows;
    const std::int32_t blockSize = columns * rows;
    const std::uint32_t blocks = 1u + blocksAndRows % 4u;
    const std::uint32_t trim = d.Byte() % static_cast<std::uint32_t>(blockSize);
    std::uint32_t count = blocks * static_cast<std::uint32_t>(blockSize) - trim;
    const std::uint8_t sfad = d.Byte();
    const std::uint8_t cut = d.Byte();
    const auto levelsAndRows = static_cast<std::uint16_t>(levels | rows << 4);
    switch (form) {
        case 10:
            w.RawHeader(dravix::kAcmMagic ^ 0x100u, 1, count, 1, 22050, levelsAndRows);
            break;
        case 11:
            w.RawHeader(dravix::kAcmMagic, 2, count, 1, 22050, levelsAndRows);
            break;
        case 12:
            w.RawHeader(dravix::kAcmMagic, 1, count, 1, 22050, static_cast<std::uint16_t>(levels));
            break;
        case 13:
            w.Header(dravix::kMaxSampleCount + 1u + trim, 1, 22050, levels, rows);
            break;
        case 15:
            count = 0;
            [[fallthrough]];
        default:
            w.Header(count, static_cast<std::uint16_t>(1 + trim % 2), 22050, levels, rows);
            break;
    }

    const std::uint8_t seed = d.Byte();
    const int described = d.Byte() % 8;
    const std::size_t rawValues = static_cast<std::size_t>(blockSize);
    for (int block = 0; block < described; ++block) {
        w.BlockHead(d.Byte() & 15, d.Word());
        const int n = 1 + d.Byte() % 8;
        std::array<int, 8> codes{};
        for (int i = 0; i < n; ++i) codes[static_cast<std::size_t>(i)] = d.Byte() % 32;
        Levels values(d.Byte());
        const std::int32_t written = std::min(columns, kMaxWrittenColumns);
        bool stopped = false;
        for (std::int32_t c = 0; c < written && !stopped; ++c) {
            const int code = codes[static_cast<std::size_t>(c % n)];
            const dravix::Coding& coding = dravix::CodingOf(code);
            if (coding.Family == CodingFamily::Stop) {
                w.Code(code);
                stopped = true;
                // In the localization variants code 31 is a raw block: its
                // values follow, then the next block's head.
                if (code == dravix::kRawCode && variant != RawBlocks::None) {
                    for (std::size_t i = 0; i < rawValues; ++i) {
                        if (variant == RawBlocks::Bits16) {
                            w.Raw16(static_cast<std::uint16_t>(values.Next()));
                        } else {
                            w.Raw8(static_cast<std::uint8_t>(values.Next()));
                        }
                    }
                }
                continue;
            }
            std::vector<int> column(static_cast<std::size_t>(rows));
            for (int& level : column) level = coding.Family == CodingFamily::Zero ? 0 : values.Level(coding);
            w.Column(code, column);
        }
        if (written < columns && !stopped) break;  // the rest is zero bits past the end
    }
    for (const std::uint8_t byte : d.Rest()) w.Raw8(byte);

    Stream s;
    s.seed = seed;
    s.bytes = w.Finish();
    if (form == 14) s.bytes.resize(std::min<std::size_t>(s.bytes.size(), trim % 14));
    if (cut != 0) s.bytes.resize(s.bytes.size() * cut / 256);
    if (sfad >= 0xC0) {
        s.sfad = true;
        const std::uint32_t length = static_cast<std::uint32_t>(sfad / 4 % 16) * 5;
        switch (sfad % 4) {
            case 0:
                s.file = dravix::tools::WithSfad(s.bytes, length);
                break;
            case 1:
                s.file = {'S', 'F', 'A', 'D'};
                break;
            case 2:
                s.file = {'S', 'F', 'A', 'D', 0, 0};
                break;
            default:
                s.file = dravix::tools::WithSfad(s.bytes, length);
                s.file[7] = static_cast<std::uint8_t>(s.file[7] + 200);  // the length points past the end
                break;
        }
    }
    return s;
}

// The file with an SFAD prefix, opened by AcmFile: where the prefix is
// whole, it gives the header and the samples of the stream behind it; a
// broken prefix is refused.
void CheckSfadFile(const Stream& s, RawBlocks variant) {
    const char* base = std::getenv("TMPDIR");
    std::string path = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/dravix-structured-XXXXXX";
    const int fd = ::mkstemp(path.data());
    Check(fd >= 0);
    Check(::write(fd, s.file.data(), s.file.size()) == static_cast<ssize_t>(s.file.size()));
    ::close(fd);
    dravix::AcmOptions options;
    options.Variant = variant;
    const bool whole = s.file.size() >= 8 && s.file.size() >= 8 + std::uint64_t{dravix::SfadLength(&s.file[4])};
    std::vector<std::uint8_t> fromFile;
    dravix::AcmHeader fileHeader;
    bool refused = false;
    try {
        const auto input = dravix::AcmFile::Open(path, options);
        Check(input->HadSfadPrefix());
        fileHeader = input->Header();
        std::vector<std::uint8_t> buffer(4096);
        for (std::int32_t n; fromFile.size() < 2 * kValueBudget &&
                             (n = input->Read(buffer.data(), static_cast<std::int32_t>(buffer.size()))) > 0;) {
            fromFile.insert(fromFile.end(), buffer.begin(), buffer.begin() + n);
        }
    } catch (const dravix::DravixError&) {
        refused = true;
    }
    std::remove(path.c_str());
    if (!whole) {
        Check(refused);
        return;
    }
    // The same stream from memory.
    std::vector<std::uint8_t> fromMemory;
    dravix::AcmHeader memoryHeader;
    bool memoryRefused = false;
    try {
        const std::span<const std::uint8_t> stream(s.file.data() + 8 + dravix::SfadLength(&s.file[4]),
                                                   s.file.size() - 8 - dravix::SfadLength(&s.file[4]));
        dravix::MemoryByteSource source(stream);
        dravix::AcmStream acm(source, options);
        memoryHeader = acm.Header();
        std::vector<std::uint8_t> buffer(4096);
        for (std::int32_t n; fromMemory.size() < 2 * kValueBudget &&
                             (n = acm.Read(buffer.data(), static_cast<std::int32_t>(buffer.size()))) > 0;) {
            fromMemory.insert(fromMemory.end(), buffer.begin(), buffer.begin() + n);
        }
    } catch (const dravix::DravixError&) {
        memoryRefused = true;
    }
    Check(refused == memoryRefused && fromFile == fromMemory);
    Check(fileHeader.SampleCount == memoryHeader.SampleCount && fileHeader.Channels == memoryHeader.Channels &&
          fileHeader.Rate == memoryHeader.Rate && fileHeader.Levels == memoryHeader.Levels &&
          fileHeader.Rows == memoryHeader.Rows);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    Description d(data, size);
    const std::uint8_t mode = d.Byte();
    const RawBlocks variant = VariantOf(mode);
    const Stream s = Build(d, variant);
    DecodeStream(s.bytes, variant, KernelCheckOf(std::span<const std::uint8_t>(data, size)), s.seed);
    if (s.sfad) CheckSfadFile(s, variant);
    return 0;
}
