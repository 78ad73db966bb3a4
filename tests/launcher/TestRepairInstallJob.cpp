#include "jobs/RepairInstallJob.h"
#include "jobs/RetrieveCompressedFileJob.h"
#include "support/Files.h"
#include "support/GameContent.h"
#include "support/LauncherRoad.h"
#include "support/RandomBytes.h"
#include "support/TestUpdateServer.h"

#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using GameContent::publishFile;

namespace
{
const QString gamePath = QStringLiteral("Pelwinter/Binaries/Linux/Pelwinter-Linux-Shipping");

QByteArray pattern(int size, char seed)
{
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i)
        data[i] = char(seed + i * 7 + i / 251);
    return data;
}

// The job's log lines, in order, for the tests that look at what happened after a given moment.
QStringList logLines;
QtMessageHandler previousHandler = nullptr;

void captureHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    logLines.append(message);
    previousHandler(type, context, message);
}

// The names of the launcher's temporaries below dir: what a download or a decompression left.
QStringList temporariesIn(const QString& dir)
{
    QStringList names;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString name = QFileInfo(it.next()).fileName();
        if (name.contains(".pelwinter-launcher-"))
            names.append(name);
    }
    return names;
}

// Every file below dir with its contents, so a test can see that nothing there changed.
QMap<QString, QByteArray> snapshot(const QString& dir)
{
    QMap<QString, QByteArray> files;
    QDir root(dir);
    const QFileInfoList entries =
        root.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
    for (const QFileInfo& info : entries) {
        if (info.isDir() && !info.isSymLink()) {
            const auto inner = snapshot(info.filePath());
            for (auto it = inner.begin(); it != inner.end(); ++it)
                files.insert(info.fileName() + "/" + it.key(), it.value());
        } else {
            files.insert(info.fileName(), readFile(info.filePath()));
        }
    }
    return files;
}
} // namespace

class TestRepairInstallJob : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void repairsChangedAndMissingFiles();
    void fileOfUndeclaredSizeShowsWhatArrivedAndUnknownTime();
    void neverWritesOutsideTheInstall_data();
    void neverWritesOutsideTheInstall();
    void repairsFromFramesOfAnyKind_data();
    void repairsFromFramesOfAnyKind();
    void failsWithoutWriting_data();
    void failsWithoutWriting();
    void stopsEverythingAtTheEnd_data();
    void stopsEverythingAtTheEnd();
    void startsNoFileAfterAFailure();
    void finishesAtOnceWithNothingToRepair();
    void memoryStaysFlatInTheNumberOfFiles();
    void failsWhenNoThreadCanBeStarted_data();
    void failsWhenNoThreadCanBeStarted();
    void launcherGoesOnWhenNoThreadCanBeStarted();
    void neverActsThroughASwappedFile();

private:
    struct Run
    {
        int finished = 0;
        int failed = 0;
    };
    Run repair(const QJsonArray& files);

    std::unique_ptr<TestUpdateServer> server;
    std::unique_ptr<QTemporaryDir> root;
    QString installDir;
    QString outsideDir;
    QNetworkAccessManager manager;
};

void TestRepairInstallJob::initTestCase()
{
    previousHandler = qInstallMessageHandler(captureHandler);
    QVERIFY(TestUpdateServer::trustTestCa(TEST_CA_DIR));
    QVERIFY(!GameContent::b3sumHex("x").isEmpty());
    // The job builds blob addresses from the launcher's built-in base address, which points at
    // this program's test port.
    server = std::make_unique<TestUpdateServer>(TEST_CA_DIR);
    QVERIFY(server->start(TEST_SERVER_PORT));
}

void TestRepairInstallJob::cleanupTestCase()
{
    server.reset();
    qInstallMessageHandler(previousHandler);
}

void TestRepairInstallJob::init()
{
    server->reset();
    root = std::make_unique<QTemporaryDir>();
    installDir = root->filePath("installs/main");
    outsideDir = root->filePath("outside");
    QVERIFY(QDir().mkpath(installDir));
    QVERIFY(writeFile(outsideDir + "/keep.txt", "not the launcher's"));
}

