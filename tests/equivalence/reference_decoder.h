// SPDX-License-Identifier: MIT
// A plain reference decoder, written straight from the format's rules with
// no regard to speed: a bit reader that takes one bit at a time, fillers
// that read their codes bit by bit, a transform that walks each column of
// each level's view down from the top with the butterfly as stated, and a
// sample delivery that follows the delivery rules step by step.
//
// It deliberately restates the 32 codings instead of taking them from the
// production table, so that a fault in that table shows as a difference.
// The equivalence tests compare the production decoder against it; the
// guard tests use it for the samples their streams must give.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace dravix::reference {

// How code 31 is read: a bad code, a raw block of 16-bit values (Levcorp)
// or of 8-bit values (RUS).
enum class Variant { Normal, Levcorp, Rus };

inline constexpr const char* kWarningLine =
    "Warning: this ACM is probably from some localization. Try -l or -r options.\r\n";

class ReferenceDecoder {
public:
    ReferenceDecoder(const std::vector<std::uint8_t>& data, Variant variant)
        : data_(data),
          variant_(variant),
          amp_(65536, 0) {
        if (Take(24) != 0x032897u || Take(8) != 1u) throw std::runtime_error("not ACM");
        const std::uint32_t low = Take(16);
        const std::uint32_t high = Take(16);
        samplesLeft_ = static_cast<std::int64_t>(low) + 65536 * static_cast<std::int64_t>(high);
        Take(16);  // channels
        Take(16);  // rate
        levels_ = static_cast<int>(Take(4));
        rows_ = static_cast<int>(Take(12));
        columns_ = 1 << levels_;
        blockSize_ = columns_ * rows_;
        passRows_ = std::max(1, 2048 / columns_ - 2);
        block_.assign(static_cast<std::size_t>(blockSize_), 0);
        // One state (s0, s1) per column of every level's view; level k has
        // Columns / 2^k columns. Index 0 is unused.
        for (int k = 0; k <= levels_; ++k) {
            const auto width = static_cast<std::size_t>(k == 0 ? 0 : columns_ >> k);
            s0_.emplace_back(width, 0);
            s1_.emplace_back(width, 0);
        }
    }

    // One delivery request of byteCount bytes: byteCount div 2 samples at
    // most (none for a count below 2), appended to out; returns the bytes
    // delivered.
    std::int32_t Deliver(std::int32_t byteCount, std::vector<std::uint8_t>& out) {
        const std::int32_t wanted = byteCount > 0 ? byteCount / 2 : 0;
        std::int32_t written = 0;
        while (written < wanted) {
            if (outLeft_ == 0) {
                if (samplesLeft_ == 0) break;
                // A block without values delivers nothing: the stream ends.
                if (blockSize_ == 0) {
                    samplesLeft_ = 0;
                    break;
                }
                if (UnpackBlock()) {
                    Transform();
                } else if (variant_ == Variant::Normal) {
                    break;
                }
                outPos_ = 0;
                outLeft_ = blockSize_;
                samplesLeft_ -= blockSize_;
                if (samplesLeft_ < 0) {
                    outLeft_ += samplesLeft_;
                    samplesLeft_ = 0;
                }
            }
            const std::int32_t v = block_[outPos_++];
            // Arithmetic shift right by Levels, then the low 16 bits.
            std::int64_t shifted = v;
            for (int i = 0; i < levels_; ++i) shifted = shifted >= 0 ? shifted / 2 : (shifted - 1) / 2;
            const auto sample = static_cast<std::uint16_t>(static_cast<std::uint64_t>(shifted) & 0xFFFFu);
            out.push_back(static_cast<std::uint8_t>(sample & 0xFF));
            out.push_back(static_cast<std::uint8_t>(sample >> 8));
            --outLeft_;
            ++written;
        }
        return 2 * written;
    }

