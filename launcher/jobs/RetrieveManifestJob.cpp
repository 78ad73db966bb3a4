#include "RetrieveManifestJob.h"

#include "BuildConfig.h"
#include "jobs/CompactDocuments.h"
#include "jobs/JsonParseBound.h"

#include <QDebug>
#include <QJsonDocument>
#include <QThread>
#include <QTimer>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

RetrieveManifestJob::RetrieveManifestJob(QNetworkAccessManager* networkManager, QString url, QString name,
                                         int partCount, qint64 expectedSize, QObject* parent)
    : RetrieveFileJob(networkManager, std::move(url), std::move(name), partCount, expectedSize, parent)
{
    // Connected before anyone else can connect, so the manifest is parsed first.
    connect(this, &RetrieveFileJob::downloaded, this, &RetrieveManifestJob::handleDownloaded);
}

namespace
{
struct Parse
{
    QJsonObject manifest;
    std::shared_ptr<const CompactBranchManifest> records;
    enum
    {
        Parsed,
        NotAnObject,
        OverBound,
        NoMemory
    } outcome = NoMemory;
    QString error; // why the body is not a JSON object, or can't be parsed
};
} // namespace

void RetrieveManifestJob::handleDownloaded(QByteArray file)
{
    // A branch manifest of a large install takes a good part of a second to parse; on a thread of
    // its own the main thread's event loop goes on meanwhile (the receipt's arrival, progress).
    auto parse = std::make_shared<Parse>();
    QThread* parser = QThread::create([file = std::move(file), parse, records = asRecords]() mutable {
        // A document too large for the memory left fails the download instead of ending the launcher.
        try {
            // The records reader adds up the bound's estimate as it reads; a body it leaves, which goes to
            // the framework's parse, is estimated by a scan of its own. A body over the bound fails as before.
            std::optional<CompactBranchManifest> read;
            if (records)
                read = CompactDocuments::readBranchManifest(file);
            const qint64 needed = read ? read->parseEstimate : JsonParseBound::estimate(file);
            const qint64 bodySize = read ? read->body.size() : file.size();
            if (needed > JsonParseBound::bound(bodySize)) {
                parse->outcome = Parse::OverBound;
                parse->error = "its parse would take about " + QString::number(needed) + " bytes, more than the " +
                               QString::number(JsonParseBound::bound(bodySize)) + " allowed for a body of " +
                               QString::number(bodySize) + " bytes";
                file = QByteArray();
                read.reset();
                return;
            }
            if (read) {
                parse->records = std::make_shared<const CompactBranchManifest>(std::move(*read));
                parse->outcome = Parse::Parsed;
                return;
            }
            QJsonParseError error;
            const QJsonDocument document = QJsonDocument::fromJson(file, &error);
            if (error.error != QJsonParseError::NoError) {
                parse->outcome = Parse::NotAnObject;
                parse->error = error.errorString() + " at offset " + QString::number(error.offset);
            } else if (!document.isObject()) {
                parse->outcome = Parse::NotAnObject;
                parse->error = "its root is not an object";
            } else {
                parse->manifest = document.object();
                parse->outcome = Parse::Parsed;
            }
        } catch (const std::bad_alloc&) {
            parse->manifest = QJsonObject();
            parse->outcome = Parse::NoMemory;
        }
        file = QByteArray(); // the bytes go here, not on the main thread
    });
    connect(parser, &QThread::finished, this, [this, parse] {
        switch (parse->outcome) {
        case Parse::Parsed:
            if (parse->records)
                emit manifestRead(parse->records);
            else
                emit manifestFinished(parse->manifest);
            return;
        case Parse::NotAnObject:
            qDebug() << "Failed to parse" << url << "as a manifest:" << parse->error;
            retryBadBody();
            return;
        case Parse::OverBound:
            qDebug().noquote() << "Failed to parse \"" + url + "\" as a manifest: " + parse->error + ".";
            emit failed();
            return;
        case Parse::NoMemory:
            qDebug() << "Failed to parse" << url << "as a manifest:" << QString::fromLocal8Bit(std::strerror(ENOMEM));
            emit failed();
            return;
        }
    });
    connect(parser, &QThread::finished, parser, &QObject::deleteLater);
    parser->start();
    // A thread the system refuses never runs, and would never report.
    if (!parser->isRunning() && !parser->isFinished()) {
        qDebug() << "Couldn't start a thread to parse" << url << "as a manifest.";
        delete parser;
        emit failed();
    }
}

void RetrieveManifestJob::retryBadBody()
{
    ++bodyAttempts;
    if (bodyAttempts >= maxBodyAttempts) {
        qDebug() << "Failed to download" << url << "with" << maxBodyAttempts << "attempts";
        emit failed();
        return;
    }
    const int delay = bodyAttempts * BuildConfig::retryPolicy().downloadPauseStepMSecs;
    qDebug() << "Retrying download for" << url << "in" << delay << "ms.";
    QTimer::singleShot(delay, this, &RetrieveFileJob::go);
}
