#include "jobs/JsonParseBound.h"
#include "jobs/MemoryPartStore.h"
#include "support/RandomBytes.h"
#include "support/TestUpdateServer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTest>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

// A download kept in memory whose requests for memory fail, each of its first ones in turn, once or from then
// on: the run ends with a line saying so (or, past its last request, with the download), never with a crash.
// Each download runs in a process of its own (download-job) with the memory_faults module preloaded; the
// sanitized stage of the tests runs this program too, built with AddressSanitizer and
// UndefinedBehaviorSanitizer, where any error they find ends a run with their report.
class TestDownloadMemoryFaults : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void failedRequestForMemoryEndsTheRunWithALine_data();
    void failedRequestForMemoryEndsTheRunWithALine();
    void manifestParseStaysWithinItsBound_data();
    void manifestParseStaysWithinItsBound();
    void manifestRecordsStayWithinTheBound_data();
    void manifestRecordsStayWithinTheBound();

private:
    void runManifestJob(bool asRecords);

    std::unique_ptr<TestUpdateServer> server;
};

void TestDownloadMemoryFaults::initTestCase()
{
    server = std::make_unique<TestUpdateServer>(TEST_CA_DIR);
    QVERIFY(server->start());
}

void TestDownloadMemoryFaults::cleanupTestCase()
{
    server.reset();
}

namespace
{
// Three parts of two blocks each.
constexpr int parts = 3;
constexpr qint64 size = 6 * MemoryPartStore::blockSize;
} // namespace

void TestDownloadMemoryFaults::failedRequestForMemoryEndsTheRunWithALine_data()
{
    QTest::addColumn<int>("failAt");        // the request that fails, counted from the first block
    QTest::addColumn<bool>("stays");        // and every one after it
    QTest::addColumn<qint64>("leastBytes"); // the least a malloc() counts with
    QTest::addColumn<bool>("mustFail");
    QTest::addColumn<bool>("manifest"); // the manifest's job, which parses what it downloads on a thread of its own

    // Counted are the blocks (mapped) and whatever else the main thread asks for of 64 KiB or more: reads of
    // the replies, the join. The first block fails every run; which of the others is which depends on how the
    // bytes arrive.
    for (int at = 1; at <= 8; ++at) {
        QTest::addRow("request %d", at) << at << false << qint64(65536) << (at == 1) << false;
        QTest::addRow("request %d and every one after", at) << at << true << qint64(65536) << (at == 1) << false;
    }
    // With only the largest requests counted, the seventh is the join, after the six blocks, and the ones after it
    // are the parse's, on its thread (Qt's network thread asks for far less at a time).
    QTest::newRow("the join") << 7 << false << size << true << false;
    QTest::newRow("the manifest's parse") << 8 << true << size - MemoryPartStore::blockSize << true << true;
}

