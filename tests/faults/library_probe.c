/* SPDX-License-Identifier: MIT */
/* A small program that uses the decoding library the way an embedding
 * program does, for the fault tests: it decodes a file through the C
 * interface (open, info, reads of varying size, a seek back to the start
 * and a read again, close), then the same bytes from memory through a read
 * function. It prints one line per step, with a checksum of the samples and
 * the damage reported (dravix_get_damage), so that a run with a failing
 * call can be compared with one without.
 *
 *   dravix_library_probe FILE
 *
 * A failing library call is reported as "error STEP STATUS MESSAGE" and
 * ends the program with status 3; status 0 means every step succeeded.
 * It marks its start by ignoring SIGPIPE, as the programs' host layer does,
 * so that the fault shim counts from there. Its own output and its own
 * reading of the file go to the system directly (syscall, from stack and
 * static buffers), so that every call the shim sees is the library's. */
#include <dravix/dravix.h>

#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static void say(const char* text) {
    size_t n = strlen(text);
    while (n > 0) {
        long done = syscall(SYS_write, STDOUT_FILENO, text, n);
        if (done <= 0) return;
        text += done;
        n -= (size_t)done;
    }
}

/* " damaged at block B, sample F, S silent" or " undamaged". */
static void damage_text(const dravix_decoder* decoder, char* text, size_t size) {
    dravix_damage damage;
    if (dravix_get_damage(decoder, &damage) != DRAVIX_OK) {
        snprintf(text, size, " no damage report");
    } else if (damage.damaged) {
        snprintf(text, size, " damaged at block %u, sample %llu, %llu silent", (unsigned)damage.block,
                 (unsigned long long)damage.first_sample, (unsigned long long)damage.silent_samples);
    } else {
        snprintf(text, size, " undamaged");
    }
}

static int fail(dravix_decoder* decoder, const char* step, dravix_status status) {
    char line[512];
    snprintf(line, sizeof line, "error %s %d %s\n", step, (int)status, decoder ? dravix_message(decoder) : "no handle");
    say(line);
    dravix_free(decoder);
    return 3;
}

/* Reads to the end in reads of 1, 7, 4096, 333, ... samples; adds to the
 * checksum and the count. */
static dravix_status read_all(dravix_decoder* decoder, uint64_t* sum, uint64_t* count) {
    static const size_t sizes[] = {1, 7, 4096, 333, 2, 1000};
    int16_t buffer[4096];
    for (unsigned i = 0;; ++i) {
        size_t written = 0;
        dravix_status status = dravix_read(decoder, buffer, sizes[i % 6], &written);
        if (status != DRAVIX_OK) return status;
        if (written == 0) return DRAVIX_OK;
        for (size_t k = 0; k < written; ++k) *sum = *sum * 31u + (uint16_t)buffer[k];
        *count += written;
    }
}

struct memory {
    const unsigned char* bytes;
    size_t size, at;
};

static int64_t read_memory(void* user, void* buffer, size_t size) {
    struct memory* m = user;
    size_t n = m->size - m->at < size ? m->size - m->at : size;
    if (n > 100) n = 100; /* pieces, as a socket hands them out */
    memcpy(buffer, m->bytes + m->at, n);
    m->at += n;
    return (int64_t)n;
}

int main(int argc, char** argv) {
    static unsigned char bytes[1 << 20];
    char line[256];
    char damage[128];
    dravix_info info;
    uint64_t sum = 0, count = 0;
    dravix_status status;
    signal(SIGPIPE, SIG_IGN);
    if (argc != 2) {
        say("usage: dravix_library_probe FILE\n");
        return 2;
    }
    dravix_decoder* decoder = dravix_new();
    if (decoder == NULL) return fail(NULL, "new", DRAVIX_ERROR_STREAM);

    if ((status = dravix_open_file(decoder, argv[1], DRAVIX_VARIANT_STANDARD)) != DRAVIX_OK)
        return fail(decoder, "open_file", status);
    if ((status = dravix_get_info(decoder, &info)) != DRAVIX_OK) return fail(decoder, "info", status);
    if ((status = read_all(decoder, &sum, &count)) != DRAVIX_OK) return fail(decoder, "read", status);
    damage_text(decoder, damage, sizeof damage);
    snprintf(line, sizeof line, "file: %u samples, read %llu, checksum %llu,%s\n", (unsigned)info.sample_count,
             (unsigned long long)count, (unsigned long long)sum, damage);
    say(line);
    if ((status = dravix_seek(decoder, 0)) != DRAVIX_OK) return fail(decoder, "seek", status);
    sum = count = 0;
    if ((status = read_all(decoder, &sum, &count)) != DRAVIX_OK) return fail(decoder, "read again", status);
    snprintf(line, sizeof line, "after seek: read %llu, checksum %llu\n", (unsigned long long)count,
             (unsigned long long)sum);
    say(line);
    if ((status = dravix_close(decoder)) != DRAVIX_OK) return fail(decoder, "close", status);

    /* The same bytes through a read function. */
    long fd = syscall(SYS_openat, AT_FDCWD, argv[1], O_RDONLY);
    if (fd < 0) return 2;
    long size = syscall(SYS_read, fd, bytes, sizeof bytes);
    syscall(SYS_close, fd);
    if (size < 0) return 2;
    struct memory m = {bytes, (size_t)size, 0};
    if ((status = dravix_open_reader(decoder, read_memory, &m, DRAVIX_VARIANT_STANDARD)) != DRAVIX_OK)
        return fail(decoder, "open_reader", status);
    sum = count = 0;
    if ((status = read_all(decoder, &sum, &count)) != DRAVIX_OK) return fail(decoder, "read function", status);
    damage_text(decoder, damage, sizeof damage);
    snprintf(line, sizeof line, "read function: read %llu, checksum %llu,%s\n", (unsigned long long)count,
             (unsigned long long)sum, damage);
    say(line);
    dravix_free(decoder);
    return 0;
}
