/* SPDX-License-Identifier: MIT */
/* The C interface called from C. Each check returns 0, or the line of the
   first expectation that failed; the C++ side makes the streams and knows
   the samples they decode to. */
#include "tests/library/c_api_checks.h"

#include <string.h>

/* The value returned is the line where the macro is used, so the expectations of one check are
   told apart by number. The do/while makes it a single statement, which lets CheckInfo put it
   under an if without braces. */
#define EXPECT(condition)                  \
    do {                                   \
        if (!(condition)) return __LINE__; \
    } while (0)

/* The calls run in a fixed order: no handle, then one decoder that is new, open, closed and
   finally failed to open, each stage starting from the state the last one left. The stream must be
   a valid standard one with at least one sample, because the open stage reads from it. */
int CheckMisuse(const unsigned char* stream, size_t size) {
    int16_t samples[16];
    /* Starts at a value that a read of 16 samples can't give, so the 0 expected below shows that a
       refused read still sets the count. */
    size_t written = 99;
    uint64_t position = 0;
    dravix_info info;
    dravix_damage damage;
    dravix_decoder* decoder = NULL;

    /* No handle. */
    EXPECT(dravix_open_memory(NULL, stream, size, DRAVIX_VARIANT_STANDARD) == DRAVIX_ERROR_ARGUMENT);
    EXPECT(dravix_read(NULL, samples, 16, &written) == DRAVIX_ERROR_ARGUMENT);
    EXPECT(written == 0);
    EXPECT(dravix_seek(NULL, 0) == DRAVIX_ERROR_ARGUMENT);
    EXPECT(dravix_get_info(NULL, &info) == DRAVIX_ERROR_ARGUMENT);
    EXPECT(dravix_get_damage(NULL, &damage) == DRAVIX_ERROR_ARGUMENT);
    EXPECT(dravix_position(NULL, &position) == DRAVIX_ERROR_ARGUMENT);
    EXPECT(dravix_close(NULL) == DRAVIX_ERROR_ARGUMENT);
    EXPECT(strlen(dravix_message(NULL)) > 0);
    /* There is no status to compare: getting past this call is the check. */
    dravix_free(NULL);

    decoder = dravix_new();
    EXPECT(decoder != NULL);
    /* Not open yet. */
    EXPECT(dravix_read(decoder, samples, 16, &written) == DRAVIX_ERROR_NOT_OPEN);
    EXPECT(strlen(dravix_message(decoder)) > 0);
    EXPECT(dravix_seek(decoder, 0) == DRAVIX_ERROR_NOT_OPEN);
    EXPECT(dravix_get_info(decoder, &info) == DRAVIX_ERROR_NOT_OPEN);
    EXPECT(dravix_get_damage(decoder, &damage) == DRAVIX_ERROR_NOT_OPEN);
    /* Bad arguments on an open stream leave it as it was. */
    EXPECT(dravix_open_memory(decoder, stream, size, (dravix_variant)7) == DRAVIX_ERROR_ARGUMENT);
    /* Same handle as the refused variant above, so this also shows that a bad argument doesn't
       spoil it for a later open. */
    EXPECT(dravix_open_memory(decoder, stream, size, DRAVIX_VARIANT_STANDARD) == DRAVIX_OK);
    EXPECT(dravix_read(decoder, samples, 0, &written) == DRAVIX_ERROR_ARGUMENT);
    EXPECT(dravix_read(decoder, NULL, 16, &written) == DRAVIX_ERROR_ARGUMENT);
    EXPECT(dravix_read(decoder, samples, 16, NULL) == DRAVIX_ERROR_ARGUMENT);
    EXPECT(dravix_get_info(decoder, NULL) == DRAVIX_ERROR_ARGUMENT);
    EXPECT(dravix_get_damage(decoder, NULL) == DRAVIX_ERROR_ARGUMENT);
    /* Position 0 after three refused reads means that none of them used up samples. */
    EXPECT(dravix_position(decoder, &position) == DRAVIX_OK && position == 0);
    EXPECT(dravix_read(decoder, samples, 16, &written) == DRAVIX_OK && written > 0);
    /* Closed: every call says so, until it is opened again. */
    EXPECT(dravix_close(decoder) == DRAVIX_OK);
    EXPECT(dravix_read(decoder, samples, 16, &written) == DRAVIX_ERROR_NOT_OPEN);
    EXPECT(dravix_seek(decoder, 0) == DRAVIX_ERROR_NOT_OPEN);
    EXPECT(dravix_close(decoder) == DRAVIX_ERROR_NOT_OPEN);
    EXPECT(dravix_position(decoder, &position) == DRAVIX_ERROR_NOT_OPEN);
    /* A failed open leaves the handle closed, with the program's message. */
    EXPECT(dravix_open_memory(decoder, stream, 3, DRAVIX_VARIANT_STANDARD) == DRAVIX_ERROR_STREAM);
    /* The open above was given three bytes of the stream, so the text is the one for data that
       runs out. */
    EXPECT(strcmp(dravix_message(decoder), "Read beyond end of file") == 0);
    EXPECT(dravix_read(decoder, samples, 16, &written) == DRAVIX_ERROR_NOT_OPEN);
    EXPECT(dravix_open_file(decoder, NULL, DRAVIX_VARIANT_STANDARD) == DRAVIX_ERROR_ARGUMENT);
    EXPECT(dravix_open_reader(decoder, NULL, NULL, DRAVIX_VARIANT_STANDARD) == DRAVIX_ERROR_ARGUMENT);
    dravix_free(decoder);
    return 0;
}

