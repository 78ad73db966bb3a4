/*
 * Checks how Updater lays out its folders and how its retrying file operations behave, reaching
 * its non-public members through UpdaterTestAccess. initTestCase points XDG_DATA_HOME at a
 * temporary folder, so every Updater built here composes its paths below installs. It also
 * installs a handler that appends every logged line to captured, and init empties that list before
 * each test. The file-operation tests compare captured line by line, so the wording, count and
 * order of messages are checked along with the results. Some tests make links, immutable entries
 * and mounts, and skip when the system can't provide them.
 */
#include "BuildConfig.h"
#include "support/Files.h"
#include "support/ScratchMount.h"
#include "updater/Updater.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <cstring>
#include <functional>
#include <memory>

// Bound to one Updater; each member forwards unchanged to the Updater member of the same name, so
// those members can be exercised one at a time.
struct UpdaterTestAccess
{
    Updater& u;
    QString tempDirPath() { return u.tempDirPath(); }
    QString installDirPath() { return u.installDirPath(); }
    QString installReceiptPath() { return u.installReceiptPath(); }
    QString stagingDirPath() { return u.stagingDirPath(); }
    QString installTargetPath() { return u.installTargetPath(); }
    QString asideDirPath() { return u.asideDirPath(); }
    static bool isUnsafeInstallName(const QString& name) { return Updater::isUnsafeInstallName(name); }
    QString patchFilePath(int index) { return u.patchFilePath(index); }
    QString platformName() { return u.platformName(); }
    QString binariesPlatformName() { return u.binariesPlatformName(); }
    QString executableSuffix() { return u.executableSuffix(); }
    bool removeDirWithRetries(const QString& path) { return u.removeDirWithRetries(path); }
    bool makeDirWithRetries(const QString& path) { return u.makeDirWithRetries(path); }
    bool recreateDir(const QString& path) { return u.recreateDir(path); }
    bool renameWithRetries(const QString& from, const QString& to) { return u.renameWithRetries(from, to); }
};

namespace
{
// Global because a Qt message handler is a plain function with no object to hold state;
// captureHandler fills it and init empties it.
QStringList captured;

// Type and context are dropped, so debug lines and warnings count alike in the comparisons.
void captureHandler(QtMsgType, const QMessageLogContext&, const QString& message)
{
    captured.append(message);
}

QString quoted(const QString& path)
{
    // The quoting Updater's messages put around paths, so /r/a becomes "/r/a" in expected lines.
    return "\"" + path + "\"";
}

QStringList repeated(const QString& line, int times)
{
    QStringList lines;
    for (int i = 0; i < times; ++i)
        lines.append(line);
    return lines;
}

void makeLink(const QString& target, const QString& linkPath)
{
    // QFile::link needs the link's folder to exist, so that folder is made first. The target need
    // not exist, which the dangling-link rows rely on.
    QDir().mkpath(QFileInfo(linkPath).absolutePath());
    QVERIFY2(QFile::link(target, linkPath), qPrintable(linkPath));
}

// Anything at all at path, a link that leads nowhere included.
bool somethingAt(const QString& path)
{
    const QFileInfo info(path);
    // QFileInfo::exists follows a link and is false for one that leads nowhere, so isSymLink is
    // needed to see such a link.
    return info.exists() || info.isSymLink();
}
} // namespace

class TestUpdaterFiles : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void composesPaths();
    void installNamesShareOnlyTheDownloadDirectory();
    void linkedInstallKeepsItsFoldersBesideTheTarget_data();
    void linkedInstallKeepsItsFoldersBesideTheTarget();
    void refusesNamesThatCouldMeetAnotherInstall_data();
    void refusesNamesThatCouldMeetAnotherInstall();
    void acceptedNamesNeverShareAPath();
    void succeedsAtTheFirstAttempt_data();
    void succeedsAtTheFirstAttempt();
    void retriesThirtyTwoTimesThenGivesUp_data();
    void retriesThirtyTwoTimesThenGivesUp();
    void recreateDirEmptiesADirectory();
    void recreateDirReportsWhichStepFailed();
    void removalThatFailsIsNeverReportedAsDone_data();
    void removalThatFailsIsNeverReportedAsDone();
    void removalNeverEntersAMountPoint_data();
    void removalNeverEntersAMountPoint();

