// SPDX-License-Identifier: MIT
// An ACM stream writer for tests, fuzz seeds and samples. It lays out a
// header, an optional SFAD prefix and blocks from explicit filler codes and
// values, bit by bit, least significant bit first. The column codings (which
// codes exist, their levels and bit layouts) come from the one table of
// codings, decode/codings.h; it knows nothing else of decoding: what a stream
// decodes to is worked out from the format's rules.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace dravix::tools {

// LSB-first bit writer.
class BitWriter {
public:
    // Appends the low `bits` bits of value (bits 0 to 32).
    void Put(std::uint32_t value, int bits);
    // Pads with zero bits to the next byte boundary.
    void Align();
    const std::vector<std::uint8_t>& Bytes() const { return bytes_; }
    std::uint64_t BitLength() const { return bitLength_; }

private:
    std::vector<std::uint8_t> bytes_;
    std::uint64_t bitLength_ = 0;
};

// Names of the column codes (their codings: decode/codings.h).
enum FillerCode : int {
    kZero = 0,
    kLinear3 = 3,  // kLinear3 .. 16: FillLinear of that width
    kMag1ZeroPair = 17,
    kMag1 = 18,
    kBase3 = 19,
    kMag2ZeroPair = 20,
    kMag2 = 21,
    kBase5 = 22,
    kMag3ZeroPair = 23,
    kMag3 = 24,
    kMag4ZeroPair = 26,
    kMag4 = 27,
    kBase11 = 29,
    kRaw = 31,
};

// The largest level a column code stores (the smallest is its negative, one
// less for linear codes): CodingOf(code).MaxLevel, 0 for the zero code, the
// stop codes and numbers that are no code.
int MaxLevel(int code);

class AcmWriter {
public:
    // The 14-byte header.
    void Header(std::uint32_t sampleCount, std::uint16_t channels, std::uint16_t rate, int levels, int rows);
    // Header bytes with a given magic and version (for refused headers).
    void RawHeader(std::uint32_t magic, std::uint8_t version, std::uint32_t sampleCount, std::uint16_t channels,
                   std::uint16_t rate, std::uint16_t levelsAndRows);
    // The block head: AmpPower (4 bits) and AmpStep (16 bits).
    void BlockHead(int ampPower, std::uint16_t ampStep);
    // A column's 5-bit filler code.
    void Code(int code);

    // Column payloads. Each takes levels (or raw values) for the rows in
    // order and writes exactly the bits of the codes that store them.
    void Linear(int width, std::initializer_list<int> levels);
    void Linear(int width, const std::vector<int>& levels);
    // One row of a prefix-coded filler: a level (0 for a zero row).
    void Prefix(int code, int level);
    // The two-zeros code of a zero-pair filler.
    void ZeroPair(int code);
    // One group of a packed filler: its digits (3 for base 3 and 5, 2 for
    // base 11), least significant first.
    void Group(int code, std::initializer_list<int> digits);
    // A group code as a number (also past the table's end).
    void GroupCode(int code, std::uint32_t groupCode);
    void Raw16(std::uint16_t value) { bits_.Put(value, 16); }
    void Raw8(std::uint8_t value) { bits_.Put(value, 8); }
    void Bits(std::uint32_t value, int count) { bits_.Put(value, count); }

    // A whole column in the cheapest way that stores these levels with
    // the given code (prefix, packed or linear fillers; a packed column's
    // last group is filled up with zero rows). The zero code writes no
    // levels, a stop code takes none.
    void Column(int code, const std::vector<int>& levels);

    const std::vector<std::uint8_t>& Bytes() const { return bits_.Bytes(); }
    std::vector<std::uint8_t> Finish() {
        bits_.Align();
        return bits_.Bytes();
    }

private:
    BitWriter bits_;
};

// A block of 2^levels columns of `rows` 8-bit linear values from a fixed
// generator (values -64 to 63), so that test files are the same on every run.
void NoiseBlock(AcmWriter& writer, int levels, int rows, std::uint32_t& seed);

// An SFAD prefix of `length` bytes of filler data in front of a stream.
std::vector<std::uint8_t> WithSfad(const std::vector<std::uint8_t>& stream, std::uint32_t length,
                                   std::uint8_t fill = 0xAA);

void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> ReadFile(const std::string& path);

}  // namespace dravix::tools
