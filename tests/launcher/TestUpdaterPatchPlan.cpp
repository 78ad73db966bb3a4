/*
 * Drives the launcher updater's patch planning one stage at a time, without running a whole
 * update. UpdaterTestAccess hands out references to the updater's manifests, receipt, version,
 * queue and flags, so a test can set that state directly and then call a single stage operation.
 * Every patch resource has zero parts, so any download that starts fails at once and each test's
 * path ends in one updateFailed signal inside the call under test. The tests check how the patch
 * tree is walked from the installed version, which version the saved receipt names, and when
 * broken files are repaired rather than the full patch reinstalled. initTestCase sets
 * XDG_DATA_HOME to a temporary directory before any Updater is built, so everything written goes
 * there.
 */
#include "updater/Updater.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

// Reaches the stage operations that no road of the launcher binary can isolate yet.
struct UpdaterTestAccess
{
    // The updater under test; every accessor below returns a reference into it, so assigning to
    // the result replaces that state before the stage call.
    Updater& u;
    QJsonObject& branchManifest() { return u.branchManifest; }
    QJsonObject& installReceipt() { return u.installReceipt; }
    QJsonObject& localManifest() { return u.localManifest; }
    // Forwards the list of paths that failed to install, which is what the repair-or-reinstall
    // choice is weighed on.
    void checkInstallDone(const QStringList& failedFiles) { u.checkInstallDone(failedFiles); }
    QString& installedVersion() { return u.installedVersion; }
    QList<QJsonObject>& patchQueue() { return u.patchQueue; }
    QList<bool>& patchApplied() { return u.patchApplied; }
    bool& fullInstall() { return u.fullInstall; }
    QString installReceiptPath() { return u.installReceiptPath(); }
    QString installDirPath() { return u.installDirPath(); }
    void buildPatchChain() { u.buildPatchChain(); }
    void queuePatch(const QJsonObject& resource) { u.queuePatch(resource); }
    void saveInstallReceipt() { u.saveInstallReceipt(); }
};

namespace
{
// "parts" 0 makes a started download fail at once, without a request, so each road ends inside
// the call under test.
QJsonObject patch(const QString& name)
{
    // The hash doubles as the resource's name, so hashes() can read the queue order back; zero
    // parts keeps any download from reaching the network.
    return QJsonObject{{"hash", name}, {"parts", 0}, {"size", 10}};
}

// One patch-tree node from version to target; its resource is named after the source version, so
// node("1.1", "1.2") queues "patch-1.1".
QJsonObject node(const QString& version, const QString& target)
{
    return QJsonObject{{"version", version}, {"patch_resource", patch("patch-" + version)}, {"target", target}};
}

// A branch manifest with an empty file list whose current version defaults to "1.3", whatever
// nodes the tree holds.
QJsonObject manifestWith(const QJsonArray& nodes, const QString& current = "1.3")
{
    return QJsonObject{{"current_game_manifest", QJsonObject{{"version", current}, {"files", QJsonArray{}}}},
                       {"patch_tree_nodes", nodes}};
}

// The queue reduced to its hashes, in queue order, so a whole queue compares in one QCOMPARE.
QStringList hashes(const QList<QJsonObject>& queue)
{
    QStringList names;
    for (const QJsonObject& resource : queue)
        names.append(resource["hash"].toString());
    return names;
}
} // namespace

class TestUpdaterPatchPlan : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void followsTheChainOnce_data();
    void followsTheChainOnce();
    void receiptNamesTheVersionReached_data();
    void receiptNamesTheVersionReached();
    void weighsBrokenFilesAgainstTheFullPatch_data();
    void weighsBrokenFilesAgainstTheFullPatch();

private:
    // Lives as long as the test object, so every path derived from XDG_DATA_HOME stays inside it
    // for all the tests and is removed afterwards.
    QTemporaryDir data;
};

