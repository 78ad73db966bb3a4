/*
 * Keeps idle keep-alive sockets per origin, owned by one object under the network manager.
 * giveBack parks a connected socket beside a single-shot timer and watches it: the timer's end,
 * any bytes, a disconnect or an error all lead to drop, which aborts and deletes it. take pops the
 * socket given back most recently for an origin and hands it over without a parent, discarding any
 * that closed or received data meanwhile.
 */
#include "jobs/HttpConnections.h"

#include <QAbstractSocket>
#include <QNetworkAccessManager>
#include <QTimer>

HttpConnections::HttpConnections(QNetworkAccessManager* manager) : QObject(manager) {}

HttpConnections* HttpConnections::of(QNetworkAccessManager* manager)
{
    // Only a direct child counts, so the manager has one HttpConnections however many replies call
    // this; the first call makes it, with the manager as parent.
    auto* connections = manager->findChild<HttpConnections*>(QString(), Qt::FindDirectChildrenOnly);
    return connections ? connections : new HttpConnections(manager);
}

QAbstractSocket* HttpConnections::take(const QString& origin)
{
    auto found = idle.find(origin);
    while (found != idle.end() && !found->isEmpty()) {
        // The last entry goes first, so the connection given back most recently is the one reused.
        const Idle entry = found->takeLast();
        // Its watchers and timer go before the socket is handed over, or a later readyRead would
        // drop a socket a reply now owns.
        disconnect(entry.socket, nullptr, this, nullptr);
        delete entry.timer;
        // A socket that closed or received unasked bytes while idle cannot carry a new request; it
        // is deleted and the next one is tried.
        if (entry.socket->state() == QAbstractSocket::ConnectedState && entry.socket->bytesAvailable() == 0) {
            entry.socket->setParent(nullptr);
            return entry.socket;
        }
        entry.socket->deleteLater();
    }
    return nullptr;
}

void HttpConnections::giveBack(const QString& origin, QAbstractSocket* socket)
{
    QList<Idle>& list = idle[origin];
    // A ninth idle socket for one origin, or one no longer connected, is closed rather than kept.
    if (list.size() >= maxIdlePerServer || socket->state() != QAbstractSocket::ConnectedState) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    socket->setParent(this);
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    // drop finds the socket by pointer and does nothing when it is no longer listed.
    connect(timer, &QTimer::timeout, this, [this, socket] { drop(socket); });
    timer->start(idleMSecs);
    // Nothing is asked of an idle connection: anything it brings, or its end, makes it unfit for the next request.
    connect(socket, &QAbstractSocket::readyRead, this, [this, socket] { drop(socket); });
    connect(socket, &QAbstractSocket::disconnected, this, [this, socket] { drop(socket); });
    connect(socket, &QAbstractSocket::errorOccurred, this, [this, socket] { drop(socket); });
    list.append({socket, timer});
}

void HttpConnections::drop(QAbstractSocket* socket)
{
    for (auto list = idle.begin(); list != idle.end(); ++list) {
        for (qsizetype i = 0; i < list->size(); ++i) {
            if ((*list)[i].socket != socket)
                continue;
            const Idle entry = list->takeAt(i);
            disconnect(socket, nullptr, this, nullptr);
            // deleteLater, since drop may be running inside this very timer's timeout.
            entry.timer->deleteLater();
            socket->abort();
            socket->deleteLater();
            return;
        }
    }
}
