// SPDX-License-Identifier: MIT
#include "library/stream_origin.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include "acm/acm_file.h"
#include "platform/error.h"

namespace dravix::library {
namespace {

class File final : public StreamOrigin {
public:
    explicit File(const std::string& path) : file_(platform::File::OpenRead(path)) {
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

// The caller's function as a byte source; the bytes read ahead to look for
// the SFAD tag come first.
class FunctionSource final : public ByteSource {
public:
    FunctionSource(ReadFunction& read, std::vector<std::uint8_t> first) : read_(read), first_(std::move(first)) {}

    std::size_t ReadUpTo(std::uint8_t* buffer, std::size_t count) override {
        if (firstPos_ < first_.size()) {
            const std::size_t step = std::min(count, first_.size() - firstPos_);
            std::memcpy(buffer, first_.data() + firstPos_, step);
            firstPos_ += step;
            return step;
        }
        return Call(read_, buffer, count);
    }

    // One call of the function, its failures raised with the library's text.
    static std::size_t Call(ReadFunction& read, std::uint8_t* buffer, std::size_t count) {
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

private:
    ReadFunction& read_;
    std::vector<std::uint8_t> first_;
    std::size_t firstPos_ = 0;
};

class Function final : public StreamOrigin {
public:
    explicit Function(ReadFunction read) : read_(std::move(read)) {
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
        return std::make_unique<FunctionSource>(read_, std::move(first_));
    }

private:
    std::size_t ReadFull(std::uint8_t* buffer, std::size_t count) {
        std::size_t have = 0;
        while (have < count) {
            const std::size_t got = FunctionSource::Call(read_, buffer + have, count - have);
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
            const std::size_t got = FunctionSource::Call(read_, scratch.data(), step);
            if (got == 0) break;
            count -= got;
        }
    }

    ReadFunction read_;
    std::vector<std::uint8_t> first_;
};

}  // namespace

std::unique_ptr<StreamOrigin> FileOrigin(const std::string& path) { return std::make_unique<File>(path); }
std::unique_ptr<StreamOrigin> MemoryOrigin(std::span<const std::uint8_t> bytes) {
    return std::make_unique<Memory>(bytes);
}
std::unique_ptr<StreamOrigin> FunctionOrigin(ReadFunction read) { return std::make_unique<Function>(std::move(read)); }

}  // namespace dravix::library
