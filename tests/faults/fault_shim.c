/* SPDX-License-Identifier: MIT */
/* Makes one call of a program fail, for the fault tests: loaded with
 * LD_PRELOAD, it counts the calls of one kind that the program makes after
 * its start (the moment it ignores SIGPIPE, the first thing the programs'
 * host layer does, so that the loader's and the runtime's own start-up are
 * left alone) and makes call number N fail.
 *
 *   DRAVIX_FAULT=KIND:N     KIND one of the names in kNames below; N counts
 *                           from 1
 *   DRAVIX_FAULT_COUNT=PATH at exit, the number of calls of every kind made
 *                           after the start, one "KIND COUNT" line each
 *
 * A failing allocation returns NULL with errno ENOMEM, a failing thread
 * start EAGAIN; a failing write ENOSPC (a full disk); the others fail with
 * EIO (a bad sector, a network file system gone). Calls of a kind on all
 * threads are counted together, in the order they happen. Nothing here
 * allocates. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

/* Each value indexes both kNames and calls, so a new kind goes before K_COUNT and its name at the
   same position in kNames. Related functions share one kind: stat and lstat both count as K_STAT,
   for example. */
enum {
    K_MALLOC,
    K_OPEN,
    K_READ,
    K_WRITE,
    K_LSEEK,
    K_FSTAT,
    K_STAT,
    K_CLOSE,
    K_MKDIR,
    K_RENAME,
    K_LINK,
    K_UNLINK,
    K_OPENDIR,
    K_READDIR,
    K_FSYNC,
    K_THREAD,
    K_FOPEN,
    K_COUNT
};
static const char* const kNames[K_COUNT] = {"malloc",  "open",    "read",  "write",  "lseek", "fstat",
                                            "stat",    "close",   "mkdir", "rename", "link",  "unlink",
                                            "opendir", "readdir", "fsync", "thread", "fopen"};

static atomic_int started; /* the program has ignored SIGPIPE */
/* Zero at load and changed by atomic increments, so two threads calling at once still get
   different numbers. */
static atomic_long calls[K_COUNT];
/* -1 equals no kind, so without a usable DRAVIX_FAULT nothing is made to fail, while the counting
   still runs. */
static int fail_kind = -1;
static long fail_at = 0;

/* The allocator is reached through glibc's own entry points and not through dlsym, because
   allocations can happen before setup has run and dlsym may allocate itself. */
extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);

/* Filled in by setup and null until then. Code in this file that must not be counted or failed
   calls these pointers instead of the plain names. */
static ssize_t (*real_read)(int, void*, size_t);
static ssize_t (*real_write)(int, const void*, size_t);
static ssize_t (*real_pwrite)(int, const void*, size_t, off_t);
static off_t (*real_lseek)(int, off_t, int);
static int (*real_open)(const char*, int, ...);
static int (*real_openat)(int, const char*, int, ...);
static int (*real_fstat)(int, struct stat*);
static int (*real_stat)(const char*, struct stat*);
static int (*real_lstat)(const char*, struct stat*);
static int (*real_close)(int);
static int (*real_mkdir)(const char*, mode_t);
static int (*real_rename)(const char*, const char*);
static int (*real_renameat2)(int, const char*, int, const char*, unsigned int);
static int (*real_link)(const char*, const char*);
static int (*real_unlink)(const char*);
static int (*real_unlinkat)(int, const char*, int);
static int (*real_remove)(const char*);
static DIR* (*real_opendir)(const char*);
static DIR* (*real_fdopendir)(int);
static struct dirent* (*real_readdir)(DIR*);
static int (*real_fsync)(int);
static int (*real_pthread_create)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
static FILE* (*real_fopen)(const char*, const char*);
static sighandler_t (*real_signal)(int, sighandler_t);

/* Runs at exit and uses the real calls, so that writing the report neither changes the counts nor
   meets the fault. */
static void report(void) {
    const char* path = getenv("DRAVIX_FAULT_COUNT");
    if (path == NULL) return;
    int fd = real_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    for (int k = 0; k < K_COUNT; ++k) {
        char line[64];
        /* The longest name has 7 characters and a long at most 20, so a line with its space,
           newline and terminator needs 30 bytes at most. */
        int n = snprintf(line, sizeof line, "%s %ld\n", kNames[k], atomic_load(&calls[k]));
        if (n > 0) real_write(fd, line, (size_t)n);
    }
    real_close(fd);
}

