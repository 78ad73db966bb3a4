#include "BuildConfig.h"
#include "LauncherEnvironment.h"
#include "jobs/CheckInstallJob.h"
#include "jobs/GameFilesHashJob.h"
#include "jobs/IndexedRecords.h"
#include "jobs/LauncherTemporaries.h"
#include "jobs/RetrieveManifestJob.h"
#include "updater/InstallReceipt.h"
#include "updater/PendingInstallReceipt.h"
#include "updater/ServerFormats.h"
#include "updater/Updater.h"
#include "updater/WorkerThread.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QJsonDocument>
#include <QJsonValue>
#include <QMetaObject>
#include <QProcess>
#include <QThread>
#include <memory>

// Start of a run: preparation, the branch manifest and hashing stage, the version stage and
// the operations the later stages share with them.

namespace
{
// The launcher's own version, compared with the branch manifest's "launcher_version".
const int launcherVersion = 5;

// Starts a program of its own, in the launcher's working directory and environment (see
// LauncherEnvironment.h).
void startDetachedProcess(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setProcessEnvironment(LauncherEnvironment::processEnvironmentForChildren());
    process.startDetached();
}
} // namespace

void Updater::go()
{
    if (refuseUnsafeInstallName())
        return;

    manifestRetrieved = false;
    receiptRead = false;
    hashDone = false;
    launcherChecked = false;
    localManifestRetrieved = false;
    noLocalVersion = false;
    applying = false;
    patchQueue.clear();
    patchDownloaded.clear();
    patchApplied.clear();
    patchDownloadProgress.clear();
    receiptRecords.reset();
    manifestRecords.reset();
    unchangedFiles.reset();
    localManifestIsCurrent = false;

    emit updateProgressBar1("INITIALIZING");
    emit updateProgressBar2("...");
    emit updateInfoText("", "Hold on...");

    // Left-overs of an interrupted run: an install moved aside by a swap that was cut short, a
    // half-applied staging directory and downloaded patches.
    if (!restoreAsideInstall() || !removeDirWithRetries(stagingDirPath()) || !removeDirWithRetries(tempDirPath()))
        emit updateFailed("Can't remove old files!", "Init Failed!");
    // With the install back in place, before the receipt is read: a receipt written ahead of a swap that
    // was cut short counts where it describes the install folder.
    settleInstallReceipt(installReceiptPath(), installTargetPath());

    const QString oldLauncher = QCoreApplication::applicationDirPath() + "/PelwinterLauncher.exe.old";
    if (QFile::exists(oldLauncher) && !QFile::remove(oldLauncher))
        emit updateFailed("Can't remove old files!", "Init Failed!");

    if (launchOnly) {
        takeInstallReceipt(readInstallReceipt(installReceiptPath(), &storedReceipt));
        // Started from the event loop: the front end's quit at the end of the run would be lost
        // while go() still runs inside the front end's start-up.
        QMetaObject::invokeMethod(
            this, [this] { launchGame("Pelwinter is not installed."); }, Qt::QueuedConnection);
        return;
    }
    beginManifestStage();
}

void Updater::takeInstallReceipt(const LoadedInstallReceipt& loaded)
{
    if (loaded.loaded) {
        installReceipt = loaded.receipt;
        receiptRecords = loaded.compact;
        receiptLoaded = true;
    }
}

void Updater::giveCachedRecords(GameFilesHashJob* job)
{
    // The records are the job's alone: they go when it ends, where the receipt's body stays.
    if (receiptRecords)
        job->setCachedRecords(std::move(receiptRecords->records));
    else
        job->setCachedFileInfos(receiptLoaded ? installReceipt.value("gameFiles").toArray() : QJsonArray());
}

void Updater::takeReceiptObject()
{
    if (!receiptRecords)
        return;
    installReceipt = receiptObject(*receiptRecords, storedReceipt);
    receiptRecords.reset();
}

void Updater::takeManifestObjects()
{
    if (!manifestRecords)
        return;
    // The body was within JsonParseBound when it arrived.
    branchManifest = QJsonDocument::fromJson(manifestRecords->body).object();
    currentGameManifest = branchManifest.value("current_game_manifest").toObject();
    if (localManifestIsCurrent)
        localManifest = currentGameManifest;
    manifestRecords.reset();
}

