// dirpatch -f patching a directory onto itself, run as a real process: a failure anywhere leaves the old
// tree exactly as it was with nothing beside it, a kill at any moment is finished by running the same
// command again, modes follow the diff, and the old path may be a link or ".".

#include "patch/os/tree_removal.h"
#include "support/DirDiffWriter.h"
#include "support/DirpatchProcess.h"
#include "support/FileTree.h"
#include "support/Files.h"
#include "support/FolderChain.h"
#include "support/RandomBytes.h"
#include "support/ScratchMount.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
using Entries = FileTree::Entries;

using Result = ProcessResult;

QStringList killAt(const QString& killPoint, int count = 1)
{
    return withFaults(
        {"PELWINTER_FAULT_KILL_AT_PATH=" + killPoint, "PELWINTER_FAULT_KILL_AT_PATH_COUNT=" + QString::number(count)});
}

// The command run as the unprivileged user 65534; none, with the reason, where that can't be done here.
// command as the unprivileged user, or nothing, with why not, where it can't be run so.
QStringList asUnprivileged(const QStringList& command, QString* whyNot)
{
    const QStringList prefix = unprivilegedPrefix(whyNot);
    return prefix.isEmpty() ? QStringList() : prefix + command;
}

// Everything below root as lstat shows it: kind, all mode bits, and the bytes of a file or a link's target.
QMap<QString, QString> snapshot(const QString& root)
{
    QMap<QString, QString> entries;
    QDirIterator it(root, QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat info;
        if (lstat(QFile::encodeName(path).constData(), &info) != 0)
            continue;
        QString value = QString::number(info.st_mode, 8);
        if (S_ISREG(info.st_mode)) {
            QFile file(path);
            value += " " + (file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll().toHex()) : "?");
        } else if (S_ISLNK(info.st_mode)) {
            char target[4096];
            const ssize_t length = readlink(QFile::encodeName(path).constData(), target, sizeof(target));
            value += " -> " + QString::fromUtf8(target, length > 0 ? length : 0);
        }
        entries.insert(path.mid(root.size()), value);
    }
    return entries;
}

mode_t modeOf(const QString& path)
{
    struct stat info;
    return lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
}

bool copyTree(const QString& from, const QString& to)
{
    return runProcess({"cp", "-a", from, to}).code == 0;
}

// A sandbox holding trees/game, a tree of a few folders and files, and p.diff to its new tree: changed,
// unchanged, new, removed and executable files.
struct SmallTrees
{
    QTemporaryDir sandbox;
    QString parent = sandbox.filePath("trees");
    QString oldDir = parent + "/game";
    QString diffPath = sandbox.filePath("p.diff");
    Entries wanted;

    SmallTrees()
    {
        Entries oldTree;
        Entries newTree;
        for (int d = 0; d < 3; ++d) {
            const QString dir = QString("d%1/").arg(d);
            oldTree.insert(dir, FileTree::dir());
            newTree.insert(dir, FileTree::dir());
            for (int f = 0; f < 8; ++f) {
                const int n = d * 8 + f;
                const QString name = dir + QString("f%1").arg(f);
                const QByteArray content = randomBytes(100 + n * 10, quint32(n + 1));
                oldTree.insert(name, FileTree::file(content));
                if (n % 3 == 0)
                    newTree.insert(name, FileTree::file(content + "changed", n % 2 == 0));
                else if (n != 7)
                    newTree.insert(name, FileTree::file(content));
            }
        }
        newTree.insert("new/", FileTree::dir());
        newTree.insert("new/n", FileTree::file(randomBytes(5000, 99)));
        if (sandbox.isValid() && FileTree::write(oldDir, oldTree) &&
            FileTree::write(sandbox.filePath("wanted"), newTree) &&
            DirDiffWriter::build(oldDir, sandbox.filePath("wanted")).save(diffPath))
            wanted = newTree;
    }
    bool isValid() const { return !wanted.isEmpty(); }
    QStringList args() const { return {"-f", oldDir, diffPath, oldDir}; }
};

// A sandbox holding trees/game with pub/, a folder of the unprivileged user 65534 (a game's folder of saves
// that a service user writes in), whose sub/ holds files the patch leaves as they are; p.diff changes a file
// beside sub/. Beside the trees, rootsOwn: a folder only root may enter, with files of sub's names.
struct SharedFolderTrees
{
    QTemporaryDir sandbox;
    QString parent = sandbox.filePath("trees");
    QString oldDir = parent + "/game";
    QString diffPath = sandbox.filePath("p.diff");
    QString rootsOwn = sandbox.filePath("roots-own");
    Entries wanted;

    SharedFolderTrees()
    {
        Entries oldTree{{"pub/", FileTree::dir()}, {"pub/sub/", FileTree::dir()}};
        Entries rootsFiles;
        for (int f = 0; f < 12; ++f) {
            const QString name = QString("f%1").arg(f);
            oldTree.insert("pub/sub/" + name, FileTree::file(randomBytes(200 + f, quint32(f + 1))));
            rootsFiles.insert(name, FileTree::file("root's own " + name.toUtf8()));
        }
        Entries newTree = oldTree;
        oldTree.insert("pub/saved", FileTree::file("old"));
        newTree.insert("pub/saved", FileTree::file("new"));
        if (sandbox.isValid() && FileTree::write(oldDir, oldTree) && FileTree::write(rootsOwn, rootsFiles) &&
            chmod(QFile::encodeName(rootsOwn).constData(), 0700) == 0 &&
            chown(QFile::encodeName(oldDir + "/pub").constData(), 65534, 65534) == 0 &&
            FileTree::write(sandbox.filePath("wanted"), newTree) &&
            DirDiffWriter::build(oldDir, sandbox.filePath("wanted")).save(diffPath))
            wanted = newTree;
    }
    bool isValid() const { return !wanted.isEmpty(); }
    QStringList args() const { return {"-f", oldDir, diffPath, oldDir}; }
};

// A tree of thousands of small files in many folders, and the tree a patch makes of it: some files
// changed, a few new, a few gone, the rest unchanged.
void writeLargeTrees(const QString& oldRoot, const QString& newRoot)
{
    Entries oldTree;
    Entries newTree;
    for (int d = 0; d < 40; ++d) {
        const QString dir = QString("d%1/").arg(d, 2, 10, QChar('0'));
        oldTree.insert(dir, FileTree::dir());
        newTree.insert(dir, FileTree::dir());
        for (int f = 0; f < 60; ++f) {
            const int n = d * 60 + f;
            const QString name = dir + QString("f%1").arg(f);
            const QByteArray content = randomBytes(64 + n % 200, quint32(n + 1));
            oldTree.insert(name, FileTree::file(content));
            if (n % 11 == 0)
                newTree.insert(name, FileTree::file(content + "changed"));
            else if (n % 97 != 5)
                newTree.insert(name, FileTree::file(content, n % 13 == 0));
        }
    }
    newTree.insert("new/", FileTree::dir());
    newTree.insert("new/big.bin", FileTree::file(randomBytes(300 * 1024, 7)));
    FileTree::write(oldRoot, oldTree);
    FileTree::write(newRoot, newTree);
}
} // namespace

class TestDirpatchInPlace : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void failuresLeaveOldTree_data();
    void failuresLeaveOldTree();
    void unchangedFileSwappedForALinkWhileTaken_data();
    void unchangedFileSwappedForALinkWhileTaken();
    void folderSwappedForALinkWhileStraysCarried();
    void killedRunFinishedByTheNextRun_data();
    void killedRunFinishedByTheNextRun();
    void killedRunThenTheNextDiff();
    void leftoversOfAnotherKindRefused();
    void entriesTheDiffDoesNotKnowAreKept();
    void modes();
    void oldPathSpelledAsLinkOrDot_data();
    void oldPathSpelledAsLinkOrDot();
    void fullDiskNamesFileAndError_data();
    void fullDiskNamesFileAndError();
    void unchangedFileNotRegularRefused_data();
    void unchangedFileNotRegularRefused();
    void unchangedFileInAnUnreadableFolderRefusedWithTheReason();
    void secondRunRefusedWhileTheFirstWorks_data();
    void secondRunRefusedWhileTheFirstWorks();
    void recoveryActsOnlyOnWhatItChecked_data();
    void recoveryActsOnlyOnWhatItChecked();
    void asideThatCannotBeRemovedIsRetried();
    void asideHoldingAMountIsLeftWhole();
    void removalNeverFollowsAFolderSwappedForALink_data();
    void removalNeverFollowsAFolderSwappedForALink();
    void parentOthersMayWriteRefused_data();
    void parentOthersMayWriteRefused();
    void parentThatCannotBeLockedIsSaid();
    void linkAtTrustedNameBetweenStepsRefused_data();
    void linkAtTrustedNameBetweenStepsRefused();
    void linkPutInOldTreeWhilePatchingRefused_data();
    void linkPutInOldTreeWhilePatchingRefused();
    void deepChainInTheAsideRemovedByTheNextRun();
    void mountMadeBeforeAFolderIsOpenedIsLeftWhole();
    void folderMovedOutDuringTheRemovalNeverLeadsItOut();
    void closedFolderSwappedForALinkKeepsWhatItLeadsToAsItWas();

private:
    // The large trees and their diff, made once and copied for each kill
    QTemporaryDir largeTrees;
    Entries largeWanted;
};