void TestDownloadMemoryFaults::failedRequestForMemoryEndsTheRunWithALine()
{
    QFETCH(int, failAt);
    QFETCH(bool, stays);
    QFETCH(qint64, leastBytes);
    QFETCH(bool, mustFail);
    QFETCH(bool, manifest);

    // A document of one long text, as long as the other downloads.
    const QByteArray content = manifest ? "{\"x\":\"" + QByteArray(size - 8, 'a') + "\"}" : randomBytes(size, 21);
    const QString url = server->url(server->putBlob("kept", content, parts));

    QProcess job;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("LD_PRELOAD", MEMORY_FAULTS);
    environment.insert("PELWINTER_FAULT_MEMORY_AT", QString::number(failAt));
    environment.insert("PELWINTER_FAULT_MEMORY_STAYS", stays ? "1" : "0");
    environment.insert("PELWINTER_FAULT_MEMORY_BYTES", QString::number(leastBytes));
    if (manifest)
        environment.insert("PELWINTER_FAULT_MEMORY_THREADS", "all");
    // The module comes before the sanitizer's run-time. Qt's network thread leaves the TLS state of connections
    // cut off by the failure to the end of the process; that is no error of the download's.
    environment.insert("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0");
    job.setProcessEnvironment(environment);
    QStringList arguments{url, QString::number(parts), "0"};
    if (manifest)
        arguments.prepend("--manifest");
    job.start(DOWNLOAD_JOB_BINARY, arguments);
    QVERIFY(job.waitForFinished(60000));
    const QString out = QString::fromUtf8(job.readAllStandardOutput());
    const QString err = QString::fromUtf8(job.readAllStandardError());

    QVERIFY2(job.exitStatus() == QProcess::NormalExit && (job.exitCode() == 0 || job.exitCode() == 1),
             qPrintable(err.right(4000)));
    QVERIFY2(!err.contains("Sanitizer") && !err.contains("runtime error"), qPrintable(err.right(4000)));
    const QString failedLine = QString(manifest ? R"(Failed to parse "%1" as a manifest: "%2")"
                                                : R"(Failed to keep downloaded data of "%1" in memory: "%2")")
                                   .arg(url, QString::fromLocal8Bit(std::strerror(ENOMEM)));
    if (job.exitCode() == 0) {
        QVERIFY(!mustFail);
        QVERIFY2(out.startsWith(QString("downloaded %1\n").arg(size)), qPrintable(out));
    } else {
        QVERIFY2(out.startsWith("failed\n"), qPrintable(out));
        QVERIFY2(err.contains(failedLine), qPrintable(err.right(4000)));
    }
}

namespace
{
// Makes a row's body.
using BodyMaker = std::function<QByteArray()>;

// A branch manifest of files as a release lists them, then padding after it up to about padTo bytes: the
// same few bytes again and again, in an array of its own.
QByteArray manifestPaddedWith(const QByteArray& unit, qint64 padTo, int files)
{
    QJsonArray entries;
    for (int i = 0; i < files; ++i) {
        const QString hex = QString("%1").arg(i, 64, 16, QLatin1Char('0'));
        entries.append(QJsonObject{{"path", QString("Pelwinter/Content/D%1/f%2.uasset").arg(i / 100).arg(i)},
                                   {"validation_hash", hex},
                                   {"resource", QJsonObject{{"hash", hex}, {"parts", 1}, {"size", 1000 + i}}}});
    }
    QByteArray body =
        QJsonDocument(QJsonObject{{"current_game_manifest", QJsonObject{{"version", "1.0"}, {"files", entries}}}})
            .toJson(QJsonDocument::Compact);
    if (unit.isEmpty())
        return body;
    body.chop(1);
    body += ",\"padding\":[";
    const qint64 count = std::max<qint64>(1, (padTo - body.size()) / unit.size());
    body += unit.repeated(count);
    body.chop(1); // the last comma
    return body + "]}";
}
} // namespace
Q_DECLARE_METATYPE(BodyMaker)

void TestDownloadMemoryFaults::manifestParseStaysWithinItsBound_data()
{
    // The bodies are made by the row that runs them: a table of them all would be made again for every row
    // (and for the listing of rows), which under the sanitizers takes longer than the rows.
    QTest::addColumn<BodyMaker>("makeBody");
    QTest::addColumn<bool>("parsed");
    QTest::addColumn<qint64>("peakMiB"); // the most the whole process may have held
    const auto padded = [](QByteArray unit, qint64 padTo, int files) {
        return BodyMaker([=] { return manifestPaddedWith(unit, padTo, files); });
    };

    // 64 MiB of "[[0]]," would take the framework's reader some 3.5 GiB; refused before it starts.
    QTest::newRow("64 MiB of nested arrays") << padded("[[0]],", 64 << 20, 100) << false << qint64(512);
    QTest::newRow("64 MiB of objects with a member") << padded("{\"\":0},", 64 << 20, 100) << false << qint64(512);
    // Real manifests are far inside the bound.
    QTest::newRow("100,000 files") << padded("", 0, 100000) << true << qint64(400);
    QTest::newRow("8 MiB of numbers, inside the bound") << padded("0,", 8 << 20, 100) << true << qint64(400);
    QTest::newRow("16 MiB of numbers, past it") << padded("0,", 16 << 20, 100) << false << qint64(400);
}

