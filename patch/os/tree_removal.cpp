#include "patch/os/tree_removal.h"

#include "patch/os/file_services.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
// The first entry a removal could not remove, and the system's error.
struct RemoveFailure
{
    std::string path;
    int error = 0;
};

BOOL removeFailed(RemoveFailure* failure, const std::string& path, int error)
{
    failure->path = path;
    failure->error = error;
    return 0;
}

// Whether the folder name of atFd (known from lstat as info, in a folder of device parentDevice) is the root
// of a mount. A removal never goes into one: it would delete what another file system holds, and a bind
// mount of a folder of the same disk even has the same device number. Where the kernel can tell neither a
// mount root nor a mount id, a device number other than the parent's is all there is to go by.
bool isMountRoot(int atFd, const char* name, const struct stat& info, dev_t parentDevice)
{
    struct statx mount;
    if (statx(atFd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_MNT_ID, &mount) == 0) {
        if (mount.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT)
            return (mount.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
        struct statx parent;
        const std::string up = std::string(name) + "/..";
        if ((mount.stx_mask & STATX_MNT_ID) &&
            statx(atFd, up.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_MNT_ID, &parent) == 0 &&
            (parent.stx_mask & STATX_MNT_ID))
            return parent.stx_mnt_id != mount.stx_mnt_id;
    }
    return info.st_dev != parentDevice;
}

// Opens the folder name of parentFd (known from lstat as info) to empty it. A folder of the running user's
// own that the user may not read, search or write is given those bits first: it is about to go, and a
// folder left behind because of its mode would refuse every later run.
int openFolderToEmpty(int parentFd, const char* name, const struct stat& info, const std::string& path,
                      RemoveFailure* failure)
{
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(parentFd, name, flags);
    if (fd < 0 && errno == EACCES && info.st_uid == geteuid() &&
        fchmodat(parentFd, name, (info.st_mode & 07777) | S_IRWXU, 0) == 0)
        fd = openat(parentFd, name, flags);
    if (fd < 0) {
        removeFailed(failure, path, errno);
        return -1;
    }
    struct stat opened;
    if (fstat(fd, &opened) != 0) {
        removeFailed(failure, path, errno);
        close(fd);
        return -1;
    }
    if (opened.st_uid == geteuid() && (opened.st_mode & S_IRWXU) != S_IRWXU)
        fchmod(fd, (opened.st_mode & 07777) | S_IRWXU); // should it fail, the removals below say why
    return fd;
}

BOOL emptyFolder(int fd, std::string& path, dev_t device, RemoveFailure* failure);

// Removes the entry name of the open folder parentFd (on parentDevice), a folder with everything in it; path
// names the entry in lines, and is given back as it came. Every step goes from the open folder the entry was found in,
// never by a path looked up again: a folder renamed away and replaced by a link meanwhile only ever has its own entries
// removed, never those of where the link leads.
BOOL removeEntryAt(int parentFd, const char* name, std::string& path, dev_t parentDevice, RemoveFailure* failure)
{
    struct stat info;
    if (fstatat(parentFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT || removeFailed(failure, path, errno);
    if (S_ISDIR(info.st_mode)) {
        if (isMountRoot(parentFd, name, info, parentDevice))
            return removeFailed(failure, path, EBUSY);
        const int fd = openFolderToEmpty(parentFd, name, info, path, failure);
        if (fd < 0)
            return 0;
        const BOOL emptied = emptyFolder(fd, path, info.st_dev, failure);
        close(fd);
        if (!emptied)
            return 0;
    }
    if (unlinkat(parentFd, name, S_ISDIR(info.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
        return removeFailed(failure, path, errno);
    return 1;
}

// Removes everything in the open folder fd (named path, on device), never following a link nor entering
// a mount: the first mount point met fails the removal, named, with nothing of it touched. The whole listing
// is read before anything goes, so no removal can make the reading skip an entry. Each entry's name is put
// after path for the moment it is removed, and taken off again.
BOOL emptyFolder(int fd, std::string& path, dev_t device, RemoveFailure* failure)
{
    const int listFd = dup(fd);
    DIR* dir = listFd < 0 ? 0 : fdopendir(listFd);
    if (!dir) {
        const int error = errno;
        if (listFd >= 0)
            close(listFd);
        return removeFailed(failure, path, error);
    }
    std::vector<std::string> names;
    errno = 0;
    while (struct dirent* entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    }
    const int readErrno = errno;
    closedir(dir);
    if (readErrno != 0)
        return removeFailed(failure, path, readErrno);
    const size_t length = path.size();
    for (const std::string& name : names) {
        path.append(1, '/').append(name);
        const BOOL removed = removeEntryAt(fd, name.c_str(), path, device, failure);
        path.resize(length);
        if (!removed)
            return 0;
    }
    return 1;
}

// Removes path and everything below it, saying nothing; a failure names the first entry it could not remove.
// The last name of path is removed from its open parent folder, as every entry below it is.
BOOL removeTree(const char* path, RemoveFailure* failure)
{
    std::string parent = path;
    while (parent.size() > 1 && parent.back() == '/')
        parent.pop_back();
    const size_t slash = parent.rfind('/');
    std::string name = parent;
    int parentFd = AT_FDCWD;
    if (slash != std::string::npos && slash + 1 < parent.size()) {
        name = parent.substr(slash + 1);
        parent.resize(slash == 0 ? 1 : slash);
        parentFd = open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (parentFd < 0)
            return errno == ENOENT || removeFailed(failure, path, errno);
    }
    struct stat info;
    std::string named = path;
    BOOL removed = 1;
    if (fstatat(parentFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        removed = errno == ENOENT || removeFailed(failure, path, errno);
    else // a mount point is told from the folder itself here, its parent's device aside
        removed = removeEntryAt(parentFd, name.c_str(), named, info.st_dev, failure);
    if (parentFd >= 0)
        close(parentFd);
    return removed;
}
} // namespace

BOOL dpatch_removeTree(const char* path)
{
    RemoveFailure failure;
    const BOOL removed = removeTree(path, &failure);
    if (!removed)
        dpatch_printOsError("can't remove", failure.path.c_str(), 0, failure.error);
    return removed;
}

BOOL dpatch_removeTreeQuietly(const char* path)
{
    RemoveFailure failure;
    return removeTree(path, &failure);
}
