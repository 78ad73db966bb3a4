// Fault injection for end-to-end tests of the launcher binary, loaded with LD_PRELOAD. Each fault
// is switched on by an environment variable; without them every call passes straight through.
//
//   PELWINTER_FAULT_KILL_AT_LOG=text   SIGKILL the process right after the n-th write() whose data
//   PELWINTER_FAULT_KILL_AT_COUNT=n    contains text (n defaults to 1). Log lines are written and
//                                      flushed as they are made, so this stops the run exactly at a
//                                      logged step: after the line, before whatever follows it.
//   PELWINTER_FAULT_RENAME_FROM=suffix rename(), renameat() and renameat2() of a path ending in
//   PELWINTER_FAULT_RENAME_TIMES=n     suffix fail with EBUSY, the first n times (default: always).
//   PELWINTER_FAULT_WRITE_PATH=text    write(), pwrite(), fwrite() and copy_file_range() into a file
//                                      whose path contains text fail with ENOSPC, as on a full disk.
//   PELWINTER_FAULT_SLOW_PATH=text     write() and fwrite() into a file whose path contains text wait
//   PELWINTER_FAULT_SLOW_MSECS=n       n milliseconds first, as on a slow disk.
//   PELWINTER_FAULT_KILL_AT_PATH=[op:]text  SIGKILL the process right before the n-th file-system
//   PELWINTER_FAULT_KILL_AT_PATH_COUNT=n    operation on a path that contains text (n defaults to 1):
//                                      op is one of rename, unlink, rmdir, mkdir, link, open (files
//                                      opened to be created or written); without op any of them
//                                      counts. A rename counts when either of its paths matches.
//   PELWINTER_FAULT_KILL_AT_UNLINK=text SIGKILL the process right after the n-th successful unlink()
//   PELWINTER_FAULT_KILL_AT_UNLINK_COUNT=n or unlinkat() of a path containing text (n defaults to 1):
//                                      in the middle of removing a folder.
//   PELWINTER_FAULT_REFUSE_LINKS=text  link() and linkat() of a new path containing text fail with
//                                      EPERM, as on vfat and exFAT.
//   PELWINTER_FAULT_REFUSE_REMOVE=text unlink(), unlinkat() and rmdir() of a path containing text fail
//   PELWINTER_FAULT_REFUSE_REMOVE_TIMES=n with EBUSY, the first n times (default: always).
//   PELWINTER_FAULT_HOLD_AT_PATH=[op:]text  right before the n-th file-system operation on a path that
//   PELWINTER_FAULT_HOLD_AT_PATH_COUNT=n    contains text (counted as for KILL_AT_PATH), create the file
//   PELWINTER_FAULT_HOLD_FILE=path          path and wait until it is removed (60 s at most): the test
//                                      sees the run stand at that step, acts, and lets it go on.
//                                      The op read (files opened only for reading) counts only for
//                                      a hold point that names it.
//   PELWINTER_FAULT_HOLD_THEN_AT_PATH=[op:]text  a second hold point, with the same hold file, counted
//   PELWINTER_FAULT_HOLD_THEN_AT_PATH_COUNT=n    only once the first hold was let go: the test acts at
//                                      one step and undoes it at a later one.
//   PELWINTER_FAULT_HOLD_AT_PATH=opendir:text  the same hold right before an openat() of a folder
//                                      (O_DIRECTORY) whose path contains text: a removal stands there
//                                      after every look at the folder by name and before it opens it.
//                                      The op opendir counts only for a hold point that names it.
//   PELWINTER_FAULT_HOLD_AT_PATH=opendir-refused:text  the same hold right after such an openat() was
//                                      refused for want of permission (EACCES), before whatever the
//                                      program does about it.
//
// An unlinkat() relative to an open folder is matched by that folder's path as the kernel names it now,
// followed by the name removed; so is the new name of a linkat() relative to an open folder. A removal lists a folder
// before it removes the first of its entries, so "unlink:folder/" holds (or kills) a run between a folder's listing and
// the removal of its entries.
//
// The variables, LD_PRELOAD among them, are removed from the environment at load, so programs the
// launcher starts (the game) run without the faults.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static char* killText;
static long killCount = 1;
static atomic_long killSeen;
static char* renameFrom;
static int renameLimited;
static atomic_long renameFailuresLeft;
static char* writePath;
static char* slowPath;
static long slowMSecs;
static char* killPathOp;
static char* killPathText;
static long killPathCount = 1;
static atomic_long killPathSeen;
static char* unlinkText;
static long unlinkCount = 1;
static atomic_long unlinkSeen;
static char* refuseLinks;
static char* refuseRemove;
static int refuseRemoveLimited;
static atomic_long refuseRemoveLeft;
static char* holdPathOp;
static char* holdPathText;
static long holdPathCount = 1;
static atomic_long holdPathSeen;
static char* holdFile;
static char* holdThenOp;
static char* holdThenText;
static long holdThenCount = 1;
static atomic_long holdThenSeen;
static atomic_int holdPassed;

