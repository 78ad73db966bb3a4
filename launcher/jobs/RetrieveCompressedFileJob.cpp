#include "RetrieveCompressedFileJob.h"

#include "jobs/BlobDecompressor.h"

RetrieveCompressedFileJob::RetrieveCompressedFileJob(QNetworkAccessManager* networkManager, QString url, QString name,
                                                     int partCount, qint64 expectedSize, QObject* parent)
    : RetrieveFileJob(networkManager, url, std::move(name), partCount, expectedSize, parent),
      decompressor(new BlobDecompressor(url, maxWindowLog, this))
{
    connect(decompressor, &BlobDecompressor::finished, this, &RetrieveCompressedFileJob::decompressionFinished);
    connect(decompressor, &BlobDecompressor::failed, this, &RetrieveCompressedFileJob::decompressionFailed);
    // Connected before anyone else can connect, so the bytes are decompressed first.
    connect(this, &RetrieveFileJob::downloaded, this, &RetrieveCompressedFileJob::handleDownloaded);
}

// The decompressor, a child, ends its decompression and removes the temporaries when it goes. Requests still
// running are left to the network manager, which may have gone already (stop() them first where it has not).
RetrieveCompressedFileJob::~RetrieveCompressedFileJob() = default;

void RetrieveCompressedFileJob::setDecompressedFile(QString targetPath, QByteArray expectedDigest,
                                                    DecompressionWorker* worker)
{
    decompressor->setTarget(std::move(targetPath), std::move(expectedDigest), worker);
    setOutputFile(decompressor->blobPath());
}

void RetrieveCompressedFileJob::stop()
{
    cancel();
    decompressor->cancel();
}

QString RetrieveCompressedFileJob::decompressedFilePath() const
{
    return decompressor->decompressedFilePath();
}

void RetrieveCompressedFileJob::handleDownloaded(QByteArray file)
{
    decompressor->decompress(file);
}
