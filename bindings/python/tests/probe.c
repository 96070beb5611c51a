/* SPDX-License-Identifier: MIT */
/* Decodes an ACM file through the library's C interface alone, for the
 * Python package's tests to compare with:
 *
 *   dravix_python_probe FILE VARIANT OUT
 *
 * VARIANT is 0 (standard), 1 (Levcorp) or 2 (RUS). All samples go to OUT
 * as 16-bit little-endian values; standard output gets the header's values
 * and, after the read, the damage report:
 *   channels rate sample_count levels rows sfad_prefix seekable
 *   damaged block first_sample silent_samples
 * A failing call prints "error STATUS MESSAGE" and ends with status 3. */
#include <dravix/dravix.h>

#include <stdio.h>
#include <stdlib.h>

static int fail(dravix_decoder* decoder, dravix_status status) {
    printf("error %d %s\n", (int)status, dravix_message(decoder));
    dravix_free(decoder);
    return 3;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: dravix_python_probe FILE VARIANT OUT\n");
        return 2;
    }
    dravix_decoder* decoder = dravix_new();
    if (decoder == NULL) return 1;
    dravix_status status = dravix_open_file(decoder, argv[1], (dravix_variant)atoi(argv[2]));
    if (status != DRAVIX_OK) return fail(decoder, status);
    dravix_info info;
    status = dravix_get_info(decoder, &info);
    if (status != DRAVIX_OK) return fail(decoder, status);
    printf("%d %d %u %d %d %d %d\n", (int)info.channels, (int)info.rate, (unsigned)info.sample_count, (int)info.levels,
           (int)info.rows, (int)info.sfad_prefix, (int)info.seekable);
    FILE* out = fopen(argv[3], "wb");
    if (out == NULL) {
        perror(argv[3]);
        return 1;
    }
    int16_t buffer[4093];
    for (;;) {
        size_t written = 0;
        status = dravix_read(decoder, buffer, sizeof buffer / sizeof buffer[0], &written);
        if (status != DRAVIX_OK) return fail(decoder, status);
        if (written == 0) break;
        for (size_t i = 0; i < written; ++i) {
            const uint16_t value = (uint16_t)buffer[i];
            putc(value & 0xFF, out);
            putc(value >> 8, out);
        }
    }
    if (fclose(out) != 0) {
        perror(argv[3]);
        return 1;
    }
    dravix_damage damage;
    status = dravix_get_damage(decoder, &damage);
    if (status != DRAVIX_OK) return fail(decoder, status);
    printf("%d %u %llu %llu\n", (int)damage.damaged, (unsigned)damage.block, (unsigned long long)damage.first_sample,
           (unsigned long long)damage.silent_samples);
    dravix_free(decoder);
    return 0;
}
