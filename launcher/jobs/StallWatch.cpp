#include "jobs/StallWatch.h"

#include <QDebug>
#include <QNetworkAccessManager>
#include <QNetworkReply>

namespace
{
// The bytes are sampled this many times per window, and each sample judges the window that ends with
// it, so a stall shows within a quarter of a window after a whole one has passed without enough.
constexpr int ticksPerWindow = 4;
} // namespace

NetworkActivity::NetworkActivity(QNetworkAccessManager* manager) : QObject(manager) {}

NetworkActivity* NetworkActivity::of(QNetworkAccessManager* manager)
{
    if (!manager)
        return nullptr;
    auto* activity = manager->findChild<NetworkActivity*>(QString(), Qt::FindDirectChildrenOnly);
    return activity ? activity : new NetworkActivity(manager);
}

StallWatch::StallWatch(QNetworkReply* reply, QString name, int windowMSecs, qint64 minimumBytes)
    : QObject(reply), reply(reply), name(std::move(name)), windowMSecs(windowMSecs), minimumBytes(minimumBytes),
      activity(NetworkActivity::of(reply->manager()))
{
    // Every sign of life of the reply tells the replies queued behind it on the same manager that the
    // manager is at work.
    const auto alive = [this] {
        if (activity)
            activity->touch();
    };
    connect(reply, &QNetworkReply::socketStartedConnecting, this, alive);
    connect(reply, &QNetworkReply::requestSent, this, alive);
    connect(reply, &QNetworkReply::metaDataChanged, this, alive);
    connect(reply, &QNetworkReply::downloadProgress, this, alive);
    connect(reply, &QNetworkReply::finished, this, alive);
    queueTicker.setTimerType(Qt::PreciseTimer);
    queueTicker.setInterval(qMax(1, windowMSecs / ticksPerWindow));
    connect(&queueTicker, &QTimer::timeout, this, &StallWatch::checkQueued);
    connect(reply, &QNetworkReply::finished, &queueTicker, &QTimer::stop);
    queuedClock.start();
    queueTicker.start();

    // Precise: a coarse timer may come early, and four early ticks would judge less than a window.
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(qMax(1, windowMSecs / ticksPerWindow));
    connect(&ticker, &QTimer::timeout, this, &StallWatch::check);
    connect(reply, &QNetworkReply::socketStartedConnecting, this, &StallWatch::begin);
    connect(reply, &QNetworkReply::requestSent, this, &StallWatch::begin);
    // Headers or bytes prove that the request has left Qt's queue too: the window is open from then at the
    // latest, should neither signal above have come.
    connect(reply, &QNetworkReply::metaDataChanged, this, [this] {
        headersArrived = true;
        begin();
    });
    connect(reply, &QNetworkReply::downloadProgress, this, [this](qint64 bytesReceived, qint64) {
        received = qMax(received, bytesReceived);
        begin();
    });
    connect(reply, &QNetworkReply::finished, &ticker, &QTimer::stop);
}

void StallWatch::begin()
{
    queueTicker.stop();
    if (ticker.isActive() || reply->isFinished())
        return;
    clock.start();
    lastTickMSecs = 0;
    samples = {received};
    ticker.start();
}

void StallWatch::check()
{
    const qint64 now = clock.elapsed();
    const qint64 sinceTick = now - lastTickMSecs;
    lastTickMSecs = now;
    if (sinceTick > 2 * ticker.interval()) {
        // The event loop was held up: what arrived meanwhile may not have been counted yet.
        samples = {received};
        return;
    }
    samples.append(received);
    if (samples.size() <= ticksPerWindow)
        return;
    while (samples.size() > ticksPerWindow + 1)
        samples.removeFirst();
    if (received - samples.first() >= minimumBytes)
        return;

    ticker.stop();
    if (headersArrived)
        qDebug() << "Download of" << name << "timed out: fewer than" << minimumBytes << "bytes arrived within"
                 << windowMSecs << "ms.";
    else
        qDebug() << "Download of" << name << "timed out: no answer within" << windowMSecs << "ms.";
    reply->abort();
}

void StallWatch::checkQueued()
{
    const qint64 now = queuedClock.elapsed();
    const qint64 sinceTick = now - lastQueueTickMSecs;
    lastQueueTickMSecs = now;
    if (sinceTick > 2 * queueTicker.interval()) {
        // The event loop was held up: signs of life may still wait in the event queue.
        queuedClock.start();
        lastQueueTickMSecs = 0;
        return;
    }
    const qint64 silent = activity && activity->silentMSecs() >= 0 ? qMin(now, activity->silentMSecs()) : now;
    if (silent < 2 * qint64(windowMSecs))
        return;
    queueTicker.stop();
    qDebug() << "Download of" << name << "timed out: no answer within" << 2 * windowMSecs << "ms.";
    reply->abort();
}
