// Memory that can't be had, for tests of what the launcher's code does without it; loaded with
// LD_PRELOAD. Without its variables every call passes straight through.
//
//   PELWINTER_FAULT_MEMORY_AT=n        the n-th request for memory that counts fails (mmap() with
//                                      MAP_FAILED, the others with NULL, errno ENOMEM).
//   PELWINTER_FAULT_MEMORY_STAYS=1     and so does every one that counts after it, as in a process
//                                      that has reached its limit.
//   PELWINTER_FAULT_MEMORY_BYTES=b     the least a malloc() counts with (default 65536).
//   PELWINTER_FAULT_MEMORY_THREADS=all requests of every thread count, not only the main thread's:
//                                      with b above what Qt's network thread asks for (its reads), for
//                                      the large requests of the launcher's other threads.
//
// Counted are the requests of the process's main thread, from its first anonymous mmap() of data on
// (the launcher maps nothing itself before the first block of a download kept in memory): each such
// mmap() (not executable: a regular expression compiler's code pages do without), and each malloc(),
// calloc(), realloc(), posix_memalign(), aligned_alloc() and memalign() of at least
// PELWINTER_FAULT_MEMORY_BYTES. The launcher's own large requests are thus counted, and the small ones
// every library makes all the time are not, nor anything of Qt's network thread.
//
// Under AddressSanitizer the sanitizer's run-time must let this module come first: set
// ASAN_OPTIONS=verify_asan_link_order=0. Requests that pass go on to the sanitizer's allocator.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

static long failAt;
static int failStays;
static int allThreads;
static size_t leastBytes = 65536;
static atomic_int counting;
static atomic_long counted;

static void* (*realMalloc)(size_t);
static void* (*realCalloc)(size_t, size_t);
static void* (*realRealloc)(void*, size_t);
static int (*realPosixMemalign)(void**, size_t, size_t);
static void* (*realAlignedAlloc)(size_t, size_t);
static void* (*realMemalign)(size_t, size_t);
static void* (*realMmap)(void*, size_t, int, int, int, off_t);

// getenv() and atol() allocate nothing, so the variables can be read before anything else runs.
__attribute__((constructor)) static void loadMemoryFaults(void)
{
    const char* at = getenv("PELWINTER_FAULT_MEMORY_AT");
    failAt = at ? atol(at) : 0;
    const char* stays = getenv("PELWINTER_FAULT_MEMORY_STAYS");
    failStays = stays && *stays == '1';
    const char* bytes = getenv("PELWINTER_FAULT_MEMORY_BYTES");
    if (bytes)
        leastBytes = (size_t)atol(bytes);
    const char* threads = getenv("PELWINTER_FAULT_MEMORY_THREADS");
    allThreads = threads && strcmp(threads, "all") == 0;
}

static int onMainThread(void)
{
    return syscall(SYS_gettid) == getpid();
}

// Whether this request is to fail: one that counts, at or (staying) after the n-th.
static int failsRequest(int anonymousMapping, size_t bytes)
{
    if (failAt <= 0 || (!allThreads && !onMainThread()))
        return 0;
    if (anonymousMapping)
        atomic_store(&counting, 1);
    else if (bytes < leastBytes || !atomic_load(&counting))
        return 0;
    const long n = atomic_fetch_add(&counted, 1) + 1;
    if (n == failAt || (failStays && n > failAt)) {
        errno = ENOMEM;
        return 1;
    }
    return 0;
}

// dlsym() itself allocates nothing when it finds the symbol, so the lookups can't recurse.
#define NEXT(real, name)                                                                                               \
    do {                                                                                                               \
        if (!real)                                                                                                     \
            *(void**)&real = dlsym(RTLD_NEXT, name);                                                                   \
    } while (0)

void* malloc(size_t size)
{
    NEXT(realMalloc, "malloc");
    return failsRequest(0, size) ? NULL : realMalloc(size);
}

void* calloc(size_t count, size_t size)
{
    NEXT(realCalloc, "calloc");
    return failsRequest(0, count * size) ? NULL : realCalloc(count, size);
}

void* realloc(void* old, size_t size)
{
    NEXT(realRealloc, "realloc");
    return failsRequest(0, size) ? NULL : realRealloc(old, size);
}

int posix_memalign(void** out, size_t alignment, size_t size)
{
    NEXT(realPosixMemalign, "posix_memalign");
    return failsRequest(0, size) ? ENOMEM : realPosixMemalign(out, alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size)
{
    NEXT(realAlignedAlloc, "aligned_alloc");
    return failsRequest(0, size) ? NULL : realAlignedAlloc(alignment, size);
}

void* memalign(size_t alignment, size_t size)
{
    NEXT(realMemalign, "memalign");
    return failsRequest(0, size) ? NULL : realMemalign(alignment, size);
}

void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset)
{
    NEXT(realMmap, "mmap");
    if ((flags & MAP_ANONYMOUS) && !(protection & PROT_EXEC) && failsRequest(1, length))
        return MAP_FAILED;
    return realMmap(address, length, protection, flags, fd, offset);
}

void* mmap64(void* address, size_t length, int protection, int flags, int fd, off_t offset)
{
    return mmap(address, length, protection, flags, fd, offset);
}
