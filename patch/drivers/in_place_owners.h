#pragma once
// Who owns what an in-place run makes. Run as root, the run keeps owners: a folder that stands where the old
// tree has one, a changed file and a copy of an old file (where a link can't serve) get the owner and group of
// the old entry, as a link keeps them by itself; what is new stays root's. Any other user can give no one else
// a file, and what it makes stays its own (the folders' groups are in in_place_folder_modes.h).

#include "patch/core/dpatch_types.h"

#include <sys/stat.h>

// Whether this run gives what it makes the old entries' owners: only root may.
BOOL inPlace_keepsOwners();
// Gives what fd holds, made at path, the owner and group of old when the run keeps owners. 0, with a line
// naming path, when that is refused.
BOOL inPlace_giveOwner(int fd, const char* path, const struct stat& old);
// The same for the entry name of the folder dirFd, made at path, a link not followed, where the call that
// made it leaves no descriptor.
BOOL inPlace_giveOwnerAt(int dirFd, const char* name, const char* path, const struct stat& old);
// Whether owner may own the new tree beside R, whose owner was oldOwner: the running user, who made it, or,
// where the run keeps owners, R's owner, whom the run gives it once it is complete.
BOOL inPlace_mayOwnNewTree(uid_t owner, uid_t oldOwner);