void TestDirpatchInPlace::initTestCase()
{
    QVERIFY(largeTrees.isValid());
    writeLargeTrees(largeTrees.filePath("game"), largeTrees.filePath("wanted"));
    QVERIFY(DirDiffWriter::build(largeTrees.filePath("game"), largeTrees.filePath("wanted"))
                .save(largeTrees.filePath("p.diff")));
    largeWanted = FileTree::read(largeTrees.filePath("wanted"));
}

void TestDirpatchInPlace::failuresLeaveOldTree_data()
{
    QTest::addColumn<QString>("failure");
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("error");
    QTest::newRow("stray file where a folder goes")
        << "stray" << 115 << QByteArray("can't keep the old file where the new tree has a folder \"");
    QTest::newRow("missing unchanged file") << "missing" << 108 << QByteArray("No such file or directory\n");
    QTest::newRow("full small tmpfs") << "full" << 108 << QByteArray(": No space left on device\n");
    QTest::newRow("diff corrupt in its last section") << "corrupt" << 108 << QByteArray("dir patch run ERROR!\n");
    QTest::newRow("permission refused, unprivileged user")
        << "permission" << 108 << QByteArray(": Permission denied\n");
}

void TestDirpatchInPlace::failuresLeaveOldTree()
{
    QFETCH(QString, failure);
    QFETCH(int, code);
    QFETCH(QByteArray, error);
    QTemporaryDir sandbox;
    std::unique_ptr<ScratchMount> mount;
    QString parent = sandbox.filePath("trees");
    QVERIFY(QDir().mkpath(parent));
    if (failure == "full") {
        mount = std::make_unique<ScratchMount>(ScratchMount::Tmpfs, 1024 * 1024);
        if (!mount->isMounted())
            QSKIP(qPrintable("no tmpfs for the full-disk row: " + mount->whyNot()));
        parent = mount->path();
    }
    const QString oldDir = parent + "/game";
    const QString diffPath = sandbox.filePath("p.diff");
    Entries oldTree{{"a.bin", FileTree::file(randomBytes(20000, 1))},
                    {"same.txt", FileTree::file("unchanged text")},
                    {"tool", FileTree::file("#!/bin/sh\n", true)},
                    {"sub/", FileTree::dir()},
                    {"sub/private", FileTree::file("private bytes")}};
    Entries newTree = oldTree;
    QByteArray a = randomBytes(20000, 1);
    a.replace(100, 8, "CHANGED!");
    newTree.insert("a.bin", FileTree::file(a));
    newTree.insert("fresh/", FileTree::dir());
    newTree.insert("fresh/big.bin", FileTree::file(randomBytes(failure == "full" ? 2 * 1024 * 1024 : 300 * 1024, 3)));
    QVERIFY(FileTree::write(oldDir, oldTree));
    QVERIFY(FileTree::write(sandbox.filePath("wanted"), newTree));
    DirDiff diff = DirDiffWriter::build(oldDir, sandbox.filePath("wanted"));
    if (failure == "corrupt") {
        diff.cdiff.chop(1); // every file is made but the last one
        diff.updateHead();
    }
    QVERIFY(diff.save(diffPath));
    QVERIFY(chmod(QFile::encodeName(oldDir + "/sub/private").constData(), 0600) == 0);
    if (failure == "stray")
        QVERIFY(writeFile(oldDir + "/fresh", "a file the diff doesn't know"));
    if (failure == "missing")
        QVERIFY(QFile::remove(oldDir + "/same.txt"));

    QStringList command{DIRPATCH_BINARY, "-f", oldDir, diffPath, oldDir};
    if (failure == "permission") {
        QString whyNot;
        command = asUnprivileged(command, &whyNot);
        if (command.isEmpty())
            QSKIP(qPrintable(whyNot));
        // the user owns the tree but for one unchanged file it may not read
        QVERIFY(runProcess({"chown", "-R", "65534:65534", sandbox.path()}).code == 0);
        QVERIFY(chown(QFile::encodeName(oldDir + "/sub/private").constData(), 0, 0) == 0);
        QVERIFY(chmod(QFile::encodeName(sandbox.path()).constData(), 0755) == 0);
    }
    const QMap<QString, QString> before = snapshot(oldDir);
    const QStringList besideBefore = entriesIn(parent);

    const Result result = runProcess(command);
    QCOMPARE(result.code, code);
    QVERIFY2(result.err.contains(error), result.err.constData());
    QCOMPARE(snapshot(oldDir), before);
    QCOMPARE(entriesIn(parent), besideBefore);
}

namespace
{
// A sandbox holding trees/game with pub/, a folder of the unprivileged user 65534 holding sub/ with 100 files
// the patch leaves as they are (p_f051 gains an execute bit, so it is copied rather than linked), sub/inner/
// and files s0 to s9 that the diff doesn't know, and a file the patch changes; p.diff makes the new tree.
// Beside the trees, rootsOwn: a folder only root may enter, with a file only root may read and files of the
// strays' names.
struct UsersFolderTrees
{
    QTemporaryDir sandbox;
    QString parent = sandbox.filePath("trees");
    QString oldDir = parent + "/game";
    QString diffPath = sandbox.filePath("p.diff");
    QString rootsOwn = sandbox.filePath("roots-own");
    QString secret = rootsOwn + "/secret";
    Entries wanted; // what the diff makes
    Entries strays; // what the diff doesn't know, below pub/sub/
    struct stat secretInfo = {};

    UsersFolderTrees()
    {
        Entries oldTree{{"pub/", FileTree::dir()}, {"pub/sub/", FileTree::dir()}};
        for (int f = 0; f < 100; ++f)
            oldTree.insert(QString("pub/sub/p_f%1").arg(f, 3, 10, QChar('0')),
                           FileTree::file(randomBytes(100 + f, quint32(f + 1))));
        Entries newTree = oldTree;
        newTree["pub/sub/p_f051"].executable = true;
        oldTree.insert("pub/saved", FileTree::file("old"));
        newTree.insert("pub/saved", FileTree::file("new"));
        Entries rootsFiles{{"secret", FileTree::file("root's secret")},
                           {"inner/", FileTree::dir()},
                           {"inner/id_key", FileTree::file("root's key")}};
        strays.insert("inner/", FileTree::dir());
        strays.insert("inner/id_key", FileTree::file("the user's key"));
        for (int s = 0; s < 10; ++s) {
            strays.insert(QString("s%1").arg(s), FileTree::file("the user's s" + QByteArray::number(s)));
            rootsFiles.insert(QString("s%1").arg(s), FileTree::file("root's s" + QByteArray::number(s)));
        }
        if (sandbox.isValid() && FileTree::write(oldDir, oldTree) && FileTree::write(rootsOwn, rootsFiles) &&
            FileTree::write(sandbox.filePath("wanted"), newTree) &&
            DirDiffWriter::build(oldDir, sandbox.filePath("wanted")).save(diffPath) &&
            FileTree::write(oldDir + "/pub/sub", strays) && chmod(QFile::encodeName(rootsOwn).constData(), 0700) == 0 &&
            chmod(QFile::encodeName(secret).constData(), 0600) == 0 &&
            lstat(QFile::encodeName(secret).constData(), &secretInfo) == 0 &&
            runProcess({"chown", "-R", "65534:65534", oldDir + "/pub"}).code == 0)
            wanted = newTree;
    }
    bool isValid() const { return !wanted.isEmpty(); }
    QStringList command() const { return {DIRPATCH_BINARY, "-f", oldDir, diffPath, oldDir}; }