void TestDownloadMemoryFaults::manifestParseStaysWithinItsBound()
{
    runManifestJob(false);
}

// The same bodies read as the everyday road reads a branch manifest, into records, with the bound's estimate
// added up as they are read: what the bound refuses is refused with the same line, and neither the records
// reader nor its records take much more than the body.
void TestDownloadMemoryFaults::manifestRecordsStayWithinTheBound_data()
{
    manifestParseStaysWithinItsBound_data();
    // A list of files of one number each: a record for every two bytes would take 24 times the body.
    const auto files = [](QByteArray unit, QByteArray last) {
        return BodyMaker([=] {
            return "{\"current_game_manifest\": {\"files\": [" + unit.repeated((64 << 20) / unit.size()) + last + "]}}";
        });
    };
    QTest::newRow("64 MiB of numbers as the files") << files("0,", "0") << false << qint64(512);
    QTest::newRow("64 MiB of empty entries as the files") << files("{},", "{}") << false << qint64(512);
}

void TestDownloadMemoryFaults::manifestRecordsStayWithinTheBound()
{
    runManifestJob(true);
}

// The manifest job in a process of its own, reading the row's body as the framework's objects or as
// records: parsed or refused with the bound's line, within the row's peak.
void TestDownloadMemoryFaults::runManifestJob(bool asRecords)
{
    QFETCH(BodyMaker, makeBody);
    QFETCH(bool, parsed);
    QFETCH(qint64, peakMiB);

    const QByteArray body = makeBody();
    QCOMPARE(JsonParseBound::estimate(body) <= JsonParseBound::bound(body.size()), parsed);
    const QString url = server->url(server->putBlob(asRecords ? "records" : "padded", body));
    QProcess job;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("ASAN_OPTIONS", "detect_leaks=0");
    job.setProcessEnvironment(environment);
    QStringList arguments{"--manifest", url, "1", QString::number(body.size())};
    if (asRecords)
        arguments.insert(1, "--records");
    job.start(DOWNLOAD_JOB_BINARY, arguments);
    QVERIFY(job.waitForFinished(120000));
    const QString out = QString::fromUtf8(job.readAllStandardOutput());
    const QString err = QString::fromUtf8(job.readAllStandardError());
    QVERIFY2(job.exitStatus() == QProcess::NormalExit, qPrintable(err.right(4000)));
    QCOMPARE(job.exitCode() == 0, parsed);
    QVERIFY2(out.startsWith(parsed ? "parsed " : "failed\n"), qPrintable(out));
    if (!parsed) {
        const QString line = QString(R"(Failed to parse "%1" as a manifest: its parse would take about %2 bytes, )"
                                     R"(more than the %3 allowed for a body of %4 bytes.)")
                                 .arg(url)
                                 .arg(JsonParseBound::estimate(body))
                                 .arg(JsonParseBound::bound(body.size()))
                                 .arg(body.size());
        QVERIFY2(err.contains(line), qPrintable(err.right(4000)));
    }
    const QRegularExpressionMatch peak = QRegularExpression("peak (\\d+)").match(out);
    QVERIFY(peak.hasMatch());
    qInfo() << "peak" << peak.captured(1).toLongLong() / 1024 << "MiB for a body of" << body.size() / 1024 << "KiB";
    // AddressSanitizer keeps memory of its own beside every allocation: its build checks the outcome alone.
#if !defined(__SANITIZE_ADDRESS__)
    QVERIFY2(peak.captured(1).toLongLong() <= peakMiB * 1024, qPrintable(out));
#endif
}

QTEST_GUILESS_MAIN(TestDownloadMemoryFaults)
#include "TestDownloadMemoryFaults.moc"
