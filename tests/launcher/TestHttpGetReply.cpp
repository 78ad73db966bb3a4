/*
 * Tests the reply that downloads into files, HttpGetReply, against a TestUpdateServer that
 * initTestCase starts once and every test shares. Each test sets faults on a server path: raw
 * bytes sent as they are, a status with a location, or a named fault such as "chunked". It then
 * opens a reply, and run() drains that reply into an Outcome. Most cases send the same request
 * through QNetworkAccessManager::get and require the same outcome. Faults persist on the shared
 * server, so each test clears them before setting its own.
 */
#include "jobs/HttpGetReply.h"
#include "support/RandomBytes.h"
#include "support/TestUpdateServer.h"

#include <QNetworkAccessManager>
#include <QSet>
#include <QSignalSpy>
#include <QTest>
#include <memory>

// The reply of our own that downloads into files, against the real test server: the answers servers send (framed
// every way HTTP frames a body, cut, malformed, redirected), told as the network manager tells them where the
// manager is the reference, connections kept for the next request, and what it holds unread kept within its bound.
class TestHttpGetReply : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void answers_data();
    void answers();
    void redirects_data();
    void redirects();
    void connectionIsKeptForTheNextRequest();
    void unreadBytesStayWithinTheReadBuffer();

private:
    // Collects what a finished reply reports, so that our reply and the manager's can be compared
    // field by field.
    struct Outcome
    {
        QNetworkReply::NetworkError error = QNetworkReply::NoError;
        QString errorString;
        QByteArray body;
        // Kept as a QVariant because a reply with no status line leaves the attribute unset, and
        // it then compares as an invalid value rather than as zero.
        QVariant status;
        QUrl url;
        // Counts the redirected signals seen before the reply finished.
        int redirects = 0;
    };
    // Runs a reply to its end, reading its bytes as they come.
    static Outcome run(QNetworkReply* reply);

    // Built in initTestCase only after the test CA is trusted, so it is held by pointer rather
    // than as a member value.
    std::unique_ptr<TestUpdateServer> server;
    QNetworkAccessManager manager;
};

void TestHttpGetReply::initTestCase()
{
    QVERIFY(TestUpdateServer::trustTestCa(TEST_CA_DIR));
    server = std::make_unique<TestUpdateServer>(TEST_CA_DIR);
    QVERIFY(server->start());
}

// The lambdas append each readyRead chunk to the outcome as it comes, so the reply's buffer keeps
// being emptied while it runs.
TestHttpGetReply::Outcome TestHttpGetReply::run(QNetworkReply* reply)
{
    Outcome outcome;
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [&] { outcome.body += reply->readAll(); });
    QObject::connect(reply, &QNetworkReply::redirected, reply, [&] { ++outcome.redirects; });
    QSignalSpy finished(reply, &QNetworkReply::finished);
    // A reply that has already finished will not emit finished again, so waiting then would only
    // time out. After 20 seconds the test only warns and goes on to compare whatever was
    // collected.
    if (!reply->isFinished() && !finished.wait(20000))
        qWarning("the reply did not end");
    // Picks up bytes that were still buffered when finished was emitted.
    outcome.body += reply->readAll();
    outcome.error = reply->error();
    outcome.errorString = reply->errorString();
    outcome.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    outcome.url = reply->url();
    // The caller never touches the reply again. Deleting it through the event loop leaves it alive
    // until control returns there.
    reply->deleteLater();
    return outcome;
}