    // Every entry below the old tree that is one of root's files in rootsOwn, or holds one's bytes.
    QStringList rootsFilesIn() const
    {
        QMap<QByteArray, QString> rootsBytes;
        QList<QPair<dev_t, ino_t>> rootsFiles;
        QDirIterator roots(rootsOwn, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (roots.hasNext()) {
            const QString path = roots.next();
            rootsBytes.insert(readFile(path), path);
            struct stat info;
            if (lstat(QFile::encodeName(path).constData(), &info) == 0)
                rootsFiles.append({info.st_dev, info.st_ino});
        }
        QStringList found;
        QDirIterator it(oldDir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            struct stat info;
            if (lstat(QFile::encodeName(path).constData(), &info) != 0)
                continue;
            if (rootsFiles.contains(QPair<dev_t, ino_t>(info.st_dev, info.st_ino)) ||
                (S_ISREG(info.st_mode) && rootsBytes.contains(readFile(path))))
                found.append(path);
        }
        return found;
    }
};

// The environment that holds a run at first, then, once the test let it go, at then, each the first time.
QStringList holdTwice(const QString& first, const QString& then, const QString& holdFile)
{
    return holdAt(first, 1, holdFile) + QStringList{"PELWINTER_FAULT_HOLD_THEN_AT_PATH=" + then};
}

// Puts a link to target, made by the user 65534, in the place of path, keeping what was there aside.
bool swapForLink(const QString& path, const QString& target)
{
    return QFile::rename(path, path + ".mine") && QFile::link(target, path) &&
           lchown(QFile::encodeName(path).constData(), 65534, 65534) == 0;
}

// Puts back what swapForLink put aside.
bool putBack(const QString& path)
{
    return QFile::remove(path) && QFile::rename(path + ".mine", path);
}
} // namespace

void TestDirpatchInPlace::unchangedFileSwappedForALinkWhileTaken_data()
{
    QTest::addColumn<QString>("swapped"); // the file of pub/sub swapped for a link to root's secret
    QTest::newRow("a file linked into the new tree") << "p_f050";
    QTest::newRow("a file copied into the new tree") << "p_f051";
}

// As root, with uid 65534's folder in the tree: the user swaps an unchanged file of theirs for a link to a
// file only root may read while the run takes it into the new tree (held at the link of p_f050), and puts it
// back before the run ends (held at the link of p_f052). Nothing of root's gets into the tree: the run either
// succeeds with the user's own files or fails before the swap, the tree as it was.
void TestDirpatchInPlace::unchangedFileSwappedForALinkWhileTaken()
{
    QFETCH(QString, swapped);
    if (getuid() != 0)
        QSKIP("needs root to give a folder of the tree to another user");
    UsersFolderTrees trees;
    QVERIFY(trees.isValid());
    const QMap<QString, QString> before = snapshot(trees.oldDir);
    const QString file = trees.oldDir + "/pub/sub/" + swapped;

    const QString holdFile = trees.sandbox.filePath("hold");
    QProcess run;
    QVERIFY(startHeld(run, trees.command(),
                      holdTwice("link:.dirpatch-new/pub/sub/p_f050", "link:.dirpatch-new/pub/sub/p_f052", holdFile),
                      holdFile));
    QVERIFY(swapForLink(file, trees.secret));
    QFile::remove(holdFile);
    const bool isHeldAgain = waitForHold(run, holdFile);
    QVERIFY(putBack(file));
    const int code = finishHeld(run, holdFile);
    const QByteArray err = run.readAllStandardError();

    QCOMPARE(trees.rootsFilesIn(), QStringList());
    if (code == 0) {
        Entries wanted = trees.wanted;
        for (auto stray = trees.strays.cbegin(); stray != trees.strays.cend(); ++stray)
            wanted.insert("pub/sub/" + stray.key(), stray.value());
        QCOMPARE(FileTree::read(trees.oldDir), wanted);
    } else {
        QVERIFY2(code == 108 && !isHeldAgain, err.constData());
        QVERIFY2(err.contains(QFile::encodeName(file)), err.constData());
        QCOMPARE(snapshot(trees.oldDir), before);
    }
    QCOMPARE(entriesIn(trees.parent), QStringList{"game"});
}

// As root, with uid 65534's folder in the tree: while the run carries over what the diff doesn't know, held
// at the first of the strays s0 to s9 it links from pub/sub, the user swaps pub/sub for a link to root's
// folder, which holds files of the same names and inner/id_key, and puts it back before the swap. Nothing of
// root's is linked into the tree: the run either succeeds with the user's own strays or fails before the swap.
void TestDirpatchInPlace::folderSwappedForALinkWhileStraysCarried()
{
    if (getuid() != 0)
        QSKIP("needs root to give a folder of the tree to another user");
    UsersFolderTrees trees;
    QVERIFY(trees.isValid());
    const QMap<QString, QString> before = snapshot(trees.oldDir);
    const QMap<QString, QString> rootsOwn = snapshot(trees.rootsOwn);
    const QString folder = trees.oldDir + "/pub/sub";

    const QString holdFile = trees.sandbox.filePath("hold");
    QProcess run;
    QVERIFY(startHeld(run, trees.command(),
                      holdTwice("link:.dirpatch-new/pub/sub/s", "rename:.dirpatch-build", holdFile), holdFile));
    QVERIFY(swapForLink(folder, trees.rootsOwn));
    QFile::remove(holdFile);
    const bool isHeldAgain = waitForHold(run, holdFile);
    if (isHeldAgain)
        QVERIFY(putBack(folder));
    const int code = finishHeld(run, holdFile);
    if (!isHeldAgain)
        QVERIFY(putBack(folder));
    const QByteArray err = run.readAllStandardError();

    QCOMPARE(trees.rootsFilesIn(), QStringList());
    QCOMPARE(snapshot(trees.rootsOwn), rootsOwn);
    if (code == 0) {
        Entries wanted = trees.wanted;
        for (auto stray = trees.strays.cbegin(); stray != trees.strays.cend(); ++stray)
            wanted.insert("pub/sub/" + stray.key(), stray.value());
        QCOMPARE(FileTree::read(trees.oldDir), wanted);
    } else {
        QVERIFY2(code == 115, err.constData());
        QCOMPARE(snapshot(trees.oldDir), before);
    }
    QCOMPARE(entriesIn(trees.parent), QStringList{"game"});
}

void TestDirpatchInPlace::killedRunFinishedByTheNextRun_data()
{
    QTest::addColumn<QString>("killPoint");
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("mustDie");
    QTest::newRow("making the first folder") << "mkdir:.dirpatch-new" << 1 << true;
    QTest::newRow("while linking unchanged files") << "link:.dirpatch-new" << 900 << true;
    QTest::newRow("while writing new files") << "open:.dirpatch-new" << 120 << true;
    QTest::newRow("before the swap") << "rename:.dirpatch-build" << 1 << true;
    QTest::newRow("before moving the old tree aside") << "rename:.dirpatch-old" << 1 << true;
    QTest::newRow("between the renames of the swap") << "rename:.dirpatch-new" << 1 << true;
    QTest::newRow("before removing the aside folder") << "unlink:.dirpatch-old" << 1 << true;
    QTest::newRow("while removing the aside folder") << "unlink:.dirpatch-old" << 1200 << true;
    QTest::newRow("removing the aside's last folders") << "rmdir:.dirpatch-old" << 38 << true;
    QTest::newRow("before removing the record") << "unlink:.dirpatch-swap" << 1 << true;
    QRandomGenerator random(23);
    for (int i = 0; i < 4; ++i) {
        const int count = random.bounded(1, 6000);
        QTest::newRow(qPrintable(QString("path operation %1 of the seed").arg(count)))
            << ".dirpatch-" << count << false;
    }
}

// A kill -9 at a chosen step, then the same command once more: the old path ends as the new tree,
// complete, with nothing beside it.
void TestDirpatchInPlace::killedRunFinishedByTheNextRun()
{
    QFETCH(QString, killPoint);
    QFETCH(int, count);
    QFETCH(bool, mustDie);
    QTemporaryDir sandbox;
    const QString oldDir = sandbox.filePath("trees/game");
    const QString diffPath = largeTrees.filePath("p.diff");
    QVERIFY(QDir().mkpath(sandbox.filePath("trees")));
    QVERIFY(copyTree(largeTrees.filePath("game"), oldDir));
    const QStringList args{"-f", oldDir, diffPath, oldDir};

    const Result killed = runDirpatch(args, killAt(killPoint, count));
    if (mustDie)
        QVERIFY2(killed.killed, killed.err.constData());
    // a run that makes fewer operations than the count is not cut short, and is the result itself
    const Result again = killed.killed ? runDirpatch(args) : killed;
    QVERIFY2(again.code == 0, again.err.constData());
    QCOMPARE(FileTree::read(oldDir), largeWanted);
    QCOMPARE(entriesIn(sandbox.filePath("trees")), QStringList{"game"});
}

// A swap cut short, then a run with the diff that follows it: the first swap is finished and the second
// diff applied to its result.
void TestDirpatchInPlace::killedRunThenTheNextDiff()
{
    QTemporaryDir sandbox;
    const QString oldDir = sandbox.filePath("trees/game");
    QVERIFY(FileTree::write(oldDir, {{"a", FileTree::file(randomBytes(3000, 1))}, {"s", FileTree::file("same")}}));
    const Entries second{{"a", FileTree::file(randomBytes(3000, 1) + "second")}, {"s", FileTree::file("same")}};
    const Entries third{{"a", FileTree::file(randomBytes(3000, 1) + "second, third")}, {"t", FileTree::file("same")}};
    QVERIFY(FileTree::write(sandbox.filePath("second"), second));
    QVERIFY(FileTree::write(sandbox.filePath("third"), third));
    QVERIFY(DirDiffWriter::build(oldDir, sandbox.filePath("second")).save(sandbox.filePath("1.diff")));
    QVERIFY(
        DirDiffWriter::build(sandbox.filePath("second"), sandbox.filePath("third")).save(sandbox.filePath("2.diff")));

    const Result killed =
        runDirpatch({"-f", oldDir, sandbox.filePath("1.diff"), oldDir}, killAt("rename:.dirpatch-new"));
    QVERIFY(killed.killed);
    QVERIFY(!QFileInfo::exists(oldDir));
    const Result next = runDirpatch({"-f", oldDir, sandbox.filePath("2.diff"), oldDir});
    QVERIFY2(next.code == 0, next.err.constData());
    QVERIFY(next.out.contains("NOTE: finished the swap of an earlier in-place run into \"" + oldDir.toUtf8() + "\"\n"));
    QCOMPARE(FileTree::read(oldDir), third);
    QCOMPARE(entriesIn(sandbox.filePath("trees")), QStringList{"game"});
}

// Names of the swap that no record of this patcher explains are someone else's: refused, nothing touched.
void TestDirpatchInPlace::leftoversOfAnotherKindRefused()
{
    QTemporaryDir sandbox;
    const QString oldDir = sandbox.filePath("game");
    QVERIFY(FileTree::write(oldDir, {{"a", FileTree::file("old a")}}));
    QVERIFY(FileTree::write(sandbox.filePath("wanted"), {{"a", FileTree::file("new a")}}));
    QVERIFY(DirDiffWriter::build(oldDir, sandbox.filePath("wanted")).save(sandbox.filePath("p.diff")));
    QVERIFY(FileTree::write(sandbox.filePath("game.dirpatch-new"), {{"mine", FileTree::file("not the patcher's")}}));
    QVERIFY(writeFile(sandbox.filePath("game.dirpatch-build"), "some notes of my own\n"));
    const QMap<QString, QString> before = snapshot(sandbox.path());
    const Result result = runDirpatch({"-f", oldDir, sandbox.filePath("p.diff"), oldDir});
    QCOMPARE(result.code, 13);
    QVERIFY2(result.err.contains("game.dirpatch-build"), result.err.constData());
    QCOMPARE(snapshot(sandbox.path()), before);
}

// What the old tree holds beyond the diff's old paths (saves, settings, a link of the user's, a file in a
// folder the diff removes) is in the patched tree as it was; a file the diff brings replaces one at its path.
void TestDirpatchInPlace::entriesTheDiffDoesNotKnowAreKept()
{
    QTemporaryDir sandbox;
    const QString oldDir = sandbox.filePath("game");
    const Entries base{{"a.txt", FileTree::file("old a")},
                       {"keep.txt", FileTree::file("kept")},
                       {"sub/", FileTree::dir()},
                       {"sub/gone.txt", FileTree::file("gone")}};
    const Entries wanted{{"a.txt", FileTree::file("new a")},
                         {"keep.txt", FileTree::file("kept")},
                         {"new.txt", FileTree::file("from the diff")},
                         {"fresh/", FileTree::dir()},
                         {"fresh/n", FileTree::file("n")}};
    const Entries strays{{"saves/", FileTree::dir()},
                         {"saves/slot1", FileTree::file("progress")},
                         {"settings.ini", FileTree::file("volume=3")},
                         {"sub/", FileTree::dir()},
                         {"sub/notes", FileTree::file("mine")}};
    QVERIFY(FileTree::write(oldDir, base));
    QVERIFY(FileTree::write(sandbox.filePath("wanted"), wanted));
    QVERIFY(DirDiffWriter::build(oldDir, sandbox.filePath("wanted")).save(sandbox.filePath("p.diff")));
    QVERIFY(FileTree::write(oldDir, strays));
    QVERIFY(writeFile(oldDir + "/new.txt", "a stray where the diff brings a file"));
    QVERIFY(QFile::link("saves/slot1", oldDir + "/latest"));
    QVERIFY(chmod(QFile::encodeName(oldDir + "/saves/slot1").constData(), 0600) == 0);

    QVERIFY(FileTree::write(sandbox.filePath("expected"), wanted));
    QVERIFY(FileTree::write(sandbox.filePath("expected"), strays));
    QVERIFY(QFile::link("saves/slot1", sandbox.filePath("expected/latest")));
    QVERIFY(chmod(QFile::encodeName(sandbox.filePath("expected/saves/slot1")).constData(), 0600) == 0);

    const Result result = runDirpatch({"-f", oldDir, sandbox.filePath("p.diff"), oldDir});
    QVERIFY2(result.code == 0, result.err.constData());
    QCOMPARE(snapshot(oldDir), snapshot(sandbox.filePath("expected")));
}

void TestDirpatchInPlace::modes()
{
    QTemporaryDir sandbox;
    const QString oldDir = sandbox.filePath("game");
    const QString wanted = sandbox.filePath("wanted");
    QVERIFY(FileTree::write(oldDir, {{"tool", FileTree::file("#!/bin/sh\nno longer run\n", true)},
                                     {"setuid-tool", FileTree::file("moved and run\n", true)},
                                     {"private", FileTree::file("only mine")},
                                     {"plain", FileTree::file("becomes a program")}}));
    QVERIFY(FileTree::write(wanted, {{"tool", FileTree::file("#!/bin/sh\nno longer run\n")},
                                     {"bin/", FileTree::dir()},
                                     {"bin/moved-tool", FileTree::file("moved and run\n", true)},
                                     {"private", FileTree::file("only mine")},
                                     {"plain", FileTree::file("becomes a program", true)},
                                     {"new-tool", FileTree::file("#!/bin/sh\nnew\n", true)}}));
    QVERIFY(DirDiffWriter::build(oldDir, wanted).save(sandbox.filePath("p.diff")));
    QVERIFY(chmod(QFile::encodeName(oldDir + "/tool").constData(), 0755) == 0);
    QVERIFY(chmod(QFile::encodeName(oldDir + "/setuid-tool").constData(), 04755) == 0);
    QVERIFY(chmod(QFile::encodeName(oldDir + "/private").constData(), 0600) == 0);
    QVERIFY(chmod(QFile::encodeName(oldDir + "/plain").constData(), 0640) == 0);
    const mode_t mask = umask(022);
    umask(mask);
    const mode_t created = 0666 & ~mask;

    const Result result = runDirpatch({"-f", oldDir, sandbox.filePath("p.diff"), oldDir});
    QVERIFY2(result.code == 0, result.err.constData());
    QCOMPARE(FileTree::read(oldDir), FileTree::read(wanted));
    QCOMPARE(modeOf(oldDir + "/tool"), mode_t(0644));
    QCOMPARE(modeOf(oldDir + "/bin/moved-tool"), mode_t(0755));
    QCOMPARE(modeOf(oldDir + "/private"), mode_t(0600));
    QCOMPARE(modeOf(oldDir + "/plain"), mode_t(0751));
    QCOMPARE(modeOf(oldDir + "/new-tool"), mode_t(created | 0111));
}

void TestDirpatchInPlace::oldPathSpelledAsLinkOrDot_data()
{
    QTest::addColumn<QString>("workDir"); // below the sandbox
    QTest::addColumn<QString>("oldPath");
    QTest::addColumn<QString>("diffPath");
    QTest::newRow("symbolic link to the folder") << ""
                                                 << "link-to-game"
                                                 << "p.diff";
    QTest::newRow("link with a trailing slash") << ""
                                                << "link-to-game/"
                                                << "p.diff";
    QTest::newRow("dot, the working directory") << "real/game"
                                                << "."
                                                << "../../p.diff";
}

void TestDirpatchInPlace::oldPathSpelledAsLinkOrDot()
{
    QFETCH(QString, workDir);
    QFETCH(QString, oldPath);
    QFETCH(QString, diffPath);
    QTemporaryDir sandbox;
    const QString realDir = sandbox.filePath("real/game");
    QVERIFY(FileTree::write(realDir, {{"a.bin", FileTree::file(randomBytes(5000, 2))}, {"same", FileTree::file("s")}}));
    QByteArray a = randomBytes(5000, 2);
    a.replace(10, 3, "new");
    const Entries newTree{{"a.bin", FileTree::file(a)}, {"same", FileTree::file("s")}, {"n", FileTree::file("n")}};
    QVERIFY(FileTree::write(sandbox.filePath("wanted"), newTree));
    QVERIFY(DirDiffWriter::build(realDir, sandbox.filePath("wanted")).save(sandbox.filePath("p.diff")));
    QVERIFY(QFile::link("real/game", sandbox.filePath("link-to-game")));
    const QStringList besideBefore = entriesIn(sandbox.filePath("real"));

    const Result result = runDirpatch({"-f", oldPath, diffPath, oldPath}, {}, sandbox.filePath(workDir));
    QVERIFY2(result.code == 0, result.err.constData());
    QCOMPARE(FileTree::read(realDir), newTree);
    QCOMPARE(QFile::symLinkTarget(sandbox.filePath("link-to-game")), realDir);
    QVERIFY(QFileInfo(sandbox.filePath("link-to-game")).isSymLink());
    QCOMPARE(entriesIn(sandbox.filePath("real")), besideBefore);
    QCOMPARE(entriesIn(sandbox.path()), (QStringList{"link-to-game", "p.diff", "real", "wanted"}));
}

void TestDirpatchInPlace::fullDiskNamesFileAndError_data()
{
    QTest::addColumn<bool>("inPlace");
    QTest::newRow("into a new folder") << false;
    QTest::newRow("in place") << true;
}

// A full disk is reported with the file being written and the system's words, besides the engine's lines.
void TestDirpatchInPlace::fullDiskNamesFileAndError()
{
    QFETCH(bool, inPlace);
    ScratchMount mount(ScratchMount::Tmpfs, 1024 * 1024);
    if (!mount.isMounted())
        QSKIP(qPrintable("no tmpfs to fill: " + mount.whyNot()));
    QTemporaryDir sandbox;
    const QString oldDir = mount.path() + "/game";
    QVERIFY(FileTree::write(oldDir, {{"a", FileTree::file("a")}}));
    QVERIFY(
        FileTree::write(sandbox.filePath("wanted"),
                        {{"a", FileTree::file("a")}, {"big.bin", FileTree::file(randomBytes(2 * 1024 * 1024, 9))}}));
    QVERIFY(DirDiffWriter::build(oldDir, sandbox.filePath("wanted")).save(sandbox.filePath("p.diff")));

    const QString out = inPlace ? oldDir : mount.path() + "/out";
    const Result result = runDirpatch({"-f", oldDir, sandbox.filePath("p.diff"), out});
    QCOMPARE(result.code, 108);
    const QString written = (inPlace ? oldDir + ".dirpatch-new" : out) + "/big.bin";
    // the system's words follow the engine's line about the failed write
    QVERIFY2(result.err.contains("check _file_append_part(self,writeToPos,data,data+writeLen) error!\ncan't write \"" +
                                 QFile::encodeName(written) + "\": No space left on device\n"),
             result.err.constData());
    QVERIFY2(result.err.contains("dir patch run ERROR!\n"), result.err.constData());
}

void TestDirpatchInPlace::unchangedFileNotRegularRefused_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("inPlace");
    for (const bool inPlace : {false, true}) {
        const char* road = inPlace ? "in place" : "into a new folder";
        QTest::newRow(qPrintable(QString("FIFO, ") + road)) << "fifo" << inPlace;
        QTest::newRow(qPrintable(QString("link to a device, ") + road)) << "device" << inPlace;
        QTest::newRow(qPrintable(QString("folder, ") + road)) << "folder" << inPlace;
    }
}