private:
    QTemporaryDir data;
    QString installs;
};

void TestUpdaterFiles::initTestCase()
{
    QVERIFY(data.isValid());
    // Set before any Updater is constructed, so all of them compose their paths under the
    // temporary folder instead of the user's data folder.
    qputenv("XDG_DATA_HOME", data.path().toUtf8());
    // Where those paths are expected to land; every path test compares against it.
    installs = data.path() + "/pelwinter-launcher/pelwinter-installs";
    // Stays in place for the whole run; cleanupTestCase restores Qt's default handler.
    qInstallMessageHandler(captureHandler);
}

void TestUpdaterFiles::init()
{
    // Tests compare captured with exactly the lines they expect, so lines from earlier tests must
    // not remain.
    captured.clear();
}

void TestUpdaterFiles::cleanupTestCase()
{
    qInstallMessageHandler(nullptr);
}

void TestUpdaterFiles::composesPaths()
{
    // The third argument is the install name, as the expected paths show.
    Updater updater("exe", "main", "Install1", {}, false, false, true, nullptr);
    UpdaterTestAccess a{updater};
    QCOMPARE(a.tempDirPath(), installs + "/temp");
    QCOMPARE(a.installDirPath(), installs + "/Install1");
    QCOMPARE(a.installReceiptPath(), installs + "/Install1.json");
    QCOMPARE(a.stagingDirPath(), installs + "/Install1_new");
    // Index 10 shows the number is written as plain decimal, with no padding.
    QCOMPARE(a.patchFilePath(0), installs + "/temp/patch_0.diff");
    QCOMPARE(a.patchFilePath(10), installs + "/temp/patch_10.diff");
    // On Linux the platform name and the binaries platform name differ only in case, and
    // executables carry no suffix.
    QCOMPARE(a.platformName(), QString("linux"));
    QCOMPARE(a.binariesPlatformName(), QString("Linux"));
    QCOMPARE(a.executableSuffix(), QString(""));
}

void TestUpdaterFiles::installNamesShareOnlyTheDownloadDirectory()
{
    Updater first("exe", "main", "one", {}, false, false, true, nullptr);
    Updater second("exe", "main", "two", {}, false, false, true, nullptr);
    UpdaterTestAccess a{first};
    UpdaterTestAccess b{second};
    // Two installs share only the download folder; each keeps its own folder, staging folder and
    // receipt.
    QCOMPARE(a.tempDirPath(), b.tempDirPath());
    QVERIFY(a.installDirPath() != b.installDirPath());
    QVERIFY(a.stagingDirPath() != b.stagingDirPath());
    QVERIFY(a.installReceiptPath() != b.installReceiptPath());
}

// Makes the install directory (installDir) a link as a player would, with the game somewhere
// below root; returns the folder the game really lives in, as the kernel resolves it.
using LinkSetup = std::function<QString(const QString& root, const QString& installDir)>;
// Lets a std::function sit in a QTest data column.
Q_DECLARE_METATYPE(LinkSetup)

