// An LSB-first bit sink for the encoder: fields go into a 64-bit
// accumulator and leave it a byte at a time, so writing costs a few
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
        while (count_ >= 8) {
            bytes_.push_back(static_cast<std::uint8_t>(acc_));
            acc_ >>= 8;
            count_ -= 8;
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
        if (count_ > 0) out.push_back(static_cast<std::uint8_t>(acc_));
        return out;
    }
    // The same into a buffer the caller reuses, with `extra` zero bytes
    // after the data.
    void CopyPadded(std::vector<std::uint8_t>& out, std::size_t extra) const {
        out.assign(bytes_.begin(), bytes_.end());
        if (count_ > 0) out.push_back(static_cast<std::uint8_t>(acc_));
        out.resize(out.size() + extra, 0);
    }

private:
    std::vector<std::uint8_t> bytes_;
    std::uint64_t acc_ = 0;
    int count_ = 0;
    std::uint64_t bitLength_ = 0;
};

}  // namespace dravix::encoder