void TestHttpGetReply::answers_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("error");
    // For example, a row's "Error transferring {url} - ..." becomes the request's full https URL
    // before it is compared.
    QTest::addColumn<QString>("errorString"); // {url} stands for the request's URL
    QTest::addColumn<bool>("asTheManager");   // the manager gives the same outcome

    const auto ok = int(QNetworkReply::NoError);
    // These rows cover each way HTTP/1 ends a body: a Content-Length, chunks (here with an
    // extension to skip and a trailer field), the connection's close under HTTP/1.0, a body after
    // a 100 interim answer, and a 204 with no body at all.
    QTest::newRow("with a length") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello")
                                   << QByteArray("hello") << ok << QString() << true;
    QTest::newRow("chunked, with an extension and a trailer")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;name=value\r\nhel\r\n2\r\nlo\r\n0\r\n"
                      "X-Checked: yes\r\n\r\n")
        << QByteArray("hello") << ok << QString() << true;
    QTest::newRow("to the connection's end")
        << QByteArray("HTTP/1.0 200 OK\r\nServer: old\r\n\r\nhello") << QByteArray("hello") << ok << QString() << true;
    QTest::newRow("after an interim answer")
        << QByteArray("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi") << QByteArray("hi")
        << ok << QString() << true;
    QTest::newRow("no content") << QByteArray("HTTP/1.1 204 No Content\r\n\r\n") << QByteArray() << ok << QString()
                                << true;
    // An error status still carries its body, and the error string takes the reason phrase "Busy
    // Now" from the status line.
    QTest::newRow("an error page") << QByteArray("HTTP/1.1 503 Busy Now\r\nContent-Length: 4\r\n\r\nbusy")
                                   << QByteArray("busy") << int(QNetworkReply::ServiceUnavailableError)
                                   << QString("Error transferring {url} - server replied: Busy Now") << true;
    // The body holds 5 of the 10 bytes announced. The "hello" in this row is not compared, because
    // answers() checks bodies only for success and 503.
    QTest::newRow("cut within its length")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello") << QByteArray("hello")
        << int(QNetworkReply::RemoteHostClosedError) << QString("Connection closed") << true;
    QTest::newRow("cut within a chunk") << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nhello")
                                        << QByteArray("hello") << int(QNetworkReply::RemoteHostClosedError)
                                        << QString("Connection closed") << true;
    QTest::newRow("cut in the headers") << QByteArray("HTTP/1.1 200 OK\r\nContent-Len") << QByteArray()
                                        << int(QNetworkReply::RemoteHostClosedError) << QString("Connection closed")
                                        << true;
    // The manager's own outcomes differ here (it takes a bad length for none, or a compressed body to unpack);
    // ours refuse what is no file of the server's.
    QTest::newRow("not HTTP") << QByteArray("SSH-2.0-OpenSSH_9.2\r\n\r\n") << QByteArray()
                              << int(QNetworkReply::ProtocolFailure) << QString("Data corrupted") << false;
    // Each refused row expects an empty body column, but that column is never checked because the
    // error is ProtocolFailure.
    QTest::newRow("a negative length") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: -3\r\n\r\nhello")
                                       << QByteArray() << int(QNetworkReply::ProtocolFailure)
                                       << QString("Data corrupted") << false;
    QTest::newRow("a chunk size that is no number")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n") << QByteArray()
        << int(QNetworkReply::ProtocolFailure) << QString("Data corrupted") << false;
    QTest::newRow("a header line without a name")
        << QByteArray("HTTP/1.1 200 OK\r\n: x\r\nContent-Length: 5\r\n\r\nhello") << QByteArray()
        << int(QNetworkReply::ProtocolFailure) << QString("Data corrupted") << false;
    QTest::newRow("compressed, unasked") << QByteArray("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: "
                                                       "5\r\n\r\nhello")
                                         << QByteArray() << int(QNetworkReply::ProtocolFailure)
                                         << QString(
                                                "Received a body with Content-Encoding gzip, which was not asked for")
                                         << false;
}

void TestHttpGetReply::answers()
{
    QFETCH(QByteArray, raw);
    QFETCH(QByteArray, body);
    QFETCH(int, error);
    QFETCH(QString, errorString);
    QFETCH(bool, asTheManager);

    const QString path = "/update/answer";
    server->clearFaults();
    // Replaces every fault on the path, so the server sends exactly this row's raw bytes.
    server->setFaults(path, {{.fault = "raw", .raw = raw}});
    const QNetworkRequest request{QUrl(server->url(path))};
    errorString.replace("{url}", request.url().toString());

    const Outcome ours = run(new HttpGetReply(&manager, request));
    QCOMPARE(ours.error, QNetworkReply::NetworkError(error));
    // On success the error string is expected to be QIODevice's default, "Unknown error".
    QCOMPARE(ours.errorString, error == QNetworkReply::NoError ? QString("Unknown error") : errorString);
    if (error == QNetworkReply::NoError || error == QNetworkReply::ServiceUnavailableError)
        QCOMPARE(ours.body, body);
    if (!asTheManager)
        return;
    QNetworkRequest managerRequest(request);
    // HTTP/2 is turned off so that the manager reads the same HTTP/1 answer as ours, instead of
    // negotiating another protocol over TLS.
    managerRequest.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    const Outcome theirs = run(manager.get(managerRequest));
    QCOMPARE(ours.error, theirs.error);
    QCOMPARE(ours.errorString, theirs.errorString);
    QCOMPARE(ours.status, theirs.status);
    if (error == QNetworkReply::NoError || error == QNetworkReply::ServiceUnavailableError)
        QCOMPARE(ours.body, theirs.body);
}

void TestHttpGetReply::redirects_data()
{
    // {base} is replaced by server->url(QString()), so it points at the test server itself.
    QTest::addColumn<QString>("location"); // {base} stands for https://127.0.0.1:<port>
    QTest::addColumn<int>("maxRedirects");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("errorString");
    QTest::addColumn<int>("redirects");

    QTest::newRow("to another path") << QString("{base}/update/target") << 50 << int(QNetworkReply::NoError)
                                     << QString("Unknown error") << 1;
    // Resolved against /update/moved, "target" becomes /update/target.
    QTest::newRow("relative") << QString("target") << 50 << int(QNetworkReply::NoError) << QString("Unknown error")
                              << 1;
    // The redirect is refused before it is followed, so no redirected signal is counted.
    QTest::newRow("to plain http") << QString("http://127.0.0.1:1/update/target") << 50
                                   << int(QNetworkReply::InsecureRedirectError) << QString("Insecure redirect") << 0;
    // Each hop lands back on /update/moved. Three redirects are followed and counted, and the next
    // hop exceeds the limit of 3.
    QTest::newRow("to itself, past the request's limit")
        << QString("{base}/update/moved") << 3 << int(QNetworkReply::TooManyRedirectsError)
        << QString("Too many redirects") << 3;
}

