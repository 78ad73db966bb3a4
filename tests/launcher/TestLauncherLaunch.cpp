#include "support/FakeGame.h"
#include "support/Files.h"
#include "support/LauncherSandbox.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <csignal>
#include <unistd.h>

namespace
{
const QByteArray doneLine = "\x1b[1;37;42mAll done!\x1b[0m\n";

// The environment of a process as /proc gives it (NUL-ended entries), as a map.
QMap<QString, QString> environmentOf(const QByteArray& entries)
{
    QMap<QString, QString> environment;
    for (const QByteArray& entry : entries.split('\0')) {
        const qsizetype equals = entry.indexOf('=');
        if (equals > 0)
            environment.insert(QString::fromUtf8(entry.left(equals)), QString::fromUtf8(entry.mid(equals + 1)));
    }
    return environment;
}

// A signal mask line of /proc/<pid>/status ("SigIgn:\t0000000000001000"), as a number.
quint64 signalMask(const QByteArray& status, const QByteArray& name)
{
    for (const QByteArray& line : status.split('\n')) {
        if (line.startsWith(name + ":"))
            return line.mid(name.size() + 1).trimmed().toULongLong(nullptr, 16);
    }
    return ~quint64(0);
}

// The session of a process, from its stat line: the sixth field, the fourth after the command.
qint64 sessionOf(const QByteArray& stat)
{
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 3 ? fields[3].toLongLong() : -1;
}

bool running(qint64 pid)
{
    const QByteArray stat = readFile(QString("/proc/%1/stat").arg(pid));
    return !stat.isEmpty() && stat.mid(stat.lastIndexOf(')') + 2, 1) != "Z";
}
} // namespace

// Runs the real launcher (pointed at a loopback address where no update server listens, so it
// takes the road of a run that cannot update) with a stand-in game that records its arguments.
class TestLauncherLaunch : public QObject
{
    Q_OBJECT
private slots:
    void startsTheGameDetached_data();
    void startsTheGameDetached();
    void gameRunsInTheLaunchersSettingsAndOutlivesIt_data();
    void gameRunsInTheLaunchersSettingsAndOutlivesIt();
};

void TestLauncherLaunch::startsTheGameDetached_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("profile");
    QTest::addColumn<QStringList>("branchLines");
    QTest::addColumn<QStringList>("gameArguments");
    QTest::addColumn<QStringList>("modeLines");

    const QStringList headless{"Running in headless mode."};
    QTest::newRow("no arguments") << QStringList() << "main" << QStringList{"Branch: \"main\""} << QStringList()
                                  << headless;
    QTest::newRow("window mode") << QStringList{"-gui", "x"} << "main" << QStringList{"Branch: \"main\""}
                                 << QStringList{"x"}
                                 << QStringList{"Running in UI mode.",
                                                "Upgrading application to enable UI capabilities."};
    QTest::newRow("install name and branch")
        << QStringList{"--branch=main:Install1", "+map"} << "main"
        << QStringList{"Profile: \"main\"", "Branch: \"Install1\""} << QStringList{"+map"} << headless;
    QTest::newRow("branch without colon names the install too")
        << QStringList{"-b", "beta"} << "beta" << QStringList{"Branch: \"beta\""} << QStringList() << headless;
    QTest::newRow("arguments pass unchanged, dropped options don't")
        << QStringList{"one", "-unknown", "two words", "--", "--gui", "-", "quote\"d"} << "main"
        << QStringList{"Branch: \"main\""} << QStringList{"one", "two words", "--gui", "-", "quote\"d"} << headless;
    QTest::newRow("help and version do nothing") << QStringList{"--help", "--version", "x"} << "main"
                                                 << QStringList{"Branch: \"main\""} << QStringList{"x"} << headless;
}