void TestRepairInstallJob::cleanup()
{
    root.reset();
}

TestRepairInstallJob::Run TestRepairInstallJob::repair(const QJsonArray& files)
{
    RepairInstallJob job(&manager, installDir, files);
    QSignalSpy finished(&job, &RepairInstallJob::finished);
    QSignalSpy failed(&job, &RepairInstallJob::failed);
    QEventLoop loop;
    connect(&job, &RepairInstallJob::finished, &loop, &QEventLoop::quit);
    connect(&job, &RepairInstallJob::failed, &loop, &QEventLoop::quit);
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    job.go();
    if (finished.isEmpty() && failed.isEmpty())
        loop.exec();
    return Run{int(finished.count()), int(failed.count())};
}

void TestRepairInstallJob::repairsChangedAndMissingFiles()
{
    const QByteArray small = pattern(3000, 'a');
    const QByteArray large = pattern(400000, 'q');
    const QByteArray game = "#!/bin/sh\nexit 0\n";
    QJsonArray files{
        publishFile(*server, "Pelwinter/Content/small.pak", small),
        publishFile(*server, "Pelwinter/Content/large.pak", large, 3),
        publishFile(*server, gamePath, game),
    };
    QVERIFY(writeFile(installDir + "/Pelwinter/Content/small.pak", "corrupted"));
    QVERIFY(writeFile(installDir + "/Pelwinter/Content/large.pak", large.left(1000)));
    QVERIFY(QFile::setPermissions(installDir + "/Pelwinter/Content/large.pak",
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup));

    RepairInstallJob job(&manager, installDir, files);
    QSignalSpy finished(&job, &RepairInstallJob::finished);
    QSignalSpy failed(&job, &RepairInstallJob::failed);
    QSignalSpy bar1(&job, &RepairInstallJob::updateProgress1);
    QSignalSpy bar2(&job, &RepairInstallJob::updateProgress2);
    QSignalSpy info(&job, &RepairInstallJob::updateInfoText);
    job.go();
    QVERIFY(finished.wait(20000));
    QCOMPARE(finished.count(), 1);
    QCOMPARE(failed.count(), 0);

    QCOMPARE(readFile(installDir + "/Pelwinter/Content/small.pak"), small);
    QCOMPARE(readFile(installDir + "/Pelwinter/Content/large.pak"), large);
    QCOMPARE(readFile(installDir + "/" + gamePath), game);
    // A new game executable must start; an existing file keeps the mode it had.
    QVERIFY(QFileInfo(installDir + "/" + gamePath).isExecutable());
    QCOMPARE(QFile::permissions(installDir + "/Pelwinter/Content/large.pak") &
                 ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser),
             QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup);
    QVERIFY(!QFileInfo(installDir + "/Pelwinter/Content/small.pak").isExecutable());

    // Each blob and each part of the three-part blob is asked for once.
    for (const QJsonValue& value : files) {
        const QJsonObject resource = value.toObject()["resource"].toObject();
        const QString blob = "/update/blobs/" + resource["hash"].toString();
        if (resource["parts"].toInt() == 1) {
            QCOMPARE(server->requestsFor(blob).size(), 1);
        } else {
            for (int part = 0; part < 3; ++part)
                QCOMPARE(server->requestsFor(blob + "_" + QString::number(part)).size(), 1);
        }
    }

    QVERIFY(!bar1.isEmpty());
    QCOMPARE(bar1.first().at(0).toString(), QString("DOWNLOADING FILE 1 OF 3 (%p%)"));
    qint64 total = 0;
    for (const QJsonValue& value : files)
        total += value.toObject()["resource"].toObject()["size"].toInt();
    QCOMPARE(bar1.last().at(1).toLongLong(), total);
    QCOMPARE(bar1.last().at(2).toLongLong(), total);
    QCOMPARE(bar2.count(), 3);
    QCOMPARE(bar2.last(), (QList<QVariant>{"REPAIRING FILE 3 OF 3 (%p%)", 3LL, 3LL}));
    QVERIFY(info.first().at(0).toString().startsWith("0 B/s - "));
    QCOMPARE(info.first().at(1).toString(), QString("Unknown time remaining..."));
}

