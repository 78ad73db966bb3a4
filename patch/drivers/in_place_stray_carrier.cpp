/*
 * Carries into the new tree every entry of the old root R that the diff names neither among its
 * old nor its new paths, so that the swap keeps what the diff never knew of. carry opens the held
 * old root again, and walk descends it by descriptors, passing over names the diff knows. Each
 * stray file is hard-linked into the folder newFolders holds at the same relative path. Where
 * linking is refused, the file is copied or the link made again. Folders missing from the new tree
 * are first made by makeParents, like the old ones, from the stat records that walk keeps on its
 * walked stack, one for each folder it stands in.
 */
#include "patch/drivers/in_place_stray_carrier.h"

#include "patch/dir/dir_patcher.h"
#include "patch/dir/file_copy.h"
#include "patch/dir/held_folders.h"
#include "patch/dir/new_dir_output.h"
#include "patch/drivers/in_place_folder_modes.h"
#include "patch/drivers/in_place_names.h"
#include "patch/drivers/in_place_owners.h"
#include "patch/os/file_services.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

namespace
{
// Same device and inode means the same file, whatever its path names now.
bool isSameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The names a folder holds and, where the folder tells, their kinds; listed from a descriptor of its own.
bool listFolder(int dirFd, std::vector<std::pair<std::string, unsigned char>>* out_entries)
{
    // A fresh open of "." gives the listing its own descriptor and read position, so closedir
    // leaves dirFd open for the walk's later fstatat and openat.
    const int listFd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = listFd >= 0 ? fdopendir(listFd) : nullptr;
    if (!dir) {
        if (listFd >= 0)
            close(listFd);
        return false;
    }
    // readdir returns null both at the end and on failure. Clearing errno first tells the two
    // apart, and errno is kept across closedir so the caller prints the listing's own error.
    errno = 0;
    while (struct dirent* entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            out_entries->emplace_back(entry->d_name, entry->d_type);
    }
    const int error = errno;
    closedir(dir);
    errno = error;
    return error == 0;
}
} // namespace

StrayCarrier::StrayCarrier(TDirPatcher* P, const TInPlaceSwap* swap, LinkCheck* newTreeLinks, HeldFolders* oldFolders,
                           HeldFolders* newFolders, const std::string& newRoot)
    : swap(swap), newTreeLinks(newTreeLinks), oldFolders(oldFolders), newFolders(newFolders), oldRoot(swap->realDir),
      newRoot(newRoot)
{
    // Folders in these sets are looked up with a trailing '/', files without one, matching the
    // keys walk builds.
    for (size_t i = 0; i < (size_t)P->dirDiffHead.oldPathCount; ++i)
        oldPaths.insert(P->oldUtf8PathList[i]);
    TNewDir* newDir = &P->_newDir;
    for (size_t i = 0; i < newDir->newPathCount; ++i)
        newPaths.insert(newDir->newUtf8PathList[i]);
}

BOOL StrayCarrier::carry()
{
    // the old root the run holds, opened again for reading
    const int rootFd = openat(oldFolders->folder(""), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) {
        dpatch_printOsError("can't read the folder", oldRoot.c_str(), 0, errno);
        return 0;
    }
    // walked is the stack of stat records of the folders above the current one, so it starts empty
    // at R.
    walked.clear();
    const BOOL result = walk("", rootFd);
    close(rootFd);
    return result;
}

BOOL StrayCarrier::walk(const std::string& relDir, int dirFd)
{
    const std::string dirPath = oldRoot + "/" + relDir;
    std::vector<std::pair<std::string, unsigned char>> entries;
    if (!listFolder(dirFd, &entries)) {
        dpatch_printOsError("can't read the folder", dirPath.c_str(), 0, errno);
        return 0;
    }
    for (const auto& [name, type] : entries) {
        const std::string rel = relDir + name;
        const std::string oldPath = oldRoot + "/" + rel;
        // what the diff knows is passed over by its kind from the folder's listing, unlooked at
        if (type != DT_UNKNOWN && type != DT_DIR && (oldPaths.count(rel) || newPaths.count(rel)))
            continue;
        struct stat info;
        // The link is not followed, so a stray link is carried as the link itself, never as what
        // it points to.
        if (fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            dpatch_printOsError("can't look at", oldPath.c_str(), 0, errno);
            return 0;
        }
        const bool isDir = S_ISDIR(info.st_mode);
        const std::string key = isDir ? rel + "/" : rel;
        const bool isKnown = oldPaths.count(key) != 0;
        if (isDir) {
            // An unknown folder can't be kept where the new tree has a file of that name. A folder
            // the diff knows is left to the diff.
            if (!isKnown && newPaths.count(rel)) {
                inPlace_pathError("can't keep the old folder where the new tree has a file \"", oldPath.c_str());
                return 0;
            }
            // the folder looked at, and no other put in its place since
            const int childFd = openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            struct stat opened;
            // Opening by name again could reach a different folder put there since the fstatat.
            // Comparing device and inode catches this, and the mismatch is reported as ESTALE.
            if (childFd < 0 || fstat(childFd, &opened) != 0 || !isSameFile(opened, info)) {
                const int error = childFd < 0 ? errno : ESTALE;
                if (childFd >= 0)
                    close(childFd);
                if (error == ESTALE)
                    inPlace_pathError("the old folder changed while the patch ran \"", oldPath.c_str());
                else
                    dpatch_printOsError("can't read the folder", oldPath.c_str(), 0, error);
                return 0;
            }
            // The folder is pushed before recursing so that makeParents finds it at walked[depth].
            // For the key "a/b/", walked holds a at 0 and a/b at 1.
            walked.push_back(info);
            // Only an unknown folder needs its path made in the new tree, so an empty stray folder
            // is carried too.
            const BOOL isCarried = (isKnown || makeParents(key)) && walk(key, childFd);
            walked.pop_back();
            close(childFd);
            if (!isCarried)
                return 0;
            continue;
        }
        if (isKnown || newPaths.count(rel))
            continue; // the diff's own, or replaced by the new tree's file
        if (newPaths.count(rel + "/")) {
            inPlace_pathError("can't keep the old file where the new tree has a folder \"", oldPath.c_str());
            return 0;
        }
        if (!makeParents(relDir) || !linkEntry(dirFd, name, relDir, info))
            return 0;
    }
    return 1;
}

