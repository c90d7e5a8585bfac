// Preloaded into a program under test: just before the program first opens VELMORA_SWAP_PATH,
// the item there trades places with VELMORA_SWAP_WITH (a rename with exchange), as another
// process could make it between the program's look at the item and its open.
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static atomic_int swapped;

static void swapBefore(const char* path) {
    const char* target = getenv("VELMORA_SWAP_PATH");
    const char* with = getenv("VELMORA_SWAP_WITH");
    if (path && target && with && strcmp(path, target) == 0 && !atomic_exchange(&swapped, 1)) {
        renameat2(AT_FDCWD, with, AT_FDCWD, target, RENAME_EXCHANGE);
    }
}

// The open itself, as the C library makes it.
static int forward(const char* path, int flags, va_list arguments) {
    int mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(arguments, int) : 0;
    swapBefore(path);
    return (int)syscall(SYS_openat, AT_FDCWD, path, flags, mode);
}

int open(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    int fd = forward(path, flags, arguments);
    va_end(arguments);
    return fd;
}

int open64(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    int fd = forward(path, flags, arguments);
    va_end(arguments);
    return fd;
}
