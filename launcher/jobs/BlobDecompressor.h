#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <memory>

class DecompressionWorker;
struct FileDecompressionOutcome;

// Turns a downloaded zstd blob into the contents it holds; reports once through finished(file) or
// failed(). Names the resource as label in its log lines.
//
// In memory (the default), decompress(blob) gets the bytes: the frame header must record the
// content size (below 2 GiB); a frame without it fails unless its content is empty, and so does an
// empty blob. The outcome comes before decompress() returns.
//
// With setTarget(targetPath, digest, worker) the blob is a file, blobPath(), beside targetPath (on the same
// disk, which has room for the file), for the download to be streamed to. decompress() then queues it on
// the worker (see DecompressionWorker), which decompresses it as a stream into a second temporary file
// beside targetPath while its BLAKE3 digest is taken; the blob is removed once that has ended. finished
// comes (with an empty array) only when every frame was valid and the digest equals the expected one;
// decompressedFilePath() then names the file, which the caller renames over targetPath or removes. Without
// a worker given the decompressor makes one of its own. On failed() no temporary file is left behind, and
// neither is one after cancel() or when the decompressor goes while still at work. Both temporary files
// are named as LauncherTemporaries names them.
class BlobDecompressor : public QObject
{
    Q_OBJECT
public:
    BlobDecompressor(QString label, int maxWindowLog, QObject* parent);
    ~BlobDecompressor() override;

    // The worker, when given, must outlive the decompressor's work: cancel() it, or delete the decompressor,
    // before the worker goes.
    void setTarget(QString targetPath, QByteArray expectedDigest, DecompressionWorker* worker = nullptr);
    QString blobPath() const;
    QString decompressedFilePath() const;

    void decompress(const QByteArray& blob);
    // A decompression to a file that is queued or running ends without an outcome, and its files go.
    void cancel();

signals:
    void finished(QByteArray file);
    void failed();

private:
    void decompressInMemory(const QByteArray& blob);
    void decompressToFile();
    void fileDecompressed(const FileDecompressionOutcome& outcome);
    void removeBlob();

    QString label;
    int maxWindowLog;
    QString targetPath;
    QByteArray expectedDigest;
    QString blobFilePath;
    bool blobRemoved = false;
    QString decompressedPath;
    DecompressionWorker* worker = nullptr;
    std::unique_ptr<DecompressionWorker> ownWorker;
    quint64 ticket = 0; // the worker's ticket of the decompression under way, 0 for none
};
