#include "jobs/CheckInstallJob.h"
#include "jobs/GameFilesHashJob.h"
#include "updater/BackgroundWork.h"
#include "updater/MountPoints.h"
#include "updater/Updater.h"
#include "updater/WorkerThread.h"
#include "updater/stages/FreedFilesFirst.h"

#include <QDebug>

// After the last patch: rehash the new install, record it in the receipt, recheck it and launch.

void Updater::patchingFinished()
{
    // The previous install (moved aside by the swap) and the downloaded patches go while the new install
    // is rehashed, checked and launched, none of which needs them gone: on a large install their removal
    // takes longer than the rest. The process waits for it before it ends.
    const auto removeLeftovers = [this, aside = asideDirPath(), temp = tempDirPath()](bool onItsOwnThread) {
        // The mount check of the folders' removal comes first: nothing goes from a tree that it refuses. Where the
        // system refused the removal a thread, it is asked for no more.
        if (onItsOwnThread && mountPointWithin(aside).isEmpty() && mountPointWithin(temp).isEmpty())
            unlinkFreedFilesFirst({aside, temp});
        if (!entryMissing(aside) && !removeDirWithRetries(aside))
            qDebug() << "Failed to remove previous install" << aside;
        if (!removeDirWithRetries(temp))
            qDebug() << "Failed to remove temp folder.";
    };
    if (!BackgroundWork::start([removeLeftovers] { removeLeftovers(true); }, "the removal of the previous install"))
        removeLeftovers(false);

    const QJsonArray cache = receiptLoaded ? installReceipt.value("gameFiles").toArray() : QJsonArray();
    auto* job = new GameFilesHashJob(installDirPath(), cache, nullptr);
    connect(job, &GameFilesHashJob::finished, this, &Updater::rehashGameFilesJobFinished);
    connect(job, &GameFilesHashJob::failed, this, &Updater::rehashGameFilesJobFailed);
    emit updateProgressBar1("CHECKING PATCH RESULT");
    emit updateProgressBar2("WAITING FOR CHECK");
    if (!startOnWorkerThread(job, "the game file rehash job"))
        rehashGameFilesJobFailed({});
}

void Updater::rehashGameFilesJobFinished(QStringList files, QByteArrayList hashes, QJsonArray fileInfosJson)
{
    qDebug() << "Game file rehash job finished," << files.size() << "files hashed.";
    hashedFiles = files;
    fileHashes = hashes;
    installReceipt["gameFiles"] = fileInfosJson;
    saveInstallReceipt();

    emit updateProgressBar1("CHECKED PATCH RESULT", 1, 1);

    const QJsonArray manifestFiles = branchManifest.value("current_game_manifest").toObject().value("files").toArray();
    auto* check = new CheckInstallJob(installDirPath(), hashedFiles, fileHashes, manifestFiles, this);
    connect(check, &CheckInstallJob::finished, this, &Updater::recheckInstallDone);
    connect(check, &CheckInstallJob::conflictingEntries, this, [this](const QString& path) {
        failManifestListingFileTwice(
            branchManifest.value("current_game_manifest").toObject().value("version").toString(), path);
    });
    check->go();
    check->deleteLater();
}

void Updater::recheckInstallDone(QStringList failedFiles)
{
    if (failedFiles.isEmpty()) {
        launchGame("Pelwinter failed to launch, even though a patch was just installed. This is considered an "
                   "unusual error.");
        return;
    }
    emit updateFailed("The patch was installed, but failed to validate.", "Update Failed!");
}