// One of the files to repair declares no size ("size": 0) and comes without a length: the progress reads like
// that of a single download of unknown size, with the bytes that arrived and never a total or an estimate.
void TestRepairInstallJob::fileOfUndeclaredSizeShowsWhatArrivedAndUnknownTime()
{
    const QByteArray declared = randomBytes(3000, 61);
    const QByteArray undeclared = randomBytes(6000, 62);
    QJsonObject undeclaredEntry = publishFile(*server, "Pelwinter/Content/undeclared.pak", undeclared);
    QJsonObject resource = undeclaredEntry["resource"].toObject();
    resource["size"] = 0;
    undeclaredEntry["resource"] = resource;
    server->setFaults("/update/blobs/" + resource["hash"].toString(), {{.fault = "chunked_drip:4096"}});
    const QJsonArray files{publishFile(*server, "Pelwinter/Content/declared.pak", declared), undeclaredEntry};

    RepairInstallJob job(&manager, installDir, files);
    QSignalSpy finished(&job, &RepairInstallJob::finished);
    QSignalSpy info(&job, &RepairInstallJob::updateInfoText);
    job.go();
    QVERIFY(finished.wait(20000));
    server->clearFaults();
    QCOMPARE(readFile(installDir + "/Pelwinter/Content/undeclared.pak"), undeclared);

    int shown = 0;
    bool rateShown = false;
    for (const QList<QVariant>& texts : std::as_const(info)) {
        const QString line1 = texts.at(0).toString();
        if (!line1.contains("/s - "))
            continue;
        ++shown;
        rateShown = rateShown || !line1.startsWith("0 B/s");
        QVERIFY2(!line1.contains(" / "), qPrintable(line1));
        QCOMPARE(texts.at(1).toString(), QString("Unknown time remaining..."));
    }
    QVERIFY(shown >= 2);
    QVERIFY(rateShown);
}

void TestRepairInstallJob::neverWritesOutsideTheInstall_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("linkName");   // a link made in the install before the repair
    QTest::addColumn<QString>("linkTarget"); // relative to the temporary root
    QTest::addColumn<bool>("repaired");

    QTest::newRow("climbs out") << "../../outside/keep.txt"
                                << ""
                                << "" << false;
    QTest::newRow("absolute") << "%outside%/keep.txt"
                              << ""
                              << "" << false;
    QTest::newRow("empty") << ""
                           << ""
                           << "" << false;
    QTest::newRow("install directory itself") << "."
                                              << ""
                                              << "" << false;
    QTest::newRow("through a linked folder") << "linked/keep.txt"
                                             << "linked"
                                             << "outside" << false;
    // A linked file is replaced by a file of its own; its target stays as it was.
    QTest::newRow("linked file") << "keep.txt"
                                 << "keep.txt"
                                 << "outside/keep.txt" << true;
}

void TestRepairInstallJob::neverWritesOutsideTheInstall()
{
    QFETCH(QString, path);
    QFETCH(QString, linkName);
    QFETCH(QString, linkTarget);
    QFETCH(bool, repaired);

    path.replace("%outside%", outsideDir);
    if (!linkName.isEmpty())
        QVERIFY(QFile::link(root->filePath(linkTarget), installDir + "/" + linkName));
    const QMap<QString, QByteArray> before = snapshot(outsideDir);
    const QJsonObject entry = publishFile(*server, path, "launcher data");

    const Run run = repair({entry});
    QCOMPARE(run.finished, repaired ? 1 : 0);
    QCOMPARE(run.failed, repaired ? 0 : 1);
    QCOMPARE(snapshot(outsideDir), before);
    if (repaired) {
        QVERIFY(!QFileInfo(installDir + "/" + path).isSymLink());
        QCOMPARE(readFile(installDir + "/" + path), QByteArray("launcher data"));
    }
}