void TestHttpGetReply::redirects()
{
    QFETCH(QString, location);
    QFETCH(int, maxRedirects);
    QFETCH(int, error);
    QFETCH(QString, errorString);
    QFETCH(int, redirects);

    const QByteArray content = randomBytes(70000, 61);
    server->putFile("target", content);
    server->clearFaults();
    // Every request to /update/moved answers 302 with this row's location. The copy leaves the
    // fetched location untouched for the manager's pass.
    server->setFaults("/update/moved",
                      {{.status = 302, .location = QString(location).replace("{base}", server->url(QString()))}});
    QNetworkRequest request{QUrl(server->url("/update/moved"))};
    request.setMaximumRedirectsAllowed(maxRedirects);

    // The same request runs first through ours and then through the manager, and both must meet
    // the same expected columns.
    for (const bool ours : {true, false}) {
        const Outcome outcome =
            run(ours ? static_cast<QNetworkReply*>(new HttpGetReply(&manager, request)) : manager.get(request));
        QCOMPARE(outcome.error, QNetworkReply::NetworkError(error));
        QCOMPARE(outcome.errorString, errorString);
        QCOMPARE(outcome.redirects, redirects);
        if (error == QNetworkReply::NoError) {
            QCOMPARE(outcome.body, content);
            // The reply's url follows the redirect to the path where the body was actually served.
            QCOMPARE(outcome.url, QUrl(server->url("/update/target")));
        }
    }
}

void TestHttpGetReply::connectionIsKeptForTheNextRequest()
{
    const QByteArray content = randomBytes(300000, 62);
    const QString path = server->putFile("kept", content);
    server->clearFaults();
    // Leaves only this test's requests in the log, so requestsFor sees exactly three.
    server->clearRequestLog();
    // A manager of its own, so that no connection kept by the shared manager plays a part in the
    // count.
    QNetworkAccessManager own;
    for (int i = 0; i < 3; ++i) {
        const Outcome outcome = run(new HttpGetReply(&own, QNetworkRequest(QUrl(server->url(path)))));
        QCOMPARE(outcome.error, QNetworkReply::NoError);
        QCOMPARE(outcome.body, content);
    }
    QSet<int> ports;
    for (const TestUpdateServer::Request& request : server->requestsFor(path))
        ports.insert(request.port);
    QCOMPARE(server->requestsFor(path).size(), 3);
    // Three logged requests from one client port mean a single connection served all three. Two
    // connections would give a set of size 2.
    QCOMPARE(ports.size(), 1);

    // A connection the server ended is not used again.
    server->setFaults("/update/closing", {{.fault = "raw", .raw = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}});
    // This answer is followed by the server ending the connection, so the request after it must
    // open a new connection instead of failing on the closed one.
    QCOMPARE(run(new HttpGetReply(&own, QNetworkRequest(QUrl(server->url("/update/closing"))))).body, "ok");
    const Outcome after = run(new HttpGetReply(&own, QNetworkRequest(QUrl(server->url(path)))));
    QCOMPARE(after.error, QNetworkReply::NoError);
    QCOMPARE(after.body, content);
}

void TestHttpGetReply::unreadBytesStayWithinTheReadBuffer()
{
    // 8 MiB is far more than the bound, so an unbounded reply would show a large excess within the
    // wait.
    const QByteArray content = randomBytes(8 << 20, 63);
    const QString path = server->putFile("large", content);
    constexpr qint64 bound = 256 * 1024;
    // Runs the check once with a plain length-framed body and once with the "chunked" fault.
    for (const QString& fault : {QString(), QString("chunked")}) {
        server->clearFaults();
        if (!fault.isEmpty())
            server->setFaults(path, {{.fault = fault}});
        auto* reply = new HttpGetReply(&manager, QNetworkRequest(QUrl(server->url(path))));
        // Set right after construction, before the event loop runs, so the bound already applies
        // when the first bytes arrive.
        reply->setReadBufferSize(bound);
        // Nothing is read for a while: the reply must not take in the whole body meanwhile.
        QTest::qWait(700);
        // The check allows twice the bound, 512 KiB, for bytes taken in around the limit. The
        // message prints the actual count when it fails.
        QVERIFY2(reply->bytesAvailable() <= 2 * bound, qPrintable(QString::number(reply->bytesAvailable())));
        // Still unfinished after 700 ms, which shows the reply stopped taking in data rather than
        // holding the whole body.
        QVERIFY(!reply->isFinished());
        // Once read, the rest comes.
        const QByteArray first = reply->readAll();
        QVERIFY(!first.isEmpty());
        const Outcome outcome = run(reply);
        QCOMPARE(outcome.error, QNetworkReply::NoError);
        // What was read before run() and what run() collected must join into the whole file in
        // order.
        QVERIFY(first + outcome.body == content);
    }
}

// Runs under a QCoreApplication without a GUI. The moc include is needed because the Q_OBJECT
// class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestHttpGetReply)
#include "TestHttpGetReply.moc"
