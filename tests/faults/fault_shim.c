/* Makes one call of the program fail, for the fault tests: loaded with
 * LD_PRELOAD, it counts the calls of one kind that the program makes after
 * its first write to standard output (the banner, so that the loader's and
 * the runtime's own start-up are left alone) and makes call number N fail.
 *
 *   DRAVIX_FAULT=KIND:N     KIND one of malloc, open, read, write, lseek,
 *                           fstat, close; N counts from 1
 *   DRAVIX_FAULT_COUNT=PATH at exit, the number of calls of every kind made
 *                           after the banner, one "KIND COUNT" line each
 *
 * A failing malloc returns NULL with errno ENOMEM; the others return -1
 * with errno EIO (ENOSPC for write, so that a failing write looks like a
 * full disk). Nothing here allocates. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

enum { K_MALLOC, K_OPEN, K_READ, K_WRITE, K_LSEEK, K_FSTAT, K_CLOSE, K_COUNT };
static const char* const kNames[K_COUNT] = {"malloc", "open", "read", "write", "lseek", "fstat", "close"};

static atomic_int started;  /* the banner has been written */
static atomic_long calls[K_COUNT];
static int fail_kind = -1;
static long fail_at = 0;

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);

static ssize_t (*real_read)(int, void*, size_t);
static ssize_t (*real_write)(int, const void*, size_t);
static off_t (*real_lseek)(int, off_t, int);
static int (*real_open)(const char*, int, ...);
static int (*real_fstat)(int, struct stat*);
static int (*real_close)(int);

static void report(void) {
    const char* path = getenv("DRAVIX_FAULT_COUNT");
    if (path == NULL) return;
    int fd = real_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    for (int k = 0; k < K_COUNT; ++k) {
        char line[64];
        int n = snprintf(line, sizeof line, "%s %ld\n", kNames[k], atomic_load(&calls[k]));
        if (n > 0) real_write(fd, line, (size_t)n);
    }
    real_close(fd);
}

__attribute__((constructor)) static void setup(void) {
    real_read = (ssize_t (*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
    real_write = (ssize_t (*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    real_lseek = (off_t (*)(int, off_t, int))dlsym(RTLD_NEXT, "lseek");
    real_open = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
    real_fstat = (int (*)(int, struct stat*))dlsym(RTLD_NEXT, "fstat");
    real_close = (int (*)(int))dlsym(RTLD_NEXT, "close");
    const char* fault = getenv("DRAVIX_FAULT");
    if (fault != NULL) {
        const char* colon = strchr(fault, ':');
        for (int k = 0; colon != NULL && k < K_COUNT; ++k) {
            if ((size_t)(colon - fault) == strlen(kNames[k]) && strncmp(fault, kNames[k], (size_t)(colon - fault)) == 0) {
                fail_kind = k;
                fail_at = atol(colon + 1);
            }
        }
    }
    atexit(report);
}

/* Whether this call, of kind k, is the one to fail. */
static int should_fail(int k) {
    if (!atomic_load(&started)) return 0;
    long n = atomic_fetch_add(&calls[k], 1) + 1;
    return k == fail_kind && n == fail_at;
}

void* malloc(size_t size) {
    if (should_fail(K_MALLOC)) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
    if (should_fail(K_MALLOC)) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_calloc(count, size);
}
void* realloc(void* old, size_t size) {
    if (should_fail(K_MALLOC)) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_realloc(old, size);
}

ssize_t read(int fd, void* buffer, size_t count) {
    if (should_fail(K_READ)) {
        errno = EIO;
        return -1;
    }
    return real_read(fd, buffer, count);
}
ssize_t write(int fd, const void* buffer, size_t count) {
    if (!atomic_load(&started) && fd == STDOUT_FILENO) {
        /* The banner: counting starts after it. */
        ssize_t done = real_write(fd, buffer, count);
        atomic_store(&started, 1);
        return done;
    }
    if (should_fail(K_WRITE)) {
        errno = ENOSPC;
        return -1;
    }
    return real_write(fd, buffer, count);
}
off_t lseek(int fd, off_t offset, int whence) {
    if (should_fail(K_LSEEK)) {
        errno = EIO;
        return -1;
    }
    return real_lseek(fd, offset, whence);
}
int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & O_CREAT) {
        va_list args;
        va_start(args, flags);
        mode = (mode_t)va_arg(args, int);
        va_end(args);
    }
    if (should_fail(K_OPEN)) {
        errno = EIO;
        return -1;
    }
    return real_open(path, flags, mode);
}
int fstat(int fd, struct stat* info) {
    if (should_fail(K_FSTAT)) {
        errno = EIO;
        return -1;
    }
    return real_fstat(fd, info);
}
int close(int fd) {
    if (should_fail(K_CLOSE)) {
        real_close(fd);
        errno = EIO;
        return -1;
    }
    return real_close(fd);
}
