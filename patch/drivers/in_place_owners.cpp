/*
 * Owners are kept only when the effective user is root: then each give call sets the old owner and
 * group, and otherwise it succeeds doing nothing. A refused change prints one shared line naming
 * the path.
 */
#include "patch/drivers/in_place_owners.h"

#include "patch/os/file_services.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace
{
BOOL given(int result, const char* path)
{
    if (result == 0)
        return 1;
    dpatch_printOsError("can't give the old owner and group to", path, 0, errno);
    return 0;
}
} // namespace

BOOL inPlace_keepsOwners()
{
    return geteuid() == 0;
}

BOOL inPlace_giveOwner(int fd, const char* path, const struct stat& old)
{
    return !inPlace_keepsOwners() || given(fchown(fd, old.st_uid, old.st_gid), path);
}

BOOL inPlace_giveOwnerAt(int dirFd, const char* name, const char* path, const struct stat& old)
{
    // AT_SYMLINK_NOFOLLOW changes a link itself, never the entry it points to.
    return !inPlace_keepsOwners() || given(fchownat(dirFd, name, old.st_uid, old.st_gid, AT_SYMLINK_NOFOLLOW), path);
}

BOOL inPlace_mayOwnNewTree(uid_t owner, uid_t oldOwner)
{
    return owner == geteuid() || (inPlace_keepsOwners() && owner == oldOwner);
}
