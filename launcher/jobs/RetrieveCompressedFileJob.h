#pragma once

#include "jobs/RetrieveFileJob.h"

class BlobDecompressor;
class DecompressionWorker;

// A RetrieveFileJob whose resource is zstd-compressed: reports decompressionFinished(file) with
// the decompressed bytes, or decompressionFailed(). failed() and the progress signals are those of
// RetrieveFileJob.
//
// In memory (the default) the frame header must record the content size (below 2 GiB); a frame
// without it fails unless its content is empty.
//
// With setDecompressedFile(targetPath, digest, worker) the job handles files of any size in bounded
// memory: the blob is streamed to a temporary file beside targetPath, then decompressed as a stream
// on the worker's thread into a second temporary file beside targetPath while its BLAKE3 digest is
// taken (see BlobDecompressor). decompressionFinished comes (with an empty array) only when every frame was valid and
// the digest equals the expected one; decompressedFilePath() then names the file, which the caller renames over
// targetPath or removes. On decompressionFailed() no temporary file is left behind, and neither is one after
// stop() or when the job goes (whose requests still running go on, unread, unless it was stopped first).
class RetrieveCompressedFileJob : public RetrieveFileJob
{
    Q_OBJECT
public:
    RetrieveCompressedFileJob(QNetworkAccessManager* networkManager, QString url, QString name, int partCount,
                              qint64 expectedSize, QObject* parent);
    ~RetrieveCompressedFileJob() override;

    // The largest window a frame may ask for when decompressed to a file: what the decompressor holds
    // in memory besides its small buffers. It is the limit zstd's own tool accepts by default (128 MiB),
    // so every blob it can unpack without extra options still repairs; release compressors stay well
    // below it (level 19: 8 MiB), and only frames made with --long or the ultra levels come near.
    static constexpr int maxWindowLog = 27;

    // Call before go(). targetPath's folder must exist. Files of many jobs share one worker, which must outlive
    // their work (see BlobDecompressor::setTarget); without one the job decompresses on a worker of its own.
    void setDecompressedFile(QString targetPath, QByteArray expectedDigest, DecompressionWorker* worker = nullptr);
    QString decompressedFilePath() const;
    // The download and the decompression end where they are, without an outcome, and leave no temporary file
    // behind; a decompressed file already reported is the caller's.
    void stop();

signals:
    void decompressionFailed();
    void decompressionFinished(QByteArray file);

private slots:
    void handleDownloaded(QByteArray file);

private:
    BlobDecompressor* decompressor;
};
