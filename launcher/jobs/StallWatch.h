#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

class QNetworkAccessManager;
class QNetworkReply;

// When the replies of one network manager last showed a sign of life (a connection started, a request sent,
// headers, bytes, an end). Made as a child of the manager by the first StallWatch of one of its replies.
class NetworkActivity : public QObject
{
    Q_OBJECT
public:
    static NetworkActivity* of(QNetworkAccessManager* manager);
    void touch() { clock.start(); }
    // Milliseconds since the last sign of life, -1 before the first.
    qint64 silentMSecs() const { return clock.isValid() ? clock.elapsed() : -1; }

private:
    explicit NetworkActivity(QNetworkAccessManager* manager);
    QElapsedTimer clock;
};

// Keeps one reply from waiting on a stalled server for ever. From the moment the reply leaves Qt's
// queue (its connection starts, or its request is sent; requests waiting behind Qt's connections per
// host have not started), the reply has to see its headers and at least minimumBytes of its body within
// every window of windowMSecs. One that doesn't is aborted after a log line naming the cause, and its
// owner sees an ordinary failed attempt (OperationCanceledError).
//
// A reply still in Qt's queue waits for as long as the manager's other replies keep showing signs of life:
// they are what it waits for. Once neither it nor any other reply of its manager has shown one for two
// windows, it is aborted the same way: the manager's network thread could not be started (the system
// refused it), and nothing would ever take the request out of the queue.
//
// The bytes are counted on the thread of the reply as Qt hands them over. A pause of that thread (a
// long synchronous step of the event loop) is no stall: the window starts again after it, since what
// arrived meanwhile may still wait in the event queue.
//
// Made a child of the reply, it ends with it.
class StallWatch : public QObject
{
    Q_OBJECT
public:
    StallWatch(QNetworkReply* reply, QString name, int windowMSecs, qint64 minimumBytes);

private:
    void begin();
    void check();
    void checkQueued();

    QNetworkReply* reply;
    QString name;
    int windowMSecs;
    qint64 minimumBytes;
    QTimer ticker;
    QElapsedTimer clock;
    qint64 lastTickMSecs = 0;
    QList<qint64> samples; // bytes received at the last ticks, the oldest one a window ago
    qint64 received = 0;
    bool headersArrived = false;
    QPointer<NetworkActivity> activity; // of the reply's manager
    QTimer queueTicker;                 // while the reply is in Qt's queue
    QElapsedTimer queuedClock;          // since it was made, or since the event loop was last held up
    qint64 lastQueueTickMSecs = 0;
};