void TestUpdaterFiles::linkedInstallKeepsItsFoldersBesideTheTarget_data()
{
    QTest::addColumn<LinkSetup>("setup");

    QTest::newRow("no link: the install directory itself") << LinkSetup([](const QString&, const QString& installDir) {
        QDir().mkpath(installDir);
        return installDir;
    });
    QTest::newRow("absolute link") << LinkSetup([](const QString& root, const QString& installDir) {
        QDir().mkpath(root + "/disk/games/Pelwinter");
        makeLink(root + "/disk/games/Pelwinter", installDir);
        return root + "/disk/games/Pelwinter";
    });
    QTest::newRow("relative link") << LinkSetup([](const QString& root, const QString& installDir) {
        QDir().mkpath(root + "/disk/games/Pelwinter");
        // Link text relative to the folder holding the link, so it resolves from there and not
        // from the working directory.
        makeLink(QDir(QFileInfo(installDir).path()).relativeFilePath(root + "/disk/games/Pelwinter"), installDir);
        return root + "/disk/games/Pelwinter";
    });
    QTest::newRow("link with a slash at its end") << LinkSetup([](const QString& root, const QString& installDir) {
        QDir().mkpath(root + "/disk/games/Pelwinter");
        // A slash at the end of the link text must not carry into the expected names, which would
        // otherwise read Pelwinter/_new.
        makeLink(root + "/disk/games/Pelwinter/", installDir);
        return root + "/disk/games/Pelwinter";
    });
    QTest::newRow("chain of two links: the swap happens at its end")
        << LinkSetup([](const QString& root, const QString& installDir) {
               QDir().mkpath(root + "/disk/games/Pelwinter");
               // Relative to disk, where current lives, so current leads to disk/games/Pelwinter.
               makeLink("games/Pelwinter", root + "/disk/current");
               makeLink(root + "/disk/current", installDir);
               return root + "/disk/games/Pelwinter";
           });
    QTest::newRow("target missing: its place is still where the link leads")
        << LinkSetup([](const QString& root, const QString& installDir) {
               QDir().mkpath(root + "/disk/games");
               // Nothing exists at the target; the expected paths still follow the link text.
               makeLink(root + "/disk/games/Pelwinter", installDir);
               return root + "/disk/games/Pelwinter";
           });
    QTest::newRow("folder of the target reached through a link")
        << LinkSetup([](const QString& root, const QString& installDir) {
               QDir().mkpath(root + "/disk/games/Pelwinter");
               makeLink(root + "/disk/games", root + "/alias");
               makeLink(root + "/alias/Pelwinter", installDir);
               return root + "/disk/games/Pelwinter";
           });
    // Lexically "alias/.." would be root; the kernel goes up from where alias leads.
    QTest::newRow("a .. after a linked folder is taken as the kernel takes it")
        << LinkSetup([](const QString& root, const QString& installDir) {
               QDir().mkpath(root + "/disk/games");
               QDir().mkpath(root + "/disk/other/Pelwinter");
               makeLink(root + "/disk/games", root + "/alias");
               makeLink(root + "/alias/../other/Pelwinter", installDir);
               return root + "/disk/other/Pelwinter";
           });
}

void TestUpdaterFiles::linkedInstallKeepsItsFoldersBesideTheTarget()
{
    QFETCH(LinkSetup, setup);
    QTemporaryDir rootDir;
    // Canonical, so the expected target holds no link that the temporary folder's own path might
    // pass through, matching a path the kernel resolves.
    const QString root = QFileInfo(rootDir.path()).canonicalFilePath();
    Updater updater("exe", "main", "main", {}, false, false, true, nullptr);
    UpdaterTestAccess a{updater};
    const QString installDir = installs + "/main";
    const QString target = setup(root, installDir);

    // The install folder and its receipt stay where the link is, while staging and aside sit
    // beside the folder it resolves to, with _new and _new_new appended.
    QCOMPARE(a.installDirPath(), installDir);
    QCOMPARE(a.installReceiptPath(), installDir + ".json");
    QCOMPARE(a.installTargetPath(), target);
    QCOMPARE(a.stagingDirPath(), target + "_new");
    QCOMPARE(a.asideDirPath(), target + "_new_new");
    // installs is shared by every row, so this row's link or folder must go before the next row
    // makes one at the same path. QFile::remove takes a link away without touching its target, and
    // removeRecursively covers the row without a link.
    QVERIFY(QFile::remove(installDir) || QDir(installDir).removeRecursively());
}

