#pragma once
// A chain of folders nested deeper than any path can name, as any user who may write in a folder makes
// one in a moment: each folder is made inside the one before through that folder's descriptor.
#include <QString>
#include <sys/types.h>

// Makes depth folders named "d", each inside the one before, starting in the existing folder; each is
// given to owner (as user and group) when owner is not -1. False when a step failed.
bool makeFolderChain(const QString& folder, int depth, uid_t owner = uid_t(-1));