void Updater::takeJsonObjects()
{
    takeReceiptObject();
    takeManifestObjects();
    if (unchangedFiles) {
        unchangedFiles->listInto(installDirPath(), hashedFiles, fileHashes);
        unchangedFiles.reset();
    }
}

void Updater::readInstallReceiptInBackground()
{
    // A large install's receipt takes about as long to parse as the branch manifest takes to
    // arrive, so the two happen side by side; the records reach the hash job, which has been
    // walking the install meanwhile, once the receipt is here.
    struct Read
    {
        LoadedInstallReceipt loaded;
        StoredInstallReceipt stored;
    };
    auto read = std::make_shared<Read>();
    const auto take = [this, read] {
        takeInstallReceipt(read->loaded);
        storedReceipt = read->stored;
        receiptRead = true;
        // The job cannot report before it has its records, so it is still there.
        if (stageOneHashJob) {
            giveCachedRecords(stageOneHashJob);
            stageOneHashJob = nullptr;
        }
        tryBeginVersionStage();
    };
    const auto readReceipt = [path = installReceiptPath(), read] {
        read->loaded = readInstallReceiptRecords(path, &read->stored);
    };
    QThread* reader = QThread::create(readReceipt);
    connect(reader, &QThread::finished, this, take);
    connect(reader, &QThread::finished, reader, &QObject::deleteLater);
    reader->start();
    if (reader->isRunning() || reader->isFinished())
        return;
    // Without a receipt the install would be replaced whole: one the system gives no thread to read
    // it is read here, while the download waits.
    qDebug() << "Couldn't start a thread to read the install receipt; it is read on the main thread.";
    delete reader;
    readReceipt();
    take();
}

void Updater::optionalUpdateYes()
{
    launcherChecked = true;
    launcherUpdateRequired = true;
}

void Updater::optionalUpdateNo()
{
    launcherChecked = true;
}

void Updater::beginManifestStage()
{
    qDebug() << "******* 1 / 3 DOWNLOAD MANIFEST & START HASH JOBS *******";
    emit updateConsole("Grabbing manifest and checking game files...");

    // The receipt's records go to the hash job once they are read; see readInstallReceiptInBackground.
    // Reader, walk and request start in the order they are needed, none waiting on another.
    readInstallReceiptInBackground();
    startStageOneHashJob();

    const QString manifestUrl = branchManifestUrl(BuildConfig::updateBaseUrl(), branch, platformName());
    auto* manifestJob = new RetrieveManifestJob(&networkManager, manifestUrl, "Manifest", 1, 0, nullptr);
    manifestJob->readAsRecords();
    connect(manifestJob, &RetrieveManifestJob::manifestFinished, this, &Updater::retrieveManifestJobFinished);
    connect(manifestJob, &RetrieveManifestJob::manifestRead, this, &Updater::retrieveManifestRecordsFinished);
    connect(manifestJob, &RetrieveManifestJob::failed, this, &Updater::retrieveManifestJobFailed);
    connect(manifestJob, &RetrieveManifestJob::updateProgress, this, &Updater::updateProgressBar1);
    connect(manifestJob, &RetrieveManifestJob::updateInfoText, this, &Updater::updateInfoText);
    manifestJob->go();

    emit updateProgressBar2("CHECKING GAME FILES");
}

void Updater::startStageOneHashJob()
{
    auto* hashJob = new GameFilesHashJob(installDirPath(), nullptr);
    connect(hashJob, &GameFilesHashJob::finished, this, &Updater::hashGameFilesJobFinished);
    connect(hashJob, &GameFilesHashJob::finishedUnchanged, this, &Updater::hashGameFilesJobUnchanged);
    connect(hashJob, &GameFilesHashJob::failed, this, &Updater::hashGameFilesJobFailed);
    // A receipt read on this thread (see readInstallReceiptInBackground) is here already; its records
    // go to the job before the job moves to its thread.
    if (receiptRead)
        giveCachedRecords(hashJob);
    if (!startOnWorkerThread(hashJob, "the game file hash job")) {
        // Reported from the event loop, where the front end's quit takes effect.
        QMetaObject::invokeMethod(
            this, [this] { hashGameFilesJobFailed({}); }, Qt::QueuedConnection);
        return;
    }
    if (!receiptRead)
        stageOneHashJob = hashJob;
}

