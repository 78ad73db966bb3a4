/*
 * A QNetworkReply that performs a plain HTTP/1.1 GET itself over a TCP or TLS socket, reusing idle
 * connections kept by HttpConnections. The constructor queues start; openConnection takes or opens
 * a socket, and sendRequest writes the request. Each readyRead is gathered by pumpTimer into one
 * pump, which reads the status line and headers (readHead, headEnded) and then the body by its
 * framing: by length, chunked, or until the server closes. A body with a length or read to the
 * close stays in the socket for readData to read directly; chunked data and the last bytes of a
 * body with a length are moved into buffer. complete or fail end the reply once and release the
 * socket, giving it back when the answer allows.
 */
#include "jobs/HttpGetReply.h"

#include "jobs/HttpConnections.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QSslSocket>
#include <QTcpSocket>
#include <algorithm>
#include <cstring>

namespace
{
// Limits on what the server may send before the body: a longer status line, header or chunk-size line, or more
// of them, is no answer of an HTTP server.
constexpr qint64 maxLineLength = 64 * 1024;
// headBytes is reset only in sendRequest, so interim answers count toward this limit too.
constexpr qint64 maxHeadLength = 1024 * 1024;
// At most this often downloadProgress, as the manager's replies.
constexpr int progressIntervalMSecs = 100;

bool isRedirect(int status)
{
    // Only these statuses are followed, and only with a Location; any other answer, 300 included,
    // is delivered as it is.
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The error of an answer with this status, as the manager tells it.
QNetworkReply::NetworkError errorOfStatus(int status)
{
    switch (status) {
    case 400:
    case 418:
        return QNetworkReply::ProtocolInvalidOperationError;
    case 401:
        return QNetworkReply::AuthenticationRequiredError;
    case 403:
        return QNetworkReply::ContentAccessDenied;
    case 404:
        return QNetworkReply::ContentNotFoundError;
    case 405:
        return QNetworkReply::ContentOperationNotPermittedError;
    case 407:
        return QNetworkReply::ProxyAuthenticationRequiredError;
    case 409:
        return QNetworkReply::ContentConflictError;
    case 410:
        return QNetworkReply::ContentGoneError;
    case 500:
        return QNetworkReply::InternalServerError;
    case 501:
        return QNetworkReply::OperationNotImplementedError;
    case 503:
        return QNetworkReply::ServiceUnavailableError;
    default:
        // 500 is listed, so only unlisted statuses above it are server errors; an unlisted status
        // from 400 to 499, such as 429, gives UnknownContentError.
        return status > 500 ? QNetworkReply::UnknownServerError : QNetworkReply::UnknownContentError;
    }
}

bool hasToken(const QByteArray& value, const char* token)
{
    // Items are split on commas and compared trimmed and ignoring case: "Keep-Alive, Close" holds
    // "close", "closed" does not.
    for (const QByteArray& item : value.split(','))
        if (item.trimmed().compare(token, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

int defaultPort(const QUrl& url)
{
    // An explicit port wins; otherwise 443 for https and 80 for the only other scheme accepted,
    // http.
    return url.port(url.scheme() == QLatin1String("https") ? 443 : 80);
}
} // namespace

// Whether this class can carry the request instead of the manager: http or https with a host, TLS
// present for https, and a direct path, since the socket connects straight to the URL's host.
bool HttpGetReply::canServe(const QNetworkAccessManager* manager, const QNetworkRequest& request)
{
    const QString scheme = request.url().scheme();
    if ((scheme != QLatin1String("https") && scheme != QLatin1String("http")) || request.url().host().isEmpty())
        return false;
    if (scheme == QLatin1String("https") && !QSslSocket::supportsSsl())
        return false;
    // Strict-Transport-Security is not applied here, so a manager that has it enabled keeps its
    // own replies.
    if (manager->isStrictTransportSecurityEnabled())
        return false;
    // The proxy the manager would go through: its own, else what its factory or the application's says.
    if (manager->proxy().type() != QNetworkProxy::DefaultProxy)
        return manager->proxy().type() == QNetworkProxy::NoProxy;
    const QNetworkProxyQuery query(request.url());
    const QList<QNetworkProxy> proxies = manager->proxyFactory() ? manager->proxyFactory()->queryProxy(query)
                                                                 : QNetworkProxyFactory::proxyForQuery(query);
    // Only the first proxy listed is judged; an empty list counts as going direct.
    return proxies.isEmpty() || proxies.first().type() == QNetworkProxy::NoProxy;
}

HttpGetReply::HttpGetReply(QNetworkAccessManager* manager, const QNetworkRequest& request)
    : QNetworkReply(manager), manager(manager)
{
    setRequest(request);
    setUrl(request.url());
    setOperation(QNetworkAccessManager::GetOperation);
    // Unbuffered: the reply keeps its own buffer and reads the socket itself in readData. start is
    // queued, so no signal comes before the caller has returned and connected its slots.
    QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    pumpTimer.setSingleShot(true);
    pumpTimer.setInterval(0);
    connect(&pumpTimer, &QTimer::timeout, this, &HttpGetReply::pump);
    // The timer is restarted on every new connection and every arrival in pump, so it limits
    // silence, not the whole transfer; when it fires, the reply aborts.
    transferTimer.setSingleShot(true);
    connect(&transferTimer, &QTimer::timeout, this, &HttpGetReply::abort);
    QMetaObject::invokeMethod(this, &HttpGetReply::start, Qt::QueuedConnection);
}

HttpGetReply::~HttpGetReply()
{
    // A socket still held when the reply is destroyed is aborted rather than given back.
    releaseSocket(false);
}

void HttpGetReply::setReadBufferSize(qint64 size)
{
    QNetworkReply::setReadBufferSize(size);
    // The limit goes to the socket as well, which holds a direct body until readData takes it.
    if (socket)
        socket->setReadBufferSize(size);
}

void HttpGetReply::start()
{
    // An abort before the queued start leaves nothing to do.
    if (isFinished())
        return;
    // The request's own positive timeout wins over the manager's; a zero interval leaves the timer
    // unused, as each start checks.
    const int timeout = request().transferTimeout() > 0 ? request().transferTimeout() : manager->transferTimeout();
    transferTimer.setInterval(timeout);
    openConnection();
}

void HttpGetReply::openConnection()
{
    stage = Stage::Connecting;
    answerStarted = false;
    const QUrl target = url();
    // Ports are written out, so an https URL without a port and one with ":443" share kept
    // connections.
    origin = target.scheme() + QLatin1String("://") + target.host() + QLatin1Char(':') +
             QString::number(defaultPort(target));
    // After one kept connection has turned out dead, staleRetried forces a new socket for the
    // retry.
    socket = staleRetried ? nullptr : HttpConnections::of(manager)->take(origin);
    socketReused = socket != nullptr;
    if (socketReused) {
        // take hands sockets over without a parent; the reply adopts it so it is deleted with the
        // reply.
        socket->setParent(this);
    } else if (target.scheme() == QLatin1String("https")) {
        socket = new QSslSocket(this);
    } else {
        socket = new QTcpSocket(this);
    }
    socket->setReadBufferSize(readBufferSize());
    connect(socket, &QAbstractSocket::readyRead, this, &HttpGetReply::schedulePump);
    connect(socket, &QAbstractSocket::errorOccurred, this, &HttpGetReply::socketFailed);
    connect(socket, &QAbstractSocket::disconnected, this, &HttpGetReply::socketFailed);
    if (transferTimer.interval() > 0)
        transferTimer.start();
    // A kept socket is already connected and, for https, encrypted, so the request goes at once
    // and no connect signals are awaited.
    if (socketReused) {
        sendRequest();
        return;
    }
    emit socketStartedConnecting();
    // A slot may abort the reply, which releases the socket and leaves it null, so every emit here
    // is followed by this check.
    if (isFinished())
        return;
    if (auto* tls = qobject_cast<QSslSocket*>(socket)) {
        // The request is sent only after the TLS handshake; encrypted is told to the reply's
        // listeners, then to the manager's.
        connect(tls, &QSslSocket::encrypted, this, [this] {
            emit encrypted();
            if (!isFinished())
                emit manager->encrypted(this);
            if (!isFinished())
                sendRequest();
        });
        connect(tls, &QSslSocket::sslErrors, this, [this](const QList<QSslError>& errors) {
            emit sslErrors(errors);
            if (!isFinished())
                emit manager->sslErrors(this, errors);
        });
        // The URL's host, not an IP, is passed, so the certificate is checked against that name.
        tls->connectToHostEncrypted(target.host(), quint16(defaultPort(target)));
    } else {
        connect(socket, &QAbstractSocket::connected, this, &HttpGetReply::sendRequest);
        socket->connectToHost(target.host(), quint16(defaultPort(target)));
    }
}

void HttpGetReply::sendRequest()
{
    const QUrl target = url();
    QByteArray host = target.host(QUrl::FullyEncoded).toLatin1();
    // An IPv6 literal goes in brackets: "::1" becomes "[::1]". The port is written only when the
    // URL names one.
    if (host.contains(':'))
        host = '[' + host + ']';
    if (target.port() != -1)
        host += ':' + QByteArray::number(target.port());
    QByteArray path = target.path(QUrl::FullyEncoded).toLatin1();
    if (path.isEmpty())
        path = "/";
    if (target.hasQuery())
        path += '?' + target.query(QUrl::FullyEncoded).toLatin1();
    // identity encoding is asked so the body is the file's bytes (headEnded refuses any other),
    // and Keep-Alive so the connection can go back after the answer.
    const QByteArray message = "GET " + path + " HTTP/1.1\r\nHost: " + host +
                               "\r\nConnection: Keep-Alive\r\nAccept-Encoding: identity\r\n"
                               "User-Agent: Mozilla/5.0\r\n\r\n";
    // A retry after a dead kept connection and each redirect come through here again, so the
    // answer's state starts afresh.
    stage = Stage::StatusLine;
    headBytes = 0;
    headers.clear();
    socket->write(message);
    emit requestSent();
    // Bytes may have come with the handshake's end.
    schedulePump();
}

void HttpGetReply::schedulePump()
{
    // The socket tells every piece it decrypts; the reply looks once they are all in.
    if (!pumpTimer.isActive())
        pumpTimer.start();
}

void HttpGetReply::pump()
{
    if (isFinished() || !socket)
        return;
    if (socket->bytesAvailable() > 0) {
        // answerStarted lets socketFailed tell a kept connection that died before answering from
        // one that failed mid-answer.
        answerStarted = true;
        if (transferTimer.interval() > 0)
            transferTimer.start();
    }
    if (stage == Stage::StatusLine || stage == Stage::Headers) {
        if (!readHead())
            return;
    }
    // headEnded may have ended the reply or started a redirect, in either case leaving stage other
    // than Body.
    if (stage != Stage::Body)
        return;
    takeBody();
    if (isFinished())
        return;
    // A body taken in full has already been announced by complete; otherwise readers hear of what
    // has come so far.
    announce();
}

// Reads the status line and headers as far as they have come; false when the answer goes no further for now
// (or has ended: failed, redirected, or without a body).
bool HttpGetReply::readHead()
{
    while (stage == Stage::StatusLine || stage == Stage::Headers) {
        // No whole line yet: more than maxLineLength bytes without one is refused, anything less
        // waits for more.
        if (!socket->canReadLine()) {
            if (socket->bytesAvailable() > maxLineLength)
                failCorrupt();
            return false;
        }
        // A line longer than the limit comes back without its '\n' and is refused below.
        QByteArray line = socket->readLine(maxLineLength + 2);
        headBytes += line.size();
        if (headBytes > maxHeadLength || !line.endsWith('\n')) {
            failCorrupt();
            return false;
        }
        // Both "\r\n" and a bare "\n" end a line.
        while (line.endsWith('\n') || line.endsWith('\r'))
            line.chop(1);
        if (stage == Stage::StatusLine) {
            // "HTTP/1.1 200 OK"
            const QList<QByteArray> parts = line.split(' ');
            bool ok = false;
            // "HTTP/1.1 200 OK" splits into "HTTP/1.1", "200" and "OK": statusCode is 200 and
            // reasonPhrase starts at 8 + 3 + 2 = 13, giving "OK". With fewer than two parts ok
            // stays false, so parts[1] below is never reached.
            statusCode = parts.size() >= 2 ? parts[1].toInt(&ok) : 0;
            if (!line.startsWith("HTTP/1.") || !ok || statusCode < 100 || statusCode > 999) {
                failCorrupt();
                return false;
            }
            reasonPhrase = line.mid(parts[0].size() + parts[1].size() + 2);
            // An HTTP/1.0 answer is never kept; an HTTP/1.1 one may still be ruled out by
            // headEnded.
            keepAlive = line.startsWith("HTTP/1.1");
            stage = Stage::Headers;
            continue;
        }
        if (!line.isEmpty()) {
            const qsizetype colon = line.indexOf(':');
            // A line without a colon, or starting with one, is no header.
            if (colon <= 0) {
                failCorrupt();
                return false;
            }
            headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
            continue;
        }
        // An interim answer (100 Continue and the like) is followed by the real one.
        if (statusCode < 200 && statusCode != 101) {
            stage = Stage::StatusLine;
            headers.clear();
            continue;
        }
        // The empty line ends the head.
        return headEnded();
    }
    return true;
}

// The head is in: the body's framing, a redirect, the attributes and headers told. False when there is no body to
// take (or the reply has ended).
bool HttpGetReply::headEnded()
{
    QByteArray length;
    QByteArray transferCoding;
    QByteArray contentCoding;
    QByteArray location;
    for (const auto& [name, value] : std::as_const(headers)) {
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0)
            length = value;
        else if (name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0)
            transferCoding = value;
        else if (name.compare("Content-Encoding", Qt::CaseInsensitive) == 0)
            contentCoding = value;
        else if (name.compare("Location", Qt::CaseInsensitive) == 0)
            location = value;
        else if (name.compare("Connection", Qt::CaseInsensitive) == 0 && hasToken(value, "close"))
            keepAlive = false;
    }
    // -1 stands for an unknown length until Content-Length gives one.
    contentLength = -1;
    // 204 and 304 never carry a body, whatever the headers say. Transfer-Encoding outranks
    // Content-Length; any coding besides identity must include chunked.
    if (statusCode == 204 || statusCode == 304) {
        framing = Framing::None;
    } else if (!transferCoding.isEmpty() && !hasToken(transferCoding, "identity")) {
        if (!hasToken(transferCoding, "chunked")) {
            failCorrupt();
            return false;
        }
        framing = Framing::Chunked;
        chunkStage = ChunkStage::Size;
    } else if (!length.isEmpty()) {
        bool ok = false;
        contentLength = length.toLongLong(&ok);
        if (!ok || contentLength < 0) {
            failCorrupt();
            return false;
        }
        framing = Framing::Length;
        bodyLeft = contentLength;
    } else {
        // With neither a length nor chunks, the body ends only when the server closes, so the
        // connection cannot be kept.
        framing = Framing::UntilClose;
        keepAlive = false;
    }

    // A redirect is judged before Content-Encoding, since its body is never read; under
    // ManualRedirectPolicy the 3xx answer is delivered instead.
    if (isRedirect(statusCode) && !location.isEmpty() &&
        manager->redirectPolicy() != QNetworkRequest::ManualRedirectPolicy)
        return followRedirect(location);
    // Nothing compressed was asked for; a body that is compressed all the same is not the file.
    if (!contentCoding.isEmpty() && !hasToken(contentCoding, "identity")) {
        fail(ProtocolFailure, "Received a body with Content-Encoding " + QString::fromLatin1(contentCoding) +
                                  ", which was not asked for");
        return false;
    }

    setAttribute(QNetworkRequest::HttpStatusCodeAttribute, statusCode);
    setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, reasonPhrase);
    // Headers sharing a name, ignoring case, become one under the first spelling: "X: a" and "x:
    // b" give X = "a, b".
    QList<QByteArray> names;
    for (const auto& [name, value] : std::as_const(headers)) {
        if (names.contains(name.toLower()))
            continue;
        names.append(name.toLower());
        QByteArray joined;
        for (const auto& [other, otherValue] : std::as_const(headers)) {
            if (other.compare(name, Qt::CaseInsensitive) == 0)
                joined += (joined.isEmpty() ? QByteArray() : QByteArray(", ")) + otherValue;
        }
        setRawHeader(name, joined);
    }
    stage = Stage::Body;
    // progressChoke starts with the body, so the first periodic downloadProgress comes no sooner
    // than progressIntervalMSecs later.
    progressChoke.start();
    emit metaDataChanged();
    if (isFinished())
        return false;
    // With no body to read the reply ends at once, and its connection can go back straight away.
    if (framing == Framing::None || (framing == Framing::Length && contentLength == 0)) {
        complete();
        return false;
    }
    return true;
}

bool HttpGetReply::followRedirect(const QByteArray& location)
{
    const QUrl from = url();
    const QUrl to = from.resolved(QUrl::fromEncoded(location));
    // The count spans the reply's whole chain: with a maximum of 2, the third redirect fails.
    if (++redirects > request().maximumRedirectsAllowed()) {
        fail(TooManyRedirectsError, QCoreApplication::translate("QHttp", "Too many redirects"));
        return false;
    }
    if (to.scheme() != QLatin1String("https") && to.scheme() != QLatin1String("http")) {
        fail(ProtocolUnknownError, QCoreApplication::translate("QHttp", "Unknown protocol specified"));
        return false;
    }
    const bool lessSafe = from.scheme() == QLatin1String("https") && to.scheme() == QLatin1String("http");
    const bool otherOrigin =
        from.scheme() != to.scheme() || from.host() != to.host() || defaultPort(from) != defaultPort(to);
    const auto policy = manager->redirectPolicy();
    // NoLessSafe refuses only https to http, SameOrigin any change of scheme, host or port, and
    // UserVerified every redirect.
    if ((policy == QNetworkRequest::NoLessSafeRedirectPolicy && lessSafe) ||
        (policy == QNetworkRequest::SameOriginRedirectPolicy && otherOrigin) ||
        policy == QNetworkRequest::UserVerifiedRedirectPolicy) {
        fail(InsecureRedirectError, QCoreApplication::translate("QHttp", "Insecure redirect"));
        return false;
    }
    // The redirect's own body is not read: its connection is closed rather than kept.
    releaseSocket(false);
    setUrl(to);
    emit redirected(to);
    if (isFinished())
        return false;
    // The new target gets its own single retry of a dead kept connection.
    staleRetried = false;
    openConnection();
    return false;
}

// The body bytes that readData may take straight from the socket: for a body with a length never
// more than bodyLeft, for one read to the close all of them, and none for a chunked body, which
// goes through buffer.
qint64 HttpGetReply::directAvailable() const
{
    if (!socket || stage != Stage::Body)
        return 0;
    if (framing == Framing::Length)
        return std::min(socket->bytesAvailable(), bodyLeft);
    if (framing == Framing::UntilClose)
        return socket->bytesAvailable();
    return 0;
}

qint64 HttpGetReply::roomInBuffer() const
{
    const qint64 held = buffer.size() - bufferAt;
    // A limit of 0 means unlimited, so the room is then whatever the socket holds; with a 64 KiB
    // limit and 40 KiB unread, 24 KiB more may be decoded.
    return readBufferSize() > 0 ? std::max<qint64>(0, readBufferSize() - held) : socket->bytesAvailable();
}

// Takes what the body needs out of the socket: for a body with a length or to the connection's end it is read
// from the socket directly (see readData), except its last bytes, which are taken at once so that the connection
// can go back; a chunked body is decoded into the buffer.
void HttpGetReply::takeBody()
{
    if (framing == Framing::Chunked) {
        if (takeChunked())
            complete();
        return;
    }
    // Once the socket holds the whole rest of a body with a length, it moves into buffer, so the
    // socket is free to go back before the reader has caught up.
    if (framing == Framing::Length && socket->bytesAvailable() >= bodyLeft) {
        buffer += socket->read(bodyLeft);
        taken += bodyLeft;
        bodyLeft = 0;
        complete();
    }
}

// Decodes chunks while the buffer has room; true once the last chunk and its trailer are in.
bool HttpGetReply::takeChunked()
{
    while (socket && socket->bytesAvailable() > 0) {
        if (chunkStage == ChunkStage::Data) {
            // When the buffer is full, count is 0 and the data waits in the socket; readData
            // schedules a pump once it has emptied some of the buffer.
            const qint64 count = std::min({bodyLeft, socket->bytesAvailable(), roomInBuffer()});
            if (count <= 0)
                return false;
            buffer += socket->read(count);
            taken += count;
            bodyLeft -= count;
            if (bodyLeft == 0)
                chunkStage = ChunkStage::DataEnd;
            continue;
        }
        if (!socket->canReadLine()) {
            if (socket->bytesAvailable() > maxLineLength)
                failCorrupt();
            return false;
        }
        QByteArray line = socket->readLine(maxLineLength + 2);
        if (!line.endsWith('\n')) {
            failCorrupt();
            return false;
        }
        while (line.endsWith('\n') || line.endsWith('\r'))
            line.chop(1);
        if (chunkStage == ChunkStage::DataEnd) {
            // Every chunk's data must be followed by an empty line.
            if (!line.isEmpty()) {
                failCorrupt();
                return false;
            }
            chunkStage = ChunkStage::Size;
        } else if (chunkStage == ChunkStage::Size) {
            const qsizetype extension = line.indexOf(';');
            const QByteArray digits = (extension < 0 ? line : line.left(extension)).trimmed();
            bool ok = false;
            // "1a;name=x" keeps "1a" and reads it as hexadecimal: 26 bytes follow. A size of 0 is
            // the last chunk, after which the trailer comes.
            bodyLeft = digits.toLongLong(&ok, 16);
            if (!ok || bodyLeft < 0 || digits.isEmpty()) {
                failCorrupt();
                return false;
            }
            chunkStage = bodyLeft == 0 ? ChunkStage::Trailer : ChunkStage::Data;
        } else if (line.isEmpty()) {
            return true; // the trailer's end
        }
    }
    return false;
}

// Tells the owner of bytes that have come, and of progress at most every progressIntervalMSecs.
void HttpGetReply::announce()
{
    const qint64 arrived = taken + directAvailable();
    // announced keeps readyRead from firing when no new byte has come since the last one.
    if (arrived == announced)
        return;
    announced = arrived;
    emit readyRead();
    if (isFinished())
        return;
    if (progressChoke.elapsed() >= progressIntervalMSecs) {
        progressChoke.restart();
        emit downloadProgress(arrived, contentLength);
    }
}

// The whole body is in (the part still in the socket taken out of it): the connection goes back, and the reply ends.
void HttpGetReply::complete()
{
    if (framing == Framing::UntilClose && socket) {
        // A body read to the close leaves its last bytes in the socket; they move into buffer
        // before the socket is let go.
        const QByteArray rest = socket->readAll();
        buffer += rest;
        taken += rest.size();
    }
    stage = Stage::Done;
    // The socket goes back only if keepAlive holds and it is still connected with nothing unread.
    releaseSocket(keepAlive);
    transferTimer.stop();
    // A last readyRead for bytes taken here that readers have not yet heard of.
    if (taken != announced) {
        announced = taken;
        emit readyRead();
        if (isFinished())
            return;
    }
    // With no known length the total is given as the bytes received, so the final progress reads
    // as complete.
    emit downloadProgress(taken, contentLength >= 0 ? contentLength : taken);
    if (isFinished())
        return;
    // An error status still delivers its body first; the error is set once that is all in, and the
    // body stays readable.
    if (statusCode >= 400) {
        const NetworkError code = errorOfStatus(statusCode);
        setError(code, QCoreApplication::translate("QNetworkReply", "Error transferring %1 - server replied: %2")
                           .arg(url().toString(), QString::fromLatin1(reasonPhrase)));
        emit errorOccurred(code);
        if (isFinished())
            return;
    }
    setFinished(true);
    emit readChannelFinished();
    emit finished();
    emit manager->finished(this);
}

void HttpGetReply::socketFailed()
{
    if (isFinished() || !socket)
        return;
    // What the socket still holds is read before its end is judged.
    pumpTimer.stop();
    pump();
    if (isFinished() || !socket)
        return;
    const QAbstractSocket::SocketError cause = socket->error();
    // For a body read to the close, the server's close is its normal end, not a failure.
    if (stage == Stage::Body && framing == Framing::UntilClose &&
        (cause == QAbstractSocket::RemoteHostClosedError || socket->state() == QAbstractSocket::UnconnectedState)) {
        complete();
        return;
    }
    // A kept connection that the server closed while it was idle: the request goes again over a new one.
    if (socketReused && !answerStarted && !staleRetried &&
        (cause == QAbstractSocket::RemoteHostClosedError || socket->state() == QAbstractSocket::UnconnectedState)) {
        staleRetried = true;
        releaseSocket(false);
        openConnection();
        return;
    }
    switch (cause) {
    case QAbstractSocket::ConnectionRefusedError:
        fail(ConnectionRefusedError, QCoreApplication::translate("QHttp", "Connection refused"));
        break;
    case QAbstractSocket::HostNotFoundError:
        fail(HostNotFoundError, QCoreApplication::translate("QHttp", "Host %1 not found").arg(url().host()));
        break;
    case QAbstractSocket::SocketTimeoutError:
        fail(TimeoutError, QCoreApplication::translate("QAbstractSocket", "Socket operation timed out"));
        break;
    case QAbstractSocket::SslHandshakeFailedError:
        fail(SslHandshakeFailedError, QCoreApplication::translate("QHttp", "SSL handshake failed") +
                                          QStringLiteral(": ") + socket->errorString());
        break;
    case QAbstractSocket::RemoteHostClosedError:
    case QAbstractSocket::UnknownSocketError:
        fail(RemoteHostClosedError, QCoreApplication::translate("QHttp", "Connection closed"));
        break;
    default:
        fail(UnknownNetworkError, socket->errorString());
        break;
    }
}

void HttpGetReply::fail(NetworkError code, const QString& text)
{
    // Only the first end counts: the socket is aborted, the timers stopped and the signals emitted
    // once.
    if (isFinished())
        return;
    stage = Stage::Done;
    releaseSocket(false);
    transferTimer.stop();
    pumpTimer.stop();
    setError(code, text);
    emit errorOccurred(code);
    // A slot that aborted during errorOccurred has already finished the reply through a nested
    // fail.
    if (isFinished())
        return;
    setFinished(true);
    emit finished();
    emit manager->finished(this);
}

// An answer that is no HTTP the reply can read, told as the manager tells it.
void HttpGetReply::failCorrupt()
{
    fail(ProtocolFailure, QCoreApplication::translate("QHttp", "Data corrupted"));
}

void HttpGetReply::abort()
{
    if (isFinished())
        return;
    // QNetworkReply::close comes before fail, so the reply is closed by the time finished is
    // emitted.
    QNetworkReply::close();
    fail(OperationCanceledError, QCoreApplication::translate("QNetworkReply", "Operation canceled"));
}

void HttpGetReply::releaseSocket(bool keep)
{
    if (!socket)
        return;
    QAbstractSocket* gone = socket;
    socket = nullptr;
    disconnect(gone, nullptr, this, nullptr);
    // Kept only when nothing is unread and the socket is connected; its read buffer limit is set
    // to 0 so this reply's limit does not follow it.
    if (keep && gone->bytesAvailable() == 0 && gone->state() == QAbstractSocket::ConnectedState) {
        gone->setReadBufferSize(0);
        HttpConnections::of(manager)->giveBack(origin, gone);
        return;
    }
    gone->abort();
    gone->deleteLater();
}

qint64 HttpGetReply::bytesAvailable() const
{
    // QIODevice's own count, plus what buffer has not yet given out, plus what readData may read
    // straight from the socket.
    return QNetworkReply::bytesAvailable() + (buffer.size() - bufferAt) + directAvailable();
}

qint64 HttpGetReply::readData(char* data, qint64 maxSize)
{
    // buffer is served first and emptied and reset once fully read, so its offset does not grow
    // without end.
    qint64 count = std::min<qint64>(maxSize, buffer.size() - bufferAt);
    if (count > 0) {
        std::memcpy(data, buffer.constData() + bufferAt, size_t(count));
        bufferAt += count;
        if (bufferAt == buffer.size()) {
            buffer.clear();
            bufferAt = 0;
        }
    }
    // The rest of the request is read straight from the socket; bodyLeft falls with it, so the
    // last bytes are kept apart for takeBody to move into buffer.
    const qint64 direct = std::min(maxSize - count, directAvailable());
    if (direct > 0) {
        const qint64 read = socket->read(data + count, direct);
        if (read > 0) {
            count += read;
            taken += read;
            if (framing == Framing::Length)
                bodyLeft -= read;
        }
    }
    // A chunked body waits in the socket while the buffer is full; a body with a length that has been read to its
    // end still has to end the reply.
    if (socket && ((framing == Framing::Chunked && socket->bytesAvailable() > 0) ||
                   (framing == Framing::Length && bodyLeft == 0)))
        schedulePump();
    // -1 only once the reply has ended and nothing is left, as QIODevice takes for the end of the
    // data.
    if (count == 0 && isFinished())
        return -1;
    return count;
}
