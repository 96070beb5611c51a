/*
 * Builds ACM streams bit by bit, so that callers can make well-formed or deliberately odd ones.
 * AcmWriter turns headers, block heads and filler codes into calls of BitWriter::Put, which packs
 * them into one growing byte buffer. The stream has no seek or patching: the order of calls is the
 * order of the bits, so the header comes first, then each block's head and its columns. Column
 * picks the coding for a whole column; the smaller methods write single pieces. Levels and codes
 * that don't fit throw std::invalid_argument, leaving the bits already written in place.
 */
#include "tools/acm_writer.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace dravix::tools {
namespace {

// The position in the list is the number that goes into the stream, so the order of each caller's
// list is part of the format.
int IndexOf(std::initializer_list<int> levels, int level) {
    int i = 0;
    for (int candidate : levels) {
        if (candidate == level) return i;
        ++i;
    }
    throw std::invalid_argument("level " + std::to_string(level) + " has no code here");
}

bool IsZeroPairCode(int code) { return code == 17 || code == 20 || code == 23 || code == 26; }

}  // namespace

// Writes the lowest bit first and fills each byte from its lowest bit up, so 0b01 in two bits goes
// out as 1, then 0. Bits of value above the count are dropped.
void BitWriter::Put(std::uint32_t value, int bits) {
    for (int i = 0; i < bits; ++i) {
        if (bitLength_ % 8 == 0) bytes_.push_back(0);
        if ((value >> i) & 1u) bytes_.back() = static_cast<std::uint8_t>(bytes_.back() | 1u << (bitLength_ % 8));
        ++bitLength_;
    }
}

void BitWriter::Align() {
    while (bitLength_ % 8 != 0) Put(0, 1);
}

void AcmWriter::Header(std::uint32_t sampleCount, std::uint16_t channels, std::uint16_t rate,
                       int levels, int rows) {
    // Levels take the low 4 bits and rows the 12 above: levels 7 and rows 17 give 7 + 17 * 16 =
    // 279.
    RawHeader(0x032897, 1, sampleCount, channels, rate,
              static_cast<std::uint16_t>((levels & 0xF) | (rows & 0xFFF) << 4));
}

