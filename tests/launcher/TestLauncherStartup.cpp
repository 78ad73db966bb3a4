/*
 * Runs the real launcher in a fresh LauncherSandbox for each case and checks how it starts. One
 * test checks that the log file from an earlier run is replaced and that its header, footer,
 * message prefixes and early messages come in a fixed order. The others pass install names or a
 * symbolic-link loop that the launcher must refuse. For those, a snapshot of the data directory
 * taken before the run, with the log left out, must equal one taken after, and no game may start.
 */
#include "support/FakeGame.h"
#include "support/Files.h"
#include "support/LauncherSandbox.h"

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

namespace
{
// Every file and folder below root with its content, to show that nothing was touched.
QStringList snapshot(const QString& root, const QString& skip)
{
    // Each entry is the path, then " -> target" for a link, then the content in hex. Folders and
    // files that cannot be opened get empty content. Sorting makes two snapshots comparable
    // whatever order the iterator walks in.
    QStringList entries;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // The log is skipped because every run rewrites it.
        if (path == skip)
            continue;
        QFile file(path);
        // isFile follows links, so a link to a file records the target's bytes; a link that loops
        // is not a file and records only its target text.
        const QByteArray content = it.fileInfo().isFile() && file.open(QIODevice::ReadOnly) ? file.readAll() : "";
        const QString link = it.fileInfo().isSymLink() ? " -> " + it.fileInfo().symLinkTarget() : QString();
        entries.append(path + link + " " + QString::fromUtf8(content.toHex()));
    }
    entries.sort();
    return entries;
}

} // namespace

class TestLauncherStartup : public QObject
{
    Q_OBJECT
private slots:
    void rewritesTheLogFile();
    void refusesUnsafeInstallNames_data();
    void refusesUnsafeInstallNames();
    void refusesALinkThatLeadsBackToItself_data();
    void refusesALinkThatLeadsBackToItself();
};

void TestLauncherStartup::rewritesTheLogFile()
{
    LauncherSandbox sandbox;
    // This text must be gone afterwards, which is checked further down, so the file is rewritten
    // rather than appended to.
    writeFile(sandbox.logPath(), "a log of an earlier run\n");

    const LauncherSandbox::Result run = sandbox.run(TEST_LAUNCHER_BINARY, {});
    QVERIFY2(run.finished, run.ending().constData());
    QCOMPARE(run.exitCode, 0);
    // Nothing goes to the terminal's error stream while the writer is installed.
    QCOMPARE(run.err, QByteArray());

    // The log ends with a newline, so the split leaves a last empty element. That is why
    // "Goodbye!" is at size - 2 and the closing dashes are at size - 3.
    const QStringList lines = sandbox.readLog().split('\n');
    QVERIFY(lines.size() > 10);
    const QString dashes(69, '-');
    QCOMPARE(lines[0], QString("Hello!"));
    QCOMPARE(lines[1], QString("Log file started:"));
    QVERIFY(QRegularExpression("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d \\(local\\)$").match(lines[2]).hasMatch());
    QVERIFY(QRegularExpression("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d \\(UTC\\)$").match(lines[3]).hasMatch());
    QCOMPARE(lines[4], dashes);
    QCOMPARE(lines[lines.size() - 3], dashes);
    QCOMPARE(lines[lines.size() - 2], QString("Goodbye!"));
    QCOMPARE(lines.last(), QString());

    // The prefix is a bracket, a hex thread id padded with spaces, a bar and the time with
    // milliseconds. A line without it is accepted only after a first message has been seen.
    const QRegularExpression prefix("^\\[0x[0-9a-f]+ *\\|\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d\\] ");
    QStringList messages;
    // Only the body between the opening dashes at index 4 and the closing ones is read.
    for (int i = 5; i < lines.size() - 3; ++i) {
        if (prefix.match(lines[i]).hasMatch())
            messages.append(QString(lines[i]).remove(prefix));
        else
            QVERIFY2(!messages.isEmpty(), qPrintable(lines[i])); // continuation of a multi-line message
    }
    QVERIFY(!sandbox.readLog().contains("earlier run"));

    const QRegularExpression sslVersion("^SSL library version: \".+\"$");
    const QRegularExpression sslBuildVersion("^SSL library build version: \".+\"$");
    int ssl = -1;
    int sslBuild = -1;
    for (int i = 0; i < messages.size(); ++i) {
        if (sslVersion.match(messages[i]).hasMatch())
            ssl = i;
        if (sslBuildVersion.match(messages[i]).hasMatch())
            sslBuild = i;
    }
    // The build version must be the message right after the runtime version.
    QVERIFY2(ssl >= 0 && sslBuild == ssl + 1, qPrintable(messages.join('\n')));
    // If this line is missing, indexOf gives -1, which is below sslBuild, so the check that
    // follows fails.
    const int server = messages.indexOf("Server: false");
    QVERIFY(server > sslBuild);
    QCOMPARE(messages.mid(server, 3), (QStringList{"Server: false", "Branch: \"main\"", "Running in headless mode."}));
    QVERIFY(!messages.join('\n').contains("Profile:"));
}