/* RTLD_NEXT finds the definition after this library in the search order; a plain lookup could
   return the wrapper itself, which would then call itself without end. */
#define LOOK_UP(name) real_##name = (__typeof__(real_##name))dlsym(RTLD_NEXT, #name)

/* Runs at load, before main. started is still 0, so calls made during these lookups pass through
   uncounted. */
__attribute__((constructor)) static void setup(void) {
    LOOK_UP(read);
    LOOK_UP(write);
    LOOK_UP(pwrite);
    LOOK_UP(lseek);
    LOOK_UP(open);
    LOOK_UP(openat);
    LOOK_UP(fstat);
    LOOK_UP(stat);
    LOOK_UP(lstat);
    LOOK_UP(close);
    LOOK_UP(mkdir);
    LOOK_UP(rename);
    LOOK_UP(renameat2);
    LOOK_UP(link);
    LOOK_UP(unlink);
    LOOK_UP(unlinkat);
    LOOK_UP(remove);
    LOOK_UP(opendir);
    LOOK_UP(fdopendir);
    LOOK_UP(readdir);
    LOOK_UP(fsync);
    LOOK_UP(pthread_create);
    LOOK_UP(fopen);
    LOOK_UP(signal);
    const char* fault = getenv("DRAVIX_FAULT");
    if (fault != NULL) {
        const char* colon = strchr(fault, ':');
        for (int k = 0; colon != NULL && k < K_COUNT; ++k) {
            /* The lengths must agree as well as the characters: "open:3" has 4 characters before
               the colon and so cannot select "opendir". "read:2" sets fail_kind to K_READ and
               fail_at to 2. */
            if ((size_t)(colon - fault) == strlen(kNames[k]) &&
                strncmp(fault, kNames[k], (size_t)(colon - fault)) == 0) {
                fail_kind = k;
                /* atol gives 0 for text that is no number, and since call numbers start at 1, that
                   matches no call. */
                fail_at = atol(colon + 1);
            }
        }
    }
    /* Registered without condition, as report itself checks for a path. An end through _exit or a
       signal skips it and leaves no counts. */
    atexit(report);
}

/* Whether this call, of kind k, is the one to fail. */
static int should_fail(int k) {
    if (!atomic_load(&started)) return 0;
    /* atomic_fetch_add returns the old value, hence the + 1. With "read:2" the first read gets 1
       and passes, the second gets 2 and fails, the third gets 3 and passes, so a retry succeeds.
       Each test uses up a number, so a wrapper must ask once per call. */
    long n = atomic_fetch_add(&calls[k], 1) + 1;
    return k == fail_kind && n == fail_at;
}

/* The start: SIGPIPE ignored. */
sighandler_t signal(int number, sighandler_t handler) {
    /* The real call comes first, so counting begins only once the handler is in place. Nothing
       sets started back to 0. */
    sighandler_t old = real_signal(number, handler);
    if (number == SIGPIPE && handler == SIG_IGN) atomic_store(&started, 1);
    return old;
}

/* Returns from the enclosing wrapper before the real function is reached, so a failed call has no
   effect on files or memory. */
#define FAIL_WITH(k, error, value) \
    do {                           \
        if (should_fail(k)) {      \
            errno = (error);       \
            return (value);        \
        }                          \
    } while (0)

void* malloc(size_t size) {
    FAIL_WITH(K_MALLOC, ENOMEM, NULL);
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
    FAIL_WITH(K_MALLOC, ENOMEM, NULL);
    return __libc_calloc(count, size);
}
/* On the injected failure the old block is untouched and still belongs to the caller, as with a
   real failed realloc. */
void* realloc(void* old, size_t size) {
    FAIL_WITH(K_MALLOC, ENOMEM, NULL);
    return __libc_realloc(old, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
    FAIL_WITH(K_MALLOC, ENOMEM, NULL);
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
    /* posix_memalign reports its error as the return value and not through errno, so FAIL_WITH
       does not fit. *out stays unwritten on failure. */
    if (should_fail(K_MALLOC)) return ENOMEM;
    void* block = __libc_memalign(alignment, size);
    if (block == NULL) return ENOMEM;
    *out = block;
    return 0;
}

ssize_t read(int fd, void* buffer, size_t count) {
    FAIL_WITH(K_READ, EIO, -1);
    return real_read(fd, buffer, count);
}
ssize_t write(int fd, const void* buffer, size_t count) {
    FAIL_WITH(K_WRITE, ENOSPC, -1);
    return real_write(fd, buffer, count);
}
/* Shares its numbering with write: a write, a pwrite and a write are calls 1, 2 and 3 of the kind. */
ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
    FAIL_WITH(K_WRITE, ENOSPC, -1);
    return real_pwrite(fd, buffer, count, offset);
}
off_t lseek(int fd, off_t offset, int whence) {
    FAIL_WITH(K_LSEEK, EIO, -1);
    return real_lseek(fd, offset, whence);
}
/* Goes through the wrapper above, which does the counting; a check here too would count the call
   twice. */