    // Every sample, in requests of one MiB.
    std::vector<std::uint8_t> DeliverAll() {
        std::vector<std::uint8_t> out;
        while (Deliver(1 << 20, out) != 0) {}
        return out;
    }

    // Bits taken so far, the header's included.
    std::uint64_t BitPosition() const { return bitPos_; }
    // The stream's bit at a position (0 past the data).
    std::uint32_t BitAt(std::uint64_t position) const {
        const std::uint64_t byte = position / 8;
        return byte < data_.size() ? (std::uint32_t{data_[static_cast<std::size_t>(byte)]} >> (position % 8)) & 1u : 0u;
    }
    const std::string& Console() const { return console_; }
    int Levels() const { return levels_; }

private:
    std::uint32_t Take(int n) {
        std::uint32_t value = 0;
        for (int i = 0; i < n; ++i) value |= BitAt(bitPos_++) << i;
        return value;
    }

    // A(i): the table entry, sign-extended.
    std::int32_t A(int i) const { return amp_[static_cast<std::size_t>(i + 32768)]; }

    void Store(int column, int row, std::int32_t value) {
        block_[static_cast<std::size_t>(row * columns_ + column)] = value;
    }

    bool UnpackBlock() {
        const int p = static_cast<int>(Take(4));
        const std::uint32_t v = Take(16);
        const int n = 1 << p;
        for (int i = -n; i < n; ++i) {
            // i * v reduced modulo 65536, read as a signed 16-bit number.
            const std::int64_t product = static_cast<std::int64_t>(i) * v;
            const auto bits = static_cast<std::uint16_t>(((product % 65536) + 65536) % 65536);
            amp_[static_cast<std::size_t>(i + 32768)] = bits >= 32768
                                                            ? static_cast<std::int16_t>(static_cast<int>(bits) - 65536)
                                                            : static_cast<std::int16_t>(bits);
        }
        for (int c = 0; c < columns_; ++c) {
            const int code = static_cast<int>(Take(5));
            if (firstColumnCheck_) {
                firstColumnCheck_ = false;
                if (code == 31 && variant_ == Variant::Normal) console_ += kWarningLine;
            }
            if (!FillColumn(code, c)) return false;
        }
        return true;
    }

    bool FillColumn(int code, int c) {
        if (code == 1 || code == 2 || code == 25 || code == 28 || code == 30) return false;
        if (code == 31) {
            if (variant_ == Variant::Rus) {
                Raw(c, 8, levels_ + 8);
            } else if (variant_ == Variant::Levcorp) {
                Raw(c, 16, levels_);
            }
            return false;
        }
        if (code == 0) {
            for (int r = 0; r < rows_; ++r) Store(c, r, 0);
        } else if (code >= 3 && code <= 16) {
            for (int r = 0; r < rows_; ++r) Store(c, r, A(static_cast<int>(Take(code)) - (1 << (code - 1))));
        } else if (code == 19 || code == 22 || code == 29) {
            const int base = code == 19 ? 3 : code == 22 ? 5 : 11;
            const int group = code == 29 ? 2 : 3;
            const int width = code == 19 ? 5 : 7;
            const int offset = base / 2;
            int combinations = 1;
            for (int i = 0; i < group; ++i) combinations *= base;
            int r = 0;
            while (r < rows_) {
                int g = static_cast<int>(Take(width));
                // Group codes past the last combination give digits 0.
                if (g >= combinations) g = 0;
                for (int i = 0; i < group && r < rows_; ++i, ++r) {
                    Store(c, r, A(g % base - offset));
                    g /= base;
                }
            }
        } else {
            PrefixColumn(code, c);
        }
        return true;
    }

