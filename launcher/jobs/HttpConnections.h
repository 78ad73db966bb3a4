#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

class QAbstractSocket;
class QNetworkAccessManager;
class QTimer;

// The connections that HttpGetReply keeps open between requests, per server, as the network manager keeps its
// own: the next request to the same server skips the connection and TLS handshake. Made as a child of the
// manager by the first reply that gives one back, so the connections live on the manager's thread and end with it.
// An idle connection is closed after idleMSecs, or as soon as the server closes it or sends anything unasked.
class HttpConnections : public QObject
{
    Q_OBJECT
public:
    static constexpr int idleMSecs = 60 * 1000;
    static constexpr int maxIdlePerServer = 8;

    static HttpConnections* of(QNetworkAccessManager* manager);

    // An idle connection to origin ("scheme://host:port"), now the caller's, or nullptr.
    QAbstractSocket* take(const QString& origin);
    // Keeps a connection whose last answer was read to its end, for the next request to origin.
    void giveBack(const QString& origin, QAbstractSocket* socket);

private:
    explicit HttpConnections(QNetworkAccessManager* manager);
    void drop(QAbstractSocket* socket);

    struct Idle
    {
        QAbstractSocket* socket;
        QTimer* timer;
    };
    QHash<QString, QList<Idle>> idle;
};
