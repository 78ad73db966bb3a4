#pragma once
// The removal of a tree of the engine's own, which never follows a link nor goes into a mounted file system.

#include "patch/core/dpatch_types.h"

// Removes path and everything below it, never following a symbolic link nor entering another file system
// mounted below it (a mount point there makes the removal fail); a missing path succeeds. Each entry is removed
// from the open folder it was found in, the last name of path from its open parent, never by a path looked up
// again, so a folder swapped for a link while the removal runs never leads it elsewhere. Folders nested to any
// depth are removed with a bounded number of them open at once. A failure prints one line naming the first
// entry that could not be removed and the system's error.
BOOL dpatch_removeTree(const char* path);

// Told the first entry a removal could not remove (its path, path itself or a path below it) and why: the
// system's error text, or a reason of the removal's own.
typedef void (*dpatch_TRemovalFailed)(void* userData, const char* entry, const char* reason);

// The same removal printing nothing, for a caller that says what failed in its own words: on failure,
// failed (when given) is called once, before the return.
BOOL dpatch_removeTreeQuietly(const char* path, dpatch_TRemovalFailed failed, void* userData);