void TestLauncherStartup::refusesUnsafeInstallNames_data()
{
    QTest::addColumn<QString>("branchValue");
    QTest::addColumn<QString>("installName");

    // The install name is the branch value before a colon, or the whole value when there is none.
    // For example, "../escape:main" names "../escape", and that name appears in the failure line.
    QTest::newRow("empty name is the installs folder itself") << ""
                                                              << "";
    QTest::newRow("dot is the installs folder itself") << "."
                                                       << ".";
    QTest::newRow("dot-dot leaves the installs folder") << ".."
                                                        << "..";
    QTest::newRow("slash names a nested or outside folder") << "../escape:main"
                                                            << "../escape";
    QTest::newRow("nested name") << "a/b"
                                 << "a/b";
    QTest::newRow("temp is the shared download directory") << "temp:main"
                                                           << "temp";
    QTest::newRow("_new is another install's staging directory") << "main_new"
                                                                 << "main_new";
    QTest::newRow("_new_new is another install's aside folder") << "main_new_new:main"
                                                                << "main_new_new";
    QTest::newRow(".json is another install's receipt") << "main.json:main"
                                                        << "main.json";
    QTest::newRow(".json in other case, for file systems that ignore case") << "Main.JSON:main"
                                                                            << "Main.JSON";
    QTest::newRow("temp in other case") << "TEMP:main"
                                        << "TEMP";
}

void TestLauncherStartup::refusesUnsafeInstallNames()
{
    QFETCH(QString, branchValue);
    QFETCH(QString, installName);

    LauncherSandbox sandbox;
    // Data a careless run would destroy or start: other installs, their receipts, the shared
    // download directory, and a game right where the unsafe name points.
    writeFile(sandbox.installsDir() + "/main/Pelwinter/data.pak", "game data");
    writeFile(sandbox.installsDir() + "/main.json", "{\"version\": \"1\"}");
    writeFile(sandbox.installsDir() + "/temp/patch_0.diff", "patch");
    writeFile(sandbox.dataDir() + "/pelwinter-launcher/escape/keep", "keep");
    const QString record = sandbox.root() + "/game.record";
    sandbox.setEnv("FAKE_GAME_RECORD", record);
    // For "" and "." this puts the game in the installs folder itself. Because it lies inside the
    // snapshot, deleting or starting it would show.
    FakeGame::install(sandbox.installsDir() + "/" + installName);
    const QStringList before = snapshot(sandbox.dataDir(), sandbox.logPath());

    const LauncherSandbox::Result run = sandbox.run(TEST_LAUNCHER_BINARY, {"--branch=" + branchValue});
    QVERIFY2(run.finished, run.ending().constData());
    // A refusal still exits with 0; only the red "Init Failed!" line on the output tells it apart.
    QCOMPARE(run.exitCode, 0);
    const QByteArray failure =
        "\x1b[1;37;41mInit Failed!\x1b[0m \x1b[1;31mThe install name \"" + installName.toUtf8() + "\" can't be used";
    QVERIFY2(run.out.contains(failure), run.out.constData());
    QVERIFY(!run.out.contains("All done!"));
    QCOMPARE(snapshot(sandbox.dataDir(), sandbox.logPath()), before);
    QVERIFY(!QFile::exists(record));
    QVERIFY(!sandbox.logMessages().contains("Trying to launch Pelwinter."));
}

void TestLauncherStartup::refusesALinkThatLeadsBackToItself_data()
{
    QTest::addColumn<QStringList>("links"); // pairs: link path, its text (paths below the installs folder)

    // Each pair makes a link in the installs folder at the first name, with the second as its
    // text. Relative text resolves beside the link, so "main" pointing to "main" loops on itself.
    QTest::newRow("a link to itself") << QStringList{"main", "main"};
    QTest::newRow("two links to each other") << QStringList{"main", "other", "other", "main"};
}

// With no folder at the end of the links there is nothing to update and no place beside it for the
// staging and aside folders.
void TestLauncherStartup::refusesALinkThatLeadsBackToItself()
{
    QFETCH(QStringList, links);

    LauncherSandbox sandbox;
    writeFile(sandbox.installsDir() + "/temp/patch_0.diff", "patch");
    writeFile(sandbox.installsDir() + "/main.json", "{\"version\": \"1\"}");
    // Requiring i + 1 < size means a stray unpaired name is ignored.
    for (qsizetype i = 0; i + 1 < links.size(); i += 2)
        QVERIFY(QFile::link(links[i + 1], sandbox.installsDir() + "/" + links[i]));
    const QStringList before = snapshot(sandbox.dataDir(), sandbox.logPath());

    const LauncherSandbox::Result run = sandbox.run(TEST_LAUNCHER_BINARY, {});
    QVERIFY2(run.finished, run.ending().constData());
    QCOMPARE(run.exitCode, 0);
    const QByteArray failure = "\x1b[1;37;41mInit Failed!\x1b[0m \x1b[1;31mThe install folder \"" +
                               sandbox.installDir().toUtf8() + "\" is a symbolic link that leads back to itself.";
    QVERIFY2(run.out.contains(failure), run.out.constData());
    // The links, the receipt and the shared download folder must all be left as they were.
    QCOMPARE(snapshot(sandbox.dataDir(), sandbox.logPath()), before);
}

QTEST_GUILESS_MAIN(TestLauncherStartup)
#include "TestLauncherStartup.moc"
