// The real launcher against manifests that are not what they should be: a body cut short though whole
// at the HTTP level, one file listed many times or listed twice with different contents, and a system
// that refuses the threads the run would start.

#include "support/FakeGame.h"
#include "support/Files.h"
#include "support/GameContent.h"
#include "support/LauncherRoad.h"
#include "support/TestUpdateServer.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QTest>
#include <algorithm>
#include <memory>

using GameContent::publishFile;

namespace
{
const QByteArray doneLine = "\x1b[1;37;42mAll done!\x1b[0m\n";
const QString manifestFile = "manifest-main-linux.json";
const QString manifestPath = "/update/" + manifestFile;
const QString notInstalledText =
    "Download failed for branch \"main\".\nCouldn't get a manifest file, and Pelwinter is not installed.";

QByteArray failureLine(const QString& title, const QString& error)
{
    return ("\x1b[1;37;41m" + title + "\x1b[0m \x1b[1;31m" + error + "\x1b[0m\n").toUtf8();
}

int countStarting(const QStringList& log, const QString& prefix)
{
    int count = 0;
    for (const QString& line : log)
        count += line.startsWith(prefix) ? 1 : 0;
    return count;
}
} // namespace

class TestLauncherManifestFaults : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void manifestCutShortIsAskedForAgain_data();
    void manifestCutShortIsAskedForAgain();
    void fileListedManyTimesIsRepairedOnce();
    void fileListedWithDifferentContentsFailsTheRun_data();
    void fileListedWithDifferentContentsFailsTheRun();
    void refusedThreadEndsItsJob_data();
    void refusedThreadEndsItsJob();

private:
    std::unique_ptr<LauncherRoad> road;
};

void TestLauncherManifestFaults::initTestCase()
{
    QVERIFY(!GameContent::b3sumHex("x").isEmpty());
}

void TestLauncherManifestFaults::init()
{
    road = std::make_unique<LauncherRoad>();
    QVERIFY(road->isValid());
    QVERIFY(road->server().start(TEST_SERVER_PORT));
}

void TestLauncherManifestFaults::cleanup()
{
    road.reset();
}

void TestLauncherManifestFaults::manifestCutShortIsAskedForAgain_data()
{
    QTest::addColumn<int>("cutTimes"); // how many answers are cut in half; 0: all of them
    QTest::addColumn<bool>("installed");
    QTest::addColumn<int>("requests");
    QTest::addColumn<bool>("repaired"); // the file the install lacks was fetched
    QTest::addColumn<QByteArray>("ending");

    QTest::newRow("cut once, then whole: the run updates") << 1 << true << 2 << true << doneLine;
    QTest::newRow("cut every time, installed: the game starts as it is") << 0 << true << 10 << false << doneLine;
    QTest::newRow("cut every time, nothing installed")
        << 0 << false << 10 << false << failureLine("Launch Failed!", notInstalledText);
}

void TestLauncherManifestFaults::manifestCutShortIsAskedForAgain()
{
    QFETCH(int, cutTimes);
    QFETCH(bool, installed);
    QFETCH(int, requests);
    QFETCH(bool, repaired);
    QFETCH(QByteArray, ending);

    // The install lacks one file of the version it is at: only a run that read the manifest fetches it.
    QJsonArray files;
    if (installed) {
        files.append(road->installedGame());
        road->writeReceipt("1.0");
    }
    files.append(publishFile(road->server(), "Pelwinter/Content/fresh.pak", QByteArray(3000, 'f')));
    road->publishBranch("1.0", files);
    const qint64 manifestSize = QFileInfo(road->server().rootDir() + "/" + manifestFile).size();
    // Whole at the HTTP level: the length announced is the length sent.
    road->server().setFaults(
        manifestPath,
        {{.toAttempt = cutTimes, .fault = "resized", .lengthDelta = int(-(manifestSize - manifestSize / 2))}});

    const LauncherSandbox::Result run = road->runLauncher();
    QVERIFY2(run.finished, run.ending().constData());
    QVERIFY2(run.out.endsWith(ending), run.out.constData());
    QCOMPARE(road->server().requestsFor(manifestPath).size(), requests);
    QCOMPARE(QFile::exists(road->installDir() + "/Pelwinter/Content/fresh.pak"), repaired);

    const QStringList log = road->logMessages();
    const QString url = road->server().url(manifestPath);
    QCOMPARE(countStarting(log, "Failed to parse \"" + url + "\" as a manifest: "), cutTimes ? cutTimes : 10);
    QCOMPARE(log.contains("Manifest retrieved successfully."), cutTimes != 0);
    QCOMPARE(log.contains("Failed to retrieve manifest."), cutTimes == 0);
}