void AcmWriter::RawHeader(std::uint32_t magic, std::uint8_t version, std::uint32_t sampleCount,
                          std::uint16_t channels, std::uint16_t rate, std::uint16_t levelsAndRows) {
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

void AcmWriter::Linear(int width, std::initializer_list<int> levels) {
    Linear(width, std::vector<int>(levels));
}

void AcmWriter::Linear(int width, const std::vector<int>& levels) {
    // The bias makes every level non-negative: width 3 has bias 4, so -4 to 3 are stored as 0 to
    // 7.
    const int bias = 1 << (width - 1);
    for (int level : levels) {
        if (level < -bias || level >= bias) throw std::invalid_argument("level out of range");
        bits_.Put(static_cast<std::uint32_t>(level + bias), width);
    }
}

// One 0 bit stands for two zero levels, so the caller must skip both.
void AcmWriter::ZeroPair(int code) {
    if (!IsZeroPairCode(code)) throw std::invalid_argument("no two-zeros code");
    bits_.Put(0, 1);
}

void AcmWriter::Prefix(int code, int level) {
    if (level == 0) {
        if (IsZeroPairCode(code)) {
            // A lone zero needs its own form here, as a single 0 bit already means a pair.
            bits_.Put(0b01, 2);  // 1 0
        } else {
            bits_.Put(0, 1);
        }
        return;
    }
    const auto u = [](int v) { return static_cast<std::uint32_t>(v); };
    switch (code) {
        case 17: bits_.Put(0b11 | u(IndexOf({-1, 1}, level)) << 2, 3); break;
        case 18: bits_.Put(0b1 | u(IndexOf({-1, 1}, level)) << 1, 2); break;
        case 20: bits_.Put(0b11 | u(IndexOf({-2, -1, 1, 2}, level)) << 2, 4); break;
        case 21: bits_.Put(0b1 | u(IndexOf({-2, -1, 1, 2}, level)) << 1, 3); break;
        case 23:
            if (level == -1 || level == 1) {
                bits_.Put(0b011 | u(IndexOf({-1, 1}, level)) << 3, 4);
            } else {
                // Level 2 has index 2, so the value is 0b10111, written 1 1 1 0 1.
                bits_.Put(0b111 | u(IndexOf({-3, -2, 2, 3}, level)) << 3, 5);
            }
            break;
        case 24:
            if (level == -1 || level == 1) {
                bits_.Put(0b01 | u(IndexOf({-1, 1}, level)) << 2, 3);
            } else {
                bits_.Put(0b11 | u(IndexOf({-3, -2, 2, 3}, level)) << 2, 4);
            }
            break;
        case 26: bits_.Put(0b11 | u(IndexOf({-4, -3, -2, -1, 1, 2, 3, 4}, level)) << 2, 5); break;
        case 27: bits_.Put(0b1 | u(IndexOf({-4, -3, -2, -1, 1, 2, 3, 4}, level)) << 1, 4); break;
        default: throw std::invalid_argument("not a prefix-coded filler");
    }
}

void AcmWriter::Group(int code, std::initializer_list<int> digits) {
    // The first digit is the least significant: for code 19, digits 2, 0, 1 give 2 + 0 * 3 + 1 * 9
    // = 11.
    const int base = code == 19 ? 3 : code == 22 ? 5 : 11;
    std::uint32_t value = 0;
    std::uint32_t scale = 1;
    for (int digit : digits) {
        if (digit < 0 || digit >= base) throw std::invalid_argument("digit out of range");
        value += static_cast<std::uint32_t>(digit) * scale;
        scale *= static_cast<std::uint32_t>(base);
    }
    GroupCode(code, value);
}

void AcmWriter::GroupCode(int code, std::uint32_t groupCode) {
    bits_.Put(groupCode, code == 19 ? 5 : 7);
}

// The largest magnitude usable with both signs. Linear codes also take one more negative level:
// code 3 gives 3, though -4 fits.
int MaxLevel(int code) {
    if (code >= 3 && code <= 16) return (1 << (code - 1)) - 1;
    switch (code) {
        case 17: case 18: case 19: return 1;
        case 20: case 21: case 22: return 2;
        case 23: case 24: return 3;
        case 26: case 27: return 4;
        case 29: return 5;
        default: return 0;
    }
}

void AcmWriter::Column(int code, const std::vector<int>& levels) {
    Code(code);
    if (code == 0) return;
    if (code >= 3 && code <= 16) {
        Linear(code, levels);
        return;
    }
    if (code == 19 || code == 22 || code == 29) {
        const int offset = code == 19 ? 1 : code == 22 ? 2 : 5;
        const std::size_t group = code == 29 ? 2 : 3;
        for (std::size_t i = 0; i < levels.size(); i += group) {
            // Places past the column's end keep the offset, which is level 0: 16 levels under code
            // 19 make six groups, the last padded with two zeros.
            int d[3] = {offset, offset, offset};
            for (std::size_t k = 0; k < group && i + k < levels.size(); ++k) d[k] = levels[i + k] + offset;
            if (group == 2) {
                Group(code, {d[0], d[1]});
            } else {
                Group(code, {d[0], d[1], d[2]});
            }
        }
        return;
    }
    for (std::size_t i = 0; i < levels.size(); ++i) {
        // A zero at the very end also takes the pair form, so three zeros cost two bits.
        if (levels[i] == 0 && IsZeroPairCode(code) &&
            (i + 1 == levels.size() || levels[i + 1] == 0)) {
            ZeroPair(code);
            ++i;
            continue;
        }
        Prefix(code, levels[i]);
    }
}

std::vector<std::uint8_t> WithSfad(const std::vector<std::uint8_t>& stream, std::uint32_t length,
                                   std::uint8_t fill) {
    std::vector<std::uint8_t> out;
    out.reserve(8 + length + stream.size());
    for (char c : {'S', 'F', 'A', 'D'}) out.push_back(static_cast<std::uint8_t>(c));
    // The length goes out highest byte first, unlike the stream's own numbers: 300 becomes 0, 0,
    // 1, 44.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
    out.resize(out.size() + length, fill);
    for (std::uint8_t byte : stream) out.push_back(byte);
    return out;
}

void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A failed open also leaves the stream in a failed state, so this one check covers both
    // opening and writing.
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<std::uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace dravix::tools
