// SPDX-License-Identifier: MIT
// An LSB-first bit sink for the encoder: fields go into a 64-bit
// accumulator and leave it four bytes at a time, so writing costs a few
// instructions per field rather than a loop per bit.
#pragma once

#include <cstdint>
#include <vector>

namespace dravix::encoder {

class BitSink {
public:
    // Appends the low `bits` bits of value (0 to 32 bits), first bit least
    // significant, right after the bits written before.
    void Put(std::uint32_t value, int bits) {
        if (bits == 0) return;
        const std::uint64_t mask = bits == 32 ? 0xFFFFFFFFull : (1ull << bits) - 1ull;
        acc_ |= (std::uint64_t{value} & mask) << count_;
        count_ += bits;
        bitLength_ += static_cast<std::uint64_t>(bits);
        if (count_ >= 32) {
            // Four whole bytes leave at once; fewer than 32 bits stay.
            const std::size_t at = bytes_.size();
            bytes_.resize(at + 4);
            for (std::size_t k = 0; k < 4; ++k) bytes_[at + k] = static_cast<std::uint8_t>(acc_ >> (8 * k));
            acc_ >>= 32;
            count_ -= 32;
        }
    }

    // Appends every bit of another sink.
    void Append(const BitSink& other) {
        for (std::uint8_t byte : other.bytes_) Put(byte, 8);
        Put(static_cast<std::uint32_t>(other.acc_), other.count_);
    }

    void Clear() {
        bytes_.clear();
        acc_ = 0;
        count_ = 0;
        bitLength_ = 0;
    }

    std::uint64_t BitLength() const { return bitLength_; }

    // The bytes written so far, the last one padded with zero bits.
    std::vector<std::uint8_t> PaddedBytes() const {
        std::vector<std::uint8_t> out = bytes_;
        AppendPending(out);
        return out;
    }
    // The same into a buffer the caller reuses, with `extra` zero bytes
    // after the data.
    void CopyPadded(std::vector<std::uint8_t>& out, std::size_t extra) const {
        out.assign(bytes_.begin(), bytes_.end());
        AppendPending(out);
        out.resize(out.size() + extra, 0);
    }

private:
    // The bits still in the accumulator, the last byte padded with zeros.
    void AppendPending(std::vector<std::uint8_t>& out) const {
        for (int shift = 0; shift < count_; shift += 8) out.push_back(static_cast<std::uint8_t>(acc_ >> shift));
    }

    std::vector<std::uint8_t> bytes_;
    std::uint64_t acc_ = 0;
    int count_ = 0;
    std::uint64_t bitLength_ = 0;
};

}  // namespace dravix::encoder
