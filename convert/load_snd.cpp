#include "convert/load_snd.h"

#include <memory>

#include "convert/write_behind.h"

#include "acm/acm_file.h"
#include "platform/error.h"
#include "platform/memory.h"

namespace dravix {

std::int32_t ConversionBufferSize(std::int32_t totalSize, std::int32_t bufCount, std::int32_t bufSize) {
    const std::int64_t limit = std::int64_t{bufCount} * bufSize;
    if (totalSize > limit) return static_cast<std::int32_t>(limit);
    const std::int64_t units = (std::int64_t{totalSize} + bufSize - 1) / bufSize;
    return static_cast<std::int32_t>(units * bufSize);
}

namespace {
struct AcmHandle final : SndHandle {
    std::unique_ptr<AcmFile> file;
    const platform::File* SourceFile() const override { return file->SourceFile(); }
};
}  // namespace

void ConvertSnd(ConversionRun& run, const std::string& path, std::int32_t kind, std::int32_t type) {
    auto record = AllocSnd(kind, type);
    AcmOptions& decoder = run.Decoder;
    record->OpenProc = [&decoder](const std::string& name, std::int32_t) -> std::unique_ptr<SndHandle> {
        auto handle = std::make_unique<AcmHandle>();
        handle->file = AcmFile::Open(name, decoder);
        return handle;
    };
    record->ReadProc = [](SndHandle& handle, std::uint8_t* buffer, std::int32_t count) {
        return static_cast<AcmHandle&>(handle).file->Read(buffer, count);
    };
    record->SizeProc = [](SndHandle& handle) { return static_cast<AcmHandle&>(handle).file->ByteSize(); };
    SetSndChans(*record, 3);
    OpenSnd(run, *record, path);
}

void OpenSnd(ConversionRun& run, SndRec& record, const std::string& path) {
    record.Handle = record.OpenProc(path, 512);
    WriteWav(run, record);
}

void WriteWav(ConversionRun& run, SndRec& record) {
    record.TotalSize = record.SizeProc(*record.Handle);
    const std::int32_t size = ConversionBufferSize(record.TotalSize, record.BufCount, record.BufSize);
    platform::ZeroedArray<std::uint8_t> buffer;
    if (size > 0) buffer = platform::ZeroedArray<std::uint8_t>(static_cast<std::uint64_t>(size));

    // Creating the output must not destroy the input while it is read: a
    // name that designates the same file (by identity, so links and letter
    // case are covered) is refused.
    if (const platform::File* source = record.Handle->SourceFile(); source != nullptr) {
        const auto existing = platform::IdentityOfPath(run.OutputName);
        if (existing && *existing == source->Identity()) Raise(kSameFileMessage);
    }

    WavWriter wav(run.OutputName, run.Header, run.InputBaseName, record.TotalSize);
    // With a second buffer and a thread to write, each buffer is written
    // while the next is decoded; else one buffer goes in turns.
    platform::ZeroedArray<std::uint8_t> second;
    std::unique_ptr<WriteBehind> writer;
    if (size > 0 && run.BackgroundWrite) {
        try {
            second = platform::ZeroedArray<std::uint8_t>(static_cast<std::uint64_t>(size));
            writer = std::make_unique<WriteBehind>(wav);
        } catch (...) {
            writer.reset();
        }
    }
    if (writer == nullptr) {
        for (;;) {
            const std::int32_t n = record.ReadProc(*record.Handle, buffer.data(), size);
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
                n = record.ReadProc(*record.Handle, buffers[current], size);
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
