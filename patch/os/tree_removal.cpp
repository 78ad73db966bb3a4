#include "patch/os/tree_removal.h"

#include "patch/core/dpatch_log.h"

#include <algorithm>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace
{
// Folders held open at once on the way down. A folder above them is opened again when the removal comes
// back up to it, so a chain of any depth costs no more descriptors than this.
const size_t kOpenFolders = 64;
// Folders nested deeper than this are not entered: what the removal remembers grows with the depth (about
// a hundred bytes a level), and no tree of a game or of the engine comes near it.
const size_t kDeepestFolder = 1000000;
const size_t kListingBytes = 32 * 1024;

const int kOpenFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
const unsigned int kStatxMask = STATX_TYPE | STATX_MODE | STATX_UID | STATX_INO | STATX_MNT_ID;

// The first entry a removal could not remove, and why: the system's error, or else a reason of its own.
struct RemoveFailure
{
    std::string path;
    int error = 0;
    const char* reason = "";

    const char* text() const { return error ? strerror(error) : reason; }
};

// What tells a mount root among a folder's entries: the folder's mount, and its device where the kernel
// tells no mount.
struct MountOf
{
    bool hasMountId = false;
    uint64_t mountId = 0;
    dev_t device = 0;
};

// A folder being emptied.
struct Folder
{
    int fd = -1; // -1 while closed, beyond the folders held open
    dev_t device = 0;
    ino_t inode = 0;
    MountOf mount;           // for its entries
    std::string name;        // in the folder above it
    size_t pathLength = 0;   // of its path, the start of the path of every entry in it
    size_t firstPending = 0; // its entries not removed yet are pending[firstPending...]
};

// An entry listed and not removed yet, of the type the listing gave (DT_UNKNOWN where it gives none).
struct Pending
{
    std::string name;
    unsigned char type;
};

// Whether a folder, as statx saw it through its descriptor, is the root of a mount, compared with the folder
// it was found in. A removal never goes into one: it would delete what another file system holds, and a bind
// mount of a folder of the same disk even has the same device number. Where the kernel can tell neither a
// mount root nor a mount id, a device number other than the parent's is all there is to go by.
bool isMountRoot(const struct statx& folder, const MountOf& above)
{
    if (folder.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT)
        return (folder.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    if ((folder.stx_mask & STATX_MNT_ID) && above.hasMountId)
        return folder.stx_mnt_id != above.mountId;
    return makedev(folder.stx_dev_major, folder.stx_dev_minor) != above.device;
}

MountOf mountOf(const struct statx& folder)
{
    MountOf mount;
    mount.hasMountId = (folder.stx_mask & STATX_MNT_ID) != 0;
    mount.mountId = folder.stx_mnt_id;
    mount.device = makedev(folder.stx_dev_major, folder.stx_dev_minor);
    return mount;
}

bool isFolderNamed(int fd, const Folder& folder)
{
    struct stat info;
    return fstat(fd, &info) == 0 && info.st_dev == folder.device && info.st_ino == folder.inode;
}

// Opens the folder name of atFd that the running user owns but may not read or search, after giving it those
// bits: it is about to go, and a folder left behind because of its mode would refuse every later run. The
// mode is changed on the folder opened without following a link, through its descriptor, never on a name
// looked up again; a folder of another user or a mount's root is left as it is. -1, errno set, when it can't
// be opened so.
int openOwnClosedFolder(int atFd, const char* name, const MountOf& above)
{
    const int pathFd = openat(atFd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (pathFd < 0)
        return -1;
    struct statx found;
    int fd = -1;
    int error = EACCES;
    if (statx(pathFd, "", AT_EMPTY_PATH, kStatxMask, &found) != 0) {
        error = errno;
    } else if (isMountRoot(found, above)) {
        error = EBUSY;
    } else if (found.stx_uid == geteuid()) {
        // a descriptor opened without access takes no fchmod; its name in /proc leads to that very folder
        char byDescriptor[48];
        snprintf(byDescriptor, sizeof byDescriptor, "/proc/self/fd/%d", pathFd);
        if (chmod(byDescriptor, (found.stx_mode & 07777) | S_IRWXU) == 0) {
            fd = openat(pathFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            error = errno;
        }
    }
    close(pathFd);
    errno = error;
    return fd;
}

// Removes one tree, walking it with a stack of its own: the folders from the top one to the one being
// emptied, and every entry listed in them and not removed yet.
class TreeRemover
{
public:
    TreeRemover(const char* path, RemoveFailure* failure) : path(path), failure(failure), listing(kListingBytes) {}
    ~TreeRemover();
    TreeRemover(const TreeRemover&) = delete;
    TreeRemover& operator=(const TreeRemover&) = delete;

    BOOL remove();

private:
    BOOL removeEntry(const Pending& entry);
    BOOL enterFolder(int atFd, MountOf above, const std::string& name);
    BOOL listFolder(int fd);
    BOOL leaveFolder();
    BOOL reopenFromBelow(size_t index, int belowFd);
    BOOL reopenByName(size_t index);
    void keepOpenFoldersBounded();
    BOOL failed(int error, const char* reason = "");

    std::string path; // of the entry at work
    RemoveFailure* failure;
    int topParentFd = AT_FDCWD;
    std::vector<Folder> folders;
    std::vector<Pending> pending;
    size_t firstOpen = 0; // folders[firstOpen...] are open, the ones before it closed
    std::vector<char> listing;
};

TreeRemover::~TreeRemover()
{
    for (const Folder& folder : folders) {
        if (folder.fd >= 0)
            close(folder.fd);
    }
    if (topParentFd >= 0)
        close(topParentFd);
}

BOOL TreeRemover::failed(int error, const char* reason)
{
    failure->path = path;
    failure->error = error;
    failure->reason = reason;
    return 0;
}

// The last name of path is removed from its open parent folder, as every entry below it is.
BOOL TreeRemover::remove()
{
    std::string parent = path;
    while (parent.size() > 1 && parent.back() == '/')
        parent.pop_back();
    const size_t slash = parent.rfind('/');
    std::string name = parent;
    if (slash != std::string::npos && slash + 1 < parent.size()) {
        name = parent.substr(slash + 1);
        parent.resize(slash == 0 ? 1 : slash);
        // by path: the caller's own, whose links the caller follows too (an install kept elsewhere through one)
        topParentFd = open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (topParentFd < 0)
            return errno == ENOENT || failed(errno);
    }
    struct stat info;
    if (fstatat(topParentFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT || failed(errno);
    if (!S_ISDIR(info.st_mode))
        return unlinkat(topParentFd, name.c_str(), 0) == 0 || errno == ENOENT || failed(errno);
    // a mount point is told from the folder itself here, its parent's device aside
    MountOf above;
    struct statx parentInfo;
    if (statx(topParentFd, "", AT_EMPTY_PATH, STATX_MNT_ID, &parentInfo) == 0)
        above = mountOf(parentInfo);
    above.device = info.st_dev;
    if (!enterFolder(topParentFd, above, name))
        return 0;
    while (!folders.empty()) {
        const Folder& in = folders.back();
        if (pending.size() == in.firstPending) {
            if (!leaveFolder())
                return 0;
            continue;
        }
        const Pending entry = std::move(pending.back());
        pending.pop_back();
        path.resize(in.pathLength);
        path.append(1, '/').append(entry.name);
        if (!removeEntry(entry))
            return 0;
    }
    return 1;
}

// Removes an entry of the innermost folder, or enters it when it is a folder. A file goes without a look
// first: unlinkat never follows a link, and refuses a folder.
BOOL TreeRemover::removeEntry(const Pending& entry)
{
    const Folder& in = folders.back();
    if (entry.type != DT_DIR && entry.type != DT_UNKNOWN) {
        if (unlinkat(in.fd, entry.name.c_str(), 0) == 0 || errno == ENOENT)
            return 1;
        if (errno != EISDIR)
            return failed(errno);
        // made a folder since it was listed
    }
    return enterFolder(in.fd, in.mount, entry.name);
}

// Opens the folder name of atFd, never through a link, and checks the folder opened: no mount's root is
// entered, and a folder the user owns is given the bits to empty it. What is no folder (any more) goes as
// what it is. The folder's entries are listed whole before anything goes, so no removal can make the
// reading skip one.
BOOL TreeRemover::enterFolder(int atFd, MountOf above, const std::string& name)
{
    if (folders.size() >= kDeepestFolder)
        return failed(0, "folders nested too deep to remove");
    int fd = openat(atFd, name.c_str(), kOpenFolderFlags);
    if (fd < 0 && errno == EACCES)
        fd = openOwnClosedFolder(atFd, name.c_str(), above);
    if (fd < 0) {
        if (errno == ENOENT)
            return 1;
        if (errno == ENOTDIR || errno == ELOOP)
            return unlinkat(atFd, name.c_str(), 0) == 0 || errno == ENOENT || failed(errno);
        return failed(errno);
    }
    struct statx opened;
    const int error = statx(fd, "", AT_EMPTY_PATH, kStatxMask, &opened) != 0 ? errno
                      : isMountRoot(opened, above)                           ? EBUSY
                                                                             : 0;
    if (error != 0) {
        close(fd);
        return failed(error);
    }
    if (opened.stx_uid == geteuid() && (opened.stx_mode & S_IRWXU) != S_IRWXU)
        fchmod(fd, (opened.stx_mode & 07777) | S_IRWXU); // should it fail, the removals below say why
    Folder folder;
    folder.fd = fd;
    folder.mount = mountOf(opened);
    folder.device = folder.mount.device;
    folder.inode = opened.stx_ino;
    folder.name = name;
    folder.pathLength = path.size();
    folder.firstPending = pending.size();
    folders.push_back(std::move(folder));
    keepOpenFoldersBounded();
    return listFolder(fd);
}

BOOL TreeRemover::listFolder(int fd)
{
    const size_t first = pending.size();
    for (;;) {
        const ssize_t length = getdents64(fd, listing.data(), listing.size());
        if (length < 0)
            return failed(errno);
        if (length == 0)
            break;
        for (ssize_t at = 0; at < length;) {
            const struct dirent64* entry = reinterpret_cast<const struct dirent64*>(listing.data() + at);
            at += entry->d_reclen;
            const char* name = entry->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                continue;
            pending.push_back(Pending{name, entry->d_type});
        }
    }
    // taken from the back: in the order listed
    std::reverse(pending.begin() + ptrdiff_t(first), pending.end());
    return 1;
}

// Closes the outermost open folder when more than kOpenFolders are open.
void TreeRemover::keepOpenFoldersBounded()
{
    if (folders.size() - firstOpen <= kOpenFolders)
        return;
    close(folders[firstOpen].fd);
    folders[firstOpen].fd = -1;
    ++firstOpen;
}

// The innermost folder is empty: it is removed from the folder it was found in, opened again first when it
// was closed.
BOOL TreeRemover::leaveFolder()
{
    Folder done = std::move(folders.back());
    folders.pop_back();
    path.resize(done.pathLength);
    int atFd = topParentFd;
    if (!folders.empty()) {
        const size_t up = folders.size() - 1;
        if (folders[up].fd < 0 && !reopenFromBelow(up, done.fd)) {
            close(done.fd);
            return 0;
        }
        atFd = folders[up].fd;
    }
    close(done.fd);
    if (firstOpen > folders.size())
        firstOpen = folders.size();
    if (unlinkat(atFd, done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return failed(errno);
    return 1;
}

// Opens folders[index] again as ".." of the folder below it, which it must still be. Should that folder
// have been moved elsewhere meanwhile, folders[index] is looked for by name instead.
BOOL TreeRemover::reopenFromBelow(size_t index, int belowFd)
{
    const int fd = openat(belowFd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 && isFolderNamed(fd, folders[index])) {
        folders[index].fd = fd;
        firstOpen = index;
        return 1;
    }
    if (fd >= 0)
        close(fd);
    return reopenByName(index);
}

// Opens folders[index] again from the top, name by name, never through a link, each folder checked to be
// the one entered before; every folder above it is closed (they are the closed ones), so the walk holds
// one of them open at a time. A folder that is no longer where it was fails the removal there.
BOOL TreeRemover::reopenByName(size_t index)
{
    int fd = -1;
    for (size_t i = 0; i <= index; ++i) {
        const int next = openat(i == 0 ? topParentFd : fd, folders[i].name.c_str(), kOpenFolderFlags);
        const int error = errno;
        if (fd >= 0)
            close(fd);
        fd = next;
        if (fd < 0 || !isFolderNamed(fd, folders[i])) {
            if (fd >= 0)
                close(fd);
            path.resize(folders[i].pathLength);
            return fd < 0 ? failed(error) : failed(0, "moved elsewhere while it was being removed");
        }
    }
    folders[index].fd = fd;
    firstOpen = index;
    return 1;
}

BOOL removeTree(const char* path, RemoveFailure* failure)
{
    TreeRemover remover(path, failure);
    return remover.remove();
}
} // namespace

BOOL dpatch_removeTree(const char* path)
{
    RemoveFailure failure;
    const BOOL removed = removeTree(path, &failure);
    if (!removed)
        dpatch_fprintf(stderr, "can't remove \"%s\": %s\n", failure.path.c_str(), failure.text());
    return removed;
}

BOOL dpatch_removeTreeQuietly(const char* path, dpatch_TRemovalFailed failed, void* userData)
{
    RemoveFailure failure;
    const BOOL removed = removeTree(path, &failure);
    if (!removed && failed)
        failed(userData, failure.path.c_str(), failure.text());
    return removed;
}
