#include "jobs/CheckInstallJob.h"
#include "jobs/GameFilesHashJob.h"
#include "updater/BackgroundWork.h"
#include "updater/MountPoints.h"
#include "updater/Updater.h"
#include "updater/WorkerThread.h"
#include "updater/stages/FreedFilesFirst.h"

#include <QDebug>
#include <condition_variable>
#include <memory>
#include <mutex>

// After the last patch: rehash the new install, record it in the receipt, recheck it and launch.

namespace
{
// Opened once the rehash has ended, however it ended.
class Gate
{
public:
    void open()
    {
        const std::lock_guard lock(mutex);
        opened = true;
        changed.notify_all();
    }
    void waitUntilOpen()
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return opened; });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool opened = false;
};
} // namespace

void Updater::patchingFinished()
{
    const QJsonArray cache = receiptLoaded ? installReceipt.value("gameFiles").toArray() : QJsonArray();
    auto* job = new GameFilesHashJob(installDirPath(), cache, nullptr);
    connect(job, &GameFilesHashJob::finished, this, &Updater::rehashGameFilesJobFinished);
    connect(job, &GameFilesHashJob::failed, this, &Updater::rehashGameFilesJobFailed);
    // On the job's own thread, as it reports.
    const auto rehashEnded = std::make_shared<Gate>();
    connect(
        job, &GameFilesHashJob::finished, job, [rehashEnded] { rehashEnded->open(); }, Qt::DirectConnection);
    connect(
        job, &GameFilesHashJob::failed, job, [rehashEnded] { rehashEnded->open(); }, Qt::DirectConnection);
    // And however else the job goes: a removal waiting for it must never hold the process's end.
    connect(job, &QObject::destroyed, [rehashEnded] { rehashEnded->open(); });

    // The previous install (moved aside by the swap) and the downloaded patches go while the new install
    // is rehashed, checked and launched, none of which needs them gone: on a large install their removal
    // takes longer than the rest. The process waits for it before it ends.
    //
    // The files only the previous install holds go first, beside the rehash, which never reads them. Its
    // other names are those of files the new install shares with it: removing one moves the change time of
    // the file the new install holds, which a rehash reading that file (its record missing from the receipt)
    // takes for a file changed while it was read. Those wait for the rehash's end; they go quickly.
    const auto removeLeftovers = [this, aside = asideDirPath(), temp = tempDirPath(), rehashEnded](bool besideRehash) {
        // The mount check of the folders' removal comes first: nothing goes from a tree that it refuses. Where the
        // system refused the removal a thread, it is done before the rehash starts, and asks for no more threads.
        if (besideRehash) {
            if (mountPointWithin(aside).isEmpty() && mountPointWithin(temp).isEmpty())
                unlinkFreedFilesFirst({aside, temp});
            rehashEnded->waitUntilOpen();
        }
        if (!entryMissing(aside) && !removeDirWithRetries(aside))
            qDebug() << "Failed to remove previous install" << aside;
        if (!removeDirWithRetries(temp))
            qDebug() << "Failed to remove temp folder.";
    };
    if (!BackgroundWork::start([removeLeftovers] { removeLeftovers(true); }, "the removal of the previous install"))
        removeLeftovers(false);

    emit updateProgressBar1("CHECKING PATCH RESULT");
    emit updateProgressBar2("WAITING FOR CHECK");
    if (!startOnWorkerThread(job, "the game file rehash job")) {
        rehashEnded->open();
        rehashGameFilesJobFailed({});
    }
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
