#include "RepairInstallJob.h"

#include "BuildConfig.h"
#include "jobs/CheckInstallJob.h"
#include "jobs/DecompressionWorker.h"
#include "jobs/RetrieveCompressedFileJob.h"
#include "updater/ServerFormats.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// The files that the launcher starts; a repair that creates one of them must leave it executable,
// or every later launch fails while the digest check keeps passing.
const QStringList executablePaths = {
    QStringLiteral("Pelwinter/Binaries/Linux/Pelwinter-Linux-Shipping"),
    QStringLiteral("Pelwinter/Binaries/Linux/PelwinterServer-Linux-Shipping"),
};

bool isInside(const QString& path, const QString& root)
{
    return !path.isEmpty() && !root.isEmpty() && (path == root || path.startsWith(root + QLatin1Char('/')));
}

// Closes a descriptor when it goes.
struct Descriptor
{
    explicit Descriptor(int fd) : fd(fd) {}
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int fd;
};
} // namespace

RepairInstallJob::RepairInstallJob(QNetworkAccessManager* networkManager, QString installDir, QJsonArray repairFiles,
                                   QObject* parent)
    : QObject(parent), networkManager(networkManager), hasFailed(false), finishedCount(0), installDir(installDir),
      repairFiles(repairFiles), totalBytes(0), receivedBytes(0), rateEstimator(10000, 200),
      networkManagerAlive(networkManager), decompressionWorker(std::make_unique<DecompressionWorker>())
{}

// The downloads use the worker, which goes before the QObject base would delete them: they end first, their
// requests cancelled unless the network manager has gone before the job (as its owner's member does), taking them
// with it.
RepairInstallJob::~RepairInstallJob()
{
    const QList<RetrieveCompressedFileJob*> downloads =
        findChildren<RetrieveCompressedFileJob*>(Qt::FindDirectChildrenOnly);
    for (RetrieveCompressedFileJob* download : downloads) {
        if (networkManagerAlive)
            download->stop();
        delete download;
    }
}

void RepairInstallJob::go()
{
    qDebug() << "Preparing repair jobs for" << repairFiles.size() << "files.";
    fileProgress = QList<qint64>(repairFiles.size(), 0);

    // Nothing to repair is a repair that is already complete; without this the owner would wait forever.
    if (repairFiles.isEmpty()) {
        qDebug() << "All repair jobs finished.";
        emit finished();
        return;
    }

    // The progress is of all files from the first byte on, though most start later.
    // A file that declares no size ("size" 0) leaves the total unknown (0): the progress then reads like that
    // of a single download of unknown size, with what has arrived and no estimate.
    for (const QJsonValue& entry : std::as_const(repairFiles)) {
        const qint64 size = BlobResource::fromJson(entry.toObject().value("resource")).size;
        if (size <= 0) {
            totalBytes = 0;
            break;
        }
        totalBytes = addSizes(totalBytes, size);
    }
    startMoreFiles();
}

// A file that fails as it starts (or inside its download's go()) holds no place, and ends the starting:
// nothing is started after a failure.
void RepairInstallJob::startMoreFiles()
{
    while (!hasFailed && downloadsRunning.size() < downloadsInFlight && filesRunning.size() < filesInFlight &&
           nextFile < repairFiles.size())
        startFile(nextFile++);
}

