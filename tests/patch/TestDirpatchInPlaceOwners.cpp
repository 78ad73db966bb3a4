// Who owns a tree that root patches onto itself with dirpatch -f: every folder and file that stands where the
// old tree has one keeps the old one's owner and group, changed, linked, copied or carried over as it is, the
// tree itself too; what the patch adds is root's. Also after a run killed on its way and run again.

#include "support/DirDiffWriter.h"
#include "support/DirpatchProcess.h"
#include "support/FileTree.h"
#include "support/RandomBytes.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
using Entries = FileTree::Entries;

// Owners as "uid:gid": root, and the two users whose folders lie in the tree.
const QString kRoot = "0:0";
const QString kUserA = "65534:65534";
const QString kUserB = "4242:4243";

bool giveTo(const QString& path, const QString& owner)
{
    return lchown(QFile::encodeName(path).constData(), owner.section(':', 0, 0).toUInt(),
                  owner.section(':', 1, 1).toUInt()) == 0;
}

// The owner of root ("") and of every entry below it, by path relative to root.
QMap<QString, QString> ownersOf(const QString& root)
{
    return FileTree::describe(
        root, [](const struct stat& info) { return QString("%1:%2").arg(info.st_uid).arg(info.st_gid); });
}
} // namespace

class TestDirpatchInPlaceOwners : public QObject
{
    Q_OBJECT

private slots:
    void everyOldEntryKeepsItsOwner_data();
    void everyOldEntryKeepsItsOwner();
};

void TestDirpatchInPlaceOwners::everyOldEntryKeepsItsOwner_data()
{
    QTest::addColumn<QString>("treeOwner");  // of R itself
    QTest::addColumn<QStringList>("faults"); // of the first run
    QTest::addColumn<QString>("killPoint");  // where the first run is killed, to be run again; none: ""
    QTest::newRow("the tree root's") << kRoot << QStringList() << "";
    QTest::newRow("the tree another user's") << kUserB << QStringList() << "";
    QTest::newRow("links refused, copies made")
        << kRoot << withFaults({"PELWINTER_FAULT_REFUSE_LINKS=.dirpatch-new"}) << "";
    QTest::newRow("killed before the swap, run again") << kUserB << QStringList() << "rename:.dirpatch-build";
    QTest::newRow("killed between the renames of the swap, run again")
        << kUserB << QStringList() << "rename:.dirpatch-new";
}

// R holds a folder of each of two users with changed, unchanged, copied, new and unknown entries.
void TestDirpatchInPlaceOwners::everyOldEntryKeepsItsOwner()
{
    QFETCH(QString, treeOwner);
    QFETCH(QStringList, faults);
    QFETCH(QString, killPoint);
    if (getuid() != 0)
        QSKIP("needs root to patch a tree of other users' files");
    QTemporaryDir sandbox;
    const QString oldDir = sandbox.filePath("trees/game");
    const QByteArray data = randomBytes(5000, 3);
    const Entries oldTree{{"a.bin", FileTree::file(randomBytes(4000, 1))},
                          {"pub/", FileTree::dir()},
                          {"pub/changed.bin", FileTree::file(randomBytes(3000, 2))},
                          {"pub/same.bin", FileTree::file("same")},
                          {"pub/run.sh", FileTree::file("#!/bin/sh\n")},
                          {"pub/sub/", FileTree::dir()},
                          {"pub/sub/deep.bin", FileTree::file(randomBytes(2000, 4))},
                          {"srv/", FileTree::dir()},
                          {"srv/conf", FileTree::file("port 1\n")},
                          {"srv/data", FileTree::file(data)}};
    Entries newTree = oldTree;
    newTree.insert("a.bin", FileTree::file(randomBytes(4000, 1) + "changed"));
    newTree.insert("pub/changed.bin", FileTree::file(randomBytes(3000, 2) + "changed"));
    newTree.insert("pub/run.sh", FileTree::file("#!/bin/sh\n", true)); // its mode changes: a copy
    newTree.insert("pub/sub/deep.bin", FileTree::file(randomBytes(2000, 4) + "changed"));
    newTree.insert("pub/new.txt", FileTree::file("new"));
    newTree.insert("srv/conf", FileTree::file("port 2\n"));
    newTree.insert("srv/data-copy", FileTree::file(data)); // a second path of one old file: a copy
    newTree.insert("fresh/", FileTree::dir());
    newTree.insert("fresh/n", FileTree::file("new"));
    QVERIFY(FileTree::write(oldDir, oldTree));
    QVERIFY(FileTree::write(sandbox.filePath("wanted"), newTree));
    QVERIFY(DirDiffWriter::build(oldDir, sandbox.filePath("wanted")).save(sandbox.filePath("p.diff")));
    // what the diff doesn't know, carried over
    QVERIFY(FileTree::write(oldDir, {{"pub/saves/slot1", FileTree::file("saved")}, {"srv/logs/", FileTree::dir()}}));
    QMap<QString, QString> before = ownersOf(oldDir);
    for (auto it = before.begin(); it != before.end(); ++it) {
        const QString owner = it.key().startsWith("pub") ? kUserA : it.key().startsWith("srv") ? kUserB : kRoot;
        *it = it.key().isEmpty() ? treeOwner : owner;
        QVERIFY(giveTo(oldDir + "/" + it.key(), *it));
    }
    QMap<QString, QString> expected = before;
    expected.insert("pub/new.txt", kRoot);
    expected.insert("srv/data-copy", kUserB); // as its link would be
    expected.insert("fresh", kRoot);
    expected.insert("fresh/n", kRoot);

    const QStringList args{"-f", oldDir, sandbox.filePath("p.diff"), oldDir};
    if (!killPoint.isEmpty()) {
        const ProcessResult killed = runDirpatch(
            args, withFaults({"PELWINTER_FAULT_KILL_AT_PATH=" + killPoint, "PELWINTER_FAULT_KILL_AT_PATH_COUNT=1"}));
        QVERIFY2(killed.killed, killed.err.constData());
    }
    const ProcessResult result = runDirpatch(args, faults);
    QVERIFY2(result.code == 0, result.err.constData());
    Entries wanted = newTree;
    wanted.insert("pub/saves/", FileTree::dir());
    wanted.insert("pub/saves/slot1", FileTree::file("saved"));
    wanted.insert("srv/logs/", FileTree::dir());
    QCOMPARE(FileTree::read(oldDir), wanted);
    QCOMPARE(ownersOf(oldDir), expected);
    QCOMPARE(entriesIn(sandbox.filePath("trees")), QStringList{"game"});
}

QTEST_GUILESS_MAIN(TestDirpatchInPlaceOwners)
#include "TestDirpatchInPlaceOwners.moc"
