// SPDX-License-Identifier: MIT
#include "library/stream_origin.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <functional>
#include <utility>
#include <vector>

#include "acm/acm_file.h"
#include "platform/error.h"

namespace dravix::library {
namespace {

// One call of the caller's function, its failures raised with the
// library's text.
std::size_t CallReadFunction(ReadFunction& read, std::uint8_t* buffer, std::size_t count) {
    std::size_t got = 0;
    try {
        got = read(std::span<std::uint8_t>(buffer, count));
    } catch (const std::exception& error) {
        const std::string detail = error.what();
        Raise(detail.empty() ? std::string(kReadFunctionFailedMessage)
                             : std::string(kReadFunctionFailedMessage) + ": " + detail);
    } catch (...) {
        Raise(kReadFunctionFailedMessage);
    }
    if (got > count) Raise(kReadFunctionTooLongMessage);
    return got;
}

// Reads up to count bytes from wherever a sequential origin's bytes come
// from; 0 at the end. Raises the library's message on a failure.
using ReadOnce = std::function<std::size_t(std::uint8_t* buffer, std::size_t count)>;

// A sequential origin's bytes as a byte source; the bytes read ahead to
// look for the SFAD tag come first.
class SequentialSource final : public ByteSource {
public:
    SequentialSource(ReadOnce& read, std::vector<std::uint8_t> first) : read_(read), first_(std::move(first)) {}

    std::size_t ReadUpTo(std::uint8_t* buffer, std::size_t count) override {
        if (firstPos_ < first_.size()) {
            const std::size_t step = std::min(count, first_.size() - firstPos_);
            std::memcpy(buffer, first_.data() + firstPos_, step);
            firstPos_ += step;
            return step;
        }
        return read_(buffer, count);
    }

private:
    ReadOnce& read_;
    std::vector<std::uint8_t> first_;
    std::size_t firstPos_ = 0;
};

// Bytes that are read once, in order: a read function, a pipe, a device.
class Sequential final : public StreamOrigin {
public:
    explicit Sequential(ReadOnce read) : read_(std::move(read)) {
        // The tag and the length are read, the prefix's bytes read past:
        // nothing is ever asked for twice.
        std::vector<std::uint8_t> tag(4);
        if (ReadFull(tag.data(), 4) < 4) RaiseFileError(kErrReadBeyondEnd);
        if (IsSfadTag(tag.data())) {
            std::uint8_t length[4];
            if (ReadFull(length, 4) < 4) RaiseFileError(kErrReadBeyondEnd);
            Skip(SfadLength(length));
            sfad_ = true;
            tag.clear();
        }
        first_ = std::move(tag);
    }
    bool Seekable() const override { return false; }
    std::unique_ptr<ByteSource> From(std::uint64_t) override {
        return std::make_unique<SequentialSource>(read_, std::move(first_));
    }

private:
    std::size_t ReadFull(std::uint8_t* buffer, std::size_t count) {
        std::size_t have = 0;
        while (have < count) {
            const std::size_t got = read_(buffer + have, count - have);
            if (got == 0) break;
            have += got;
        }
        return have;
    }
    // A prefix longer than the data leaves nothing: the stream is zeros
    // from there, as for a file.
    void Skip(std::uint64_t count) {
        std::array<std::uint8_t, 4096> scratch;
        while (count > 0) {
            const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(count, scratch.size()));
            const std::size_t got = read_(scratch.data(), step);
            if (got == 0) break;
            count -= got;
        }
    }

    ReadOnce read_;
    std::vector<std::uint8_t> first_;
};

// A file on a disk: the stream is found again at any offset.
class File final : public StreamOrigin {
public:
    explicit File(platform::File file) : file_(std::move(file)) {
        std::uint8_t tag[4];
        file_.ReadExact(tag, sizeof tag);
        if (IsSfadTag(tag)) {
            std::uint8_t length[4];
            file_.ReadExact(length, sizeof length);
            header_ = SfadHeaderPosition(SfadLength(length));
            sfad_ = true;
        }
    }
    bool Seekable() const override { return true; }
    std::unique_ptr<ByteSource> From(std::uint64_t offset) override {
        file_.Seek(header_ + offset);
        return std::make_unique<FileByteSource>(file_);
    }

private:
    platform::File file_;
    std::uint64_t header_ = 0;
};

class Memory final : public StreamOrigin {
public:
    explicit Memory(std::span<const std::uint8_t> bytes) : bytes_(bytes) {
        if (bytes_.size() < 4) RaiseFileError(kErrReadBeyondEnd);
        if (IsSfadTag(bytes_.data())) {
            if (bytes_.size() < 8) RaiseFileError(kErrReadBeyondEnd);
            header_ = SfadHeaderPosition(SfadLength(bytes_.data() + 4));
            sfad_ = true;
        }
    }
    bool Seekable() const override { return true; }
    // A position past the end gives no bytes: the stream reads on as zeros,
    // as a file does past its end.
    std::unique_ptr<ByteSource> From(std::uint64_t offset) override {
        const std::uint64_t at = std::min<std::uint64_t>(header_ + offset, bytes_.size());
        return std::make_unique<MemoryByteSource>(bytes_.subspan(static_cast<std::size_t>(at)));
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::uint64_t header_ = 0;
};

}  // namespace

std::unique_ptr<StreamOrigin> FileOrigin(const std::string& path) {
    platform::File file = platform::File::OpenRead(path);
    if (file.Seekable()) return std::make_unique<File>(std::move(file));
    // A pipe, a socket or a device (/dev/stdin, /dev/fd/N on a pipe) is read
    // once, in order, as a read function is.
    auto shared = std::make_shared<platform::File>(std::move(file));
    return std::make_unique<Sequential>(
        [shared](std::uint8_t* buffer, std::size_t count) { return shared->ReadUpTo(buffer, count); });
}
std::unique_ptr<StreamOrigin> MemoryOrigin(std::span<const std::uint8_t> bytes) {
    return std::make_unique<Memory>(bytes);
}
std::unique_ptr<StreamOrigin> FunctionOrigin(ReadFunction read) {
    return std::make_unique<Sequential>([read = std::move(read)](std::uint8_t* buffer, std::size_t count) mutable {
        return CallReadFunction(read, buffer, count);
    });
}

}  // namespace dravix::library
