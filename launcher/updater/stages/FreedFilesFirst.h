#pragma once

#include <QStringList>

// Unlinks the files below the given folders that hold the only link to their data, several at a time and the
// largest first, before the folders themselves are removed. Freeing a file's blocks is what a removal spends
// its time on: the file system gives them back and, on a disk mounted with discard, waits for the device to be
// told, file after file. The rest of the removal (entries whose data stays linked from the new install, empty
// files, folders) is quick. Done this way, the removal of a previous install that the new one shares little with
// (a file system that refuses links) takes a fraction of the time one file after another takes.
//
// Nothing is followed through a link nor entered across a mount, nor a folder of another user (who may move what
// is in it meanwhile), and every file is unlinked from the open folder it was found in. It reports nothing: whatever it
// could not unlink is left to the removal of the folders, which says what stayed and why.
void unlinkFreedFilesFirst(const QStringList& folders);