// The old side of an unchanged file that is not a regular file is refused like a reference file that
// is none (110), at once, with nothing made and nothing changed.
void TestDirpatchInPlace::unchangedFileNotRegularRefused()
{
    QFETCH(QString, kind);
    QFETCH(bool, inPlace);
    QTemporaryDir sandbox;
    const QString oldDir = sandbox.filePath("game");
    const QByteArray same = randomBytes(174444, 5);
    QVERIFY(FileTree::write(oldDir, {{"a.txt", FileTree::file("old a")}, {"same.bin", FileTree::file(same)}}));
    QVERIFY(FileTree::write(sandbox.filePath("wanted"),
                            {{"a.txt", FileTree::file("new a")}, {"same.bin", FileTree::file(same)}}));
    QVERIFY(DirDiffWriter::build(oldDir, sandbox.filePath("wanted")).save(sandbox.filePath("p.diff")));
    const QString sameFile = oldDir + "/same.bin";
    QVERIFY(QFile::remove(sameFile));
    const QByteArray sameName = QFile::encodeName(sameFile);
    if (kind == "fifo")
        QVERIFY(mkfifo(sameName.constData(), 0644) == 0);
    else if (kind == "device")
        QVERIFY(QFile::link("/dev/zero", sameFile));
    else
        QVERIFY(QDir().mkdir(sameFile));
    const QMap<QString, QString> before = snapshot(sandbox.path());

    const QString out = inPlace ? oldDir : sandbox.filePath("out");
    const Result result = runDirpatch({"-f", oldDir, sandbox.filePath("p.diff"), out});
    QCOMPARE(result.code, 110);
    QVERIFY2(result.err.contains("not a regular file, the old side of an unchanged file \"" + sameName + "\"\n"),
             result.err.constData());
    QVERIFY2(result.msecs < 1000, qPrintable(QString::number(result.msecs)));
    QCOMPARE(snapshot(sandbox.path()), before);
}

