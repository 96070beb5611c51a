/* SPDX-License-Identifier: MIT */
/* dravix-bench-c-read: decodes an ACM file to 16-bit samples through the
 * library's C interface alone, as bench/python-read's reference:
 *
 *   dravix-bench-c-read FILE
 *
 * It reads the file twice into one buffer of all its samples (allocated
 * and touched first): open, read in one call, close. It prints the
 * seconds the second read took, the sample count and the sum of the
 * samples (to compare with the package's). The first read warms what a
 * process that has read before has warm, as the interpreter on the other
 * side is. */
#define _POSIX_C_SOURCE 199309L
#include <dravix/dravix.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static int fail(dravix_decoder* decoder) {
    fprintf(stderr, "dravix-bench-c-read: %s\n", dravix_message(decoder));
    dravix_free(decoder);
    return 1;
}

/* The sample count of the file's header. */
static int count_of(const char* path, size_t* count) {
    dravix_decoder* decoder = dravix_new();
    if (decoder == NULL) return 1;
    dravix_info info;
    if (dravix_open_file(decoder, path, DRAVIX_VARIANT_STANDARD) != DRAVIX_OK ||
        dravix_get_info(decoder, &info) != DRAVIX_OK) {
        return fail(decoder);
    }
    *count = info.sample_count;
    dravix_free(decoder);
    return 0;
}

/* One read of the file into samples: the seconds it took, the samples read. */
static int read_file(const char* path, int16_t* samples, size_t count, double* elapsed, size_t* done) {
    const double start = now();
    dravix_decoder* decoder = dravix_new();
    if (decoder == NULL) return 1;
    if (dravix_open_file(decoder, path, DRAVIX_VARIANT_STANDARD) != DRAVIX_OK) return fail(decoder);
    *done = 0;
    while (*done < count) {
        size_t written = 0;
        if (dravix_read(decoder, samples + *done, count - *done, &written) != DRAVIX_OK) return fail(decoder);
        if (written == 0) break;
        *done += written;
    }
    dravix_free(decoder);
    *elapsed = now() - start;
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: dravix-bench-c-read FILE\n");
        return 2;
    }
    size_t count = 0;
    if (count_of(argv[1], &count) != 0) return 1;
    int16_t* samples = malloc(count * sizeof *samples + 1);
    if (samples == NULL) return 1;
    memset(samples, 0, count * sizeof *samples + 1);
    double elapsed = 0;
    size_t done = 0;
    for (int round = 0; round < 2; ++round) {
        if (read_file(argv[1], samples, count, &elapsed, &done) != 0) return 1;
    }
    long long sum = 0;
    for (size_t i = 0; i < done; ++i) sum += samples[i];
    free(samples);
    printf("%.9f %zu %lld\n", elapsed, done, sum);
    return 0;
}