void TestUpdaterFiles::refusesNamesThatCouldMeetAnotherInstall_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("refused");

    QTest::newRow("the default name") << "main" << false;
    QTest::newRow("letters and digits") << "Install1" << false;
    QTest::newRow("a dot inside") << "beta.2" << false;
    // Only whole suffixes are refused: _new inside a word, json without its dot and temp followed
    // by more are accepted, while a match ignores case.
    QTest::newRow("_new inside a word") << "a_newer" << false;
    QTest::newRow("json without its dot") << "json" << false;
    QTest::newRow("temp with more") << "temp2" << false;
    QTest::newRow("the receipt of another install") << "a.json" << true;
    QTest::newRow("a receipt's name in other case") << "a.JSON" << true;
    QTest::newRow("another install's staging folder") << "a_new" << true;
    QTest::newRow("another install's aside folder") << "a_new_new" << true;
    QTest::newRow("a staging folder's name in other case") << "a_NEW" << true;
    QTest::newRow("the download folder") << "temp" << true;
    QTest::newRow("the download folder in other case") << "Temp" << true;
    QTest::newRow("empty") << "" << true;
    QTest::newRow("dot") << "." << true;
    QTest::newRow("dot-dot") << ".." << true;
    QTest::newRow("a slash") << "a/b" << true;
}

void TestUpdaterFiles::refusesNamesThatCouldMeetAnotherInstall()
{
    QFETCH(QString, name);
    QFETCH(bool, refused);
    QCOMPARE(UpdaterTestAccess::isUnsafeInstallName(name), refused);
}

// Every name made of up to three pieces that can land on a suffix or on "temp": the paths of two
// accepted names in the installs folder never meet, also on a file system that ignores case (where
// names that differ only in case are one install).
void TestUpdaterFiles::acceptedNamesNeverShareAPath()
{
    // Eleven pieces give 11 + 121 + 1331 = 1463 names of one to three pieces; a + _new, for
    // instance, gives a_new, the staging folder of a.
    const QStringList pieces{"a", "temp", "_new", "_NEW", ".json", ".Json", "json", "new", "_", ".", "TEMP"};
    QStringList names{""};
    QStringList all;
    for (int length = 1; length <= 3; ++length) {
        QStringList longer;
        for (const QString& name : std::as_const(names)) {
            for (const QString& piece : pieces)
                longer.append(name + piece);
        }
        names = longer;
        all += longer;
    }
    // Maps each lower-cased path in the installs folder to the accepted name that claims it. temp
    // is claimed from the start for the shared download folder.
    QHash<QString, QString> owner{{"temp", "(shared download folder)"}};
    int accepted = 0;
    for (const QString& name : std::as_const(all)) {
        if (UpdaterTestAccess::isUnsafeInstallName(name))
            continue;
        ++accepted;
        // Each accepted name claims four paths: its folder, receipt, staging and aside folder. For
        // a these are a, a.json, a_new and a_new_new, so also accepting a_new would be caught at
        // a_new.
        for (const QString& suffix : {"", ".json", "_new", "_new_new"}) {
            const QString path = (name + suffix).toLower();
            const QString other = owner.value(path);
            // A path met again is allowed only for the same name in other case, which is one
            // install on a case-ignoring file system. The same name also recurs when pieces join
            // alike, as a + _new and a + _ + new.
            QVERIFY2(other.isEmpty() || other.compare(name, Qt::CaseInsensitive) == 0,
                     qPrintable(name + " meets " + other + " at " + path));
            owner.insert(path, name);
        }
    }
    // Without this a check refusing nearly every name would pass the loop while proving nothing.
    QVERIFY(accepted > 100);
}

using DirOperation = std::function<bool(UpdaterTestAccess&, const QString& root)>;
Q_DECLARE_METATYPE(DirOperation)