void TestUpdaterPatchPlan::initTestCase()
{
    QVERIFY(data.isValid());
    // This must run before any Updater is constructed, so locations that follow XDG_DATA_HOME
    // resolve inside the temporary directory and not the user's own.
    qputenv("XDG_DATA_HOME", data.path().toUtf8());
}

void TestUpdaterPatchPlan::followsTheChainOnce_data()
{
    QTest::addColumn<QJsonArray>("nodes");
    QTest::addColumn<QString>("installed");
    QTest::addColumn<QStringList>("queued");
    QTest::addColumn<QString>("failure");

    // Every row whose chain can be applied ends here, because the first queued patch has zero
    // parts and its download fails at once.
    const QString downloadFailure = "Download failed for patch 1!";
    // The nodes are listed out of order; the chain follows versions, not array order: 1.0 queues
    // patch-1.0 and leads to 1.1, which queues patch-1.1 and leads to 1.2, which has no node.
    QTest::newRow("two patches in order") << QJsonArray{node("1.1", "1.2"), node("1.0", "1.1")} << "1.0"
                                          << QStringList{"patch-1.0", "patch-1.1"} << downloadFailure;
    // The first node has no target, so the chain stops after "p" and the 1.1 node is never
    // reached.
    QTest::newRow("target missing ends the chain")
        << QJsonArray{QJsonObject{{"version", "1.0"}, {"patch_resource", patch("p")}}, node("1.1", "1.2")} << "1.0"
        << QStringList{"p"} << downloadFailure;
    // A node without patch_resource still queues a resource; its missing hash reads back as an
    // empty string.
    QTest::newRow("node without patch resource queues an empty one")
        << QJsonArray{QJsonObject{{"version", "1.0"}, {"target", "1.3"}}} << "1.0" << QStringList{""}
        << downloadFailure;
    // 1.0 leads to 1.1 and back to 1.0: both patches are queued before the return is seen, and the
    // failure names the version reached a second time.
    QTest::newRow("loop back to the start")
        << QJsonArray{node("1.0", "1.1"), node("1.1", "1.0")} << "1.0" << QStringList{"patch-1.0", "patch-1.1"}
        << "The update server's patch tree for branch \"main\" leads back to version \"1.0\", so the game can't be "
           "brought up to date.";
    // Here the loop closes on 1.1, not on the starting version, so the message names "1.1".
    QTest::newRow("node targets itself")
        << QJsonArray{node("1.0", "1.1"), node("1.1", "1.1")} << "1.0" << QStringList{"patch-1.0", "patch-1.1"}
        << "The update server's patch tree for branch \"main\" leads back to version \"1.1\", so the game can't be "
           "brought up to date.";
}

void TestUpdaterPatchPlan::followsTheChainOnce()
{
    QFETCH(QJsonArray, nodes);
    QFETCH(QString, installed);
    QFETCH(QStringList, queued);
    QFETCH(QString, failure);

    Updater updater("launcher", "main", "main", {}, false, false, true, nullptr);
    UpdaterTestAccess access{updater};
    access.branchManifest() = manifestWith(nodes);
    access.installedVersion() = installed;
    // The spies are connected before the call, so signals emitted synchronously inside
    // buildPatchChain are counted.
    QSignalSpy failed(&updater, &Updater::updateFailed);
    QSignalSpy done(&updater, &Updater::updateDone);

    access.buildPatchChain();
    QCOMPARE(hashes(access.patchQueue()), queued);
    // Exactly one failure in every row, whether it came from the loop check or from the first
    // download.
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.first().at(0).toString(), failure);
    // Every failure in this table carries the same short heading as its second argument.
    QCOMPARE(failed.first().at(1).toString(), QString("Update Failed!"));
    QCOMPARE(done.count(), 0);
    // Nothing is written for a chain that can't be applied.
    QVERIFY(!QFile::exists(access.installReceiptPath()));
}

