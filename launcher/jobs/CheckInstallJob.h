#pragma once

#include "jobs/CompactDocuments.h"

#include <QByteArrayList>
#include <QJsonArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>

struct IndexedRecords;

// Validates an install against one game manifest: every manifest entry is looked up among the files
// the hash job listed and its digest compared with the entry's "validation_hash". Runs synchronously
// inside go(); the caller listens to finished(), which carries the manifest paths that are missing or
// differ, in manifest order, each file once however often the manifest lists it, or
// conflictingEntries(path) when its entries of one file disagree.
class CheckInstallJob : public QObject
{
    Q_OBJECT
public:
    CheckInstallJob(QString installDir, QStringList hashedFiles, QByteArrayList fileHashes, QJsonArray manifestFiles,
                    QObject* parent = nullptr);
    // The same against the manifest's files read as records (see CompactDocuments.h). A manifest that
    // lists one file more than once reports undecided() instead, having said nothing: whether its
    // entries agree takes their resources, which the records leave out.
    CheckInstallJob(QString installDir, QStringList hashedFiles, QByteArrayList fileHashes,
                    std::shared_ptr<const ManifestFileRecords> manifestRecords, QObject* parent = nullptr);
    // The same against the files of an install the hash job found exactly as its receipt records them
    // (GameFilesHashJob::finishedUnchanged): the files are looked up in the records' own index.
    CheckInstallJob(QString installDir, std::shared_ptr<const IndexedRecords> unchangedFiles,
                    std::shared_ptr<const ManifestFileRecords> manifestRecords, QObject* parent = nullptr);
    ~CheckInstallJob() override;

    // The cleaned full path that a manifest "path" names inside installDir, or an empty string when the
    // path is not something the launcher may touch: empty, absolute, or leading outside the install
    // directory (or onto the directory itself) once ".." segments are resolved. The check, the choice
    // of files to repair and the repair all go through this, so they agree on what is refused.
    static QString resolveManifestPath(const QString& installDir, const QString& path);

public slots:
    void go();

signals:
    void finished(QStringList failedFiles);
    // Instead of finished(): two entries name one file (once cleaned) but ask for different contents
    // (another digest, as bytes, or another resource); path is the later one's. Which is meant can't
    // be told, and neither the check nor a repair can go by both.
    void conflictingEntries(QString path);
    void undecided();

private:
    QString installDir;
    QStringList hashedFiles;
    QByteArrayList fileHashes;
    QJsonArray manifestFiles;
    std::shared_ptr<const ManifestFileRecords> manifestRecords;
    std::shared_ptr<const IndexedRecords> unchangedFiles;
};