static void killBeforePathOp(const char* op, const char* path, const char* path2);
static void holdBeforeRead(const char* path);

static char* takeEnv(const char* name)
{
    const char* value = getenv(name);
    char* copy = value && *value ? strdup(value) : NULL;
    unsetenv(name);
    return copy;
}

// A point "[op:]text" in variable name, and its count in name_COUNT.
static void takePathPoint(const char* name, char** op, char** text, long* count)
{
    *text = takeEnv(name);
    char* colon = *text ? strchr(*text, ':') : NULL;
    if (colon) {
        *colon = '\0';
        *op = *text;
        *text = colon + 1;
    }
    char countName[64];
    snprintf(countName, sizeof countName, "%s_COUNT", name);
    char* value = takeEnv(countName);
    if (value)
        *count = atol(value);
    free(value);
}

__attribute__((constructor)) static void loadFaults(void)
{
    killText = takeEnv("PELWINTER_FAULT_KILL_AT_LOG");
    char* count = takeEnv("PELWINTER_FAULT_KILL_AT_COUNT");
    if (count)
        killCount = atol(count);
    renameFrom = takeEnv("PELWINTER_FAULT_RENAME_FROM");
    char* times = takeEnv("PELWINTER_FAULT_RENAME_TIMES");
    if (times) {
        renameLimited = 1;
        renameFailuresLeft = atol(times);
    }
    writePath = takeEnv("PELWINTER_FAULT_WRITE_PATH");
    slowPath = takeEnv("PELWINTER_FAULT_SLOW_PATH");
    char* msecs = takeEnv("PELWINTER_FAULT_SLOW_MSECS");
    if (msecs)
        slowMSecs = atol(msecs);
    takePathPoint("PELWINTER_FAULT_KILL_AT_PATH", &killPathOp, &killPathText, &killPathCount);
    unlinkText = takeEnv("PELWINTER_FAULT_KILL_AT_UNLINK");
    char* unlinks = takeEnv("PELWINTER_FAULT_KILL_AT_UNLINK_COUNT");
    if (unlinks)
        unlinkCount = atol(unlinks);
    free(unlinks);
    refuseLinks = takeEnv("PELWINTER_FAULT_REFUSE_LINKS");
    refuseRemove = takeEnv("PELWINTER_FAULT_REFUSE_REMOVE");
    char* removeTimes = takeEnv("PELWINTER_FAULT_REFUSE_REMOVE_TIMES");
    if (removeTimes) {
        refuseRemoveLimited = 1;
        refuseRemoveLeft = atol(removeTimes);
    }
    free(removeTimes);
    takePathPoint("PELWINTER_FAULT_HOLD_AT_PATH", &holdPathOp, &holdPathText, &holdPathCount);
    takePathPoint("PELWINTER_FAULT_HOLD_THEN_AT_PATH", &holdThenOp, &holdThenText, &holdThenCount);
    holdFile = takeEnv("PELWINTER_FAULT_HOLD_FILE");
    free(count);
    free(times);
    free(msecs);
    unsetenv("LD_PRELOAD");
}

static void* next(const char* name)
{
    return dlsym(RTLD_NEXT, name);
}

static int pathContains(int fd, const char* text)
{
    if (!text || fd < 0)
        return 0;
    char link[64];
    char path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, path, sizeof path - 1);
    if (length <= 0)
        return 0;
    path[length] = '\0';
    return strstr(path, text) != NULL;
}

// Whether a write into fd must fail; waits first where the disk is to be slow.
static int failsWrite(int fd)
{
    if (slowMSecs > 0 && pathContains(fd, slowPath))
        usleep((useconds_t)(slowMSecs * 1000));
    return pathContains(fd, writePath);
}

