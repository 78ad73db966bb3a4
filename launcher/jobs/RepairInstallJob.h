#pragma once

#include "jobs/TransferStats.h"

#include <QByteArray>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <memory>

class DecompressionWorker;
class RetrieveCompressedFileJob;

// Repairs broken files of an install in place: downloads each file's zstd blob, decompresses it as a
// stream into a temporary file beside the broken one while checking it against the entry's
// "validation_hash", and renames it over the broken file, so files of any size take bounded memory. The
// files are downloaded downloadsInFlight at a time, in the order given, the next one started as one ends, so
// a repair of any number of files takes the memory of a few; the files are decompressed one at a time on one
// worker thread of the job's, in the order their downloads end. The owner listens to finished() (every file
// written) and failed() (once, at the first file that could not be repaired; by then the downloads and
// decompressions still under way have ended, no file is started after it and no temporary file is left);
// updateProgress1/updateProgress2/updateInfoText carry download progress over all files and the count of files
// done. A job deleted while at work ends its downloads and decompressions the same way.
class RepairInstallJob : public QObject
{
    Q_OBJECT
public:
    RepairInstallJob(QNetworkAccessManager* networkManager, QString installDir, QJsonArray repairFiles,
                     QObject* parent = nullptr);
    ~RepairInstallJob() override;

    // Files downloaded at once, each over a connection of its own (kept open for the next file): as fast on
    // loopback as twelve, with no more connections to the server than the parts of one blob may take.
    static constexpr int downloadsInFlight = 8;
    // Files started and not yet ended: those downloading and those whose bytes have arrived and wait for the
    // worker or are being decompressed. Each holds its job, its requests and buffers, and two open files; a
    // download's place is freed as its bytes are in, so that the network never waits on decompression, and
    // this holds the files waiting for it to a few.
    static constexpr int filesInFlight = 48;

public slots:
    void go();

signals:
    void finished();
    void failed();
    void updateProgress1(QString format, qlonglong progress = 0, qlonglong maxProgress = 1);
    void updateProgress2(QString format, qlonglong progress = 0, qlonglong maxProgress = 1);
    void updateInfoText(QString line1, QString line2);

private slots:
    void retrieveFileFinished(int id, QString decompressedPath);
    void retrieveFileFailed(int id);
    void retrieveFileProgress(int id, qlonglong progress);

private:
    void startMoreFiles();
    void startFile(int id);
    void downloadEnded(RetrieveCompressedFileJob* download);
    void fileEnded(RetrieveCompressedFileJob* download);
    void stopFiles();
    int openFolderFor(const QString& fullPath) const;
    bool installRepairedFile(int id, const QString& decompressedPath);

    QNetworkAccessManager* networkManager;
    bool hasFailed;
    int finishedCount;
    QString installDir;
    QJsonArray repairFiles;
    qint64 totalBytes;
    qint64 receivedBytes;
    QList<qint64> fileProgress;
    TransferRateEstimator rateEstimator;
    // Null once the network manager has gone, and with it the requests of the downloads.
    QPointer<QNetworkAccessManager> networkManagerAlive;
    std::unique_ptr<DecompressionWorker> decompressionWorker;
    int nextFile = 0; // the id of the next file to start
    // Files started whose download, decompression or failure has not come yet, and those of them whose bytes
    // have not all arrived.
    QSet<RetrieveCompressedFileJob*> filesRunning;
    QSet<RetrieveCompressedFileJob*> downloadsRunning;
};
