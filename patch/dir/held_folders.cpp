/*
 * Opens the folders of one tree relative to a held root descriptor, one name at a time, each with
 * O_PATH and O_NOFOLLOW relative to the folder above it. The folders opened for the last request
 * are kept as a chain. folder() compares each component of the new path with the chain and keeps
 * the shared beginning. It closes everything from the first difference on and opens the rest.
 * folderOf() splits off the last name and asks folder() for the folder that holds it. openRoot()
 * first closes whatever was held.
 */
#include "patch/dir/held_folders.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
const int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool isPlainName(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

std::string_view withoutTrailingSlashes(std::string_view path)
{
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    return path;
}
} // namespace

bool HeldFolders::openRoot(const char* path, const struct stat* expected)
{
    close();
    const int fd = open(path, kFolderFlags);
    if (fd < 0)
        return false;
    struct stat info;
    // With expected, any failure here, fstat's own included, reports ESTALE; otherwise fstat's
    // errno is kept, saved before close can change it.
    if (fstat(fd, &info) != 0 || (expected && (info.st_dev != expected->st_dev || info.st_ino != expected->st_ino))) {
        const int error = errno;
        ::close(fd);
        errno = expected ? ESTALE : error;
        return false;
    }
    root = fd;
    return true;
}

void HeldFolders::closeFrom(size_t depth)
{
    while (chain.size() > depth) {
        ::close(chain.back().fd);
        chain.pop_back();
    }
}

void HeldFolders::close()
{
    closeFrom(0);
    if (root >= 0)
        ::close(root);
    root = -1;
}

int HeldFolders::folder(std::string_view rel)
{
    if (root < 0) {
        errno = EBADF;
        return -1;
    }
    rel = withoutTrailingSlashes(rel);
    size_t depth = 0;
    while (!rel.empty()) {
        const size_t slash = rel.find('/');
        const std::string_view name = rel.substr(0, slash);
        rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
        // A component equal to the held one at this depth is reused without reopening: with
        // "a/b/c" held, asking for "a/b/d" keeps a and b, closes c and opens d.
        if (depth < chain.size() && chain[depth].name == name) {
            ++depth;
            continue;
        }
        // Closing below the first difference keeps the chain a single path from the root, so each
        // held folder's parent is the entry before it.
        closeFrom(depth);
        if (!isPlainName(name)) {
            errno = EINVAL;
            return -1;
        }
        const int parent = depth == 0 ? root : chain[depth - 1].fd;
        const std::string nameText(name);
        const int fd = openat(parent, nameText.c_str(), kFolderFlags);
        if (fd < 0) {
            // a link where a folder was says so, rather than "not a directory"
            struct stat info;
            if (errno == ENOTDIR && fstatat(parent, nameText.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(info.st_mode))
                errno = ELOOP;
            return -1;
        }
        chain.push_back({std::string(name), fd});
        ++depth;
    }
    // Asking for a shallower folder drops the held folders below it; "" leaves only the root held.
    closeFrom(depth);
    return depth == 0 ? root : chain[depth - 1].fd;
}

int HeldFolders::folderOf(std::string_view rel, std::string* out_name)
{
    rel = withoutTrailingSlashes(rel);
    const size_t slash = rel.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
    if (!isPlainName(name)) {
        errno = EINVAL;
        return -1;
    }
    out_name->assign(name);
    return folder(slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash));
}