void TestRepairInstallJob::repairsFromFramesOfAnyKind_data()
{
    QTest::addColumn<QByteArray>("content"); // what the file should hold (its validation_hash)
    QTest::addColumn<QByteArray>("blob");
    QTest::addColumn<int>("parts");
    QTest::addColumn<bool>("repaired");

    const QByteArray content = pattern(300000, 'z');
    const QByteArray other = pattern(70000, 'o');
    const QByteArray withSize = TestUpdateServer::zstdCompress(content, true);
    const QByteArray withoutSize = TestUpdateServer::zstdCompress(content, false);
    QTest::newRow("frame without content size") << content << withoutSize << 1 << true;
    QTest::newRow("frame without content size in three parts") << content << withoutSize << 3 << true;
    QTest::newRow("empty frame gives an empty file")
        << QByteArray() << TestUpdateServer::zstdCompress(QByteArray(), true) << 1 << true;
    QTest::newRow("empty frame without content size gives an empty file")
        << QByteArray() << TestUpdateServer::zstdCompress(QByteArray(), false) << 1 << true;
    QTest::newRow("two frames one after the other")
        << content + other << withSize + TestUpdateServer::zstdCompress(other, false) << 1 << true;
    QTest::newRow("frame cut short") << content << withoutSize.chopped(10) << 1 << false;
    QTest::newRow("valid frame followed by junk") << content << withSize + "junk" << 1 << false;

    // Read from a pipe, zstd can't shrink the window to the input: the frame asks for all of it.
    const auto withWindowLog = [&content](int windowLog) {
        QProcess zstd;
        zstd.start("zstd", {"-q", "-c", "--long=" + QString::number(windowLog)});
        zstd.write(content);
        zstd.closeWriteChannel();
        return zstd.waitForFinished(60000) && zstd.exitCode() == 0 ? zstd.readAllStandardOutput() : QByteArray();
    };
    QTest::newRow("frame asking for a window of 128 MiB") << content << withWindowLog(27) << 1 << true;
    QTest::newRow("frame asking for a window above 128 MiB") << content << withWindowLog(28) << 1 << false;
}

// Whatever the frame, the file is replaced only by contents that match its digest, and nothing of
// the download or the decompression stays behind.
void TestRepairInstallJob::repairsFromFramesOfAnyKind()
{
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, blob);
    QFETCH(int, parts);
    QFETCH(bool, repaired);

    const QString hash = GameContent::b3sumHex(blob);
    server->putBlob(hash, blob, parts);
    const QJsonObject entry{
        {"path", "Pelwinter/Content/a.pak"},
        {"validation_hash", GameContent::b3sumHex(content)},
        {"resource", QJsonObject{{"hash", hash}, {"parts", parts}, {"size", blob.size()}}},
    };
    QVERIFY(writeFile(installDir + "/Pelwinter/Content/a.pak", "broken"));
    const QMap<QString, QByteArray> before = snapshot(installDir);

    const Run run = repair({entry});
    QCOMPARE(run.finished, repaired ? 1 : 0);
    QCOMPARE(run.failed, repaired ? 0 : 1);
    if (repaired) {
        QMap<QString, QByteArray> after = before;
        after["Pelwinter/Content/a.pak"] = content;
        QCOMPARE(snapshot(installDir), after);
    } else {
        QCOMPARE(snapshot(installDir), before);
    }
}

void TestRepairInstallJob::failsWithoutWriting_data()
{
    QTest::addColumn<QString>("fault");

    QTest::newRow("contents differ from validation_hash") << "digest";
    QTest::newRow("blob is no zstd frame") << "not zstd";
    QTest::newRow("blob without parts") << "no parts";
    QTest::newRow("target is a folder") << "folder";
}