void Updater::retrieveManifestJobFinished(QJsonObject manifest)
{
    if (refuseManifestNamingTemporaries(manifest.value("current_game_manifest").toObject())) {
        retrieveManifestJobFailed();
        return;
    }
    qDebug() << "Manifest retrieved successfully.";
    branchManifest = manifest;
    manifestRetrieved = true;
    emit updateProgressBar1("DOWNLOADED MANIFEST", 1, 1);
    tryBeginVersionStage();
}

void Updater::retrieveManifestRecordsFinished(std::shared_ptr<const CompactBranchManifest> manifest)
{
    // Names of temporaries are looked for exactly in the objects.
    if (manifest->filesNameTemporaries) {
        retrieveManifestJobFinished(QJsonDocument::fromJson(manifest->body).object());
        return;
    }
    qDebug() << "Manifest retrieved successfully.";
    manifestRecords = std::move(manifest);
    branchManifest = QJsonObject();
    manifestRetrieved = true;
    emit updateProgressBar1("DOWNLOADED MANIFEST", 1, 1);
    tryBeginVersionStage();
}

void Updater::retrieveManifestJobFailed()
{
    qDebug() << "Failed to retrieve manifest.";
    launchGame("Download failed for branch \"" + branch +
               "\".\nCouldn't get a manifest file, and Pelwinter is not installed.");
}

void Updater::hashGameFilesJobFinished(QStringList files, QByteArrayList hashes, QJsonArray fileInfosJson)
{
    qDebug() << "Game file hash job finished," << files.size() << "files hashed.";
    hashedFiles = files;
    fileHashes = hashes;
    takeReceiptObject();
    installReceipt["gameFiles"] = fileInfosJson;
    hashDone = true;
    tryBeginPatchStageFromStart();
}

void Updater::hashGameFilesJobUnchanged(std::shared_ptr<const IndexedRecords> records)
{
    // The receipt's "gameFiles" stay as they were read; the lists of files and digests are made from
    // them only for a road that needs them (takeJsonObjects).
    qDebug() << "Game file hash job finished," << records->records->paths.size() << "files hashed.";
    unchangedFiles = std::move(records);
    hashDone = true;
    tryBeginPatchStageFromStart();
}

void Updater::tryBeginPatchStageFromStart()
{
    if (!hashDone || !launcherChecked || !(localManifestRetrieved || noLocalVersion))
        return;
    if (manifestRecords && localManifestIsCurrent && !noLocalVersion && !launcherUpdateRequired) {
        beginPatchStageOnRecords();
        return;
    }
    takeJsonObjects();
    tryBeginPatchStage();
}

void Updater::beginPatchStageOnRecords()
{
    qDebug() << "******* 3 / 3 PATCH GAME *******";
    emit updateConsole("Installing patches and booting...");

    // An install found up to date goes on without the objects; any other outcome takes them first.
    auto* job = unchangedFiles
                    ? new CheckInstallJob(installDirPath(), unchangedFiles, manifestRecords->files, this)
                    : new CheckInstallJob(installDirPath(), hashedFiles, fileHashes, manifestRecords->files, this);
    connect(job, &CheckInstallJob::finished, this, [this](const QStringList& failedFiles) {
        if (!failedFiles.isEmpty())
            takeJsonObjects();
        checkInstallDone(failedFiles);
    });
    connect(job, &CheckInstallJob::undecided, this, [this] {
        takeJsonObjects();
        auto* check = new CheckInstallJob(installDirPath(), hashedFiles, fileHashes,
                                          localManifest.value("files").toArray(), this);
        connect(check, &CheckInstallJob::finished, this, &Updater::checkInstallDone);
        connect(check, &CheckInstallJob::conflictingEntries, this, [this](const QString& path) {
            failManifestListingFileTwice(localManifest.value("version").toString(), path);
        });
        check->go();
        check->deleteLater();
    });
    job->go();
    job->deleteLater();
}

