// SPDX-License-Identifier: MIT
// The C interface over the C++ decoder. No exception leaves a function
// here: each failure becomes a status and the handle's message.
#include "dravix/dravix.h"

#include <algorithm>
#include <exception>
#include <new>
#include <optional>
#include <string>

#include "dravix/dravix.hpp"

// Backs each C handle with an optional decoder and the text of its last failure. A handle starts
// closed; the open functions fill it, reads and seeks work on it, and closing or a failed open
// empties it again. Calls that may change the handle check it first, then do their decoding work
// through Run, which turns exceptions into a status. Queries taking a const handle return a bare
// status and leave the message as it was.
struct dravix_decoder {
    std::optional<dravix::Decoder> Decoder;
    // Empty after a successful open, read, seek or close, so a caller should look at the status
    // first.
    std::string Message;
};

namespace {

constexpr const char* kNullHandleMessage = "No decoder handle";
constexpr const char* kNotOpenMessage = "The handle holds no open stream";
constexpr const char* kBackwardSeekMessage = "The stream cannot seek backward: it is read once, in order";

// Runs an operation on the handle and turns what it throws into a status.
template <typename Operation>
dravix_status Run(dravix_decoder* handle, Operation&& operation) {
    try {
        // Cleared first, so text left by an earlier failure cannot be taken for this operation's.
        handle->Message.clear();
        return operation();
    } catch (const dravix::Error& error) {
        handle->Message = error.what();
    } catch (const std::bad_alloc&) {
        // Caught ahead of std::exception, its base class, which would otherwise take it and report
        // the library's own wording.
        handle->Message = "Out of memory";
    } catch (const std::exception& error) {
        handle->Message = error.what();
    } catch (...) {
        handle->Message = "Unexpected failure";
    }
    // Reached only after a throw: every exception gives this one status, and the message alone
    // tells them apart.
    return DRAVIX_ERROR_STREAM;
}

// For failures found before an operation runs. The handle must not be null here; callers test that
// first.
dravix_status Refuse(dravix_decoder* handle, dravix_status status, const char* message) {
    // Setting a short message cannot fail in practice; if it does, the
    // status still tells.
    try {
        handle->Message = message;
    } catch (...) {}
    return status;
}

bool VariantOf(dravix_variant variant, dravix::OpenOptions& options) {
    switch (variant) {
        case DRAVIX_VARIANT_STANDARD:
            options.variant = dravix::Variant::Standard;
            return true;
        case DRAVIX_VARIANT_LEVCORP:
            options.variant = dravix::Variant::Levcorp;
            return true;
        case DRAVIX_VARIANT_RUS:
            options.variant = dravix::Variant::Rus;
            return true;
    }
    // A C caller can pass an integer that matches no enumerator; it ends here with the options
    // untouched.
    return false;
}

template <typename Open>
dravix_status OpenWith(dravix_decoder* handle, dravix_variant variant, Open&& open) {
    if (handle == nullptr) return DRAVIX_ERROR_ARGUMENT;
    // The previous stream goes before anything is checked, so even an unknown variant leaves the
    // handle closed.
    handle->Decoder.reset();
    dravix::OpenOptions options;
    if (!VariantOf(variant, options)) return Refuse(handle, DRAVIX_ERROR_ARGUMENT, "Unknown variant");
    return Run(handle, [&] {
        // If open throws, emplace is never reached and the handle stays empty, which Check then
        // reports as not open.
        handle->Decoder.emplace(open(options));
        return DRAVIX_OK;
    });
}

// The handle's open decoder, or the status that says why there is none.
dravix_status Check(const dravix_decoder* handle) {
    if (handle == nullptr) return DRAVIX_ERROR_ARGUMENT;
    if (!handle->Decoder) return DRAVIX_ERROR_NOT_OPEN;
    return DRAVIX_OK;
}

// Check with a message added. A null handle has nowhere to keep one, so its status passes through
// alone.
dravix_status Checked(dravix_decoder* handle) {
    const dravix_status status = Check(handle);
    if (status == DRAVIX_ERROR_NOT_OPEN) return Refuse(handle, status, kNotOpenMessage);
    return status;
}

}  // namespace