void TestRepairInstallJob::failsWithoutWriting()
{
    QFETCH(QString, fault);

    const QString path = "Pelwinter/Content/a.pak";
    QJsonObject entry = publishFile(*server, path, pattern(5000, 'k'));
    QJsonObject resource = entry["resource"].toObject();
    if (fault == "digest") {
        entry["validation_hash"] = GameContent::b3sumHex("other contents");
    } else if (fault == "not zstd") {
        const QByteArray junk = pattern(200, 'j');
        server->putBlob("junk", junk);
        resource["hash"] = "junk";
        resource["size"] = int(junk.size());
    } else if (fault == "no parts") {
        resource["parts"] = 0;
    } else if (fault == "folder") {
        QVERIFY(QDir().mkpath(installDir + "/" + path + "/inner"));
    }
    entry["resource"] = resource;
    if (fault != "folder")
        QVERIFY(writeFile(installDir + "/" + path, "broken but kept"));
    const QMap<QString, QByteArray> before = snapshot(installDir);

    const Run run = repair({entry});
    QCOMPARE(run.failed, 1);
    QCOMPARE(run.finished, 0);
    QCOMPARE(snapshot(installDir), before);
}

void TestRepairInstallJob::stopsEverythingAtTheEnd_data()
{
    QTest::addColumn<QString>("end");

    QTest::newRow("a file's contents fail their digest") << "digest";
    QTest::newRow("a file lies outside the install") << "outside";
    QTest::newRow("a file's blob has the wrong size") << "size";
    QTest::newRow("the job is deleted") << "deleted";
    // As when the owner goes, whose network manager is a member: the requests go with the manager, first.
    QTest::newRow("the network manager and then the job are deleted") << "manager deleted";
}

// However a repair ends before its files are in, it ends there: the downloads and decompressions under way stop
// before failed() comes (or the job has gone), nothing of them is written later, and no temporary file stays.
void TestRepairInstallJob::stopsEverythingAtTheEnd()
{
    QFETCH(QString, end);

    // The good files are held back by the server until the repair has ended, so that they are downloading then.
    QJsonArray files;
    QStringList paths;
    for (int i = 0; i < 24; ++i) {
        const QString path = QString("Pelwinter/Content/file%1.pak").arg(i);
        const QJsonObject entry = publishFile(*server, path, randomBytes(64 * 1024, quint32(100 + i)));
        server->setFaults("/update/blobs/" + entry["resource"].toObject()["hash"].toString(), {{.hold = true}});
        files.append(entry);
        paths.append(path);
    }
    QJsonObject broken = publishFile(*server, "Pelwinter/Content/broken.pak", randomBytes(64 * 1024, 7));
    QJsonObject resource = broken["resource"].toObject();
    if (end == "digest")
        broken["validation_hash"] = GameContent::b3sumHex("other contents");
    else if (end == "outside")
        broken["path"] = "../outside.pak";
    else if (end == "size")
        resource["size"] = resource["size"].toInt() + 1;
    broken["resource"] = resource;
    const bool deleted = end.endsWith("deleted");
    if (!deleted)
        files.insert(3, broken);

    auto* ownManager = new QNetworkAccessManager;
    auto* job = new RepairInstallJob(end == "manager deleted" ? ownManager : &manager, installDir, files);
    QSignalSpy finished(job, &RepairInstallJob::finished);
    int failed = 0;
    qsizetype linesAtEnd = -1;
    QStringList temporariesAtEnd;
    connect(job, &RepairInstallJob::failed, this, [&] {
        failed += 1;
        linesAtEnd = logLines.size();
        temporariesAtEnd = temporariesIn(installDir);
    });
    job->go();
    if (deleted) {
        QTest::qWait(100);
        QVERIFY(!temporariesIn(installDir).isEmpty()); // the downloads are under way
        delete ownManager;
        ownManager = nullptr;
        delete job;
        linesAtEnd = logLines.size();
        temporariesAtEnd = temporariesIn(installDir);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(failed, 1, 10000);
        QCOMPARE(finished.count(), 0);
    }
    QCOMPARE(temporariesAtEnd, QStringList());

    // The held files are sent now; long enough for them to arrive, had their downloads gone on.
    server->clearFaults();
    QTest::qWait(1000);
    QCOMPARE(temporariesIn(installDir), QStringList());
    for (const QString& path : std::as_const(paths))
        QVERIFY2(!QFile::exists(installDir + "/" + path), qPrintable(path));
    const QStringList after = logLines.mid(linesAtEnd);
    for (const QString& line : after) {
        QVERIFY2(!line.startsWith("Decompress") && !line.startsWith("Downloaded") && !line.startsWith("Starting") &&
                     !line.startsWith("Download for"),
                 qPrintable(line));
    }
    if (!deleted) {
        QCOMPARE(failed, 1);
        delete job;
    }
    delete ownManager;
}