/* The result has three ranges: 0 for success, a positive line number for a failed expectation, a
   negative status for a failed open. After a failed open info is left untouched. */
int CheckInfo(const char* path, dravix_info* info, char* message, size_t messageSize) {
    dravix_decoder* decoder = dravix_new();
    dravix_status status;
    EXPECT(decoder != NULL);
    status = dravix_open_file(decoder, path, DRAVIX_VARIANT_STANDARD);
    /* strncpy writes no terminator when the text fills the space, so the last byte is set by hand.
       messageSize must be at least 1, since 0 would wrap around in the subtraction. */
    strncpy(message, dravix_message(decoder), messageSize - 1);
    message[messageSize - 1] = '\0';
    if (status == DRAVIX_OK) EXPECT(dravix_get_info(decoder, info) == DRAVIX_OK);
    dravix_free(decoder);
    return status == DRAVIX_OK ? 0 : -(int)status;
}

/* Reads until a successful read gives 0 samples. total counts what has been stored so far, so it
   also holds the samples read before an expectation failed. */
int DecodeMemory(const unsigned char* stream, size_t size, int variant, size_t chunk, int16_t* out, size_t capacity,
                 size_t* total) {
    dravix_decoder* decoder = dravix_new();
    size_t written = 0;
    *total = 0;
    EXPECT(decoder != NULL);
    EXPECT(dravix_open_memory(decoder, stream, size, (dravix_variant)variant) == DRAVIX_OK);
    for (;;) {
        /* Cuts the last reads to the room left: with chunk 333 and capacity 1010, three full reads
           give 999 and the next asks for 11. The subtraction can't wrap, as total is kept at or
           below capacity further down. */
        size_t step = chunk < capacity - *total ? chunk : capacity - *total;
        /* A read of 0 samples is an argument error, not an end of stream, so the end has to be
           asked for with at least 1. */
        if (step == 0) step = 1; /* past the capacity only the end may come */
        EXPECT(dravix_read(decoder, out + *total, step, &written) == DRAVIX_OK);
        /* The end is DRAVIX_OK with nothing written; a read shorter than step is not taken as the
           end. */
        if (written == 0) break;
        EXPECT(*total + written <= capacity);
        *total += written;
    }
    dravix_free(decoder);
    return 0;
}

/* Asks for the damage at three moments on one decoder. The seek to target comes before any read,
   so what afterSeek holds was found by the seek alone. */
int CheckDamage(const unsigned char* stream, size_t size, int variant, uint64_t target, dravix_damage* atStart,
                dravix_damage* afterSeek, dravix_damage* atEnd) {
    dravix_decoder* decoder = dravix_new();
    int16_t samples[256];
    size_t written = 0;
    EXPECT(decoder != NULL);
    EXPECT(dravix_open_memory(decoder, stream, size, (dravix_variant)variant) == DRAVIX_OK);
    EXPECT(dravix_get_damage(decoder, atStart) == DRAVIX_OK);
    EXPECT(dravix_seek(decoder, target) == DRAVIX_OK);
    EXPECT(dravix_get_damage(decoder, afterSeek) == DRAVIX_OK);
    /* Going back to 0 lets the loop below pass over the whole stream; its samples are thrown away,
       as the damage it meets is what counts. */
    EXPECT(dravix_seek(decoder, 0) == DRAVIX_OK);
    do {
        EXPECT(dravix_read(decoder, samples, 256, &written) == DRAVIX_OK);
    } while (written > 0);
    EXPECT(dravix_get_damage(decoder, atEnd) == DRAVIX_OK);
    /* Closed and opened again: a new stream, nothing known. */
    EXPECT(dravix_open_memory(decoder, stream, size, (dravix_variant)variant) == DRAVIX_OK);
    /* Overwrites the first report, so the caller gets the one from after the second open. That
       open is made on a handle that already knows the stream's damage, and it must have dropped
       it. */
    EXPECT(dravix_get_damage(decoder, atStart) == DRAVIX_OK);
    EXPECT(atStart->damaged == 0);
    dravix_free(decoder);
    return 0;
}