void RepairInstallJob::startFile(int id)
{
    const QJsonObject entry = repairFiles.at(id).toObject();
    const BlobResource resource = BlobResource::fromJson(entry.value(QStringLiteral("resource")));
    const QString path = entry.value(QStringLiteral("path")).toString();
    qDebug() << "Repairing file" << id << "path" << path;

    const QString fullPath = CheckInstallJob::resolveManifestPath(installDir, path);
    if (fullPath.isEmpty()) {
        qDebug() << "Refusing to repair" << path << "because it lies outside the install directory.";
        retrieveFileFailed(id);
        return;
    }
    // The download and the decompressed file are kept beside the broken file, so its folder
    // has to be there, inside the install, before anything arrives.
    const int folder = openFolderFor(fullPath);
    if (folder < 0) {
        retrieveFileFailed(id);
        return;
    }
    ::close(folder);

    auto* job = new RetrieveCompressedFileJob(networkManager, resource.url(BuildConfig::updateBaseUrl()),
                                              QStringLiteral("File"), resource.parts, resource.size, this);
    job->setDecompressedFile(fullPath, QByteArray::fromHex(entry.value("validation_hash").toString().toUtf8()),
                             decompressionWorker.get());
    filesRunning.insert(job);
    downloadsRunning.insert(job);
    connect(job, &RetrieveFileJob::downloaded, this, [this, job] { downloadEnded(job); });
    // The failure is taken first, so that nothing is started after it.
    const auto failFile = [this, id, job] {
        retrieveFileFailed(id);
        fileEnded(job);
    };
    connect(job, &RetrieveFileJob::failed, this, failFile);
    connect(job, &RetrieveCompressedFileJob::decompressionFailed, this, failFile);
    // The next file starts before this one is moved into place, which may be the last step of the repair.
    connect(job, &RetrieveCompressedFileJob::decompressionFinished, this, [this, id, job] {
        const QString decompressedPath = job->decompressedFilePath();
        fileEnded(job);
        retrieveFileFinished(id, decompressedPath);
    });
    connect(job, &RetrieveFileJob::updateProgressBytes, this,
            [this, id](qlonglong progress, qlonglong) { retrieveFileProgress(id, progress); });
    job->go();
}

// A file's download has given its outcome: the download goes, with its requests and buffers, and the next
// file takes its place.
void RepairInstallJob::fileEnded(RetrieveCompressedFileJob* download)
{
    download->deleteLater();
    filesRunning.remove(download);
    downloadEnded(download);
}

// A file's bytes are all in (or it ended before): its place among the downloads goes to the next file.
void RepairInstallJob::downloadEnded(RetrieveCompressedFileJob* download)
{
    downloadsRunning.remove(download);
    startMoreFiles();
}

// Ends every file still under way where it is: downloads cancelled, decompressions taken from the worker's queue
// or stopped, the worker's thread ended, and the temporaries of all of them removed. The jobs go later, as one of
// them may be reporting the failure that got here.
void RepairInstallJob::stopFiles()
{
    for (RetrieveCompressedFileJob* job : std::as_const(filesRunning)) {
        job->stop();
        job->deleteLater();
    }
    filesRunning.clear();
    downloadsRunning.clear();
    decompressionWorker->stop();
}

void RepairInstallJob::retrieveFileProgress(int id, qlonglong progress)
{
    if (hasFailed)
        return;
    // Negative when a part of this file restarted from zero: the sum falls back with it.
    receivedBytes += progress - fileProgress[id];
    fileProgress[id] = progress;

    const bool totalKnown = totalBytes > 0;
    qint64 rate = 0;
    qint64 eta = rateEstimator.update(&rate, receivedBytes, totalBytes);
    if (!totalKnown)
        eta = -1;
    emit updateProgress1(
        QStringLiteral("DOWNLOADING FILE %1 OF %2 (%p%)").arg(finishedCount + 1).arg(repairFiles.size()), receivedBytes,
        totalBytes);
    const TransferInfoText text = totalKnown ? transferInfoText(rate, receivedBytes, totalBytes, eta)
                                             : transferInfoText(rate, receivedBytes, eta);
    emit updateInfoText(text.line1, text.line2);
}

void RepairInstallJob::retrieveFileFinished(int id, QString decompressedPath)
{
    if (hasFailed) {
        QFile::remove(decompressedPath);
        return;
    }
    finishedCount += 1;
    emit updateProgress2(QStringLiteral("REPAIRING FILE %1 OF %2 (%p%)").arg(finishedCount).arg(repairFiles.size()),
                         finishedCount, repairFiles.size());
    qDebug() << "Download for" << id << "done, replacing broken version.";

    if (!installRepairedFile(id, decompressedPath)) {
        // By path: a name of the launcher's own, random and made afresh beside the broken file, names nothing else.
        QFile::remove(decompressedPath);
        retrieveFileFailed(id);
        return;
    }
    if (finishedCount == repairFiles.size()) {
        qDebug() << "All repair jobs finished.";
        emit finished();
    }
}

void RepairInstallJob::retrieveFileFailed(int id)
{
    if (hasFailed)
        return;
    qDebug() << "Failed to repair file" << id;
    hasFailed = true;
    stopFiles();
    emit failed();
}

