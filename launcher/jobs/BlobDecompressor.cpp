#include "BlobDecompressor.h"

#include "jobs/DecompressionWorker.h"
#include "jobs/LauncherTemporaries.h"

#include <QDebug>
#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

namespace
{
// A new file beside base, named as the launcher's temporaries are (for the given role), created with the
// default mode (the process umask applies, as for any new file). Returns its descriptor, or -1. By path, but
// O_EXCL never follows a link at the name, and a file made in a folder swapped meanwhile is never found by the
// move into place, which acts from the folder checked to lie inside the install.
int createFileBeside(const QString& base, const QString& role, QString* path)
{
    for (int tries = 0; tries < 100; ++tries) {
        *path = LauncherTemporaries::pathBeside(base, role);
        const int fd = ::open(QFile::encodeName(*path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}
} // namespace

BlobDecompressor::BlobDecompressor(QString label, int maxWindowLog, QObject* parent)
    : QObject(parent), label(std::move(label)), maxWindowLog(maxWindowLog)
{}

// A decompression still queued, running or not yet reported when the decompressor goes: its files go with it, and
// so does the blob of a download that has not ended.
BlobDecompressor::~BlobDecompressor()
{
    cancel();
    removeBlob();
}

// Removed by path, as the decompressed file is: names of the launcher's own, random and made afresh, which name
// nothing else.
void BlobDecompressor::removeBlob()
{
    if (!blobFilePath.isEmpty() && !blobRemoved)
        QFile::remove(blobFilePath);
    blobRemoved = true;
}

void BlobDecompressor::cancel()
{
    if (ticket == 0)
        return;
    worker->cancel(ticket);
    ticket = 0;
    removeBlob();
    QFile::remove(decompressedPath);
    decompressedPath.clear();
}

void BlobDecompressor::setTarget(QString targetPath, QByteArray expectedDigest, DecompressionWorker* worker)
{
    this->targetPath = std::move(targetPath);
    this->expectedDigest = std::move(expectedDigest);
    this->worker = worker;
    blobFilePath = LauncherTemporaries::pathBeside(this->targetPath, QStringLiteral("download"));
}

QString BlobDecompressor::blobPath() const
{
    return blobFilePath;
}

QString BlobDecompressor::decompressedFilePath() const
{
    return decompressedPath;
}

void BlobDecompressor::decompress(const QByteArray& blob)
{
    qDebug() << "Decompressing" << label;
    if (targetPath.isEmpty())
        decompressInMemory(blob);
    else
        decompressToFile();
}

void BlobDecompressor::decompressInMemory(const QByteArray& file)
{
    // Unknown (-1), unreadable (-2) and huge content sizes all leave too little room, so such
    // frames fail below instead of being cut short.
    const int size = int(ZSTD_getFrameContentSize(file.constData(), size_t(file.size())));
    QByteArray out(size < 0 ? 0 : size, Qt::Uninitialized);

    // An empty body holds no frame at all; zstd would accept it as empty content and the
    // broken file would be "repaired" to nothing.
    const size_t result = ZSTD_decompress(out.data(), size_t(out.size()), file.constData(), size_t(file.size()));
    if (file.isEmpty() || ZSTD_isError(result)) {
        qDebug() << "Failed to decompress" << label;
        qDebug() << "Decompressing" << label << "failed:"
                 << (file.isEmpty() ? QStringLiteral("the blob is empty")
                                    : QString::fromUtf8(ZSTD_getErrorName(result)));
        emit failed();
        return;
    }
    qDebug() << "Decompressed" << label << "successfully.";
    emit finished(out);
}

void BlobDecompressor::decompressToFile()
{
    // By path: only read, and what comes of it is kept only when it matches the digest.
    const int in = ::open(QFile::encodeName(blobFilePath).constData(), O_RDONLY | O_CLOEXEC);
    const int out = in < 0 ? -1 : createFileBeside(targetPath, QStringLiteral("repair"), &decompressedPath);
    if (in < 0 || out < 0) {
        qDebug() << "Failed to write" << (in < 0 ? blobFilePath : targetPath) << ":" << strerror(errno);
        if (in >= 0)
            ::close(in);
        removeBlob();
        decompressedPath.clear();
        emit failed();
        return;
    }

    // Decompressing and hashing several GiB takes seconds: done on the worker's thread, so that the other
    // downloads and the window go on meanwhile.
    if (!worker) {
        ownWorker = std::make_unique<DecompressionWorker>();
        worker = ownWorker.get();
    }
    QString error;
    ticket = worker->queue(
        in, out, maxWindowLog, expectedDigest, this,
        [this](quint64 ended, const FileDecompressionOutcome& outcome) {
            // A cancelled decompression may still have sent its outcome.
            if (ended == ticket) {
                ticket = 0;
                fileDecompressed(outcome);
            }
        },
        &error);
    if (ticket == 0) {
        qDebug() << "Failed to decompress" << label;
        qDebug() << "Decompressing" << label << "failed: no thread to decompress on:" << error;
        removeBlob();
        QFile::remove(decompressedPath);
        decompressedPath.clear();
        emit failed();
    }
}

void BlobDecompressor::fileDecompressed(const FileDecompressionOutcome& outcome)
{
    removeBlob();
    switch (outcome.result) {
    case FileDecompressionOutcome::Done:
        qDebug() << "Decompressed" << label << "successfully.";
        emit finished(QByteArray());
        return;
    case FileDecompressionOutcome::InvalidFrame:
        qDebug() << "Failed to decompress" << label;
        qDebug() << "Decompressing" << label << "failed:" << outcome.detail;
        break;
    case FileDecompressionOutcome::WrongDigest:
        qDebug() << "Downloaded contents of" << targetPath << "do not match its validation hash.";
        break;
    case FileDecompressionOutcome::ReadFailed:
        qDebug() << "Failed to read" << blobFilePath << ":" << outcome.detail;
        break;
    case FileDecompressionOutcome::WriteFailed:
    case FileDecompressionOutcome::Cancelled:
        qDebug() << "Failed to write" << decompressedPath << ":" << outcome.detail;
        break;
    }
    QFile::remove(decompressedPath);
    decompressedPath.clear();
    emit failed();
}