namespace
{
QString unreadableFilesText(const QStringList& failedFiles)
{
    for (const QString& path : failedFiles)
        qDebug() << "-" << path;
    return "The following files could not be read:\n" + failedFiles.join("\n");
}
} // namespace

void Updater::hashGameFilesJobFailed(QStringList failedFiles)
{
    qDebug() << "Game file hash job failed because" << failedFiles.size() << "fileNames could not be validated:";
    emit updateFailed(unreadableFilesText(failedFiles), "Init Failed!");
}

void Updater::rehashGameFilesJobFailed(QStringList failedFiles)
{
    qDebug() << "Game file rehash job failed because" << failedFiles.size() << "fileNames could not be validated:";
    emit updateFailed(unreadableFilesText(failedFiles), "Init Failed!");
}

void Updater::tryBeginVersionStage()
{
    // The version stage reads the receipt, which may still be on its way.
    if (manifestRetrieved && receiptRead)
        beginVersionStage();
}

void Updater::beginVersionStage()
{
    qDebug() << "******* 2 / 3 CHECK LAUNCHER & DOWNLOAD VERSION INFO *******";
    emit updateConsole("Checking launcher and downloading version info...");

    if (receiptLoaded)
        installedVersion = receiptRecords ? receiptRecords->version.text : installReceipt.value("version").toString();
    // An installed version with a node in the patch tree has patches or a manifest of its own to fetch.
    if (manifestRecords && (!receiptLoaded || manifestRecords->nodeVersions.contains(installedVersion)))
        takeManifestObjects();
    if (!manifestRecords)
        currentGameManifest = branchManifest.value("current_game_manifest").toObject();

    if (!receiptLoaded) {
        qDebug() << "Skipping local version manifest retrieval due to no install receipt being present.";
        noLocalVersion = true;
    } else {
        const QJsonObject node = findPatchTreeNode(installedVersion);
        const BlobResource resource = BlobResource::fromJson(node.value("manifest_resource"));
        const QJsonValue currentManifest = branchManifest.value("current_game_manifest");
        const bool currentManifestIsInstalled =
            manifestRecords ? manifestRecords->currentIsObject && manifestRecords->currentVersion.isString &&
                                  manifestRecords->currentVersion.text == installedVersion
                            : currentManifest.isObject() && currentManifest.toObject().value("version").isString() &&
                                  currentManifest.toObject().value("version").toString() == installedVersion;
        if (resource.isObject && resource.hashIsString) {
            auto* job = new RetrieveManifestJob(&networkManager, resource.url(BuildConfig::updateBaseUrl()),
                                                "Local Manifest", resource.parts, resource.size, nullptr);
            // The current game manifest was looked at when the branch manifest came; this one is looked at here.
            connect(job, &RetrieveManifestJob::manifestFinished, this, [this](QJsonObject manifest) {
                if (refuseManifestNamingTemporaries(manifest))
                    retrieveLocalManifestJobFailed();
                else
                    retrieveLocalManifestJobFinished(manifest);
            });
            connect(job, &RetrieveManifestJob::failed, this, &Updater::retrieveLocalManifestJobFailed);
            connect(job, &RetrieveManifestJob::updateProgress, this, &Updater::updateProgressBar1);
            connect(job, &RetrieveManifestJob::updateInfoText, this, &Updater::updateInfoText);
            job->go();
        } else if (currentManifestIsInstalled) {
            localManifestIsCurrent = true;
            retrieveLocalManifestJobFinished(currentGameManifest);
        } else {
            qDebug() << "Skipping local version manifest retrieval due to being unable to find it inside the branch "
                        "manifest.";
            noLocalVersion = true;
        }
    }

    qDebug() << "Checking if the launcher needs to self-update.";
    const QJsonValue launcherVersionValue = branchManifest.value("launcher_version");
    if (manifestRecords ? !manifestRecords->launcherVersionIsObject : !launcherVersionValue.isObject()) {
        qDebug() << "Manifest doesn't list a launcher version number.";
        launcherChecked = true;
    } else {
        const QJsonObject versions = launcherVersionValue.toObject();
        const int required = manifestRecords ? manifestRecords->requiredLauncher.value_or(launcherVersion)
                                             : versions.value("required").toInt(launcherVersion);
        const int latest = manifestRecords ? manifestRecords->latestLauncher.value_or(launcherVersion)
                                           : versions.value("latest").toInt(launcherVersion);
        if (required > launcherVersion) {
            qDebug() << "Launcher update required.";
            launcherChecked = true;
            launcherUpdateRequired = true;
        } else if (latest > launcherVersion) {
            qDebug() << "Launcher update possible.";
            emit updateConsole("An optional launcher update is available.");
            // The receiver answers inside this emission with optionalUpdateYes() or optionalUpdateNo().
            emit handleOptionalUpdate();
        } else {
            qDebug() << "Launcher is up to date.";
            launcherChecked = true;
        }
    }

    tryBeginPatchStageFromStart();
}

