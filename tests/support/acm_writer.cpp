// SPDX-License-Identifier: MIT
#include "tests/support/acm_writer.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "decode/codings.h"

namespace dravix::tools {
namespace {

// The coding of a code, or nullptr for a number that is no code.
const Coding* FindCoding(int code) { return code >= 0 && code < kCodingCount ? &CodingOf(code) : nullptr; }

bool IsZeroPairCode(int code) {
    const Coding* coding = FindCoding(code);
    return coding != nullptr && coding->Family == CodingFamily::Prefix && coding->ZeroPair;
}

// Throws for a number that is no code and for codes of another family, so Group and GroupCode can
// use Radix and Width without checks of their own.
const Coding& PackedCoding(int code) {
    const Coding* coding = FindCoding(code);
    if (coding == nullptr || coding->Family != CodingFamily::Packed) throw std::invalid_argument("not a packed filler");
    return *coding;
}

}  // namespace

// Bit i of value lands at position bitLength_ % 8 of the last byte. After three bits, Put(0b01, 2)
// sets bit 3 and leaves bit 4 clear. With bits at most 32 the shift stays below the width of
// value.
void BitWriter::Put(std::uint32_t value, int bits) {
    for (int i = 0; i < bits; ++i) {
        // A byte is added, already zero, only when the last one is full. So back() exists whenever
        // a bit is set, and zero bits need no store.
        if (bitLength_ % 8 == 0) bytes_.push_back(0);
        if ((value >> i) & 1u) bytes_.back() = static_cast<std::uint8_t>(bytes_.back() | 1u << (bitLength_ % 8));
        ++bitLength_;
    }
}

// Adds nothing on a byte boundary, so finishing a stream twice gives the same bytes.
void BitWriter::Align() {
    while (bitLength_ % 8 != 0) Put(0, 1);
}

void AcmWriter::Header(std::uint32_t sampleCount, std::uint16_t channels, std::uint16_t rate, int levels, int rows) {
    // Levels take the low 4 bits and rows the 12 above: levels 2 and rows 1 pack to 0x12. Larger
    // values are masked, not refused, so 4096 rows would be stored as 0.
    RawHeader(0x032897, 1, sampleCount, channels, rate,
              static_cast<std::uint16_t>((levels & 0xF) | (rows & 0xFFF) << 4));
}

void AcmWriter::RawHeader(std::uint32_t magic, std::uint8_t version, std::uint32_t sampleCount, std::uint16_t channels,
                          std::uint16_t rate, std::uint16_t levelsAndRows) {
    bits_.Put(magic, 24);
    bits_.Put(version, 8);
    bits_.Put(sampleCount, 32);
    bits_.Put(channels, 16);
    bits_.Put(rate, 16);
    bits_.Put(levelsAndRows, 16);
}

void AcmWriter::BlockHead(int ampPower, std::uint16_t ampStep) {
    bits_.Put(static_cast<std::uint32_t>(ampPower), 4);
    bits_.Put(ampStep, 16);
}

void AcmWriter::Code(int code) { bits_.Put(static_cast<std::uint32_t>(code), 5); }

void AcmWriter::Linear(int width, std::initializer_list<int> levels) { Linear(width, std::vector<int>(levels)); }

void AcmWriter::Linear(int width, const std::vector<int>& levels) {
    // The bias makes every stored value non-negative: width 3 has bias 4, so levels -4 to 3 are
    // stored as 0 to 7.
    const int bias = 1 << (width - 1);
    for (int level : levels) {
        if (level < -bias || level >= bias) throw std::invalid_argument("level out of range");
        bits_.Put(static_cast<std::uint32_t>(level + bias), width);
    }
}

void AcmWriter::ZeroPair(int code) {
    if (!IsZeroPairCode(code)) throw std::invalid_argument("no two-zeros code");
    bits_.Put(0, 1);
}

void AcmWriter::Prefix(int code, int level) {
    const Coding* coding = FindCoding(code);
    if (coding == nullptr || coding->Family != CodingFamily::Prefix) {
        throw std::invalid_argument("not a prefix-coded filler");
    }
    if (level == 0) {
        // In a zero-pair coding the single bit 0 already means two zero rows, so a lone zero needs
        // the longer code.
        if (coding->ZeroPair) {
            bits_.Put(0b01, 2);  // 1 0
        } else {
            bits_.Put(0, 1);
        }
        return;
    }
    // The prefix of the level's group, then the field that selects it.
    for (int g = 0; g < coding->LevelGroups; ++g) {
        const PrefixLevels& group = coding->Groups[static_cast<std::size_t>(g)];
        // A group holds 2^FieldWidth levels, and the index of the match is what the field stores.
        // A field width of 0 means one level and no field bits.
        for (int i = 0; i < 1 << group.FieldWidth; ++i) {
            if (group.Levels[static_cast<std::size_t>(i)] == level) {
                bits_.Put(group.Prefix, group.PrefixLength);
                bits_.Put(static_cast<std::uint32_t>(i), group.FieldWidth);
                return;
            }
        }
    }
    throw std::invalid_argument("level " + std::to_string(level) + " has no code here");
}

// The digits form a number in base Radix, first digit lowest: 1, 2, 0 in radix 3 give 1 + 2 * 3 +
// 0 * 9 = 7.
void AcmWriter::Group(int code, std::initializer_list<int> digits) {
    const Coding& coding = PackedCoding(code);
    std::uint32_t value = 0;
    std::uint32_t scale = 1;
    for (int digit : digits) {
        if (digit < 0 || digit >= coding.Radix) throw std::invalid_argument("digit out of range");
        value += static_cast<std::uint32_t>(digit) * scale;
        scale *= coding.Radix;
    }
    GroupCode(code, value);
}

// Only the width limits the number, so a test can write group codes that no digits produce.
void AcmWriter::GroupCode(int code, std::uint32_t groupCode) { bits_.Put(groupCode, PackedCoding(code).Width); }

int MaxLevel(int code) {
    const Coding* coding = FindCoding(code);
    return coding == nullptr ? 0 : coding->MaxLevel;
}

void AcmWriter::Column(int code, const std::vector<int>& levels) {
    // The code goes out before the levels are checked, so a throw further down leaves a partial
    // column in the writer.
    Code(code);
    const Coding* coding = FindCoding(code);
    if (coding == nullptr) throw std::invalid_argument("not a column code");
    switch (coding->Family) {
        case CodingFamily::Zero:
            return;
        case CodingFamily::Linear:
            Linear(coding->Width, levels);
            return;
        case CodingFamily::Packed: {
            // Rows past the last stand for level 0.
            const auto group = static_cast<std::size_t>(coding->GroupRows);
            // Levels are signed but digits start at 0, so each level is shifted by the digit that
            // stands for zero.
            const int zero = coding->ZeroDigit();
            // With groups of three rows, four levels make two groups, the second holding one level
            // and two zero rows.
            for (std::size_t i = 0; i < levels.size(); i += group) {
                std::uint32_t value = 0;
                std::uint32_t scale = 1;
                for (std::size_t k = 0; k < group; ++k) {
                    const int digit = (i + k < levels.size() ? levels[i + k] : 0) + zero;
                    if (digit < 0 || digit >= coding->Radix) throw std::invalid_argument("level out of range");
                    value += static_cast<std::uint32_t>(digit) * scale;
                    scale *= coding->Radix;
                }
                GroupCode(code, value);
            }
            return;
        }
        case CodingFamily::Prefix:
            for (std::size_t i = 0; i < levels.size(); ++i) {
                // A zero in the last row also takes the pair code, whose second zero falls past
                // the column; this costs one bit instead of two. Levels 0, 0, 5, 0 become pair, 5,
                // pair, while 0, 5 starts with a lone zero.
                if (levels[i] == 0 && coding->ZeroPair && (i + 1 == levels.size() || levels[i + 1] == 0)) {
                    ZeroPair(code);
                    // Together with the loop's own step this skips both rows of the pair.
                    ++i;
                    continue;
                }
                Prefix(code, levels[i]);
            }
            return;
        case CodingFamily::Stop:
            if (!levels.empty()) throw std::invalid_argument("a stop code has no column");
            return;
    }
}

void NoiseBlock(AcmWriter& writer, int levels, int rows, std::uint32_t& seed) {
    writer.BlockHead(6, 200);
    for (int column = 0; column < (1 << levels); ++column) {
        std::vector<int> values;
        for (int row = 0; row < rows; ++row) {
            // The seed belongs to the caller and moves on with every value, so successive blocks
            // differ while the same starting seed repeats the whole run. Unsigned arithmetic wraps
            // modulo 2^32.
            seed = seed * 1664525u + 1013904223u;
            // The top byte, 0 to 255, is reduced to 0 to 127 and then centred: 200 gives 72, then
            // 8.
            values.push_back(static_cast<int>(seed >> 24) % 128 - 64);
        }
        writer.Column(8, values);
    }
}

std::vector<std::uint8_t> WithSfad(const std::vector<std::uint8_t>& stream, std::uint32_t length, std::uint8_t fill) {
    std::vector<std::uint8_t> out;
    out.reserve(8 + length + stream.size());
    for (char c : {'S', 'F', 'A', 'D'}) out.push_back(static_cast<std::uint8_t>(c));
    // The length goes out highest byte first, unlike the stream's own fields: 0x0102 becomes 00 00
    // 01 02. It counts the filler alone, without the 8 bytes of tag and length.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
    out.resize(out.size() + length, fill);
    for (std::uint8_t byte : stream) out.push_back(byte);
    return out;
}

void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A failed open leaves the stream in a failed state in which write does nothing, so this one
    // check covers both calls.
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<std::uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    // These iterators read raw characters, so whitespace bytes are kept, and an empty file gives
    // an empty vector.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace dravix::tools
