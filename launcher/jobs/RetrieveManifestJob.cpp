#include "RetrieveManifestJob.h"

#include <QJsonDocument>
#include <QThread>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

RetrieveManifestJob::RetrieveManifestJob(QNetworkAccessManager* networkManager, QString url, QString name,
                                         int partCount, qint64 expectedSize, QObject* parent)
    : RetrieveFileJob(networkManager, std::move(url), std::move(name), partCount, expectedSize, parent)
{
    // Connected before anyone else can connect, so the manifest is parsed first.
    connect(this, &RetrieveFileJob::downloaded, this, &RetrieveManifestJob::handleDownloaded);
}

void RetrieveManifestJob::handleDownloaded(QByteArray file)
{
    // A branch manifest of a large install takes a good part of a second to parse; on a thread of
    // its own the main thread's event loop goes on meanwhile (the receipt's arrival, progress).
    auto manifest = std::make_shared<QJsonObject>();
    auto parsed = std::make_shared<bool>(false);
    QThread* parser = QThread::create([file = std::move(file), manifest, parsed]() mutable {
        // A document too large for the memory left fails the download instead of ending the launcher.
        try {
            *manifest = QJsonDocument::fromJson(file).object();
            *parsed = true;
        } catch (const std::bad_alloc&) {
            *manifest = QJsonObject();
        }
        file = QByteArray(); // the bytes go here, not on the main thread
    });
    connect(parser, &QThread::finished, this, [this, manifest, parsed] {
        if (*parsed) {
            emit manifestFinished(*manifest);
            return;
        }
        qDebug() << "Failed to parse" << url << "as a manifest:" << QString::fromLocal8Bit(std::strerror(ENOMEM));
        emit failed();
    });
    connect(parser, &QThread::finished, parser, &QObject::deleteLater);
    parser->start();
}
