/* SPDX-License-Identifier: MIT */
/* A user's C program of the library, for the package and Windows zip tests:
   prints the library's version and the sample count, and writes every
   sample of the ACM file to a raw file (16-bit little-endian).
     raw_decode <in.acm> <out.raw>                                      */
#include <dravix/dravix.h>
#include <stdio.h>

int main(int argc, char** argv) {
    dravix_decoder* decoder = dravix_new();
    int16_t buffer[1000];
    size_t n = 0, total = 0, i = 0;
    FILE* out = NULL;
    dravix_status status;
    if (argc != 3 || decoder == NULL) return 2;
    printf("version %s\n", dravix_version());
    out = fopen(argv[2], "wb");
    if (out == NULL) return 2;
    status = dravix_open_file(decoder, argv[1], DRAVIX_VARIANT_STANDARD);
    while (status == DRAVIX_OK && (status = dravix_read(decoder, buffer, 1000, &n)) == DRAVIX_OK && n > 0) {
        for (i = 0; i < n; ++i) {
            unsigned char bytes[2];
            bytes[0] = (unsigned char)((uint16_t)buffer[i] & 0xff);
            bytes[1] = (unsigned char)((uint16_t)buffer[i] >> 8);
            fwrite(bytes, 1, 2, out);
        }
        total += n;
    }
    fclose(out);
    if (status != DRAVIX_OK) {
        fprintf(stderr, "Error: %s\n", dravix_message(decoder));
        dravix_free(decoder);
        return 1;
    }
    printf("%lu samples\n", (unsigned long)total);
    dravix_free(decoder);
    return 0;
}