void TestRepairInstallJob::finishesAtOnceWithNothingToRepair()
{
    RepairInstallJob job(&manager, installDir, {});
    QSignalSpy finished(&job, &RepairInstallJob::finished);
    QSignalSpy failed(&job, &RepairInstallJob::failed);
    job.go();
    QCOMPARE(finished.count(), 1);
    QCOMPARE(failed.count(), 0);
}

void TestRepairInstallJob::startsNoFileAfterAFailure()
{
    // The first file can't be repaired; the others are never asked for, as nothing of them would be used.
    const QJsonObject good = publishFile(*server, "a.pak", pattern(2000, 'a'));
    QJsonArray files;
    QJsonObject outside = good;
    outside["path"] = "../outside.pak";
    files.append(outside);
    for (int i = 0; i < 3 * RepairInstallJob::filesInFlight; ++i) {
        QJsonObject entry = good;
        entry["path"] = QString("file%1.pak").arg(i);
        files.append(entry);
    }
    server->clearRequestLog();

    const Run run = repair(files);
    QCOMPARE(run.failed, 1);
    QCOMPARE(run.finished, 0);
    QTest::qWait(200);
    QCOMPARE(server->blobRequests(), QStringList());
}

// A repair takes the memory of the few files it holds at once, however many it repairs: measured as the peak
// of a process doing just the repair (repair-job), of 1,000 files against 10. The files are distinct and
// incompressible, so each blob is as large as its file and takes as long to decompress, and the server sends them
// at full speed: downloads end faster than decompressions, and every place for a file in flight is taken.
void TestRepairInstallJob::memoryStaysFlatInTheNumberOfFiles()
{
    QJsonArray files;
    for (int i = 0; i < 1000; ++i) {
        const QString path = QString("Pelwinter/Content/%1/file%2.pak").arg(i % 16).arg(i);
        files.append(publishFile(*server, path, randomBytes(64 * 1024, quint32(i))));
    }
    // Each run's peak resident memory and peak address space, in KiB; -1 each when it did not repair every file.
    const auto peaksKiB = [this](const QJsonArray& entries) -> QPair<qint64, qint64> {
        const QString install = root->filePath(QString("repair%1").arg(entries.size()));
        const QString list = install + ".json";
        if (!QDir().mkpath(install) || !writeFile(list, QJsonDocument(entries).toJson(QJsonDocument::Compact)))
            return {-1, -1};
        // Its log lines are many and not looked at; "finished" (exit code 0) means every file was written.
        QProcess job;
        job.setStandardErrorFile(QProcess::nullDevice());
        job.start(REPAIR_JOB_BINARY, {install, list});
        if (!job.waitForFinished(120000) || job.exitStatus() != QProcess::NormalExit || job.exitCode() != 0)
            return {-1, -1};
        static const QRegularExpression peaks("^peak (\\d+)\naddress space (\\d+)$",
                                              QRegularExpression::MultilineOption);
        const QRegularExpressionMatch match = peaks.match(QString::fromUtf8(job.readAllStandardOutput()));
        if (!match.hasMatch())
            return {-1, -1};
        return {match.captured(1).toLongLong(), match.captured(2).toLongLong()};
    };
    QJsonArray tenFiles;
    for (int i = 0; i < 10; ++i)
        tenFiles.append(files.at(i));
    const QPair<qint64, qint64> few = peaksKiB(tenFiles);
    const QPair<qint64, qint64> many = peaksKiB(files);
    qInfo() << "peak memory:" << many.first << "KiB repairing 1000 files," << few.first << "KiB repairing 10;"
            << "address space" << many.second << "KiB and" << few.second << "KiB";
    QVERIFY(few.first > 0 && many.first > 0);
    QVERIFY2(many.first - few.first <= 16 * 1024, qPrintable(QString::number(many.first - few.first)));
    // Files waiting to be decompressed take no thread: each would reserve a stack and a memory arena of its own,
    // which the peak resident memory shows only in part.
    QVERIFY2(many.second - few.second <= 64 * 1024, qPrintable(QString::number(many.second - few.second)));
}