// Written into a new folder by a user who may not look into the old tree's folder that holds an unchanged
// file: refused as a file that can't be opened (110), with the refusal as the system names it.
void TestDirpatchInPlace::unchangedFileInAnUnreadableFolderRefusedWithTheReason()
{
    QTemporaryDir sandbox;
    const QString oldDir = sandbox.filePath("game");
    const QByteArray same = randomBytes(4000, 5);
    QVERIFY(FileTree::write(oldDir, {{"a.txt", FileTree::file("old a")}, {"sub/same.bin", FileTree::file(same)}}));
    QVERIFY(FileTree::write(sandbox.filePath("wanted"),
                            {{"a.txt", FileTree::file("new a")}, {"sub/same.bin", FileTree::file(same)}}));
    QVERIFY(DirDiffWriter::build(oldDir, sandbox.filePath("wanted")).save(sandbox.filePath("p.diff")));
    QString whyNot;
    const QStringList command =
        asUnprivileged({DIRPATCH_BINARY, oldDir, sandbox.filePath("p.diff"), sandbox.filePath("out")}, &whyNot);
    if (command.isEmpty())
        QSKIP(qPrintable(whyNot));
    QVERIFY(runProcess({"chown", "-R", "65534:65534", sandbox.path()}).code == 0);
    QVERIFY(chmod(QFile::encodeName(sandbox.path()).constData(), 0755) == 0);
    QVERIFY(chmod(QFile::encodeName(oldDir + "/sub").constData(), 0) == 0);

    const Result result = runProcess(command);
    QCOMPARE(result.code, 110);
    QVERIFY2(result.err.contains("can't look at the old side of an unchanged file \"" +
                                 QFile::encodeName(oldDir + "/sub/same.bin") + "\": Permission denied\n"),
             result.err.constData());
}

void TestDirpatchInPlace::secondRunRefusedWhileTheFirstWorks_data()
{
    QTest::addColumn<QString>("killPoint"); // of a run before the first, none: ""
    QTest::addColumn<QString>("holdPoint");
    QTest::addColumn<int>("holdCount");
    QTest::newRow("while the first writes the new tree") << ""
                                                         << "open:.dirpatch-new" << 3;
    QTest::newRow("between the renames of the first's swap") << ""
                                                             << "rename:.dirpatch-new" << 1;
    QTest::newRow("while the first finishes a killed run") << "rename:.dirpatch-new"
                                                           << "unlink:.dirpatch-old" << 2;
}

// The same command started twice: while the first run works (held at a fixed step), the second is refused
// and touches nothing; the first ends with the new tree, nothing lost.
void TestDirpatchInPlace::secondRunRefusedWhileTheFirstWorks()
{
    QFETCH(QString, killPoint);
    QFETCH(QString, holdPoint);
    QFETCH(int, holdCount);
    SmallTrees trees;
    QVERIFY(trees.isValid());
    const QStringList args = trees.args();
    if (!killPoint.isEmpty())
        QVERIFY(runDirpatch(args, killAt(killPoint)).killed);

    const QString holdFile = trees.sandbox.filePath("hold");
    QProcess first;
    QVERIFY(startHeld(first, QStringList{DIRPATCH_BINARY} + args, holdAt(holdPoint, holdCount, holdFile), holdFile));
    const QMap<QString, QString> before = snapshot(trees.parent);
    const Result second = runDirpatch(args);
    QCOMPARE(second.code, 13);
    QVERIFY2(second.err.contains("another in-place run is at work in the folder \"" + QFile::encodeName(trees.parent) +
                                 "\" ERROR!\n"),
             second.err.constData());
    QCOMPARE(snapshot(trees.parent), before);
    QCOMPARE(finishHeld(first, holdFile), 0);
    QCOMPARE(FileTree::read(trees.oldDir), trees.wanted);
    QCOMPARE(entriesIn(trees.parent), QStringList{"game"});
}

namespace
{
// The identity the builds before the digest gave a diff under 1 MiB: its size and FNV-1a of its bytes.
QByteArray firstDiffIdentity(const QByteArray& diff)
{
    quint64 hash = 1469598103934665603ull;
    for (const char byte : diff)
        hash = (hash ^ quint8(byte)) * 1099511628211ull;
    return QByteArray::number(diff.size()) + " " + QByteArray::number(hash, 16).rightJustified(16, '0');
}
} // namespace

void TestDirpatchInPlace::recoveryActsOnlyOnWhatItChecked_data()
{
    QTest::addColumn<QString>("killPoint");
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("change");     // what is done to the names beside the tree after the kill
    QTest::addColumn<bool>("fromAside");     // the command given as "." from inside the folder moved aside
    QTest::addColumn<QByteArray>("refusal"); // none: the new tree is finished at R; %R stands for R
    const QByteArray inTheWay = "not what the in-place record names, in the way: ";
    QTest::newRow("swap record, new tree removed by hand")
        << "rename:.dirpatch-old" << 1 << "remove new" << false
        << QByteArray("the new tree of an earlier run is missing beside \"%R\" ERROR!\n");
    QTest::newRow("swap record, new tree replaced by a file")
        << "rename:.dirpatch-old" << 1 << "file at new" << false << inTheWay + "\"%R.dirpatch-new\" ERROR!\n";
    QTest::newRow("swap record, new tree replaced by a link")
        << "rename:.dirpatch-old" << 1 << "link at new" << false << inTheWay + "\"%R.dirpatch-new\" ERROR!\n";
    QTest::newRow("swap record replaced by a link")
        << "rename:.dirpatch-old" << 1 << "link at record" << false
        << QByteArray("not a record of this patcher, in the way: \"%R.dirpatch-swap\" ERROR!\n");
    QTest::newRow("swap record with its digest cut short")
        << "rename:.dirpatch-old" << 1 << "cut record" << false
        << QByteArray("not a record of this patcher, in the way: \"%R.dirpatch-swap\" ERROR!\n");
    QTest::newRow("swap record of another user")
        << "rename:.dirpatch-old" << 1 << "record of another" << false
        << QByteArray("not a record of this patcher, in the way: \"%R.dirpatch-swap\" ERROR!\n");
    QTest::newRow("new tree of another user")
        << "rename:.dirpatch-old" << 1 << "new of another" << false << inTheWay + "\"%R.dirpatch-new\" ERROR!\n";
    QTest::newRow("R moved aside, another folder put at R")
        << "rename:.dirpatch-new" << 1 << "folder at R" << false << inTheWay + "\"%R\" ERROR!\n";
    QTest::newRow("R moved aside, new tree removed by hand")
        << "rename:.dirpatch-new" << 1 << "remove new" << false
        << QByteArray("the new tree of an earlier run is missing beside \"%R\" ERROR!\n");
    QTest::newRow("half-made tree replaced by a link")
        << "open:.dirpatch-new" << 5 << "link at new" << false << inTheWay + "\"%R.dirpatch-new\" ERROR!\n";
    QTest::newRow("devices renumbered by another boot")
        << "rename:.dirpatch-new" << 1 << "other boot" << false << QByteArray();
    QTest::newRow("another device within the same boot")
        << "rename:.dirpatch-new" << 1 << "other device" << false << inTheWay + "\"%R.dirpatch-new\" ERROR!\n";
    QTest::newRow("dot from the folder moved aside") << "rename:.dirpatch-new" << 1 << "" << true << QByteArray();
    QTest::newRow("dot from the aside being removed") << "unlink:.dirpatch-old" << 4 << "" << true << QByteArray();
    QTest::newRow("swap record of the build before the digest")
        << "rename:.dirpatch-new" << 1 << "first record" << false << QByteArray();
    QTest::newRow("build record of the build before the digest")
        << "open:.dirpatch-new" << 5 << "first record" << false << QByteArray();
    QTest::newRow("killed right after making the new tree's folder")
        << "mkdir:.dirpatch-new" << 1 << "empty new" << false << QByteArray();
    QTest::newRow("a new tree the record doesn't know, holding files")
        << "mkdir:.dirpatch-new" << 1 << "unknown new" << false << inTheWay + "\"%R.dirpatch-new\" ERROR!\n";
}

