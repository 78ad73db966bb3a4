#pragma once
// The removal of a tree of the engine's own, which never follows a link nor goes into a mounted file system.

#include "patch/core/dpatch_types.h"

// Removes path and everything below it, never following a symbolic link nor entering another file system
// mounted below it (a mount point there makes the removal fail); a missing path succeeds. Each entry is removed
// from the open folder it was found in, the last name of path from its open parent, never by a path looked up
// again, so a folder swapped for a link while the removal runs never leads it elsewhere. A failure prints one
// line naming the first entry that could not be removed and the system's error.
BOOL dpatch_removeTree(const char* path);

// The same removal printing nothing, for a caller that says what failed in its own words.
BOOL dpatch_removeTreeQuietly(const char* path);
