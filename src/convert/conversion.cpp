// SPDX-License-Identifier: MIT
#include "convert/conversion.h"

#include <memory>

#include "convert/write_behind.h"
#include "platform/error.h"
#include "platform/memory.h"

namespace dravix {

std::int32_t ConversionBufferSize(std::int32_t totalSize) {
    if (totalSize > kMaxBufferSize) return kMaxBufferSize;
    const std::int64_t units = (std::int64_t{totalSize} + kBufferUnit - 1) / kBufferUnit;
    return static_cast<std::int32_t>(units * kBufferUnit);
}

platform::ZeroedArray<std::uint8_t> ConversionBuffer(std::int32_t size) {
    // Every buffer is written at a file offset of the header's size plus a
    // multiple of kBufferUnit, so its bytes lie in their cache lines as in
    // the file's pages when its start lies there as the header's end does.
    // The kernel's copy into the page cache is then much faster (measured on
    // Zen 3: a conversion of 10 minutes of audio 16 % faster on one
    // processor; from a buffer 28 bytes off its place, the copy of a 26 MB
    // file took 13 ms rather than 5).
    static_assert(kBufferUnit % platform::kLineBytes == 0);
    return platform::ZeroedArray<std::uint8_t>(static_cast<std::uint64_t>(size), kWavHeaderSize % platform::kLineBytes);
}

void ConvertSound(ConversionRun& run, SampleSource& source) {
    const std::int32_t totalSize = source.ByteSize();
    const std::int32_t size = ConversionBufferSize(totalSize);
    platform::ZeroedArray<std::uint8_t> buffer;
    if (size > 0) buffer = ConversionBuffer(size);

    // Creating the output must not destroy the input while it is read: a
    // name that designates the same file (by identity, so links and letter
    // case are covered) is refused.
    if (const platform::File* file = source.SourceFile(); file != nullptr) {
        const auto existing = platform::IdentityOfPath(run.OutputName);
        if (existing && *existing == file->Identity()) Raise(kSameFileMessage);
    }

    WavWriter wav(run.OutputName, run.Format, run.InputBaseName, totalSize);
    // With a second buffer and a thread to write, each buffer is written
    // while the next is decoded; else one buffer goes in turns.
    platform::ZeroedArray<std::uint8_t> second;
    std::unique_ptr<WriteBehind> writer;
    if (size > 0 && run.BackgroundWrite) {
        try {
            second = ConversionBuffer(size);
            writer = std::make_unique<WriteBehind>(wav);
        } catch (...) {
            writer.reset();
        }
    }
    if (writer == nullptr) {
        for (;;) {
            const std::int32_t n = source.Read(buffer.data(), size);
            if (n == 0) break;
            wav.WriteData(buffer.data(), static_cast<std::size_t>(n));
            run.Console("#");
            run.BytesWritten += n;
        }
    } else {
        std::uint8_t* buffers[2] = {buffer.data(), second.data()};
        std::int32_t pending = 0;  // bytes being written, not yet reported
        // The write under way ends (or raises) before anything that one
        // thread would do after it.
        const auto settle = [&] {
            if (pending == 0) return;
            const std::int32_t n = pending;
            pending = 0;
            writer->Wait();
            run.Console("#");
            run.BytesWritten += n;
        };
        for (int current = 0;; current ^= 1) {
            std::int32_t n = 0;
            try {
                n = source.Read(buffers[current], size);
            } catch (...) {
                settle();
                throw;
            }
            settle();
            if (n == 0) break;
            writer->Start(buffers[current], static_cast<std::size_t>(n));
            pending = n;
        }
        writer.reset();
    }
    run.Console("\r\n");
    wav.Finish();
}

}  // namespace dravix