static void killAfter(const void* data, size_t size)
{
    if (killText && size > 0 && memmem(data, size, killText, strlen(killText)) &&
        atomic_fetch_add(&killSeen, 1) + 1 == killCount)
        kill(getpid(), SIGKILL);
}

ssize_t write(int fd, const void* data, size_t size)
{
    static ssize_t (*real)(int, const void*, size_t);
    if (!real)
        real = (ssize_t(*)(int, const void*, size_t))next("write");
    if (failsWrite(fd)) {
        errno = ENOSPC;
        return -1;
    }
    const ssize_t written = real(fd, data, size);
    killAfter(data, size);
    return written;
}

size_t fwrite(const void* data, size_t size, size_t count, FILE* stream)
{
    static size_t (*real)(const void*, size_t, size_t, FILE*);
    if (!real)
        real = (size_t(*)(const void*, size_t, size_t, FILE*))next("fwrite");
    if (failsWrite(fileno(stream))) {
        errno = ENOSPC;
        return 0;
    }
    return real(data, size, count, stream);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset)
{
    static ssize_t (*real)(int, const void*, size_t, off_t);
    if (!real)
        real = (ssize_t(*)(int, const void*, size_t, off_t))next("pwrite");
    if (failsWrite(fd)) {
        errno = ENOSPC;
        return -1;
    }
    return real(fd, data, size, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset)
{
    return pwrite(fd, data, size, offset);
}

ssize_t copy_file_range(int in, loff_t* inOffset, int out, loff_t* outOffset, size_t size, unsigned int flags)
{
    static ssize_t (*real)(int, loff_t*, int, loff_t*, size_t, unsigned int);
    if (!real)
        real = (ssize_t(*)(int, loff_t*, int, loff_t*, size_t, unsigned int))next("copy_file_range");
    if (failsWrite(out)) {
        errno = ENOSPC;
        return -1;
    }
    return real(in, inOffset, out, outOffset, size, flags);
}

// Whether a failure that may be limited to n times is still due, counting it.
static int takeFailure(int limited, atomic_long* left)
{
    if (!limited)
        return 1;
    long now = atomic_load(left);
    while (now > 0 && !atomic_compare_exchange_weak(left, &now, now - 1)) {
    }
    return now > 0;
}

static int failsRename(const char* from)
{
    if (!renameFrom || !from)
        return 0;
    const size_t length = strlen(from);
    const size_t suffix = strlen(renameFrom);
    if (length < suffix || strcmp(from + length - suffix, renameFrom) != 0)
        return 0;
    return takeFailure(renameLimited, &renameFailuresLeft);
}

int rename(const char* from, const char* to)
{
    static int (*real)(const char*, const char*);
    if (!real)
        real = (int (*)(const char*, const char*))next("rename");
    killBeforePathOp("rename", from, to);
    if (failsRename(from)) {
        errno = EBUSY;
        return -1;
    }
    return real(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to)
{
    static int (*real)(int, const char*, int, const char*);
    if (!real)
        real = (int (*)(int, const char*, int, const char*))next("renameat");
    killBeforePathOp("rename", from, to);
    if (failsRename(from)) {
        errno = EBUSY;
        return -1;
    }
    return real(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags)
{
    static int (*real)(int, const char*, int, const char*, unsigned int);
    if (!real)
        real = (int (*)(int, const char*, int, const char*, unsigned int))next("renameat2");
    killBeforePathOp("rename", from, to);
    if (failsRename(from)) {
        errno = EBUSY;
        return -1;
    }
    return real(fromDir, from, toDir, to, flags);
}

// Whether an operation of kind op on path (or path2) is the n-th that matches a point's kind and text.
static int isPathPointReached(const char* pointOp, const char* pointText, long count, atomic_long* seen, const char* op,
                              const char* path, const char* path2)
{
    if (!pointText || (pointOp && strcmp(pointOp, op) != 0))
        return 0;
    const int matches = (path && strstr(path, pointText)) || (path2 && strstr(path2, pointText));
    return matches && atomic_fetch_add(seen, 1) + 1 == count;
}

static void standAtHold(void);

// Stands still before the n-th matching operation until the test removes the hold file it made.
static void holdBeforePathOp(const char* op, const char* path, const char* path2)
{
    if (!holdFile || !isPathPointReached(holdPathOp, holdPathText, holdPathCount, &holdPathSeen, op, path, path2))
        return;
    standAtHold();
    atomic_store(&holdPassed, 1);
}

// Makes the hold file and waits until the test removes it (60 s at most).
static void standAtHold(void)
{
    static int (*realOpen)(const char*, int, ...);
    if (!realOpen)
        realOpen = (int (*)(const char*, int, ...))next("open");
    const int fd = realOpen(holdFile, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    close(fd);
    for (int waited = 0; waited < 30000 && access(holdFile, F_OK) == 0; ++waited)
        usleep(2000);
}

// Stands still at the second hold point as at the first: before the n-th matching operation after the first
// hold was let go, until the test removes the hold file again.
static void holdThenBeforePathOp(const char* op, const char* path, const char* path2)
{
    if (!holdFile || !atomic_load(&holdPassed) ||
        !isPathPointReached(holdThenOp, holdThenText, holdThenCount, &holdThenSeen, op, path, path2))
        return;
    standAtHold();
}

// Kills the process before an operation of kind op on path (or path2) when it is the n-th that matches.
static void killBeforePathOp(const char* op, const char* path, const char* path2)
{
    holdBeforePathOp(op, path, path2);
    holdThenBeforePathOp(op, path, path2);
    if (isPathPointReached(killPathOp, killPathText, killPathCount, &killPathSeen, op, path, path2))
        kill(getpid(), SIGKILL);
}

static void killAfterUnlink(int result, const char* path)
{
    if (result == 0 && unlinkText && path && strstr(path, unlinkText) &&
        atomic_fetch_add(&unlinkSeen, 1) + 1 == unlinkCount)
        kill(getpid(), SIGKILL);
}

// A link to a matching new path is refused as on a file system without hard links.
static int refusesLink(const char* to)
{
    if (refuseLinks && to && strstr(to, refuseLinks)) {
        errno = EPERM;
        return 1;
    }
    return 0;
}

// Whether a removal of path must fail, as when a file system holds it busy.
static int refusesRemove(const char* path)
{
    if (!refuseRemove || !path || !strstr(path, refuseRemove) || !takeFailure(refuseRemoveLimited, &refuseRemoveLeft))
        return 0;
    errno = EBUSY;
    return 1;
}

int unlink(const char* path)
{
    static int (*real)(const char*);
    if (!real)
        real = (int (*)(const char*))next("unlink");
    killBeforePathOp("unlink", path, NULL);
    if (refusesRemove(path))
        return -1;
    const int result = real(path);
    killAfterUnlink(result, path);
    return result;
}

// Where name, relative to the open folder dir, is: the folder's path as the kernel names it now and the
// name, or name as given when it needs no folder or the folder's path can't be read.
static const char* folderPathAt(int dir, const char* name, char* buffer, size_t size)
{
    if (dir == AT_FDCWD || !name || name[0] == '/')
        return name;
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
    const ssize_t length = readlink(link, buffer, size - 1);
    if (length <= 0 || (size_t)length + 1 + strlen(name) >= size)
        return name;
    snprintf(buffer + length, size - (size_t)length, "/%s", name);
    return buffer;
}

// The same, looked up only while a fault may match a removal.
static const char* pathAt(int dir, const char* name, char* buffer, size_t size)
{
    if (!(killPathText || holdPathText || unlinkText || refuseRemove))
        return name;
    return folderPathAt(dir, name, buffer, size);
}

int unlinkat(int dir, const char* name, int flags)
{
    static int (*real)(int, const char*, int);
    if (!real)
        real = (int (*)(int, const char*, int))next("unlinkat");
    char buffer[4096];
    const char* path = pathAt(dir, name, buffer, sizeof buffer);
    killBeforePathOp((flags & AT_REMOVEDIR) ? "rmdir" : "unlink", path, NULL);
    if (refusesRemove(path))
        return -1;
    const int result = real(dir, name, flags);
    killAfterUnlink(result, path);
    return result;
}

int rmdir(const char* path)
{
    static int (*real)(const char*);
    if (!real)
        real = (int (*)(const char*))next("rmdir");
    killBeforePathOp("rmdir", path, NULL);
    if (refusesRemove(path))
        return -1;
    return real(path);
}

int mkdir(const char* path, mode_t mode)
{
    static int (*real)(const char*, mode_t);
    if (!real)
        real = (int (*)(const char*, mode_t))next("mkdir");
    killBeforePathOp("mkdir", path, NULL);
    return real(path, mode);
}

// Where the new name of a linkat() relative to the open folder toDir is, looked up only while a fault may
// match a link.
static const char* linkedPathAt(int toDir, const char* to, char* buffer, size_t size)
{
    if (!(killPathText || holdPathText || holdThenText || refuseLinks))
        return to;
    return folderPathAt(toDir, to, buffer, size);
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags)
{
    static int (*real)(int, const char*, int, const char*, int);
    if (!real)
        real = (int (*)(int, const char*, int, const char*, int))next("linkat");
    char buffer[4096];
    const char* path = linkedPathAt(toDir, to, buffer, sizeof buffer);
    killBeforePathOp("link", path, NULL);
    if (refusesLink(path))
        return -1;
    return real(fromDir, from, toDir, to, flags);
}

int link(const char* from, const char* to)
{
    static int (*real)(const char*, const char*);
    if (!real)
        real = (int (*)(const char*, const char*))next("link");
    killBeforePathOp("link", to, NULL);
    if (refusesLink(to))
        return -1;
    return real(from, to);
}

static int opensForWriting(int flags)
{
    return (flags & (O_CREAT | O_WRONLY | O_RDWR)) != 0;
}

// Whether open() was given a mode argument.
static int takesMode(int flags)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

int open(const char* path, int flags, ...)
{
    static int (*real)(const char*, int, ...);
    if (!real)
        real = (int (*)(const char*, int, ...))next("open");
    va_list args;
    va_start(args, flags);
    const mode_t mode = takesMode(flags) ? (mode_t)va_arg(args, int) : 0;
    va_end(args);
    if (opensForWriting(flags))
        killBeforePathOp("open", path, NULL);
    else
        holdBeforeRead(path);
    return real(path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = takesMode(flags) ? (mode_t)va_arg(args, int) : 0;
    va_end(args);
    return open(path, flags, mode);
}

static FILE* openStream(FILE* (*real)(const char*, const char*), const char* path, const char* mode)
{
    if (mode && (strchr(mode, 'w') || strchr(mode, 'a') || strchr(mode, '+')))
        killBeforePathOp("open", path, NULL);
    else
        holdBeforeRead(path);
    return real(path, mode);
}

FILE* fopen(const char* path, const char* mode)
{
    static FILE* (*real)(const char*, const char*);
    if (!real)
        real = (FILE * (*)(const char*, const char*)) next("fopen");
    return openStream(real, path, mode);
}

FILE* fopen64(const char* path, const char* mode)
{
    static FILE* (*real)(const char*, const char*);
    if (!real)
        real = (FILE * (*)(const char*, const char*)) next("fopen64");
    return openStream(real, path, mode);
}

// A file opened only for reading counts for a hold point "read:text" alone: such opens are far more
// numerous than the changes the other points count, and a point without op never meant them.
static void holdBeforeRead(const char* path)
{
    if (holdPathOp && strcmp(holdPathOp, "read") == 0)
        holdBeforePathOp("read", path, NULL);
}

// A folder opened relative to an open folder counts for the hold points "opendir:text" and
// "opendir-refused:text" alone, matched by the path pathAt gives it.
int openat(int dir, const char* name, int flags, ...)
{
    static int (*real)(int, const char*, int, ...);
    if (!real)
        real = (int (*)(int, const char*, int, ...))next("openat");
    va_list args;
    va_start(args, flags);
    const mode_t mode = takesMode(flags) ? (mode_t)va_arg(args, int) : 0;
    va_end(args);
    const int holds = (flags & O_DIRECTORY) && holdPathOp;
    char buffer[4096];
    if (holds && strcmp(holdPathOp, "opendir") == 0)
        holdBeforePathOp("opendir", pathAt(dir, name, buffer, sizeof buffer), NULL);
    const int fd = real(dir, name, flags, mode);
    if (fd < 0 && errno == EACCES && holds && strcmp(holdPathOp, "opendir-refused") == 0) {
        holdBeforePathOp("opendir-refused", pathAt(dir, name, buffer, sizeof buffer), NULL);
        errno = EACCES;
    }
    return fd;
}

int openat64(int dir, const char* name, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = takesMode(flags) ? (mode_t)va_arg(args, int) : 0;
    va_end(args);
    return openat(dir, name, flags, mode);
}
