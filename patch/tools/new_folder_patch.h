#pragma once
// Patching a folder into a new output folder, the command line's plain road: the engine's default listener,
// and after a failed patch what the run made is removed again, the files and then the folders, the deepest
// first, so that a failure leaves no partial tree behind. Only what the run made goes: a folder or file that
// was there before the run (an output folder given with -f) stays, and so does a folder in which something
// else was put meanwhile.

#include "patch/tools/in_place_patch.h"

// runDirPatch from a->oldPath into outNewPath with the default listener; answers its result code.
int patchDirToNewFolder(const PatchArgs* a, const char* outNewPath);