// A run cut short at a rename, then the names beside the tree changed by hand: the next run either refuses
// with nothing touched, or ends with the new tree at R and nothing beside it; never 0 with R old or missing.
void TestDirpatchInPlace::recoveryActsOnlyOnWhatItChecked()
{
    QFETCH(QString, killPoint);
    QFETCH(int, count);
    QFETCH(QString, change);
    QFETCH(bool, fromAside);
    QFETCH(QByteArray, refusal);
    SmallTrees trees;
    QVERIFY(trees.isValid());
    const QString fresh = trees.oldDir + ".dirpatch-new";
    QString record = trees.oldDir + ".dirpatch-swap";
    QVERIFY(QDir().mkpath(trees.sandbox.filePath("elsewhere")));
    QVERIFY(runDirpatch(trees.args(), killAt(killPoint, count)).killed);

    if (change == "remove new")
        QVERIFY(QDir(fresh).removeRecursively());
    else if (change == "file at new")
        QVERIFY(QDir(fresh).removeRecursively() && writeFile(fresh, "a file of mine"));
    else if (change == "link at new")
        QVERIFY(QDir().rename(fresh, trees.sandbox.filePath("elsewhere/tree")) &&
                QFile::link(trees.sandbox.filePath("elsewhere/tree"), fresh));
    else if (change == "link at record")
        QVERIFY(QDir().rename(record, trees.sandbox.filePath("elsewhere/record")) &&
                QFile::link(trees.sandbox.filePath("elsewhere/record"), record));
    else if (change == "cut record") {
        const QByteArray text = readFile(record);
        QVERIFY(writeFile(record, text.left(text.indexOf("\ndiff blake3 ") + 20) + "\n"));
    } else if (change == "record of another")
        QVERIFY(chown(QFile::encodeName(record).constData(), 65534, 65534) == 0);
    else if (change == "new of another")
        QVERIFY(chown(QFile::encodeName(fresh).constData(), 65534, 65534) == 0);
    else if (change == "folder at R")
        QVERIFY(FileTree::write(trees.oldDir, {{"mine", FileTree::file("a folder of mine")}}));
    else if (change == "other boot" || change == "other device") {
        // the same folders, their device numbers as another boot may give them
        QList<QByteArray> lines = readFile(record).split('\n');
        for (QByteArray& line : lines) {
            QList<QByteArray> fields = line.split(' ');
            if (fields[0] == "old" || fields[0] == "new")
                fields[1] = QByteArray::number(fields[1].toULongLong() + 1);
            if (fields[0] == "boot" && change == "other boot")
                fields[1] = "00000000-0000-4000-8000-000000000000";
            line = fields.join(' ');
        }
        QVERIFY(writeFile(record, lines.join('\n')));
    } else if (change == "empty new")
        QVERIFY(QDir().mkdir(fresh));
    else if (change == "unknown new")
        QVERIFY(FileTree::write(fresh, {{"mine", FileTree::file("not the patcher's")}}));
    else if (change == "first record") {
        // what the builds before the boot and new-tree lines wrote, with the same old folder
        if (!QFileInfo::exists(record))
            record = trees.oldDir + ".dirpatch-build";
        const QByteArray text = readFile(record);
        const int oldAt = text.indexOf("\nold ") + 5;
        const QList<QByteArray> old = text.mid(oldAt, text.indexOf('\n', oldAt) - oldAt).split(' ');
        QVERIFY(old.size() == 3);
        QVERIFY(writeFile(record, "dirpatch in-place record 1\nold " + old[0] + " " + old[1] + "\ndiff " +
                                      firstDiffIdentity(readFile(trees.diffPath)) + "\n"));
    }
    const QMap<QString, QString> before = snapshot(trees.sandbox.path());

    const QString workDir = fromAside ? trees.oldDir + ".dirpatch-old" : QString();
    const QStringList args = fromAside ? QStringList{"-f", ".", trees.diffPath, "."} : trees.args();
    const Result again = runDirpatch(args, {}, workDir);
    if (!refusal.isEmpty()) {
        QCOMPARE(again.code, 13);
        refusal.replace("%R", QFile::encodeName(trees.oldDir));
        QVERIFY2(again.err.contains(refusal), again.err.constData());
        QCOMPARE(snapshot(trees.sandbox.path()), before);
        return;
    }
    // the diff applied once: to the old tree, or not again to a finished swap's result
    QVERIFY2(again.code == 0, again.err.constData());
    QCOMPARE(FileTree::read(trees.oldDir), trees.wanted);
    QCOMPARE(entriesIn(trees.parent), QStringList{"game"});
}

// Once the new tree is in place, an aside folder that can't be removed is a warning, not a failure; the
// swap record stays, the next run retries and refuses only while the removal still fails.
void TestDirpatchInPlace::asideThatCannotBeRemovedIsRetried()
{
    SmallTrees trees;
    QVERIFY(trees.isValid());
    const QStringList args = trees.args();
    const QByteArray aside = QFile::encodeName(trees.oldDir + ".dirpatch-old");

    const Result first = runDirpatch(
        args, withFaults({"PELWINTER_FAULT_REFUSE_REMOVE=.dirpatch-old/", "PELWINTER_FAULT_REFUSE_REMOVE_TIMES=1"}));
    QVERIFY2(first.code == 0, first.err.constData());
    QVERIFY2(first.out.contains("WARNING: can't remove old file \"" + aside + "\"\n"), first.out.constData());
    QCOMPARE(FileTree::read(trees.oldDir), trees.wanted);
    QCOMPARE(entriesIn(trees.parent), (QStringList{"game", "game.dirpatch-old", "game.dirpatch-swap"}));

    const QMap<QString, QString> before = snapshot(trees.parent);
    const Result stillFails = runDirpatch(args, withFaults({"PELWINTER_FAULT_REFUSE_REMOVE=.dirpatch-old/"}));
    QCOMPARE(stillFails.code, 13);
    QVERIFY2(stillFails.err.contains("can't remove the old tree an earlier in-place run moved aside: \"" + aside +
                                     "\" ERROR!\n"),
             stillFails.err.constData());
    QCOMPARE(snapshot(trees.parent), before);

    const Result retried = runDirpatch(args);
    QVERIFY2(retried.code == 0, retried.err.constData());
    QCOMPARE(FileTree::read(trees.oldDir), trees.wanted);
    QCOMPARE(entriesIn(trees.parent), QStringList{"game"});
}

// A folder of the tree that is a bind mount of a folder of the same disk (so of the same device number) moves
// aside with the old tree; the removal of the aside stops at it, naming it, and the mounted folder keeps
// everything it holds.
void TestDirpatchInPlace::asideHoldingAMountIsLeftWhole()
{
    if (getuid() != 0)
        QSKIP("needs root to mount a folder inside the tree");
    SmallTrees trees;
    QVERIFY(trees.isValid());
    const QString source = trees.sandbox.filePath("elsewhere");
    QVERIFY(writeFile(source + "/precious", "kept"));
    const QString mounted = trees.oldDir + "/d0/mnt";
    QVERIFY(QDir().mkpath(mounted));
    if (QProcess::execute("mount", {"--bind", source, mounted}) != 0)
        QSKIP("this machine refuses bind mounts");
    const QString movedAside = trees.oldDir + ".dirpatch-old/d0/mnt";
    const auto unmount = qScopeGuard([&] {
        for (const QString& path : {mounted, movedAside}) {
            QProcess umount; // where it is not mounted (any more), umount's complaint is no news
            umount.setProcessChannelMode(QProcess::ForwardedOutputChannel);
            umount.setStandardErrorFile(QProcess::nullDevice());
            umount.start("umount", {"-l", path});
            umount.waitForFinished();
        }
    });
    const QByteArray mountText = QFile::encodeName(movedAside);

    const Result first = runDirpatch(trees.args());
    QVERIFY2(first.code == 0, first.err.constData());
    QVERIFY2(first.err.contains("can't remove \"" + mountText + "\": " + strerror(EBUSY)), first.err.constData());
    Entries wanted = trees.wanted;
    wanted.insert("d0/mnt/", FileTree::dir());
    wanted.insert("d0/mnt/precious", FileTree::file("kept"));
    QCOMPARE(FileTree::read(trees.oldDir), wanted);
    QCOMPARE(readFile(source + "/precious"), QByteArray("kept"));

    const Result again = runDirpatch(trees.args());
    QCOMPARE(again.code, 13);
    QVERIFY2(again.err.contains("can't remove the old tree an earlier in-place run moved aside"),
             again.err.constData());
    QCOMPARE(readFile(source + "/precious"), QByteArray("kept"));
    QCOMPARE(readFile(movedAside + "/precious"), QByteArray("kept"));
}

