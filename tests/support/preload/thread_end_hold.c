// Holds the ends of the launcher's threads for its end-to-end tests, loaded with LD_PRELOAD.
//
//   PELWINTER_HOLD_THREAD_ENDS_TO_KEY=n  Every thread started after load waits at its end, before the
//                                        destructors of its thread-specific data (which run after
//                                        whoever waited for the thread was told that it finished),
//                                        until the process deletes a thread-specific key for the n-th
//                                        time, as libraries do when they clean up in their exit
//                                        handlers. That deletion then waits until the held threads'
//                                        destructors have all run: the clean-up meets threads that are
//                                        still ending at that step, as it may under load, every time.
//                                        A thread that another one joins (pthread_join) is not held:
//                                        its joiner waits for its destructors anyway.
//
// The variable and LD_PRELOAD are removed from the environment at load, so programs the launcher
// starts (the game) run without the hold. Nothing waits longer than ten seconds.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <unistd.h>

enum
{
    boundMSecs = 10000,
    stepMSecs = 2,
};

static long holdToKey; // 0: nothing is held
static pthread_key_t endKey;
static atomic_long deletions;
static atomic_int released;
static atomic_long ending; // threads that reached their end
static atomic_long ended;  // those of them whose destructors have all run

// A thread started after load. Its value of endKey is this while it runs, and endingRound2 once its
// first round of destructors has run.
struct Thread
{
    pthread_t id;
    atomic_int joined;
    struct Thread* next;
};
static char endingRound2;
static pthread_mutex_t threadsLock = PTHREAD_MUTEX_INITIALIZER;
static struct Thread* threads; // never freed: a thread may be joined after it has ended

static void waitUntilReleased(const struct Thread* thread)
{
    for (long waited = 0; !released && !thread->joined && waited < boundMSecs; waited += stepMSecs)
        usleep(stepMSecs * 1000);
}

static void waitUntilAllEnded(void)
{
    for (long waited = 0; ended < ending && waited < boundMSecs; waited += stepMSecs)
        usleep(stepMSecs * 1000);
}

// The destructors of a thread's keys run in rounds, each key in the order of its number; endKey is
// made at load, before the libraries loaded later make theirs, so it comes first in each round. Set
// again in the first round, it is called again in the next one, once the others' have run.
static void threadEnds(void* value)
{
    if (value != &endingRound2) {
        atomic_fetch_add(&ending, 1);
        waitUntilReleased(value);
        pthread_setspecific(endKey, &endingRound2);
        return;
    }
    atomic_fetch_add(&ended, 1);
}

__attribute__((constructor)) static void loadHold(void)
{
    const char* value = getenv("PELWINTER_HOLD_THREAD_ENDS_TO_KEY");
    holdToKey = value ? atol(value) : 0;
    unsetenv("PELWINTER_HOLD_THREAD_ENDS_TO_KEY");
    unsetenv("LD_PRELOAD");
    if (holdToKey > 0 && pthread_key_create(&endKey, threadEnds) != 0)
        holdToKey = 0;
}

struct Start
{
    void* (*routine)(void*);
    void* argument;
    struct Thread* thread;
};

static void* startHeld(void* data)
{
    const struct Start start = *(struct Start*)data;
    free(data);
    pthread_setspecific(endKey, start.thread);
    return start.routine(start.argument);
}

int pthread_join(pthread_t thread, void** result)
{
    static int (*real)(pthread_t, void**);
    if (!real)
        real = (int (*)(pthread_t, void**))dlsym(RTLD_NEXT, "pthread_join");
    pthread_mutex_lock(&threadsLock);
    for (struct Thread* held = threads; held; held = held->next) {
        if (pthread_equal(held->id, thread))
            held->joined = 1;
    }
    pthread_mutex_unlock(&threadsLock);
    return real(thread, result);
}

// The thread is listed by its creator, before anyone can join it.
int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*), void* argument)
{
    static int (*real)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    if (!real)
        real = (int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*))dlsym(RTLD_NEXT, "pthread_create");
    struct Start* start = holdToKey > 0 ? malloc(sizeof *start) : NULL;
    struct Thread* held = start ? calloc(1, sizeof *held) : NULL;
    if (!held) {
        free(start);
        return real(thread, attributes, routine, argument);
    }
    start->routine = routine;
    start->argument = argument;
    start->thread = held;
    pthread_mutex_lock(&threadsLock);
    const int result = real(thread, attributes, startHeld, start);
    if (result == 0) {
        held->id = *thread;
        held->next = threads;
        threads = held;
    }
    pthread_mutex_unlock(&threadsLock);
    if (result != 0) {
        free(start);
        free(held);
    }
    return result;
}

int pthread_key_delete(pthread_key_t key)
{
    static int (*real)(pthread_key_t);
    if (!real)
        real = (int (*)(pthread_key_t))dlsym(RTLD_NEXT, "pthread_key_delete");
    if (holdToKey > 0 && atomic_fetch_add(&deletions, 1) + 1 == holdToKey) {
        released = 1;
        waitUntilAllEnded();
    }
    return real(key);
}
