// SPDX-License-Identifier: MIT
/* The C side of the C interface's tests (c_api_checks.c, compiled as C). */
#ifndef DRAVIX_TESTS_C_API_CHECKS_H
#define DRAVIX_TESTS_C_API_CHECKS_H

#include <stddef.h>
#include <stdint.h>

#include "dravix/dravix.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Null and closed handles, empty buffers, bad arguments. */
int CheckMisuse(const unsigned char* stream, size_t size);
/* Opens a file; 0 and its values, or minus the status (message set). */
int CheckInfo(const char* path, dravix_info* info, char* message, size_t messageSize);
/* Every sample, in reads of chunk samples. */
int DecodeMemory(const unsigned char* stream, size_t size, int variant, size_t chunk, int16_t* out, size_t capacity,
                 size_t* total);
/* The damage known after the open, after a seek to target (from the start)
   and after a read to the end from 0. */
int CheckDamage(const unsigned char* stream, size_t size, int variant, uint64_t target, dravix_damage* atStart,
                dravix_damage* afterSeek, dravix_damage* atEnd);
/* Reads count samples, seeks to target and reads count samples from there. */
int SeekAndRead(const unsigned char* stream, size_t size, int variant, uint64_t target, int16_t* out, size_t count,
                size_t* got);
/* Every sample through a read function that fails from byte failAt on;
   the message of the failure, if one came. */
int DecodeReader(const unsigned char* stream, size_t size, size_t failAt, int16_t* out, size_t capacity, size_t* total,
                 char* message, size_t messageSize);

#ifdef __cplusplus
}
#endif

#endif
