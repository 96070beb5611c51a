/* SPDX-License-Identifier: MIT */
#include <dravix/dravix.h>
#include <stdio.h>

int main(int argc, char** argv) {
    dravix_decoder* decoder = dravix_new();
    dravix_info info;
    int16_t buffer[4096];
    size_t n = 0, total = 0;
    dravix_status status = dravix_open_file(decoder, argc > 1 ? argv[1] : NULL, DRAVIX_VARIANT_STANDARD);
    if (status == DRAVIX_OK) status = dravix_get_info(decoder, &info);
    while (status == DRAVIX_OK && (status = dravix_read(decoder, buffer, 4096, &n)) == DRAVIX_OK && n > 0)
        total += n; /* use buffer[0..n) here */
    if (status != DRAVIX_OK)
        fprintf(stderr, "Error: %s\n", dravix_message(decoder));
    else
        printf("%d channels, %d Hz, %zu samples\n", (int)info.channels, (int)info.rate, total);
    dravix_free(decoder);
    return status == DRAVIX_OK ? 0 : 1;
}