void TestLauncherManifestFaults::fileListedManyTimesIsRepairedOnce()
{
    const QJsonObject missing = publishFile(road->server(), "Pelwinter/Content/missing.pak", QByteArray(5000, 'm'));
    QJsonArray files{road->installedGame()};
    for (int i = 0; i < 2000; ++i)
        files.append(missing);
    road->publishBranch("1.0", files);
    road->writeReceipt("1.0");

    QElapsedTimer timer;
    timer.start();
    const LauncherSandbox::Result run = road->runLauncher();
    QVERIFY2(run.finished, run.ending().constData());
    QVERIFY2(timer.elapsed() < 20000, qPrintable(QString::number(timer.elapsed())));
    QVERIFY2(run.out.endsWith(doneLine), run.out.constData());
    QCOMPARE(road->server().blobRequests(), QStringList{missing["resource"].toObject()["hash"].toString()});
    QCOMPARE(readFile(road->installDir() + "/Pelwinter/Content/missing.pak"), QByteArray(5000, 'm'));

    const QStringList log = road->logMessages();
    QCOMPARE(countStarting(log, "File \"Pelwinter/Content/missing.pak\" does not exist."), 1);
    QVERIFY(log.contains("Failed to validate 1 files."));
    QVERIFY(log.contains("Preparing repair jobs for 1 files."));
}

void TestLauncherManifestFaults::fileListedWithDifferentContentsFailsTheRun_data()
{
    QTest::addColumn<QString>("secondPath");
    QTest::addColumn<QString>("differs"); // "validation_hash", "resource" or nothing

    QTest::newRow("another digest") << "Pelwinter/Content/a.pak"
                                    << "validation_hash";
    QTest::newRow("another resource") << "Pelwinter/Content/a.pak"
                                      << "resource";
    QTest::newRow("another digest, the path written another way") << "Pelwinter//Content/./a.pak"
                                                                  << "validation_hash";
    QTest::newRow("the same digest in capitals: one file") << "Pelwinter/Content/a.pak"
                                                           << "";
}

void TestLauncherManifestFaults::fileListedWithDifferentContentsFailsTheRun()
{
    QFETCH(QString, secondPath);
    QFETCH(QString, differs);

    const QJsonObject first = road->installedFile("Pelwinter/Content/a.pak", QByteArray(700, 'a'));
    QJsonObject second = first;
    second["path"] = secondPath;
    if (differs == "validation_hash")
        second["validation_hash"] = GameContent::b3sumHex("b");
    else if (differs == "resource")
        second["resource"] = LauncherRoad::resource("other", 700);
    else
        second["validation_hash"] = first["validation_hash"].toString().toUpper();
    road->publishBranch("1.0", {road->installedGame(), first, second});
    road->writeReceipt("1.0");

    const LauncherSandbox::Result run = road->runLauncher();
    QVERIFY2(run.finished, run.ending().constData());
    const QString text =
        "The manifest of version 1.0 lists the file \"" + secondPath + "\" more than once, with different contents.";
    if (differs.isEmpty()) {
        QVERIFY2(run.out.endsWith(doneLine), run.out.constData());
        QVERIFY(road->gameStarted());
        return;
    }
    QVERIFY2(run.out.endsWith(failureLine("Update Failed!", text)), run.out.constData());
    QVERIFY(road->logMessages().contains(text));
    QVERIFY(!road->gameStarted(500));
    QCOMPARE(road->server().blobRequests(), QStringList());
}