void Updater::retrieveLocalManifestJobFinished(QJsonObject manifest)
{
    qDebug() << "Successfully retrieved local manifest.";
    localManifest = manifest;
    localManifestRetrieved = true;
    tryBeginPatchStageFromStart();
}

void Updater::retrieveLocalManifestJobFailed()
{
    qDebug() << "Failed to retrieve local manifest.";
    noLocalVersion = true;
    tryBeginPatchStageFromStart();
}

bool Updater::refuseManifestNamingTemporaries(const QJsonObject& gameManifest)
{
    // Inside the install such names are the launcher's temporaries: the hash walk passes them over and
    // a later run removes them, so a game file of that name could never be installed or found valid.
    const QString path = LauncherTemporaries::firstLauncherTemporaryIn(gameManifest.value("files").toArray());
    if (path.isEmpty())
        return false;
    qDebug() << "The manifest of version" << gameManifest.value("version").toString() << "is refused: it names" << path
             << "as a game file, but the launcher keeps such names for its temporary files.";
    return true;
}

void Updater::failManifestListingFileTwice(const QString& version, const QString& path)
{
    const QString text = "The manifest of version " + version + " lists the file \"" + path +
                         "\" more than once, with different contents.";
    qDebug().noquote() << text;
    emit updateFailed(text, "Update Failed!");
}

void Updater::failLauncherOutOfDate()
{
    emit updateFailed("Please update the launcher.", "Launcher out of date.");
}

void Updater::retrieveLauncherUpdateJobFinished(QByteArray array)
{
    QFile installer(tempDirPath() + "/PelwinterInstaller.exe");
    if (!installer.open(QIODevice::WriteOnly)) {
        retrieveLauncherUpdateJobFailed();
        return;
    }
    installer.write(array);
    installer.close();
    emit popup("Launcher Update Required", "Your launcher is out of date and must be updated first.\n\nPress OK below "
                                           "to start the update installer.\nThe launcher will automatically resume "
                                           "afterwards.");
    const QStringList ownArguments = QCoreApplication::arguments().mid(1);
    startDetachedProcess(installer.fileName(), {"/S", "/Args=" + ownArguments.join(" ")});
    emit updateDone();
}

void Updater::retrieveLauncherUpdateJobFailed()
{
    emit updateFailed("The launcher needs to be updated, but installing the update failed.\nIf you get this error "
                      "continuously, you might need to reinstall the launcher.",
                      "Update Failed!");
}

void Updater::restartLauncher()
{
    qDebug() << "Trying to restart.";
    emit updateConsole("Restarting.");
    const QString launcher = QCoreApplication::applicationDirPath() + "/PelwinterLauncher.exe";
    if (QFile::exists(launcher)) {
        startDetachedProcess(launcher, QCoreApplication::arguments());
        emit updateDone();
    } else {
        emit updateFailed("Launcher failed to restart itself. An update may have failed to install. An .exe.old file "
                          "will be available in case recovery is required.",
                          "Launch Failed!");
    }
}