/* The first read moves the decoder off the start, so a small target makes a backward seek: with
   count 500, target 7 goes back from 500. The second read overwrites out and got, and those are
   the values the caller sees. */
int SeekAndRead(const unsigned char* stream, size_t size, int variant, uint64_t target, int16_t* out, size_t count,
                size_t* got) {
    dravix_decoder* decoder = dravix_new();
    uint64_t position = 0;
    EXPECT(decoder != NULL);
    EXPECT(dravix_open_memory(decoder, stream, size, (dravix_variant)variant) == DRAVIX_OK);
    EXPECT(dravix_read(decoder, out, count, got) == DRAVIX_OK);
    EXPECT(dravix_seek(decoder, target) == DRAVIX_OK);
    EXPECT(dravix_position(decoder, &position) == DRAVIX_OK);
    /* Not an equality, because a target past the end can't be reached and the position then stays
       below it. */
    EXPECT(position <= target);
    EXPECT(dravix_read(decoder, out, count, got) == DRAVIX_OK);
    dravix_free(decoder);
    return 0;
}

/* The state behind ReadCursor, handed to it as the user pointer. at moves forward only and stays
   within both size and failAt. */
typedef struct Cursor {
    const unsigned char* bytes;
    size_t size;
    size_t at;
    size_t failAt; /* the reads fail from this byte on */
} Cursor;

/* Returns the bytes delivered, 0 at the end of the data, or -1 from failAt on. With failAt 250 and
   large requests it gives 100, 100, 50 and then -1. */
static int64_t ReadCursor(void* user, void* buffer, size_t size) {
    Cursor* cursor = (Cursor*)user;
    size_t n = cursor->size - cursor->at;
    /* Tested before the end of the data, so failAt equal to size fails where a plain end would
       come; failAt of size + 1 is never reached. */
    if (cursor->at >= cursor->failAt) return -1;
    if (n > size) n = size;
    /* Short deliveries make the decoder ask again for the rest. */
    if (n > 100) n = 100;
    if (cursor->at + n > cursor->failAt) n = cursor->failAt - cursor->at;
    memcpy(buffer, cursor->bytes + cursor->at, n);
    cursor->at += n;
    return (int64_t)n;
}

/* failAt has to lie far enough in for the open to succeed, and capacity above the stream's sample
   count, so that the loop meets the end or the failure before the buffer is full. */
int DecodeReader(const unsigned char* stream, size_t size, size_t failAt, int16_t* out, size_t capacity, size_t* total,
                 char* message, size_t messageSize) {
    Cursor cursor;
    dravix_decoder* decoder = dravix_new();
    dravix_status status = DRAVIX_OK;
    size_t written = 0;
    int16_t more[8];
    cursor.bytes = stream;
    cursor.size = size;
    cursor.at = 0;
    cursor.failAt = failAt;
    *total = 0;
    message[0] = '\0';
    EXPECT(decoder != NULL);
    /* The decoder calls back with this local's address during later reads, so cursor has to live
       as long as the decoder is used. */
    EXPECT(dravix_open_reader(decoder, ReadCursor, &cursor, DRAVIX_VARIANT_STANDARD) == DRAVIX_OK);
    for (;;) {
        status = dravix_read(decoder, out + *total, capacity - *total < 500 ? capacity - *total : 500, &written);
        if (status != DRAVIX_OK || written == 0) break;
        *total += written;
        if (*total == capacity) break;
    }
    if (status != DRAVIX_OK) {
        strncpy(message, dravix_message(decoder), messageSize - 1);
        message[messageSize - 1] = '\0';
        EXPECT(status == DRAVIX_ERROR_STREAM);
        /* The failing read gives no samples of its own; those before the failure came from earlier
           successful reads and are already in total. */
        EXPECT(written == 0);
        /* It stays failed. */
        EXPECT(dravix_read(decoder, more, 8, &written) == DRAVIX_ERROR_STREAM);
    } else if (*total > 0) {
        /* Backward is refused and changes nothing. */
        EXPECT(dravix_seek(decoder, 0) == DRAVIX_ERROR_NOT_SEEKABLE);
        /* The stream was at its end before the refused seek and still is: a successful read of
           nothing. */
        EXPECT(dravix_read(decoder, more, 8, &written) == DRAVIX_OK && written == 0);
    }
    dravix_free(decoder);
    return 0;
}