void TestUpdaterFiles::succeedsAtTheFirstAttempt_data()
{
    QTest::addColumn<DirOperation>("operation");
    QTest::addColumn<QString>("expectedLine"); // with %1 for the root
    QTest::addColumn<QStringList>("existAfter");
    QTest::addColumn<QStringList>("goneAfter");

    // A missing folder leaves nothing to remove, so success is logged on the first attempt.
    QTest::newRow("removing a missing directory counts as removed")
        << DirOperation(
               [](UpdaterTestAccess& a, const QString& root) { return a.removeDirWithRetries(root + "/missing"); })
        << "Removed \"%1/missing\" successfully." << QStringList() << QStringList{"missing"};
    QTest::newRow("removing a tree removes everything in it")
        << DirOperation([](UpdaterTestAccess& a, const QString& root) {
               writeFile(root + "/tree/sub/file", "x");
               return a.removeDirWithRetries(root + "/tree");
           })
        << "Removed \"%1/tree\" successfully." << QStringList() << QStringList{"tree"};
    QTest::newRow("making an existing directory counts as made")
        << DirOperation([](UpdaterTestAccess& a, const QString& root) {
               QDir().mkpath(root + "/exists");
               return a.makeDirWithRetries(root + "/exists");
           })
        << "Created \"%1/exists\" successfully." << QStringList{"exists"} << QStringList();
    QTest::newRow("making a directory makes its missing parents")
        << DirOperation([](UpdaterTestAccess& a, const QString& root) { return a.makeDirWithRetries(root + "/p/q/r"); })
        << "Created \"%1/p/q/r\" successfully." << QStringList{"p/q/r"} << QStringList();
    QTest::newRow("renaming a directory moves its content")
        << DirOperation([](UpdaterTestAccess& a, const QString& root) {
               writeFile(root + "/from/file", "x");
               return a.renameWithRetries(root + "/from", root + "/to");
           })
        << "Renamed \"%1/from\" to \"%1/to\" successfully." << QStringList{"to/file"} << QStringList{"from"};
    // Whatever stands where a folder is to be removed goes, and nothing a link leads to.
    QTest::newRow("removing a regular file where a folder goes removes the file")
        << DirOperation([](UpdaterTestAccess& a, const QString& root) {
               writeFile(root + "/stray", "x");
               return a.removeDirWithRetries(root + "/stray");
           })
        << "Removed \"%1/stray\" successfully." << QStringList() << QStringList{"stray"};
    QTest::newRow("removing a link to a folder removes the link, not what it leads to")
        << DirOperation([](UpdaterTestAccess& a, const QString& root) {
               writeFile(root + "/elsewhere/keep", "x");
               makeLink(root + "/elsewhere", root + "/link");
               return a.removeDirWithRetries(root + "/link");
           })
        << "Removed \"%1/link\" successfully." << QStringList{"elsewhere/keep"} << QStringList{"link"};
    QTest::newRow("removing a link to a file removes the link")
        << DirOperation([](UpdaterTestAccess& a, const QString& root) {
               writeFile(root + "/keep", "x");
               makeLink(root + "/keep", root + "/link");
               return a.removeDirWithRetries(root + "/link");
           })
        << "Removed \"%1/link\" successfully." << QStringList{"keep"} << QStringList{"link"};
    QTest::newRow("removing a link that leads nowhere removes it")
        << DirOperation([](UpdaterTestAccess& a, const QString& root) {
               makeLink(root + "/nothing", root + "/link");
               return a.removeDirWithRetries(root + "/link");
           })
        << "Removed \"%1/link\" successfully." << QStringList() << QStringList{"link"};
    QTest::newRow("removing a folder removes the links in it, not what they lead to")
        << DirOperation([](UpdaterTestAccess& a, const QString& root) {
               writeFile(root + "/elsewhere/keep", "x");
               writeFile(root + "/tree/file", "y");
               makeLink(root + "/elsewhere", root + "/tree/sub/link");
               return a.removeDirWithRetries(root + "/tree");
           })
        << "Removed \"%1/tree\" successfully." << QStringList{"elsewhere/keep"} << QStringList{"tree"};
}