void TestDirpatchInPlace::removalNeverFollowsAFolderSwappedForALink_data()
{
    QTest::addColumn<QString>("killPoint"); // where an earlier run was cut short; none: no earlier run
    QTest::addColumn<QString>("removed");   // the tree whose removal the user acts in
    QTest::addColumn<int>("code");
    QTest::newRow("the old tree moved aside") << ""
                                              << "game.dirpatch-old" << 0;
    QTest::newRow("a half-made new tree, removed by the recovery") << "rename:.dirpatch-build"
                                                                   << "game.dirpatch-new" << 13;
}

// The user of pub, who may write in it, renames pub/sub away and puts a link to root's folder in its place
// while the run, as root, removes a tree that holds pub: the removal lists sub, the swap follows, then sub's
// entries go. Nothing outside the tree is removed; what is left of the tree is removed by the next run, the
// link as a link, and that run ends with the new tree at R and nothing beside it.
void TestDirpatchInPlace::removalNeverFollowsAFolderSwappedForALink()
{
    QFETCH(QString, killPoint);
    QFETCH(QString, removed);
    QFETCH(int, code);
    if (getuid() != 0)
        QSKIP("needs root to give a folder of the tree to another user");
    SharedFolderTrees trees;
    QVERIFY(trees.isValid());
    const QMap<QString, QString> rootsOwn = snapshot(trees.rootsOwn);
    const QString pub = trees.parent + "/" + removed + "/pub";
    if (!killPoint.isEmpty()) {
        QVERIFY(runDirpatch(trees.args(), killAt(killPoint)).killed);
        // the folder standing where the old tree has pub is that user's, as the old one is
        QVERIFY(chown(QFile::encodeName(pub).constData(), 65534, 65534) == 0);
    }

    const QString holdFile = trees.sandbox.filePath("hold");
    QProcess run;
    QVERIFY(startHeld(run, QStringList{DIRPATCH_BINARY} + trees.args(),
                      holdAt("unlink:" + removed + "/pub/sub/", 1, holdFile), holdFile));
    QVERIFY(QDir().rename(pub + "/sub", pub + "/moved"));
    QVERIFY(QFile::link(trees.rootsOwn, pub + "/sub"));
    QCOMPARE(finishHeld(run, holdFile), code);
    QCOMPARE(snapshot(trees.rootsOwn), rootsOwn);
    const QByteArray err = run.readAllStandardError();
    QVERIFY2(err.contains("can't remove \"" + QFile::encodeName(pub + "/sub") + "\": " + strerror(ENOTDIR)),
             err.constData());

    const Result again = runDirpatch(trees.args());
    QVERIFY2(again.code == 0, again.err.constData());
    QCOMPARE(snapshot(trees.rootsOwn), rootsOwn);
    QCOMPARE(FileTree::read(trees.oldDir), trees.wanted);
    QCOMPARE(entriesIn(trees.parent), QStringList{"game"});
}

void TestDirpatchInPlace::parentOthersMayWriteRefused_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("groupOfAnother");
    QTest::addColumn<bool>("refused");
    QTest::newRow("others may write") << 0777 << false << true;
    QTest::newRow("another group may write") << 0775 << true << true;
    QTest::newRow("sticky, as a shared temporary folder") << 01777 << false << false;
    QTest::newRow("the user's own group may write") << 0775 << false << false;
}

// A parent folder in which another user could put a folder or a link at one of the swap's names between
// two steps is refused before anything is made.
void TestDirpatchInPlace::parentOthersMayWriteRefused()
{
    QFETCH(int, mode);
    QFETCH(bool, groupOfAnother);
    QFETCH(bool, refused);
    SmallTrees trees;
    QVERIFY(trees.isValid());
    const QByteArray parentName = QFile::encodeName(trees.parent);
    QVERIFY(chown(parentName.constData(), geteuid(), groupOfAnother ? getegid() + 4242 : getegid()) == 0);
    QVERIFY(chmod(parentName.constData(), mode_t(mode)) == 0);
    const QMap<QString, QString> before = snapshot(trees.parent);

    const Result result = runDirpatch({"-f", trees.oldDir, trees.diffPath, trees.oldDir});
    if (refused) {
        QCOMPARE(result.code, 13);
        QVERIFY2(result.err.contains("can't patch in place in a folder that others may write to: \"" + parentName +
                                     "\" ERROR!\n"),
                 result.err.constData());
        QCOMPARE(snapshot(trees.parent), before);
    } else {
        QVERIFY2(result.code == 0, result.err.constData());
        QCOMPARE(FileTree::read(trees.oldDir), trees.wanted);
        QCOMPARE(entriesIn(trees.parent), QStringList{"game"});
    }
}

// A parent folder the user may enter and write but not read can't be locked: the run says so and goes on.
void TestDirpatchInPlace::parentThatCannotBeLockedIsSaid()
{
    SmallTrees trees;
    QVERIFY(trees.isValid());
    QString whyNot;
    const QStringList command = asUnprivileged(QStringList{DIRPATCH_BINARY} + trees.args(), &whyNot);
    if (command.isEmpty())
        QSKIP(qPrintable(whyNot));
    QVERIFY(runProcess({"chown", "-R", "65534:65534", trees.sandbox.path()}).code == 0);
    QVERIFY(chmod(QFile::encodeName(trees.sandbox.path()).constData(), 0755) == 0);
    QVERIFY(chmod(QFile::encodeName(trees.parent).constData(), 0300) == 0);

    const Result result = runProcess(command);
    QVERIFY(chmod(QFile::encodeName(trees.parent).constData(), 0755) == 0);
    QVERIFY2(result.code == 0, result.err.constData());
    QVERIFY2(result.out.contains("WARNING: can't lock \"" + QFile::encodeName(trees.parent) +
                                 "\" against another in-place run: Permission denied\n"),
             result.out.constData());
    QCOMPARE(FileTree::read(trees.oldDir), trees.wanted);
    QCOMPARE(entriesIn(trees.parent), QStringList{"game"});
}

void TestDirpatchInPlace::linkAtTrustedNameBetweenStepsRefused_data()
{
    QTest::addColumn<QString>("holdPoint");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("landed"); // entries written where the link leads: by the step held, looked at before
    QTest::newRow("before the record is the swap's") << "rename:.dirpatch-build" << 1 << 115 << 0;
    QTest::newRow("before the old tree is moved aside") << "rename:.dirpatch-old" << 1 << 115 << 0;
    QTest::newRow("while unchanged files are linked into the new tree") << "link:.dirpatch-new" << 3 << 108 << 1;
    QTest::newRow("while new files are written into the new tree") << "open:.dirpatch-new" << 2 << 108 << 1;
}

// The new tree replaced by a link to a folder elsewhere while the run stands between two steps of its swap, or
// between two writes into the tree: the run refuses at its next step, R stays the old tree and no link, nothing
// more is written where the link leads, and the link and the record are left for the next run to refuse.
void TestDirpatchInPlace::linkAtTrustedNameBetweenStepsRefused()
{
    QFETCH(QString, holdPoint);
    QFETCH(int, count);
    QFETCH(int, code);
    QFETCH(int, landed);
    SmallTrees trees;
    QVERIFY(trees.isValid());
    const QString fresh = trees.oldDir + ".dirpatch-new";
    const QMap<QString, QString> oldTree = snapshot(trees.oldDir);
    QVERIFY(QDir().mkpath(trees.sandbox.filePath("elsewhere")));

    const QString holdFile = trees.sandbox.filePath("hold");
    QProcess run;
    QVERIFY(startHeld(run, QStringList{DIRPATCH_BINARY} + trees.args(), holdAt(holdPoint, count, holdFile), holdFile));
    QVERIFY(QDir().rename(fresh, trees.sandbox.filePath("elsewhere/tree")));
    QVERIFY(QFile::link(trees.sandbox.filePath("elsewhere/tree"), fresh));
    const QMap<QString, QString> elsewhere = snapshot(trees.sandbox.filePath("elsewhere"));
    QCOMPARE(finishHeld(run, holdFile), code);
    const QByteArray err = run.readAllStandardError();
    QVERIFY2(
        err.contains("not what the in-place record names, in the way: \"" + QFile::encodeName(fresh) + "\" ERROR!\n"),
        err.constData());
    QVERIFY(!QFileInfo(trees.oldDir).isSymLink());
    QCOMPARE(snapshot(trees.oldDir), oldTree);
    QMap<QString, QString> written = snapshot(trees.sandbox.filePath("elsewhere"));
    for (auto entry = elsewhere.cbegin(); entry != elsewhere.cend(); ++entry)
        QCOMPARE(written.take(entry.key()), entry.value());
    QCOMPARE(written.size(), landed);
    QVERIFY(!QFileInfo::exists(trees.oldDir + ".dirpatch-old"));
    QCOMPARE(entriesIn(trees.parent), (QStringList{"game", "game.dirpatch-build", "game.dirpatch-new"}));
}

void TestDirpatchInPlace::linkPutInOldTreeWhilePatchingRefused_data()
{
    QTest::addColumn<QString>("linked"); // the entry of the old tree moved outside and put back as a link
    QTest::addColumn<QString>("error");  // the line that refuses it, the entry's path after its first quote
    QTest::newRow("a folder") << "d1"
                              << "can't open the old file \"%1/f1\": Too many levels of symbolic links\n";
    QTest::newRow("an unchanged file") << "d0/f1"
                                       << "can't patch in place through the symbolic link \"%1\"  ERROR!\n";
}