void TestRepairInstallJob::failsWhenNoThreadCanBeStarted_data()
{
    QTest::addColumn<QString>("times"); // PELWINTER_FAULT_THREADS_TIMES, empty for every creation

    QTest::newRow("the decompression's thread is refused") << "1";
    QTest::newRow("every thread is refused") << "";
}

// A system that refuses the thread the decompressions run on (as under a tight address-space limit) fails the
// repair with a line that says so; the job neither waits for the thread for ever nor ends the process.
void TestRepairInstallJob::failsWhenNoThreadCanBeStarted()
{
    QFETCH(QString, times);

    QJsonArray files;
    for (int i = 0; i < 3; ++i)
        files.append(publishFile(*server, QString("file%1.pak").arg(i), randomBytes(64 * 1024, quint32(i))));
    const QString list = root->filePath("repair.json");
    QVERIFY(writeFile(list, QJsonDocument(files).toJson(QJsonDocument::Compact)));

    QProcess job;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("LD_PRELOAD", THREAD_FAULTS);
    // The first file's bytes are in: from here on no thread can be started.
    environment.insert("PELWINTER_FAULT_THREADS_AFTER", "Decompressing");
    if (!times.isEmpty())
        environment.insert("PELWINTER_FAULT_THREADS_TIMES", times);
    // The module comes before a sanitizer's run-time. Qt's network thread leaves the TLS state of its connections to
    // the end of the process; that is no leak of the repair's.
    environment.insert("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0");
    job.setProcessEnvironment(environment);
    job.start(REPAIR_JOB_BINARY, {installDir, list});
    const bool ended = job.waitForFinished(30000);
    if (!ended) {
        job.kill();
        job.waitForFinished();
    }
    const QString err = QString::fromUtf8(job.readAllStandardError());
    QVERIFY2(ended, qPrintable(err.right(2000)));
    QVERIFY2(job.exitStatus() == QProcess::NormalExit && job.exitCode() == 1,
             qPrintable(QString("exit %1 (%2): %3").arg(job.exitCode()).arg(job.exitStatus()).arg(err.right(2000))));
    QVERIFY(QString::fromUtf8(job.readAllStandardOutput()).startsWith("failed\n"));
    static const QRegularExpression line(R"(Decompressing "[^"]+" failed: no thread to decompress on: "[^"]+")");
    QVERIFY2(err.contains(line), qPrintable(err.right(2000)));
    QVERIFY2(err.contains("Failed to repair file"), qPrintable(err.right(2000)));
    QCOMPARE(temporariesIn(installDir), QStringList());
}

