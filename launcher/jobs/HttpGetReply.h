#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QNetworkReply>
#include <QPair>
#include <QString>
#include <QTimer>
#include <QUrl>

class QAbstractSocket;
class QNetworkAccessManager;

// One HTTP/1.1 GET over a socket of its own, on the thread that makes it, told to its owner as the network manager's
// replies tell theirs: the same signals (socketStartedConnecting, requestSent, metaDataChanged, readyRead,
// downloadProgress, sslErrors, errorOccurred, finished, and the manager's finished, encrypted and sslErrors), the
// status code and reason phrase as attributes, the answer's headers, and the same error codes and texts for the
// same faults.
//
// It exists for large downloads. The manager decrypts on a thread of its own and hands its reply every 4 KiB it
// decrypts as an event of its own, and those events, with their wake-ups, allocations and copies, cost more than
// the transfer itself. Here the bytes stay on one thread and are handed over once per read of the socket.
//
// What it does: http and https (TLS with the default configuration, so with the same certificate authorities),
// answers framed by Content-Length, by chunked transfer coding or by the connection's end, redirects as the
// manager's redirect policy allows them (at most the request's maximum), the request's or the manager's transfer
// time-out, a bound on what it holds unread (setReadBufferSize), and connections kept open for the next request
// to the same server (see HttpConnections). A connection kept open that the server has closed meanwhile is
// replaced once, as the manager does. It asks for no compression and takes no compressed answer, and goes
// through no proxy: canServe() tells whether a request is one for it.
class HttpGetReply : public QNetworkReply
{
    Q_OBJECT
public:
    static bool canServe(const QNetworkAccessManager* manager, const QNetworkRequest& request);

    // Made as a child of the manager, as the manager's own replies are; the request starts once the event loop runs.
    HttpGetReply(QNetworkAccessManager* manager, const QNetworkRequest& request);
    ~HttpGetReply() override;

    void abort() override;
    qint64 bytesAvailable() const override;
    bool isSequential() const override { return true; }
    void setReadBufferSize(qint64 size) override;

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    enum class Stage
    {
        Connecting,
        StatusLine,
        Headers,
        Body,
        Done
    };
    enum class Framing
    {
        None,
        Length,
        Chunked,
        UntilClose
    };
    enum class ChunkStage
    {
        Size,
        Data,
        DataEnd,
        Trailer
    };

    void start();
    void openConnection();
    void sendRequest();
    void schedulePump();
    void pump();
    bool readHead();
    bool headEnded();
    bool followRedirect(const QByteArray& location);
    void takeBody();
    bool takeChunked();
    qint64 directAvailable() const;
    qint64 roomInBuffer() const;
    void complete();
    void socketFailed();
    void fail(NetworkError code, const QString& text);
    void failCorrupt();
    void releaseSocket(bool keep);
    void announce();

    QNetworkAccessManager* manager;
    QString origin;
    QAbstractSocket* socket = nullptr;
    bool socketReused = false;
    bool staleRetried = false;
    bool answerStarted = false;
    int redirects = 0;
    Stage stage = Stage::Connecting;
    Framing framing = Framing::None;
    ChunkStage chunkStage = ChunkStage::Size;
    qint64 bodyLeft = 0;  // Length: bytes still to come out of the socket; Chunked: of the current chunk
    qint64 headBytes = 0; // the status line and headers read so far
    int statusCode = 0;
    QByteArray reasonPhrase;
    bool keepAlive = false;
    QList<QPair<QByteArray, QByteArray>> headers;
    qint64 contentLength = -1;
    QByteArray buffer; // body bytes taken out of the socket, not yet read; read from bufferAt
    qsizetype bufferAt = 0;
    qint64 taken = 0; // body bytes taken out of the socket, read or not
    qint64 announced = 0;
    QElapsedTimer progressChoke;
    QTimer pumpTimer;
    QTimer transferTimer;
};