void TestUpdaterFiles::succeedsAtTheFirstAttempt()
{
    QFETCH(DirOperation, operation);
    QFETCH(QString, expectedLine);
    QFETCH(QStringList, existAfter);
    QFETCH(QStringList, goneAfter);
    QTemporaryDir root;
    Updater updater("exe", "main", "main", {}, false, false, true, nullptr);
    UpdaterTestAccess a{updater};

    // Exactly one captured line, the success line, shows that no attempt failed and nothing was
    // retried.
    QVERIFY(operation(a, root.path()));
    QCOMPARE(captured, QStringList{expectedLine.arg(root.path())});
    // exists follows links, so elsewhere/keep passes only if what a link led to survived.
    // goneAfter uses somethingAt, so a dangling link left behind also fails.
    for (const QString& path : existAfter)
        QVERIFY2(QFileInfo::exists(root.path() + "/" + path), qPrintable(path));
    for (const QString& path : goneAfter)
        QVERIFY2(!somethingAt(root.path() + "/" + path), qPrintable(path));
}

void TestUpdaterFiles::retriesThirtyTwoTimesThenGivesUp_data()
{
    QTest::addColumn<DirOperation>("operation");
    QTest::addColumn<QString>("failureLine"); // with %1 for the root

    // Tests run as root, so permissions fail nothing: a regular file where a directory must go
    // and an existing rename target make the operations fail for real.
    QTest::newRow("directory blocked by a regular file") << DirOperation([](UpdaterTestAccess& a, const QString& root) {
        writeFile(root + "/file", "x");
        // file is a regular file, so no folder can be made below it on any attempt.
        return a.makeDirWithRetries(root + "/file/dir");
    }) << "Failed to create \"%1/file/dir\"";
    QTest::newRow("rename target exists") << DirOperation([](UpdaterTestAccess& a, const QString& root) {
        writeFile(root + "/from/a", "new");
        // The target to already holds content, so the rename fails on every attempt.
        writeFile(root + "/to/b", "old");
        return a.renameWithRetries(root + "/from", root + "/to");
    }) << "Failed to rename \"%1/from\" to \"%1/to\"";
    QTest::newRow("rename source missing") << DirOperation([](UpdaterTestAccess& a, const QString& root) {
        return a.renameWithRetries(root + "/nothing", root + "/to");
    }) << "Failed to rename \"%1/nothing\" to \"%1/to\"";
}

void TestUpdaterFiles::retriesThirtyTwoTimesThenGivesUp()
{
    QFETCH(DirOperation, operation);
    QFETCH(QString, failureLine);
    QTemporaryDir root;
    Updater updater("exe", "main", "main", {}, false, false, true, nullptr);
    UpdaterTestAccess a{updater};

    QElapsedTimer elapsed;
    elapsed.start();
    QVERIFY(!operation(a, root.path()));
    // Each failure is followed by the pause, the last one included.
    const int pauses = 32 * BuildConfig::retryPolicy().fileOperationPauseMSecs;
    QVERIFY2(elapsed.elapsed() >= pauses, qPrintable(QString::number(elapsed.elapsed())));
    // One failure line per attempt, 32 in all, then a single line once the attempts run out.
    QCOMPARE(captured, repeated(failureLine.arg(root.path()), 32) + QStringList{"Exhausted retries!"});
}

void TestUpdaterFiles::recreateDirEmptiesADirectory()
{
    QTemporaryDir root;
    Updater updater("exe", "main", "main", {}, false, false, true, nullptr);
    UpdaterTestAccess a{updater};
    const QString dir = root.path() + "/staging";
    // A nested folder and a top-level file, so emptying must reach below the first level.
    writeFile(dir + "/old/file", "x");
    writeFile(dir + "/top", "y");

    QVERIFY(a.recreateDir(dir));
    QVERIFY(QFileInfo(dir).isDir());
    // Hidden and System are included so that no kind of entry escapes the emptiness check.
    QVERIFY(QDir(dir).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System));
    // Removal is logged before creation, in the order recreateDir carries them out.
    QCOMPARE(captured,
             (QStringList{"Removed " + quoted(dir) + " successfully.", "Created " + quoted(dir) + " successfully."}));
}

