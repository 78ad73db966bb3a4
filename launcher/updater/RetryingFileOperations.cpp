#include "BuildConfig.h"
#include "patch/os/tree_removal.h"
#include "updater/MountPoints.h"
#include "updater/Updater.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QThread>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

// Removing, creating and renaming folders of the install while another program (a virus scanner,
// an open file browser) may hold them for a moment: each operation is tried again until it works
// or its attempts are used up.
//
// The paths are the launcher's own names (the install, its staging and aside twins, the download folder)
// in the installs folder, or beside the folder a linked install leads to: folders in which nobody but the
// launcher's user, or whom that user chose, may rename or put a link. So they are used by path here; what
// lies inside them, where others may write (a game's saves), is only removed by the engine, from the open
// folder each entry is found in.

namespace
{
const int retryAttempts = 32;

// lstat: whatever stands at the name itself, a link as a link.
bool nothingAt(const QString& path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// Why an attempt to remove a folder failed: the entry it could not remove, and the system's reason.
struct RemovalFailure
{
    QString entry;
    QString reason;
};

void noteRemovalFailure(void* userData, const char* entry, const char* reason)
{
    auto* failure = static_cast<RemovalFailure*>(userData);
    failure->entry = QFile::decodeName(entry);
    failure->reason = QString::fromLocal8Bit(reason);
}

// Removes whatever is at path; a link goes itself, and the folders and files it leads to stay. The
// engine's removal goes from the open folder each entry was found in, so a folder inside that another user
// may write in (a game's saves) and swaps for a link meanwhile never leads it elsewhere. True when nothing
// is left there; else failure says which entry stayed and why.
bool removeEntry(const QString& path, RemovalFailure* failure)
{
    const bool removed = dpatch_removeTreeQuietly(QFile::encodeName(path).constData(), noteRemovalFailure, failure);
    if (nothingAt(path)) // also where a file stands in place of a folder above it
        return true;
    if (removed)
        *failure = {path, "made again while it was being removed"};
    return false;
}

// One attempt after another until one succeeds; every failure is logged and followed by a
// pause, so a blocked operation costs 32 attempts and 3.2 s (with the real pauses) before giving up.
template <typename Attempt, typename LogSuccess, typename LogFailure>
bool withRetries(Attempt attempt, LogSuccess logSuccess, LogFailure logFailure)
{
    for (int i = 0; i < retryAttempts; ++i) {
        if (attempt()) {
            logSuccess();
            return true;
        }
        logFailure();
        QThread::msleep(static_cast<unsigned long>(BuildConfig::retryPolicy().fileOperationPauseMSecs));
    }
    qDebug() << "Exhausted retries!";
    return false;
}
} // namespace

bool Updater::removeDirWithRetries(QString path)
{
    // A folder mounted inside (a game folder bind-mounted from another disk) would lose what that file
    // system holds, and no retry makes the mount go: refused before anything is removed.
    const QString mountPoint = mountPointWithin(path);
    if (!mountPoint.isEmpty()) {
        if (mountPoint == path)
            qDebug() << "Failed to recursively remove" << path << "as it is a mount point";
        else
            qDebug() << "Failed to recursively remove" << path << "as it holds the mount point" << mountPoint;
        return false;
    }
    RemovalFailure failure;
    return withRetries([&] { return removeEntry(path, &failure); },
                       [&] { qDebug() << "Removed" << path << "successfully."; },
                       [&] {
                           qDebug().nospace() << "Failed to recursively remove " << path << ": can't remove "
                                              << failure.entry << ": " << qUtf8Printable(failure.reason);
                       });
}

bool Updater::makeDirWithRetries(QString path)
{
    return withRetries([&] { return QDir().mkpath(path); }, [&] { qDebug() << "Created" << path << "successfully."; },
                       [&] { qDebug() << "Failed to create" << path; });
}

bool Updater::recreateDir(QString path)
{
    if (!removeDirWithRetries(path)) {
        qDebug() << "Failed to remove old folder" << path;
        return false;
    }
    if (!makeDirWithRetries(path)) {
        qDebug() << "Failed to create folder" << path;
        return false;
    }
    return true;
}

bool Updater::renameWithRetries(QString from, QString to)
{
    // rename moves the entry itself, a link as a link, never what it leads to
    return withRetries([&] { return QDir().rename(from, to); },
                       [&] { qDebug() << "Renamed" << from << "to" << to << "successfully."; },
                       [&] { qDebug() << "Failed to rename" << from << "to" << to; });
}

bool Updater::entryMissing(const QString& path)
{
    return nothingAt(path);
}