    void PrefixColumn(int code, int c) {
        const bool zeroPair = code == 17 || code == 20 || code == 23 || code == 26;
        int r = 0;
        while (r < rows_) {
            if (Take(1) == 0) {
                Store(c, r++, 0);
                if (zeroPair && r < rows_) Store(c, r++, 0);
                continue;
            }
            if (zeroPair && Take(1) == 0) {
                Store(c, r++, 0);
                continue;
            }
            int level = 0;
            switch (code) {
                case 17:
                case 18:
                    level = Take(1) == 0 ? -1 : 1;
                    break;
                case 20:
                case 21: {
                    constexpr int kLevels[] = {-2, -1, 1, 2};
                    level = kLevels[Take(2)];
                    break;
                }
                case 23:
                case 24: {
                    constexpr int kLevels[] = {-3, -2, 2, 3};
                    if (Take(1) == 0) {
                        level = Take(1) == 0 ? -1 : 1;
                    } else {
                        level = kLevels[Take(2)];
                    }
                    break;
                }
                default: {  // 26, 27
                    constexpr int kLevels[] = {-4, -3, -2, -1, 1, 2, 3, 4};
                    level = kLevels[Take(3)];
                    break;
                }
            }
            Store(c, r++, A(level));
        }
    }

    // A raw block: BlockSize values, stored in row order from element c on
    // as far as the block goes.
    void Raw(int c, int width, int shift) {
        for (int i = 0; i < blockSize_; ++i) {
            const std::uint32_t u = Take(width);
            if (c + i < blockSize_) block_[static_cast<std::size_t>(c + i)] = static_cast<std::int32_t>(u << shift);
        }
    }

    static std::int32_t Wrap(std::int64_t value) {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)));
    }
    static std::int32_t Low16(std::int32_t value) {
        return static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint32_t>(value)));
    }

    void Transform() {
        if (levels_ == 0) return;
        for (int start = 0; start < rows_; start += passRows_) {
            const int n = std::min(passRows_, rows_ - start);
            std::int32_t* pass = block_.data() + static_cast<std::ptrdiff_t>(start) * columns_;
            const auto at = [pass](int index) -> std::int32_t& { return pass[static_cast<std::ptrdiff_t>(index)]; };
            for (int k = 1; k <= levels_; ++k) {
                const int w = columns_ >> k;
                const int h = n << k;
                const auto level = static_cast<std::size_t>(k);
                for (int j = 0; j < w; ++j) {
                    const auto column = static_cast<std::size_t>(j);
                    std::int32_t s0 = s0_[level][column];
                    std::int32_t s1 = s1_[level][column];
                    for (int i = 0; i < h; i += 2) {
                        std::int32_t& e0 = at(i * w + j);
                        std::int32_t& e1 = at((i + 1) * w + j);
                        const std::int32_t x0 = e0;
                        const std::int32_t x1 = e1;
                        e0 = Wrap(std::int64_t{s0} + 2 * std::int64_t{s1} + x0);
                        e1 = Wrap(2 * std::int64_t{x0} - s1 - x1);
                        s0 = x0;
                        s1 = x1;
                    }
                    // Level 1 keeps its states as 16-bit halves.
                    if (k == 1) {
                        s0 = Low16(s0);
                        s1 = Low16(s1);
                    }
                    s0_[level][column] = s0;
                    s1_[level][column] = s1;
                }
                if (k == 1) {
                    for (int i = 0; i < 2 * n; ++i) at(i * w) = Wrap(std::int64_t{at(i * w)} + 1);
                }
            }
        }
    }

    const std::vector<std::uint8_t>& data_;
    std::uint64_t bitPos_ = 0;
    Variant variant_;
    bool firstColumnCheck_ = true;
    std::string console_;
    std::vector<std::int16_t> amp_;
    int levels_ = 0;
    int rows_ = 0;
    int columns_ = 1;
    int blockSize_ = 0;
    int passRows_ = 1;
    std::int64_t samplesLeft_ = 0;
    std::vector<std::int32_t> block_;
    std::vector<std::vector<std::int32_t>> s0_;
    std::vector<std::vector<std::int32_t>> s1_;
    std::size_t outPos_ = 0;
    std::int64_t outLeft_ = 0;
};

}  // namespace dravix::reference
