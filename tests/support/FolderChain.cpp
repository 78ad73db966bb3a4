/*
 * Builds a chain of nested folders, each made and opened through the descriptor of the one before
 * it.
 */
#include "FolderChain.h"

#include <QFile>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool makeFolderChain(const QString& folder, int depth, uid_t owner)
{
    int fd = open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; fd >= 0 && level < depth; ++level) {
        // The group is set to the same number as the owner. O_NOFOLLOW keeps a symlink left in
        // place of "d" from being entered.
        const bool made = mkdirat(fd, "d", 0755) == 0 &&
                          (owner == uid_t(-1) || fchownat(fd, "d", owner, gid_t(owner), AT_SYMLINK_NOFOLLOW) == 0);
        const int next = made ? openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
        // The parent is closed once the child is open. With depth 0 the call only checks that
        // folder opens.
        close(fd);
        fd = next;
    }
    if (fd < 0)
        return false;
    close(fd);
    return true;
}