void TestLauncherLaunch::startsTheGameDetached()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, profile);
    QFETCH(QStringList, branchLines);
    QFETCH(QStringList, gameArguments);
    QFETCH(QStringList, modeLines);

    LauncherSandbox sandbox;
    const QString record = sandbox.root() + "/game.record";
    sandbox.setEnv("FAKE_GAME_RECORD", record);
    FakeGame::install(sandbox.installDir(profile));

    const LauncherSandbox::Result run = sandbox.run(TEST_LAUNCHER_BINARY, arguments);
    QVERIFY2(run.finished, run.ending().constData());
    QCOMPARE(run.exitStatus, QProcess::NormalExit);
    QCOMPARE(run.exitCode, 0);
    if (modeLines.contains("Running in headless mode."))
        QVERIFY2(run.out.endsWith(doneLine), run.out.constData());
    else
        QVERIFY2(!run.out.contains("All done!"), run.out.constData()); // the window shows no console lines
    QVERIFY2(!run.out.contains("Usage:"), run.out.constData());

    const FakeGame::Record game = FakeGame::readRecord(record);
    QVERIFY(game.found);
    QCOMPARE(game.arguments, gameArguments);
    QVERIFY(game.pid != run.pid);

    const QStringList log = sandbox.logMessages();
    QVERIFY2(LauncherSandbox::containsInOrder(log, QStringList{"Server: false"} + branchLines + modeLines),
             qPrintable(log.join('\n')));
    QVERIFY(LauncherSandbox::containsInOrder(log, {"Pelwinter launched successfully."}));
    QCOMPARE(log.last(), QString("Goodbye!"));
}

void TestLauncherLaunch::gameRunsInTheLaunchersSettingsAndOutlivesIt_data()
{
    QTest::addColumn<QStringList>("arguments");
    // The launcher picks Qt's event loop through QT_NO_GLIB: that is for itself, not for the game, unless
    // the player had set it.
    QTest::addColumn<bool>("playerSetsNoGlib");
    QTest::newRow("headless") << QStringList{"one", "two words"} << false;
    QTest::newRow("window") << QStringList{"--gui", "one", "two words"} << false;
    QTest::newRow("headless, the player's QT_NO_GLIB") << QStringList{"one", "two words"} << true;
    QTest::newRow("window, the player's QT_NO_GLIB") << QStringList{"--gui", "one", "two words"} << true;
}

// The game gets the launcher's environment and working directory, SIGPIPE at its default and no
// signal blocked, in a session of its own; it runs on after the launcher has ended, and the next
// launcher, started while it runs, finds no lock left behind.
void TestLauncherLaunch::gameRunsInTheLaunchersSettingsAndOutlivesIt()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, playerSetsNoGlib);

    LauncherSandbox sandbox;
    if (playerSetsNoGlib)
        sandbox.setEnv("QT_NO_GLIB", "1");
    const QString record = sandbox.root() + "/game.record";
    const QString context = sandbox.root() + "/game";
    sandbox.setEnv("FAKE_GAME_RECORD", record);
    sandbox.setEnv("FAKE_GAME_CONTEXT", context);
    sandbox.setEnv("FAKE_GAME_SLEEP", "3");
    sandbox.setEnv("A_PLAYERS_SETTING", "with spaces = and \"quotes\"");
    FakeGame::install(sandbox.installDir());

    const LauncherSandbox::Result run = sandbox.run(TEST_LAUNCHER_BINARY, arguments);
    QVERIFY2(run.finished, run.ending().constData());
    QCOMPARE(run.exitCode, 0);
    const FakeGame::Record game = FakeGame::readRecord(record);
    QVERIFY(game.found);
    QCOMPARE(game.arguments, QStringList({"one", "two words"}));

    QMap<QString, QString> expected;
    const QProcessEnvironment environment = sandbox.environment();
    for (const QString& name : environment.keys())
        expected.insert(name, environment.value(name));
    QCOMPARE(environmentOf(readFile(context + ".environ")), expected);
    QCOMPARE(readFile(context + ".cwd").trimmed(), QFileInfo(sandbox.root()).canonicalFilePath().toUtf8());
    const QByteArray status = readFile(context + ".status");
    QCOMPARE(signalMask(status, "SigIgn") & (quint64(1) << (SIGPIPE - 1)), quint64(0));
    QCOMPARE(signalMask(status, "SigBlk"), quint64(0));
    const qint64 session = sessionOf(readFile(context + ".stat"));
    QVERIFY(session > 0);
    QVERIFY(session != getsid(0));
    QVERIFY(session != run.pid);

    // The launcher has ended; the game goes on.
    QVERIFY(running(game.pid));
    QFile::remove(record);
    sandbox.setEnv("FAKE_GAME_SLEEP", "0");
    const LauncherSandbox::Result next = sandbox.run(TEST_LAUNCHER_BINARY, {});
    QVERIFY2(next.finished, next.ending().constData());
    QCOMPARE(next.exitCode, 0);
    QVERIFY(FakeGame::readRecord(record).found);
    QVERIFY(running(game.pid));
    ::kill(pid_t(game.pid), SIGTERM);
}

QTEST_GUILESS_MAIN(TestLauncherLaunch)
#include "TestLauncherLaunch.moc"
