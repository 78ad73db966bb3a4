#pragma once

#include "jobs/RetrieveFileJob.h"

#include <QJsonObject>
#include <memory>

struct CompactBranchManifest;

// A RetrieveFileJob whose resource is a JSON document: reports manifestFinished(manifest) with
// its root object instead of the bytes. failed() and the progress signals are those of
// RetrieveFileJob. The document is parsed on a thread of its own; manifestFinished comes on the
// job's thread once it is done.
//
// A body that is not a JSON object (cut short by a server that still had the old length of a file
// being replaced, an error page answered with 200) is not the manifest: it counts as a failed
// attempt, logged with the address and the parse error, and the whole resource is asked for again
// as a failed part is, up to maxBodyAttempts times, the n-th retry after n times the retry policy's
// pause step; then failed(). A document whose parse would take more memory than JsonParseBound allows
// a body of its length, one that memory can't be had to parse, or a parse thread the system refuses,
// fails the job at once, with a line.
class RetrieveManifestJob : public RetrieveFileJob
{
    Q_OBJECT
public:
    RetrieveManifestJob(QNetworkAccessManager* networkManager, QString url, QString name, int partCount,
                        qint64 expectedSize, QObject* parent);

    // As many tries as a download gives each part.
    static constexpr int maxBodyAttempts = 10;

    // A branch manifest that CompactDocuments reads is then reported as manifestRead(records), its
    // object not built; any other body as before.
    void readAsRecords() { asRecords = true; }

signals:
    void manifestFinished(QJsonObject manifest);
    void manifestRead(std::shared_ptr<const CompactBranchManifest> manifest);

private slots:
    void handleDownloaded(QByteArray file);

private:
    void retryBadBody();

    int bodyAttempts = 0;
    bool asRecords = false;
};
