// Preloaded into a program under test: once the program and its libraries are loaded, and
// before its main runs, makes the default stack of a new thread larger than any address space,
// as a stack limit beyond the memory would. Every thread the program then tries to make fails
// with EAGAIN, whoever runs it; its processes are not limited.
#define _GNU_SOURCE
#include <pthread.h>
#include <stddef.h>

__attribute__((constructor)) static void leaveNoRoomForThreads(void) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        return;
    }
    if (pthread_attr_setstacksize(&attributes, (size_t)1 << 50) == 0) {
        pthread_setattr_default_np(&attributes);
    }
    pthread_attr_destroy(&attributes);
}