// Opens the folder that holds fullPath, a path inside the install, making what is missing of it. The part that
// exists is resolved to its canonical path, which must lie inside the install (a symbolic link among the folders
// would carry the write out of it); that path is then opened one name at a time from the install folder down
// without following a link, and the missing folders are made and opened from there the same way. What is held is
// thus the folder that was checked, even when a folder on the way is swapped for a link after the check. Returns
// its descriptor, or -1.
int RepairInstallJob::openFolderFor(const QString& fullPath) const
{
    const QString folder = QFileInfo(fullPath).absolutePath();
    // Folders are made inside an install, never the install itself.
    const QString root = QFileInfo(installDir).canonicalFilePath();
    QString existing = folder;
    QStringList missing;
    const QString cleanInstallDir = QDir::cleanPath(QDir(installDir).absolutePath());
    while (!root.isEmpty() && !QFileInfo::exists(existing) && isInside(existing, cleanInstallDir)) {
        missing.prepend(QFileInfo(existing).fileName());
        existing = QFileInfo(existing).absolutePath();
    }
    const QString canonicalExisting = QFileInfo(existing).canonicalFilePath();
    if (!isInside(canonicalExisting, root)) {
        qDebug() << "Failed to make the folder" << folder << "inside the install directory.";
        return -1;
    }
    const QStringList names = canonicalExisting.mid(root.size()).split(QLatin1Char('/'), Qt::SkipEmptyParts);

    // The install folder is the launcher's own: its path is taken as it is.
    int fd = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (qsizetype i = 0; fd >= 0 && i < names.size() + missing.size(); ++i) {
        const bool make = i >= names.size();
        const QByteArray name = QFile::encodeName(make ? missing.at(i - names.size()) : names.at(i));
        if (make && ::mkdirat(fd, name.constData(), 0777) != 0 && errno != EEXIST)
            break;
        const int next = ::openat(fd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(fd);
        fd = next;
    }
    if (fd < 0)
        qDebug() << "Failed to make the folder" << folder << "inside the install directory:" << strerror(errno);
    return fd;
}

// Moves the decompressed file, whose digest has been checked, over the broken one in one rename, so
// that a full disk or a killed run never leaves a file cut short. The mode is given and the rename made
// through descriptors of the folder checked to lie inside the install and of the file itself, so a folder
// swapped for a link in between leads neither anywhere else.
bool RepairInstallJob::installRepairedFile(int id, const QString& decompressedPath)
{
    const QString path = repairFiles.at(id).toObject().value(QStringLiteral("path")).toString();
    const QString fullPath = CheckInstallJob::resolveManifestPath(installDir, path);
    if (fullPath.isEmpty())
        return false;
    const Descriptor folder(openFolderFor(fullPath));
    if (folder.fd < 0)
        return false;
    // The decompressed file was made beside the broken one: a folder swapped since then holds no such file.
    const QByteArray target = QFile::encodeName(QFileInfo(fullPath).fileName());
    const QByteArray source = QFile::encodeName(QFileInfo(decompressedPath).fileName());
    const Descriptor file(::openat(folder.fd, source.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat repaired = {};
    if (file.fd < 0 || ::fstat(file.fd, &repaired) != 0 || !S_ISREG(repaired.st_mode)) {
        qDebug() << "Failed to move" << decompressedPath << "to" << fullPath << ":" << strerror(errno);
        return false;
    }

    // A link is replaced by a file of its own instead of written through to wherever it points. An
    // existing file keeps its mode; a new one has the default mode of new files, and a new executable the
    // launcher starts is made executable before it appears.
    struct stat existing = {};
    const bool existedBefore =
        ::fstatat(folder.fd, target.constData(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(existing.st_mode);
    if (existedBefore && ::fchmod(file.fd, existing.st_mode & 07777) != 0) {
        qDebug() << "Failed to give" << decompressedPath << "the mode of" << fullPath << ":" << strerror(errno);
        return false;
    }
    const QString relative = QDir(QDir::cleanPath(QDir(installDir).absolutePath())).relativeFilePath(fullPath);
    if (!existedBefore && executablePaths.contains(relative) &&
        ::fchmod(file.fd, (repaired.st_mode & 07777) | S_IXUSR | S_IXGRP | S_IXOTH) != 0) {
        qDebug() << "Failed to make" << fullPath << "executable.";
        return false;
    }
    if (::renameat(folder.fd, source.constData(), folder.fd, target.constData()) != 0) {
        qDebug() << "Failed to move" << decompressedPath << "to" << fullPath << ":" << strerror(errno);
        return false;
    }
    return true;
}