// The launcher whose repair can't have its decompression thread goes on as after any failed repair, to the full
// install: here of a full patch the server doesn't have, whose download fails the run with its line.
void TestRepairInstallJob::launcherGoesOnWhenNoThreadCanBeStarted()
{
    LauncherRoad road(*server);
    const QJsonObject broken = road.installedFile("Pelwinter/Content/a.pak", randomBytes(64 * 1024, 3));
    QVERIFY(writeFile(road.installDir() + "/Pelwinter/Content/a.pak", "broken"));
    road.publishBranch("1.0", {road.installedGame(), broken}, {}, LauncherRoad::resource("fullpatch", 1 << 20));
    QVERIFY(road.writeReceipt("1.0"));

    const LauncherSandbox::Result run =
        road.runLauncher(60000, {{"LD_PRELOAD", THREAD_FAULTS},
                                 {"PELWINTER_FAULT_THREADS_AFTER", "Decompressing"},
                                 {"PELWINTER_FAULT_THREADS_TIMES", "1"},
                                 {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"}});
    QVERIFY2(run.finished, run.ending().constData());
    const QStringList log = road.logMessages();
    static const QRegularExpression line(R"(^Decompressing "[^"]+" failed: no thread to decompress on: "[^"]+"$)");
    QVERIFY2(!log.filter(line).isEmpty(), run.ending().constData());
    QVERIFY(log.contains("Failed to repair file 0"));
    QVERIFY(log.contains("Download failed for patch 1!") || run.out.contains("Download failed for patch 1!"));
    QVERIFY(server->blobRequests().contains("fullpatch"));
    QCOMPARE(readFile(road.installDir() + "/Pelwinter/Content/a.pak"), QByteArray("broken"));
    QCOMPARE(temporariesIn(road.installDir()), QStringList());
}

// Whoever may write to a folder of the install (another user, when the launcher runs as root) may swap the
// decompressed file for a link between its check and its move into place. The mode is given to, and the move made
// of, the file that was written, never whatever the name leads to: a link found there fails the repair.
void TestRepairInstallJob::neverActsThroughASwappedFile()
{
    const QString path = "Pelwinter/Content/a.pak";
    const QJsonObject entry = publishFile(*server, path, randomBytes(64 * 1024, 5));
    QVERIFY(writeFile(installDir + "/" + path, "broken"));
    QVERIFY(QFile::setPermissions(installDir + "/" + path,
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
    const QString secret = outsideDir + "/keep.txt";
    QVERIFY(QFile::setPermissions(secret, QFile::ReadOwner | QFile::WriteOwner));
    const QMap<QString, QByteArray> outsideBefore = snapshot(outsideDir);
    const QString list = root->filePath("repair.json");
    QVERIFY(writeFile(list, QJsonDocument(QJsonArray{entry}).toJson(QJsonDocument::Compact)));

    // The run stands once the file is decompressed, as it removes the downloaded blob.
    const QString hold = root->filePath("hold");
    QProcess job;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("LD_PRELOAD", LAUNCHER_FAULTS);
    environment.insert("PELWINTER_FAULT_HOLD_AT_PATH", "unlink:.download");
    environment.insert("PELWINTER_FAULT_HOLD_FILE", hold);
    environment.insert("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0");
    job.setProcessEnvironment(environment);
    job.start(REPAIR_JOB_BINARY, {installDir, list});
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(hold), 20000);
    const QStringList decompressed = QDir(installDir + "/Pelwinter/Content")
                                         .entryList({"*.pelwinter-launcher-*.repair"}, QDir::Files | QDir::Hidden);
    QCOMPARE(decompressed.size(), 1);
    const QString swapped = installDir + "/Pelwinter/Content/" + decompressed.first();
    QVERIFY(QFile::remove(swapped));
    QVERIFY(QFile::link(secret, swapped));
    QVERIFY(QFile::remove(hold));

    QVERIFY(job.waitForFinished(20000));
    const QString err = QString::fromUtf8(job.readAllStandardError());
    QVERIFY2(job.exitStatus() == QProcess::NormalExit && job.exitCode() == 1, qPrintable(err.right(2000)));
    QCOMPARE(QFile::permissions(secret) & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser),
             QFile::ReadOwner | QFile::WriteOwner);
    QCOMPARE(snapshot(outsideDir), outsideBefore);
    QVERIFY(!QFileInfo(installDir + "/" + path).isSymLink());
    QCOMPARE(readFile(installDir + "/" + path), QByteArray("broken"));
}

QTEST_GUILESS_MAIN(TestRepairInstallJob)
#include "TestRepairInstallJob.moc"