// An entry of the old tree replaced by a link to a copy outside it while the patch runs, after the first look
// for links: the patch, which takes what it reads through the folders it holds, never through a link, meets
// it and fails, the run ends with R as it is and nothing beside it, and nothing outside is changed.
void TestDirpatchInPlace::linkPutInOldTreeWhilePatchingRefused()
{
    QFETCH(QString, linked);
    QFETCH(QString, error);
    SmallTrees trees;
    QVERIFY(trees.isValid());
    const QString outside = trees.sandbox.filePath("outside");
    QVERIFY(QDir().mkpath(outside));

    const QString holdFile = trees.sandbox.filePath("hold");
    QProcess run;
    QVERIFY(startHeld(run, QStringList{DIRPATCH_BINARY} + trees.args(), holdAt("mkdir:.dirpatch-new", 1, holdFile),
                      holdFile));
    const QString entry = trees.oldDir + "/" + linked;
    QVERIFY(QDir().rename(entry, outside + "/moved"));
    QVERIFY(QFile::link(outside + "/moved", entry));
    const QMap<QString, QString> oldTree = snapshot(trees.oldDir);
    const QMap<QString, QString> outsideTree = snapshot(outside);
    QCOMPARE(finishHeld(run, holdFile), 108);
    const QByteArray err = run.readAllStandardError();
    QVERIFY2(err.contains(error.arg(entry).toUtf8()), err.constData());
    QCOMPARE(snapshot(trees.oldDir), oldTree);
    QCOMPARE(snapshot(outside), outsideTree);
    QCOMPARE(entriesIn(trees.parent), QStringList{"game"});
}

// A run cut short before it removed the old tree it moved aside, then a chain of folders deeper than any path
// made in a user's folder there: the next run removes it all, and ends with the new tree at R and nothing
// beside it.
void TestDirpatchInPlace::deepChainInTheAsideRemovedByTheNextRun()
{
    SmallTrees trees;
    QVERIFY(trees.isValid());
    QVERIFY(runDirpatch(trees.args(), killAt("unlink:.dirpatch-old")).killed);
    const QString aside = trees.oldDir + ".dirpatch-old";
    // where the run fails, the chain is more than a path or the test's own removal can reach
    const auto removeChain =
        qScopeGuard([&] { dpatch_removeTreeQuietly(QFile::encodeName(aside).constData(), nullptr, nullptr); });
    const uid_t user = getuid() == 0 ? 65534 : uid_t(-1);
    if (user != uid_t(-1))
        QVERIFY(chown(QFile::encodeName(aside + "/d1").constData(), user, user) == 0);
    QVERIFY(makeFolderChain(aside + "/d1", 12000, user));

    const Result again = runDirpatch(trees.args());
    QVERIFY2(again.code == 0, again.err.constData());
    QCOMPARE(FileTree::read(trees.oldDir), trees.wanted);
    QCOMPARE(entriesIn(trees.parent), QStringList{"game"});
}

// A tmpfs mounted on a folder of the old tree moved aside while the run stands right before it opens that
// folder to empty it, after every look at the folder by name: the folder opened is the mount's root, so
// nothing in it is removed, and the run ends with the new tree in place, saying which folder stayed.
void TestDirpatchInPlace::mountMadeBeforeAFolderIsOpenedIsLeftWhole()
{
    if (getuid() != 0)
        QSKIP("needs root to mount a folder inside the tree");
    SmallTrees trees;
    QVERIFY(trees.isValid());
    const QString folder = trees.oldDir + ".dirpatch-old/d1";
    const QString holdFile = trees.sandbox.filePath("hold");
    QProcess run;
    QVERIFY(startHeld(run, QStringList{DIRPATCH_BINARY} + trees.args(), holdAt("opendir:.dirpatch-old/d1", 1, holdFile),
                      holdFile));
    MountOn mount(folder);
    if (!mount.isMounted()) {
        finishHeld(run, holdFile);
        QSKIP(qPrintable("no mount: " + mount.whyNot()));
    }
    QVERIFY(writeFile(folder + "/precious", "kept"));
    QCOMPARE(finishHeld(run, holdFile), 0);

    const QByteArray err = run.readAllStandardError();
    QVERIFY2(err.contains("can't remove \"" + QFile::encodeName(folder) + "\": " + strerror(EBUSY)), err.constData());
    QCOMPARE(readFile(folder + "/precious"), QByteArray("kept"));
    QCOMPARE(FileTree::read(trees.oldDir), trees.wanted);
}

// A folder the removal entered, far up a chain of folders, is moved out of the tree by its user while the
// removal works at the chain's end; another folder beside the tree holds files of the names the folder above
// the moved one holds. Coming back up, the removal finds the folder above by its names, checked to be the one
// it entered, not as ".." of the moved folder: nothing of the folder the moved one now lies in is removed, and
// the rest of the tree goes.
void TestDirpatchInPlace::folderMovedOutDuringTheRemovalNeverLeadsItOut()
{
    SmallTrees trees;
    QVERIFY(trees.isValid());
    QVERIFY(runDirpatch(trees.args(), killAt("unlink:.dirpatch-old")).killed);
    // a chain of 300 folders: more than the removal holds open, so the folder above the moved one is closed
    const QString above = trees.oldDir + ".dirpatch-old/d1" + QString("/d").repeated(150);
    const QString moved = above + "/d";
    QVERIFY(QDir().mkpath(moved + QString("/d").repeated(150)));
    QVERIFY(writeFile(moved + QString("/d").repeated(150) + "/bottom", "last"));
    const QString elsewhere = trees.sandbox.filePath("elsewhere");
    Entries elsewhereFiles;
    for (int f = 0; f < 20; ++f) {
        const QString name = QString("p%1").arg(f);
        QVERIFY(writeFile(above + "/" + name, "in the tree"));
        elsewhereFiles.insert(name, FileTree::file("not in the tree"));
    }
    QVERIFY(FileTree::write(elsewhere, elsewhereFiles));

    const QString holdFile = trees.sandbox.filePath("hold");
    QProcess run;
    QVERIFY(
        startHeld(run, QStringList{DIRPATCH_BINARY} + trees.args(), holdAt("unlink:/bottom", 1, holdFile), holdFile));
    QVERIFY(QDir().rename(moved, elsewhere + "/d"));
    QCOMPARE(finishHeld(run, holdFile), 0);

    // the moved folder, emptied through the folders the removal held open in it, stays where it was moved
    elsewhereFiles.insert("d/", FileTree::dir());
    QCOMPARE(FileTree::read(elsewhere), elsewhereFiles);
    QCOMPARE(FileTree::read(trees.oldDir), trees.wanted);
    QCOMPARE(entriesIn(trees.parent), QStringList{"game"});
}

// As the user who owns the old tree moved aside, not root: a folder of the user's closed to the user (mode 0) is
// swapped for a link to another folder of the user's, outside the tree, right after the removal's open of it was
// refused. The removal gives a closed folder its bits only through the folder it opened without following a
// link: the link goes as a link, and the folder it leads to keeps its mode and what it holds.
void TestDirpatchInPlace::closedFolderSwappedForALinkKeepsWhatItLeadsToAsItWas()
{
    QString whyNot;
    const QStringList user = unprivilegedPrefix(&whyNot);
    if (user.isEmpty())
        QSKIP(qPrintable(whyNot));
    SmallTrees trees;
    QVERIFY(trees.isValid());
    QVERIFY(runProcess({"chown", "-R", "65534:65534", trees.sandbox.path()}).code == 0);
    QVERIFY(chmod(QFile::encodeName(trees.sandbox.path()).constData(), 0755) == 0);
    // setpriv would take the fault module for itself; env hands it on to dirpatch alone
    const QStringList killed = QStringList{"env"} + killAt("unlink:.dirpatch-old") + QStringList{DIRPATCH_BINARY};
    QVERIFY(runProcess(user + killed + trees.args()).killed);
    const QString closed = trees.oldDir + ".dirpatch-old/d1/closed";
    const QString elsewhere = trees.sandbox.filePath("elsewhere");
    QVERIFY(writeFile(closed + "/f", "in the tree"));
    QVERIFY(writeFile(elsewhere + "/keep", "kept"));
    QVERIFY(runProcess({"chown", "-R", "65534:65534", closed, elsewhere}).code == 0);
    QVERIFY(chmod(QFile::encodeName(closed).constData(), 0) == 0);
    QVERIFY(chmod(QFile::encodeName(elsewhere).constData(), 0500) == 0);

    const QString holdFile = trees.sandbox.filePath("hold");
    QProcess run;
    QVERIFY(startHeld(run,
                      user + QStringList{"env"} + holdAt("opendir-refused:/d1/closed", 1, holdFile) +
                          QStringList{DIRPATCH_BINARY} + trees.args(),
                      {}, holdFile));
    QVERIFY(QDir().rename(closed, trees.sandbox.filePath("moved")));
    QVERIFY(QFile::link(elsewhere, closed));
    QCOMPARE(finishHeld(run, holdFile), 0);

    QCOMPARE(modeOf(elsewhere), mode_t(0500));
    QCOMPARE(readFile(elsewhere + "/keep"), QByteArray("kept"));
    QCOMPARE(FileTree::read(trees.oldDir), trees.wanted);
    QCOMPARE(entriesIn(trees.parent), QStringList{"game"});
}

QTEST_GUILESS_MAIN(TestDirpatchInPlace)
#include "TestDirpatchInPlace.moc"