void TestLauncherManifestFaults::refusedThreadEndsItsJob_data()
{
    QTest::addColumn<QString>("after"); // thread creations fail once a log line holds this
    QTest::addColumn<int>("times");     // that many of them; 0: all
    QTest::addColumn<QString>("line");  // the line of the job whose thread was refused
    QTest::addColumn<QByteArray>("ending");
    QTest::addColumn<bool>("gameStarted");
    QTest::addColumn<bool>("fromMainThread"); // only creations the main thread asks for count

    QTest::newRow("manifest parse") << manifestFile + "\" successfully." << 0
                                    << "Couldn't start a thread to parse \"{manifest}\" as a manifest." << doneLine
                                    << true << false;
    // The stage's threads start in this order: the receipt's reader, the hash job's, Qt's network thread
    // (whose refusal is not the manifest job's to handle).
    QTest::newRow("receipt reader: read on the main thread")
        << "1 / 3 DOWNLOAD MANIFEST" << 1
        << "Couldn't start a thread to read the install receipt; it is read on the main thread." << doneLine << true
        << false;
    QTest::newRow("hash job") << "1 / 3 DOWNLOAD MANIFEST" << 2 << "Couldn't start a thread for the game file hash job."
                              << failureLine("Init Failed!", "The following files could not be read:\n") << false
                              << false;
    // Qt starts its network thread with the first request: refused, the request never leaves Qt's queue.
    // Each attempt fails as one that stalls, and once they are used up the game starts as it is. The hash
    // job starts its walk's threads meanwhile, from its own thread.
    QTest::newRow("Qt's network thread") << "Starting download for" << 1
                                         << "Download of \"{manifest}\" timed out: no answer within" << doneLine << true
                                         << true;
}

void TestLauncherManifestFaults::refusedThreadEndsItsJob()
{
    QFETCH(QString, after);
    QFETCH(int, times);
    QFETCH(QString, line);
    QFETCH(QByteArray, ending);
    QFETCH(bool, gameStarted);
    QFETCH(bool, fromMainThread);

    // Enough files that the check would share its work out.
    FakeGame::install(road->installDir());
    for (int i = 0; i < 9000; ++i)
        QVERIFY(writeFile(road->installDir() + QString("/Pelwinter/Content/f%1.pak").arg(i), QByteArray::number(i)));
    const QJsonArray files = GameContent::listInstalledFiles(road->installDir());
    QCOMPARE(files.size(), 9000 + 1);
    road->publishBranch("1.0", files);
    road->writeReceipt("1.0");
    // A run that records the digests, so that the run under test hashes nothing.
    const LauncherSandbox::Result first = road->runLauncher();
    QVERIFY2(first.finished && first.out.endsWith(doneLine), first.ending().constData());
    QVERIFY(road->gameStarted()); // the detached game may write its record after the launcher ended
    QVERIFY(QFile::remove(road->gameRecord()));

    QMap<QString, QString> faults{{"PELWINTER_FAULT_THREADS_AFTER", after}};
    if (times > 0)
        faults.insert("PELWINTER_FAULT_THREADS_TIMES", QString::number(times));
    if (fromMainThread)
        faults.insert("PELWINTER_FAULT_THREADS_FROM", "main");
    const LauncherSandbox::Result run = road->runWithFaults(THREAD_FAULTS, faults, road->installDir(), 60000);
    QVERIFY2(run.finished, run.ending().constData());
    QVERIFY2(run.out.endsWith(ending), run.out.constData());
    QCOMPARE(road->gameStarted(gameStarted ? 5000 : 500), gameStarted);
    const QStringList log = road->logMessages();
    const QString wanted = QString(line).replace("{manifest}", road->server().url(manifestPath));
    QVERIFY2(
        std::any_of(log.cbegin(), log.cend(), [&wanted](const QString& logged) { return logged.startsWith(wanted); }),
        qPrintable(log.join('\n').right(1500)));
}

QTEST_GUILESS_MAIN(TestLauncherManifestFaults)
#include "TestLauncherManifestFaults.moc"