off_t lseek64(int fd, off_t offset, int whence) { return lseek(fd, offset, whence); }

static mode_t mode_of(int flags, va_list args) {
    return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(args, int) : 0;
}
int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_of(flags, args);
    va_end(args);
    /* Placed after va_end because the macro may return from the function. */
    FAIL_WITH(K_OPEN, EIO, -1);
    return real_open(path, flags, mode);
}
int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_of(flags, args);
    va_end(args);
    FAIL_WITH(K_OPEN, EIO, -1);
    return real_open(path, flags, mode);
}
int openat(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_of(flags, args);
    va_end(args);
    FAIL_WITH(K_OPEN, EIO, -1);
    return real_openat(dir, path, flags, mode);
}
FILE* fopen(const char* path, const char* mode) {
    FAIL_WITH(K_FOPEN, EIO, NULL);
    return real_fopen(path, mode);
}
FILE* fopen64(const char* path, const char* mode) { return fopen(path, mode); }

int fstat(int fd, struct stat* info) {
    FAIL_WITH(K_FSTAT, EIO, -1);
    return real_fstat(fd, info);
}
int stat(const char* path, struct stat* info) {
    FAIL_WITH(K_STAT, EIO, -1);
    return real_stat(path, info);
}
int lstat(const char* path, struct stat* info) {
    FAIL_WITH(K_STAT, EIO, -1);
    return real_lstat(path, info);
}
int close(int fd) {
    if (should_fail(K_CLOSE)) {
        /* The descriptor is really closed even when failure is reported, as Linux does on EIO, so
           the caller must not close it again. errno is set afterwards because the real close may
           change it. */
        real_close(fd);
        errno = EIO;
        return -1;
    }
    return real_close(fd);
}
int fsync(int fd) {
    FAIL_WITH(K_FSYNC, EIO, -1);
    return real_fsync(fd);
}

int mkdir(const char* path, mode_t mode) {
    FAIL_WITH(K_MKDIR, EIO, -1);
    return real_mkdir(path, mode);
}
int rename(const char* from, const char* to) {
    FAIL_WITH(K_RENAME, EIO, -1);
    return real_rename(from, to);
}
int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
    FAIL_WITH(K_RENAME, EIO, -1);
    return real_renameat2(fromDir, from, toDir, to, flags);
}
int link(const char* from, const char* to) {
    FAIL_WITH(K_LINK, EIO, -1);
    return real_link(from, to);
}
int unlink(const char* path) {
    FAIL_WITH(K_UNLINK, EIO, -1);
    return real_unlink(path);
}
int unlinkat(int dir, const char* path, int flags) {
    FAIL_WITH(K_UNLINK, EIO, -1);
    return real_unlinkat(dir, path, flags);
}
/* Counted once as an unlink, whether the path names a file or a directory. */
int remove(const char* path) {
    FAIL_WITH(K_UNLINK, EIO, -1);
    return real_remove(path);
}

DIR* opendir(const char* path) {
    FAIL_WITH(K_OPENDIR, EIO, NULL);
    return real_opendir(path);
}
DIR* fdopendir(int fd) {
    /* On the injected failure fd stays open and remains the caller's to close. */
    FAIL_WITH(K_OPENDIR, EIO, NULL);
    return real_fdopendir(fd);
}
struct dirent* readdir(DIR* dir) {
    /* NULL also marks the end of a directory, so only errno tells the two apart. The call that
       finds the end counts too: three entries take four calls. */
    FAIL_WITH(K_READDIR, EIO, NULL);
    return real_readdir(dir);
}
struct dirent64* readdir64(DIR* dir) {
    /* The cast relies on both structures having the same layout, as they do on 64-bit glibc. */
    return (struct dirent64*)readdir(dir);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*), void* argument) {
    /* Like posix_memalign, this returns the error number itself. No thread exists then and *thread
       is not set, so there is nothing to join. */
    if (should_fail(K_THREAD)) return EAGAIN;
    return real_pthread_create(thread, attributes, start, argument);
}