extern "C" {

// Returns null when memory runs out, as an exception must not cross into C.
dravix_decoder* dravix_new(void) { return new (std::nothrow) dravix_decoder(); }

void dravix_free(dravix_decoder* decoder) { delete decoder; }

dravix_status dravix_open_file(dravix_decoder* decoder, const char* path, dravix_variant variant) {
    // A null handle falls through to OpenWith, which refuses it. The reset keeps the rule that a
    // failed open leaves no stream behind.
    if (decoder != nullptr && path == nullptr) {
        decoder->Decoder.reset();
        return Refuse(decoder, DRAVIX_ERROR_ARGUMENT, "No path");
    }
    return OpenWith(decoder, variant,
                    [&](const dravix::OpenOptions& options) { return dravix::Decoder::open_file(path, options); });
}

dravix_status dravix_open_memory(dravix_decoder* decoder, const void* bytes, size_t size, dravix_variant variant) {
    // Null bytes with a size of 0 are let through as an empty span.
    if (decoder != nullptr && bytes == nullptr && size > 0) {
        decoder->Decoder.reset();
        return Refuse(decoder, DRAVIX_ERROR_ARGUMENT, "No bytes");
    }
    return OpenWith(decoder, variant, [&](const dravix::OpenOptions& options) {
        return dravix::Decoder::open_memory({static_cast<const std::uint8_t*>(bytes), size}, options);
    });
}

dravix_status dravix_open_reader(dravix_decoder* decoder, dravix_read_fn read, void* user, dravix_variant variant) {
    if (decoder != nullptr && read == nullptr) {
        decoder->Decoder.reset();
        return Refuse(decoder, DRAVIX_ERROR_ARGUMENT, "No read function");
    }
    return OpenWith(decoder, variant, [&](const dravix::OpenOptions& options) {
        return dravix::Decoder::open_reader(
            [read, user](std::span<std::uint8_t> buffer) -> std::size_t {
                const std::int64_t got = read(user, buffer.data(), buffer.size());
                // Thrown before the cast below, which would turn -1 into the largest size_t.
                if (got < 0) throw dravix::Error("it returned " + std::to_string(got));
                return static_cast<std::size_t>(got);
            },
            options);
    });
}

dravix_status dravix_close(dravix_decoder* decoder) {
    // A second close in a row therefore returns DRAVIX_ERROR_NOT_OPEN.
    if (const dravix_status status = Checked(decoder); status != DRAVIX_OK) return status;
    decoder->Decoder.reset();
    decoder->Message.clear();
    return DRAVIX_OK;
}

dravix_status dravix_get_info(const dravix_decoder* decoder, dravix_info* info) {
    if (const dravix_status status = Check(decoder); status != DRAVIX_OK) return status;
    if (info == nullptr) return DRAVIX_ERROR_ARGUMENT;
    const dravix::Decoder& d = *decoder->Decoder;
    info->channels = d.channels();
    info->rate = d.rate();
    info->sample_count = d.sample_count();
    info->levels = d.levels();
    info->rows = d.rows();
    info->sfad_prefix = d.had_sfad_prefix() ? 1 : 0;
    info->seekable = d.seekable() ? 1 : 0;
    return DRAVIX_OK;
}

dravix_status dravix_position(const dravix_decoder* decoder, uint64_t* position) {
    if (const dravix_status status = Check(decoder); status != DRAVIX_OK) return status;
    if (position == nullptr) return DRAVIX_ERROR_ARGUMENT;
    *position = decoder->Decoder->position();
    return DRAVIX_OK;
}

dravix_status dravix_read(dravix_decoder* decoder, int16_t* samples, size_t count, size_t* written) {
    // Set ahead of every check, so any failure, a throw from the decoder included, leaves a count
    // of 0.
    if (written != nullptr) *written = 0;
    if (const dravix_status status = Checked(decoder); status != DRAVIX_OK) return status;
    // A count of 0 is an error here, not an empty read.
    if (samples == nullptr || count == 0 || written == nullptr) {
        return Refuse(decoder, DRAVIX_ERROR_ARGUMENT, "No buffer to read into");
    }
    return Run(decoder, [&] {
        *written = decoder->Decoder->read({samples, count});
        return DRAVIX_OK;
    });
}

dravix_status dravix_seek(dravix_decoder* decoder, uint64_t sample) {
    if (const dravix_status status = Checked(decoder); status != DRAVIX_OK) return status;
    dravix::Decoder& d = *decoder->Decoder;
    // At position 600 of 1000 in a stream read once, seeking to 400 is refused and the position
    // stays; 600 or 5000 goes on to the decoder.
    if (!d.seekable() && std::min<std::uint64_t>(sample, d.sample_count()) < d.position()) {
        return Refuse(decoder, DRAVIX_ERROR_NOT_SEEKABLE, kBackwardSeekMessage);
    }
    return Run(decoder, [&] {
        d.seek(sample);
        return DRAVIX_OK;
    });
}

dravix_status dravix_get_damage(const dravix_decoder* decoder, dravix_damage* damage) {
    if (const dravix_status status = Check(decoder); status != DRAVIX_OK) return status;
    if (damage == nullptr) return DRAVIX_ERROR_ARGUMENT;
    const dravix::Damage d = decoder->Decoder->damage();
    damage->damaged = d.damaged ? 1 : 0;
    damage->block = d.block;
    damage->first_sample = d.first_sample;
    damage->silent_samples = d.silent_samples;
    damage->cut = d.cut ? 1 : 0;
    return DRAVIX_OK;
}

const char* dravix_message(const dravix_decoder* decoder) {
    // The pointer leads into the handle's own string: copy the text before another call changes
    // the message or dravix_free destroys it.
    return decoder == nullptr ? kNullHandleMessage : decoder->Message.c_str();
}

}  // extern "C"