void TestUpdaterPatchPlan::receiptNamesTheVersionReached_data()
{
    // applied is how many queued patches are marked done; full sets the full-install flag; version
    // is what the receipt must name.
    QTest::addColumn<int>("applied");
    QTest::addColumn<bool>("full");
    QTest::addColumn<QString>("version");

    // Installed 1.0 with the first of three patches applied reaches that node's target, 1.1.
    QTest::newRow("first of three patches applied") << 1 << false << "1.1";
    QTest::newRow("two of three applied") << 2 << false << "1.2";
    QTest::newRow("whole chain applied") << 3 << false << "1.3";
    // A full install reaches the manifest's current version, 1.3, though only one resource was
    // queued.
    QTest::newRow("full install") << 1 << true << "1.3";
    // With nothing queued and nothing applied, the receipt names the current version 1.3, not the
    // installed 1.0.
    QTest::newRow("up to date, nothing queued") << 0 << false << "1.3";
}

void TestUpdaterPatchPlan::receiptNamesTheVersionReached()
{
    QFETCH(int, applied);
    QFETCH(bool, full);
    QFETCH(QString, version);

    // The second argument is "Main" here, differing from "main" only in case; the receipt must
    // carry it exactly as given.
    Updater updater("launcher", "Main", "main", {}, false, false, true, nullptr);
    UpdaterTestAccess access{updater};
    access.branchManifest() = manifestWith({node("1.0", "1.1"), node("1.1", "1.2"), node("1.2", "1.3")});
    access.installedVersion() = "1.0";
    // The old receipt carries a key the updater does not set, so the save has to keep fields it
    // knows nothing about.
    access.installReceipt() = QJsonObject{{"version", "1.0"}, {"unknown", 42}};
    access.fullInstall() = full;
    // Full installs queue one resource, partial rows the three-node chain, and the up-to-date row
    // nothing; for example applied 2 queues 3 and marks the first two.
    const int queued = full ? 1 : (applied == 0 ? 0 : 3);
    for (int i = 0; i < queued; ++i)
        access.queuePatch(patch(QString::number(i)));
    for (int i = 0; i < applied; ++i)
        access.patchApplied()[i] = true;

    // The temporary data directory starts empty, so the receipt's directory is made here before
    // saveInstallReceipt writes into it.
    QVERIFY(QDir().mkpath(QFileInfo(access.installReceiptPath()).absolutePath()));
    access.saveInstallReceipt();
    QFile file(access.installReceiptPath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The receipt is read back from disk, so the test checks what was written rather than the
    // updater's in-memory copy.
    const QJsonObject receipt = QJsonDocument::fromJson(file.readAll()).object();
    QCOMPARE(receipt["version"].toString(), version);
    QCOMPARE(receipt["branch"].toString(), QString("Main"));
    QCOMPARE(receipt["unknown"].toInt(), 42);
}

void TestUpdaterPatchPlan::weighsBrokenFilesAgainstTheFullPatch_data()
{
    QTest::addColumn<QJsonArray>("files");
    QTest::addColumn<QStringList>("failed");
    QTest::addColumn<QJsonValue>("fullPatch");
    QTest::addColumn<bool>("repairs");
    QTest::addColumn<QString>("failure");

    // "parts" 0 makes a started repair fail at once, without a request, so the road shows in the labels.
    const auto file = [](const QString& path, qint64 size) {
        // Every repairable file shares hash "h" and has zero parts, so a started repair fails as
        // soon as it begins.
        return QJsonObject{{"path", path}, {"resource", QJsonObject{{"hash", "h"}, {"parts", 0}, {"size", size}}}};
    };
    const auto full = [](qint64 size) {
        return QJsonValue(QJsonObject{{"hash", "full"}, {"parts", 0}, {"size", size}});
    };

    const QString patchFailure = "Download failed for patch 1!";
    // Only "a" failed, so 60 bytes are weighed against the 100-byte full patch; the 500 bytes of
    // "b" do not count.
    QTest::newRow("smaller repairs") << QJsonArray{file("a", 60), file("b", 500)} << QStringList{"a"} << full(100)
                                     << true << patchFailure;
    // A tie goes to the repair: 100 broken bytes against a 100-byte full patch.
    QTest::newRow("equal size repairs") << QJsonArray{file("a", 100)} << QStringList{"a"} << full(100) << true
                                        << patchFailure;
    // 101 broken bytes against a 100-byte full patch tips the choice to reinstalling.
    QTest::newRow("one byte larger reinstalls")
        << QJsonArray{file("a", 101)} << QStringList{"a"} << full(100) << false << patchFailure;
    // "./a" and "a" name the same file, so 60 bytes are counted, not 120, which would exceed 100
    // and reinstall.
    QTest::newRow("path listed twice counts once")
        << QJsonArray{file("a", 60), file("./a", 60)} << QStringList{"a"} << full(100) << true << patchFailure;
    // 3 << 30 is 3221225472 bytes, more than a 32-bit int holds; the 100-byte repair must still be
    // chosen.
    QTest::newRow("full patch above 2 GiB still counts")
        << QJsonArray{file("a", 100)} << QStringList{"a"} << full(3LL << 30) << true << patchFailure;
    // A path that leads above the install directory cannot be repaired, so even a single broken
    // byte goes to the reinstall.
    QTest::newRow("unrepairable path reinstalls")
        << QJsonArray{file("../x", 1)} << QStringList{"../x"} << full(100) << false << patchFailure;
    // Without a full patch resource the reinstall cannot start, so the failure is the launch error
    // rather than the patch download message.
    QTest::newRow("no full patch resource reinstalls, then launches what is there")
        << QJsonArray{file("a", 1)} << QStringList{"a"} << QJsonValue() << false
        << "Failed to launch Pelwinter. No version of the game is installed and the manifest, though it exists, does "
           "not include a full patch resource. This is considered an unusual error.";
}

void TestUpdaterPatchPlan::weighsBrokenFilesAgainstTheFullPatch()
{
    QFETCH(QJsonArray, files);
    QFETCH(QStringList, failed);
    QFETCH(QJsonValue, fullPatch);
    QFETCH(bool, repairs);
    QFETCH(QString, failure);

    Updater updater("launcher", "main", "main", {}, false, false, true, nullptr);
    UpdaterTestAccess access{updater};
    QJsonObject manifest = manifestWith({});
    // The null row leaves the key out of the manifest entirely.
    if (!fullPatch.isNull())
        manifest["current_full_patch_resource"] = fullPatch;
    access.branchManifest() = manifest;
    // The local manifest lists each installed file with its size, which is what the broken files
    // are weighed by.
    access.localManifest() = QJsonObject{{"version", "1.3"}, {"files", files}};
    // Records every label set on the second progress bar, in order, to show which path was taken.
    QSignalSpy bar2(&updater, &Updater::updateProgressBar2);
    QSignalSpy failedSpy(&updater, &Updater::updateFailed);

    access.checkInstallDone(failed);
    QStringList labels;
    for (const QList<QVariant>& call : bar2) {
        // A launch attempt clears the bar.
        if (!call.at(0).toString().isEmpty())
            labels.append(call.at(0).toString());
    }
    // A failed repair falls back to the full install, so both roads end there.
    QCOMPARE(labels, repairs ? QStringList({"WAITING FOR REPAIR", "WAITING FOR INSTALL"})
                             : QStringList({"WAITING FOR INSTALL"}));
    // Exactly one failure on either path.
    QCOMPARE(failedSpy.count(), 1);
    QCOMPARE(failedSpy.first().at(0).toString(), failure);
    // Nothing of the install is discarded for a full patch that did not arrive.
    QVERIFY(!QFileInfo::exists(access.installDirPath()));
}

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestUpdaterPatchPlan)
#include "TestUpdaterPatchPlan.moc"
