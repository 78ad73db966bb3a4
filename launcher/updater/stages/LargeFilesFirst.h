#pragma once

#include <QStringList>

// Unlinks the large files below the given folders that hold the only link to their data, largest first and
// several at a time, before the folders themselves are removed. Freeing a file's blocks is what a removal
// spends its time on (the file system gives them back, and on a disk mounted with discard tells the device),
// and the rest of the removal (entries whose data stays linked elsewhere, small files, folders) is quick: done
// this way, the removal of a previous install takes about as long as its largest freed file rather than the sum
// of them all.
//
// Nothing is followed through a link nor entered across a mount, and every file is unlinked from the open folder
// it was found in. It reports nothing: whatever it could not unlink is left to the removal of the folders, which
// says what stayed and why.
void unlinkLargeFilesFirst(const QStringList& folders);