void TestUpdaterFiles::recreateDirReportsWhichStepFailed()
{
    QTemporaryDir root;
    Updater updater("exe", "main", "main", {}, false, false, true, nullptr);
    UpdaterTestAccess a{updater};

    // Removal succeeds (nothing there), making fails: the parent is a regular file.
    writeFile(root.path() + "/file", "x");
    const QString blocked = root.path() + "/file/dir";
    QVERIFY(!a.recreateDir(blocked));
    // The make step's own 32 failures and exhaustion line are followed by a line from recreateDir
    // naming the step that failed.
    QCOMPARE(captured, (QStringList{"Removed " + quoted(blocked) + " successfully."} +
                        repeated("Failed to create " + quoted(blocked), 32) +
                        QStringList{"Exhausted retries!", "Failed to create folder " + quoted(blocked)}));

    // Removal fails: an immutable file can't be deleted, not even by root.
    const QString stuck = root.path() + "/stuck";
    writeFile(stuck + "/pinned", "x");
    // Skips when chattr fails, as on a file system without the immutable flag; the first half is
    // already checked by then.
    if (QProcess::execute("chattr", {"+i", stuck + "/pinned"}) != 0)
        QSKIP("this file system can't make a file immutable");
    // Drops the first half's lines, so only this call's lines are compared.
    captured.clear();
    const bool result = a.recreateDir(stuck);
    // Cleared before any check can end the test, so QTemporaryDir can still delete the folder.
    QProcess::execute("chattr", {"-i", stuck + "/pinned"});
    QVERIFY(!result);
    // Each line gives the folder, the entry that resisted and the system's text for EPERM. The
    // make step never runs, so no create line follows.
    QCOMPARE(captured, (repeated("Failed to recursively remove " + quoted(stuck) + ": can't remove " +
                                     quoted(stuck + "/pinned") + ": " + strerror(EPERM),
                                 32) +
                        QStringList{"Exhausted retries!", "Failed to remove old folder " + quoted(stuck)}));
    QVERIFY(QFileInfo::exists(stuck + "/pinned"));
}

void TestUpdaterFiles::removalThatFailsIsNeverReportedAsDone_data()
{
    QTest::addColumn<bool>("isLink"); // a link to a folder with content; else a regular file

    QTest::newRow("a file") << false;
    QTest::newRow("a link") << true;
}

// A file or link that can't be removed (its folder is immutable, which binds root too) is reported
// as a failed removal, and what the link leads to is left whole.
void TestUpdaterFiles::removalThatFailsIsNeverReportedAsDone()
{
    QFETCH(bool, isLink);
    QTemporaryDir root;
    Updater updater("exe", "main", "main", {}, false, false, true, nullptr);
    UpdaterTestAccess a{updater};
    // Lies outside the locked folder, as the link's destination, and must stay whole.
    writeFile(root.path() + "/elsewhere/keep", "x");
    const QString stray = root.path() + "/locked/stray";
    if (isLink)
        makeLink(root.path() + "/elsewhere", stray);
    else
        writeFile(stray, "y");
    // The flag goes on the folder, not on stray: entries of an immutable folder can't be removed,
    // while stray itself stays unflagged.
    if (QProcess::execute("chattr", {"+i", root.path() + "/locked"}) != 0)
        QSKIP("this file system can't make a folder immutable");

    const bool removed = a.removeDirWithRetries(stray);
    // Unlocked before checking, so a failed check leaves nothing that QTemporaryDir can't delete.
    QProcess::execute("chattr", {"-i", root.path() + "/locked"});
    QVERIFY(!removed);
    // The folder asked for and the entry that resisted are the same path here, so stray appears
    // twice in each line.
    QCOMPARE(captured, repeated("Failed to recursively remove " + quoted(stray) + ": can't remove " + quoted(stray) +
                                    ": " + strerror(EPERM),
                                32) +
                           QStringList{"Exhausted retries!"});
    // somethingAt finds the stray whether it is a file or a link.
    QVERIFY(somethingAt(stray));
    QVERIFY(QFileInfo::exists(root.path() + "/elsewhere/keep"));
}