BOOL StrayCarrier::makeParents(const std::string& relDir)
{
    size_t begin = 0;
    // relDir is empty or ends in '/', as each caller passes it. For "a/b/" the parts are "a", then
    // "a/b", and after that begin equals the size and the loop stops.
    for (size_t depth = 0; begin < relDir.size(); ++depth) {
        const size_t slash = relDir.find('/', begin);
        const std::string part = relDir.substr(0, slash);
        begin = slash + 1;
        // A folder the new tree gets from the diff, or one already made in this run, is left as it
        // is.
        if (newPaths.count(part + "/") || made.count(part))
            continue;
        const std::string path = newRoot + "/" + part;
        // the old folder as the walk, which stands in it, looked at it
        if (depth >= walked.size()) {
            dpatch_printOsError("can't look at", (oldRoot + "/" + part).c_str(), 0, ENOTDIR);
            return 0;
        }
        // A folder is made only after inPlaceSwap_isOursToMake accepts its path.
        if (!inPlaceSwap_isOursToMake(swap, newTreeLinks, path.c_str()) ||
            !inPlace_makeFolderLikeOld(path.c_str(), walked[depth], 0))
            return 0;
        made.insert(part);
    }
    return 1;
}

BOOL StrayCarrier::linkEntry(int dirFd, const std::string& name, const std::string& relDir, const struct stat& info)
{
    const std::string from = oldRoot + "/" + relDir + name;
    const std::string to = newRoot + "/" + relDir + name;
    if (!inPlaceSwap_isOursToMake(swap, newTreeLinks, to.c_str()))
        return 0;
    // linkat works relative to this descriptor, so the link lands in the folder newFolders holds,
    // whatever the path may name.
    const int newDirFd = newFolders->folder(relDir);
    if (newDirFd < 0) {
        dpatch_printOsError("can't open the folder of", to.c_str(), 0, errno);
        return 0;
    }
    // flags 0: a link is linked as the link, and what was linked must be what was looked at
    if (linkat(dirFd, name.c_str(), newDirFd, name.c_str(), 0) == 0) {
        struct stat linked;
        // A link that is not the file looked at is unlinked again, leaving the new folder as it
        // was.
        if (fstatat(newDirFd, name.c_str(), &linked, AT_SYMLINK_NOFOLLOW) == 0 && isSameFile(linked, info))
            return 1;
        unlinkat(newDirFd, name.c_str(), 0);
        inPlace_pathError("the old file changed while the patch ran \"", from.c_str());
        return 0;
    }
    const int linkErrno = errno;
    // Only an error that dpatch_isRefusedHere accepts falls back to a copy. Any other error, and
    // any kind other than a regular file or a link, fails with the link's error.
    if (dpatch_isRefusedHere(linkErrno)) {
        if (S_ISREG(info.st_mode)) {
            int copyFd = -1;
            if (!dpatch_linkOrCopyFileAt(dirFd, name.c_str(), &info, newDirFd, name.c_str(), 0, &copyFd, 0)) {
                if (errno == ESTALE)
                    inPlace_pathError("the old file changed while the patch ran \"", from.c_str());
                else
                    dpatch_printOsError("can't copy", from.c_str(), to.c_str(), errno);
                return 0;
            }
            // the copy is the old file's, as its link would be
            BOOL isGiven = inPlace_giveOwner(copyFd, to.c_str(), info);
            // The mode, with its set-id and sticky bits, is set only once the owner has been
            // given.
            if (isGiven && fchmod(copyFd, info.st_mode & 07777) != 0) {
                dpatch_printOsError("can't set the mode of", to.c_str(), 0, errno);
                isGiven = 0;
            }
            close(copyFd);
            return isGiven;
        }
        if (S_ISLNK(info.st_mode)) {
            char target[dpatch_kPathBufSize];
            // One byte is held back for the NUL that readlinkat doesn't write. An empty or failed
            // read falls through to the error line.
            const ssize_t length = readlinkat(dirFd, name.c_str(), target, sizeof(target) - 1);
            if (length > 0) {
                target[length] = '\0';
                if (symlinkat(target, newDirFd, name.c_str()) == 0)
                    return inPlace_giveOwnerAt(newDirFd, name.c_str(), to.c_str(), info);
            }
            dpatch_printOsError("can't copy the link", from.c_str(), to.c_str(), errno);
            return 0;
        }
    }
    dpatch_printOsError("can't link", from.c_str(), to.c_str(), linkErrno);
    return 0;
}
