// Threads that can't be started, for tests of what the launcher does when the system refuses one (as
// under a tight address-space limit); loaded with LD_PRELOAD. Without its variables every call passes
// straight through.
//
//   PELWINTER_FAULT_THREADS_AFTER=text pthread_create() fails with EAGAIN once a write() whose data
//                                      contains text has been made (a log line: the run's step).
//   PELWINTER_FAULT_THREADS_TIMES=n    only the first n creations after that fail (default: all).
//   PELWINTER_FAULT_THREADS_FROM=main  only creations asked for on the process's main thread count and
//                                      fail: a thread that the main thread starts is then refused
//                                      whatever other threads start meanwhile.
//
// The variables, LD_PRELOAD among them, are removed from the environment at load, so programs the
// launcher starts (the game) run without the fault.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static char* afterText;
static int limited;
static atomic_long failuresLeft;
static atomic_int armed;
static int mainOnly;

static int (*realPthreadCreate)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
static ssize_t (*realWrite)(int, const void*, size_t);

static char* takeEnv(const char* name)
{
    const char* value = getenv(name);
    char* copy = value && *value ? strdup(value) : NULL;
    unsetenv(name);
    return copy;
}

__attribute__((constructor)) static void loadThreadFaults(void)
{
    afterText = takeEnv("PELWINTER_FAULT_THREADS_AFTER");
    char* times = takeEnv("PELWINTER_FAULT_THREADS_TIMES");
    if (times) {
        limited = 1;
        atomic_store(&failuresLeft, atol(times));
        free(times);
    }
    char* from = takeEnv("PELWINTER_FAULT_THREADS_FROM");
    mainOnly = from && strcmp(from, "main") == 0;
    free(from);
    unsetenv("LD_PRELOAD");
}

ssize_t write(int fd, const void* data, size_t size)
{
    if (!realWrite)
        realWrite = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    if (afterText && !atomic_load(&armed) && memmem(data, size, afterText, strlen(afterText)))
        atomic_store(&armed, 1);
    return realWrite(fd, data, size);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg)
{
    if (!realPthreadCreate)
        realPthreadCreate =
            (int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*))dlsym(RTLD_NEXT, "pthread_create");
    if (atomic_load(&armed) && (!mainOnly || gettid() == getpid()) &&
        (!limited || atomic_fetch_sub(&failuresLeft, 1) > 0))
        return EAGAIN;
    return realPthreadCreate(thread, attr, start, arg);
}
