#pragma once
// What the old tree holds beyond the diff, carried into an in-place run's new tree as it is, by hard links.

#include "patch/core/dpatch_types.h"
#include "patch/drivers/in_place_swap.h"

#include <string>
#include <sys/stat.h>
#include <unordered_set>
#include <vector>

struct TDirPatcher;
class HeldFolders;

// What the old tree holds beyond the diff's old paths: saves, settings, anything the diff doesn't know.
// A file the new tree has at the same path replaces the old one, and one that stands where the new tree has
// a folder, or the other way round, refuses the patch.
//
// The old tree is walked through descriptors: each folder is listed from a descriptor of its own, opened
// relative to the folder above it without following a link and checked to be the folder that folder's listing
// showed, and each entry is looked at and linked relative to it, never following a link. A folder another
// user swaps for a link while the walk runs fails the run, or, once opened, is walked as the folder it was:
// nothing outside the tree is carried in. The new side is reached through the run's held new folders.
class StrayCarrier
{
public:
    StrayCarrier(TDirPatcher* P, const TInPlaceSwap* swap, LinkCheck* newTreeLinks, HeldFolders* oldFolders,
                 HeldFolders* newFolders, const std::string& newRoot);

    BOOL carry();
    // The folders the carrying made, which the diff doesn't know, relative to the roots.
    const std::unordered_set<std::string>& madeFolders() const { return made; }

private:
    // relDir is "" or ends with '/'; dirFd is that old folder, open for reading, which the caller closes.
    BOOL walk(const std::string& relDir, int dirFd);
    // Makes the folders of relDir in the new tree that it doesn't have, the user's alone until they get the
    // old folders' modes at the end, but with their groups and setgid bits from the start.
    BOOL makeParents(const std::string& relDir);
    // Links (or copies, where links are refused) the entry name of the old folder dirFd, which info shows,
    // into the new tree's folder relDir.
    BOOL linkEntry(int dirFd, const std::string& name, const std::string& relDir, const struct stat& info);

    const TInPlaceSwap* swap;
    LinkCheck* newTreeLinks;
    HeldFolders* oldFolders;
    HeldFolders* newFolders;
    std::string oldRoot;
    std::string newRoot;
    std::unordered_set<std::string> oldPaths;
    std::unordered_set<std::string> newPaths;
    std::unordered_set<std::string> made;
    std::vector<struct stat> walked; // the old folders the walk stands in, below the root, as it looked at them
};