void TestUpdaterFiles::removalNeverEntersAMountPoint_data()
{
    QTest::addColumn<QString>("mounted"); // below the root: a tmpfs holding "precious"
    QTest::addColumn<QString>("removed");
    QTest::addColumn<bool>("done");
    QTest::addColumn<QStringList>("lines"); // with %1 for the root
    QTest::addColumn<QStringList>("goneAfter");

    // refused at once, before anything is removed: no retry makes a mount go
    QTest::newRow("a folder holding a mount")
        << "aside/Pelwinter/Content"
        << "aside" << false
        << QStringList{"Failed to recursively remove \"%1/aside\" as it holds the mount point "
                       "\"%1/aside/Pelwinter/Content\""}
        << QStringList();
    QTest::newRow("a mount point") << "staging"
                                   << "staging" << false
                                   << QStringList{"Failed to recursively remove \"%1/staging\" as it is a mount point"}
                                   << QStringList();
    // The recreate prefix makes the test call recreateDir on temp. It stops at the refused removal
    // and adds the step line, with no create line.
    QTest::newRow("recreating a folder holding a mount")
        << "temp/m"
        << "recreate temp" << false
        << QStringList{"Failed to recursively remove \"%1/temp\" as it holds the mount point \"%1/temp/m\"",
                       "Failed to remove old folder \"%1/temp\""}
        << QStringList();
    // the link goes, the mount it leads to stays
    QTest::newRow("a link to a mount point")
        << "mounted"
        << "link" << true << QStringList{"Removed \"%1/link\" successfully."} << QStringList{"link"};
}

// A removal that went into a mounted folder would delete what that file system holds.
void TestUpdaterFiles::removalNeverEntersAMountPoint()
{
    QFETCH(QString, mounted);
    QFETCH(QString, removed);
    QFETCH(bool, done);
    QFETCH(QStringList, lines);
    QFETCH(QStringList, goneAfter);
    QTemporaryDir root;
    // First segment of mounted, the folder directly under the temporary root that holds or is the
    // mount; aside/Pelwinter/Content gives aside.
    const QString top = mounted.section('/', 0, 0);
    // Declared after root, so it is destroyed before root when the test ends.
    const auto mount = std::make_unique<MountOn>(root.path() + "/" + mounted);
    // whyNot supplies the reason shown with the skip when the mount could not be made.
    if (!mount->isMounted())
        QSKIP(qPrintable(mount->whyNot()));
    writeFile(mount->path() + "/precious", "p");
    // Outside the mount where top holds it; for the staging and link rows top is the mount itself,
    // so beside lands inside it.
    writeFile(root.path() + "/" + top + "/beside", "b");
    // Made in every row, though only the link row removes it.
    makeLink(mount->path(), root.path() + "/link");
    Updater updater("exe", "main", "main", {}, false, false, true, nullptr);
    UpdaterTestAccess a{updater};

    // mid(9) strips the nine characters of "recreate ", so "recreate temp" works on root/temp.
    const bool result = removed.startsWith("recreate ") ? a.recreateDir(root.path() + "/" + removed.mid(9))
                                                        : a.removeDirWithRetries(root.path() + "/" + removed);
    QCOMPARE(result, done);
    // one line, no retries
    QStringList wanted;
    for (const QString& line : lines)
        wanted.append(line.arg(root.path()));
    // A refusal gives one line with no repeats, showing it came at once rather than after retries.
    QCOMPARE(captured, wanted);
    // What the mount holds must survive in every row, whether removal was refused or took only the
    // link.
    QCOMPARE(readFile(mount->path() + "/precious"), QByteArray("p"));
    for (const QString& path : goneAfter)
        QVERIFY2(!somethingAt(root.path() + "/" + path), qPrintable(path));
    // A refused removal must have removed nothing, not even entries outside the mount.
    if (!done)
        QCOMPARE(readFile(root.path() + "/" + top + "/beside"), QByteArray("b"));
}

QTEST_GUILESS_MAIN(TestUpdaterFiles)
#include "TestUpdaterFiles.moc"
