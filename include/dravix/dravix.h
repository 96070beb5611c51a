/* SPDX-License-Identifier: MIT */
/* The Dravix decoding library for C and foreign-function interfaces: ACM
   streams decoded in-process to 16-bit samples.

   A handle is made once (dravix_new), opened on a stream, read, closed and
   opened again as often as needed, and freed at last (dravix_free). Every
   function but dravix_new, dravix_free and dravix_message returns a
   dravix_status; no C++ exception ever leaves the library. The message of
   the last failure on a handle is dravix_message's. Handles share nothing:
   different handles may be used on different threads at once. */
#ifndef DRAVIX_H
#define DRAVIX_H

#include <stddef.h>
#include <stdint.h>

#include "dravix/dravix_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum dravix_status {
    DRAVIX_OK = 0,
    /* The file, the stream or the read function failed; the message is the
       one the dravix program prints ("File not found", ...). */
    DRAVIX_ERROR_STREAM = 1,
    /* A null handle, path, buffer or function, an empty buffer, an unknown
       variant. */
    DRAVIX_ERROR_ARGUMENT = 2,
    /* The handle holds no open stream (not opened yet, its open failed, or
       it was closed). */
    DRAVIX_ERROR_NOT_OPEN = 3,
    /* A backward seek on a stream read once, in order: opened from a read
       function, or from a path that names a pipe or a character
       device (/dev/stdin, /dev/fd/N). */
    DRAVIX_ERROR_NOT_SEEKABLE = 4
} dravix_status;

/* How column code 31 is read (see dravix.hpp). */
typedef enum dravix_variant {
    DRAVIX_VARIANT_STANDARD = 0,
    DRAVIX_VARIANT_LEVCORP = 1,
    DRAVIX_VARIANT_RUS = 2
} dravix_variant;

typedef struct dravix_info {
    int32_t channels;
    int32_t rate;
    uint32_t sample_count; /* 16-bit values of all channels together */
    int32_t levels;
    int32_t rows;
    int32_t sfad_prefix; /* 1 where an SFAD prefix was skipped */
    int32_t seekable;    /* 1 where dravix_seek may go backward */
} dravix_info;

/* A read function: fills buffer with up to size bytes, returns how many
   (0 at the end), or a negative number for a failure. */
typedef int64_t (*dravix_read_fn)(void* user, void* buffer, size_t size);

/* Where a stream is damaged: a block that stopped on a bad code in the
   standard variant. No block after it can be found again, so the samples
   from that block's first one to the end of the stream are delivered as
   silence (zeros): the stream keeps its length and nothing after the damage
   sounds as noise. Or (cut 1) a stream cut short, as by an incomplete
   download: from block `block` on, the blocks lie past the end of the data,
   and their samples are what the decoder makes of no data (near silence,
   delivered as decoded). Known once a read or seek has reached the block. */
typedef struct dravix_damage {
    int32_t damaged;         /* 1 once a damaged block was reached, else 0 */
    uint32_t block;          /* the first damaged block, counted from 0 */
    uint64_t first_sample;   /* the index of its first sample */
    uint64_t silent_samples; /* samples from there to the end: silence, or
                                decoded from no data where cut */
    int32_t cut;             /* 1 when the stream ends before its declared
                                samples, from block `block` on, else 0 */
} dravix_damage;

typedef struct dravix_decoder dravix_decoder;

/* The library's version, "MAJOR.MINOR" as in the packages ("1.32"). */
DRAVIX_API const char* dravix_version(void);

/* A new handle without a stream; NULL only when memory runs out. */
DRAVIX_API dravix_decoder* dravix_new(void);
/* Closes the handle's stream, if any, and frees it. NULL is ignored. */
DRAVIX_API void dravix_free(dravix_decoder* decoder);

/* Open a stream on the handle (closing the one it held). The bytes of
   dravix_open_memory must stay alive until the stream is closed. A path
   that names a pipe or a character device is read as a stream,
   as a read function is (an SFAD prefix read through, seekable 0). */
DRAVIX_API dravix_status dravix_open_file(dravix_decoder* decoder, const char* path, dravix_variant variant);
DRAVIX_API dravix_status dravix_open_memory(dravix_decoder* decoder, const void* bytes, size_t size,
                                            dravix_variant variant);
DRAVIX_API dravix_status dravix_open_reader(dravix_decoder* decoder, dravix_read_fn read, void* user,
                                            dravix_variant variant);
/* Closes the stream; the handle stays valid and may be opened again. */
DRAVIX_API dravix_status dravix_close(dravix_decoder* decoder);

DRAVIX_API dravix_status dravix_get_info(const dravix_decoder* decoder, dravix_info* info);
DRAVIX_API dravix_status dravix_position(const dravix_decoder* decoder, uint64_t* position);

/* Writes up to count samples and stores how many in *written: all of them
   unless the stream ends first, 0 only at its end. Where the source fails
   after some samples, those are stored and the next call fails. */
DRAVIX_API dravix_status dravix_read(dravix_decoder* decoder, int16_t* samples, size_t count, size_t* written);
/* Makes sample (clamped to the sample count) the next one read, exactly. */
DRAVIX_API dravix_status dravix_seek(dravix_decoder* decoder, uint64_t sample);

/* Whether and where the stream read so far is damaged (see dravix_damage). */
DRAVIX_API dravix_status dravix_get_damage(const dravix_decoder* decoder, dravix_damage* damage);

/* The message of the handle's last failure ("" when none); for NULL, a
   message saying so. Valid until the next call on the handle. */
DRAVIX_API const char* dravix_message(const dravix_decoder* decoder);

#ifdef __cplusplus
}
#endif

#endif
