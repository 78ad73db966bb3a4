/*
 * Tests the install check, which compares a manifest's paths and validation hashes against digests
 * already computed for files of an install and reports the entries that fail. Each case feeds the
 * job in up to three forms: hashed paths with a JSON manifest, the same paths with the manifest
 * turned into records, and receipt records indexed by relative path. The two record forms emit
 * undecided instead of finished when two manifest entries name one file. go() must emit exactly
 * one outcome before it returns, which the helpers check through signal spies; further cases cover
 * conflicting entries, debug log lines and how manifest paths resolve inside the install.
 */
#include "jobs/CheckInstallJob.h"
#include "jobs/GameFileInfo.h"
#include "jobs/IndexedRecords.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QSignalSpy>
#include <QTest>

namespace
{
// Never created on disk: every case hands the job its file list and digests, so a missing file is
// one absent from that list.
const QString installDir = QStringLiteral("/data/pelwinter-installs/main");

// A 32-byte digest of one repeated byte, so digest('a') and digest('b') differ in every byte and
// are told apart at a glance.
QByteArray digest(char fill)
{
    return QByteArray(32, fill);
}

// validation_hash is the digest in lower-case hex, 64 characters for a full 32-byte digest.
QJsonObject entry(const QString& path, const QByteArray& hash)
{
    return QJsonObject{{"path", path}, {"validation_hash", QString::fromLatin1(hash.toHex())}};
}

// Returns the failed paths; a marker string stands in for them when finished fires other than
// once, so the caller's comparison fails with the count shown.
QStringList runCheck(const QStringList& hashedFiles, const QByteArrayList& hashes, const QJsonArray& manifest)
{
    CheckInstallJob job(installDir, hashedFiles, hashes, manifest);
    QSignalSpy spy(&job, &CheckInstallJob::finished);
    job.go();
    // The check is synchronous: its result must be there when go() returns.
    if (spy.count() != 1)
        return {QStringLiteral("<finished emitted %1 times>").arg(spy.count())};
    // The first argument of finished is the list of failed entries, named by their paths as
    // written in the manifest, in manifest order.
    return spy.at(0).at(0).toStringList();
}

// The manifest's files as records, read as the objects read them.
std::shared_ptr<const ManifestFileRecords> recordsOf(const QJsonArray& manifest)
{
    auto records = std::make_shared<ManifestFileRecords>();
    for (const QJsonValue& value : manifest) {
        const QJsonObject object = value.toObject();
        // A value that is no object reads as an empty QJsonObject, so every manifest entry still
        // becomes a record and the order is kept.
        records->append(object.value("path").toString().toStdString(),
                        GameFileInfo::decodeHash(object.value("validation_hash").toString()));
    }
    return records;
}

// What a check on records gives: its failed files, or "<undecided>".
QStringList outcomeOnRecords(CheckInstallJob& job)
{
    QSignalSpy finished(&job, &CheckInstallJob::finished);
    QSignalSpy undecided(&job, &CheckInstallJob::undecided);
    job.go();
    // Exactly one of the two signals must fire; any other total comes back as a marker so the
    // comparison fails visibly.
    if (finished.count() + undecided.count() != 1)
        return {QStringLiteral("<%1 outcomes>").arg(finished.count() + undecided.count())};
    // An undecided check carries no failures, so it is shown as the single marker "<undecided>".
    return undecided.count() == 1 ? QStringList{"<undecided>"} : finished.at(0).at(0).toStringList();
}

// The check on records: its failed files, or "<undecided>".
QStringList runCheckOnRecords(const QStringList& hashedFiles, const QByteArrayList& hashes, const QJsonArray& manifest)
{
    CheckInstallJob job(installDir, hashedFiles, hashes, recordsOf(manifest));
    return outcomeOnRecords(job);
}

// The check on records against the files of an install found as its receipt records them: files
// given by their paths below the install directory, as the walk lists them. dir is the install
// directory as the launcher names it, cleaned or not.
QStringList runCheckOnUnchangedFiles(const QString& dir, const QStringList& relativePaths, const QByteArrayList& hashes,
                                     const QJsonArray& manifest)
{
    auto records = std::make_shared<ReceiptRecords>();
    // relativePaths and hashes are parallel: hashes[i] is the digest of relativePaths[i].
    for (qsizetype i = 0; i < relativePaths.size(); ++i) {
        records->paths.push_back(relativePaths[i]);
        records->infos.push_back(CachedFileInfo{1, 1, hashes[i], true});
    }
    // This job gets no absolute paths; it must join dir with each relative path, so the spellings
    // of dir tried by the tests must all give the same verdicts.
    CheckInstallJob job(dir, std::make_shared<const IndexedRecords>(records), recordsOf(manifest));
    return outcomeOnRecords(job);
}

// Whether two entries name one file, or one path outside the install.
bool listsAFileTwice(const QJsonArray& manifest)
{
    QSet<QString> seen;
    for (const QJsonValue& value : manifest) {
        const QString path = value.toObject().value("path").toString();
        // A refused path resolves to an empty string, so it cannot be keyed by its resolution.
        const QString resolved = CheckInstallJob::resolveManifestPath(installDir, path);
        // A refused entry is keyed by its written path, so only identical spellings of it count as
        // one file, while accepted spellings such as "sub/./x.bin" and "sub//x.bin" meet at one
        // resolved key.
        const QString key = resolved.isEmpty() ? "\0" + path : resolved;
        if (seen.contains(key))
            return true;
        seen.insert(key);
    }
    return false;
}
} // namespace

class TestCheckInstallJob : public QObject
{
    Q_OBJECT
private slots:
    void reportsMissingAndChangedFiles_data();
    void reportsMissingAndChangedFiles();
    void firstListedDuplicateWins();
    void stopsAtEntriesOfOneFileThatDisagree_data();
    void stopsAtEntriesOfOneFileThatDisagree();
    void logsEachVerdict();
    void resolvesOnlyPathsInsideTheInstall_data();
    void resolvesOnlyPathsInsideTheInstall();
};

void TestCheckInstallJob::reportsMissingAndChangedFiles_data()
{
    QTest::addColumn<QJsonArray>("manifest");
    QTest::addColumn<QStringList>("failed");

    const QJsonObject a = entry("a.txt", digest('a'));
    const QJsonObject b = entry("sub/b.bin", digest('b'));
    // The same digest spelled in capital hex, to show that hex case is not part of the comparison.
    QJsonObject upper = b;
    upper["validation_hash"] = QString::fromLatin1(digest('b').toHex().toUpper());

    QTest::newRow("all valid") << QJsonArray{a, b} << QStringList{};
    QTest::newRow("empty manifest") << QJsonArray{} << QStringList{};
    QTest::newRow("missing file") << QJsonArray{a, entry("gone.dat", digest('x')), b} << QStringList{"gone.dat"};
    QTest::newRow("changed digest") << QJsonArray{a, entry("sub/b.bin", digest('z'))} << QStringList{"sub/b.bin"};
    QTest::newRow("upper-case hex matches") << QJsonArray{upper} << QStringList{};
    // 31 bytes give 62 hex characters, which cannot equal any 32-byte digest.
    QTest::newRow("short hash never matches")
        << QJsonArray{entry("a.txt", digest('a').left(31))} << QStringList{"a.txt"};
    QTest::newRow("missing validation_hash") << QJsonArray{QJsonObject{{"path", "a.txt"}}} << QStringList{"a.txt"};
    QTest::newRow("dot segment") << QJsonArray{entry("./sub/./b.bin", digest('b'))} << QStringList{};
    QTest::newRow("dotdot back inside") << QJsonArray{entry("sub/../a.txt", digest('a'))} << QStringList{};
    QTest::newRow("doubled separator") << QJsonArray{entry("sub//b.bin", digest('b'))} << QStringList{};
    QTest::newRow("letter case differs") << QJsonArray{entry("A.txt", digest('a'))} << QStringList{"A.txt"};
    QTest::newRow("wrong entry listed twice, reported once")
        << QJsonArray{entry("a.txt", digest('q')), entry("a.txt", digest('q'))} << QStringList{"a.txt"};
    QTest::newRow("missing file listed under two spellings, reported once by the first")
        << QJsonArray{entry("sub/./x.bin", digest('x')), a, entry("sub//x.bin", digest('x'))}
        << QStringList{"sub/./x.bin"};
    // An entry without a path is reported under the empty name, as is a value that is no object.
    QTest::newRow("entry without path") << QJsonArray{QJsonObject{{"validation_hash", "00"}}} << QStringList{""};
    QTest::newRow("entry that is no object") << QJsonArray{QJsonValue(7)} << QStringList{""};
    // Absolute paths are refused even when they name a file of the install.
    QTest::newRow("absolute path into the install")
        << QJsonArray{entry(installDir + "/a.txt", digest('a'))} << QStringList{installDir + "/a.txt"};
    // A refused entry counts as failed under its written path and does not stop the other entries
    // from being checked: a.txt still passes.
    QTest::newRow("climbs out of the install")
        << QJsonArray{entry("../../x", digest('a')), a} << QStringList{"../../x"};
    // Climbs to the parent of main and back into it, resolving to installDir/a.txt, so it is
    // accepted.
    QTest::newRow("climbs out and back in") << QJsonArray{entry("../main/a.txt", digest('a'))} << QStringList{};
    // Resolves to the install directory itself, which is no file, so it is refused.
    QTest::newRow("install directory itself") << QJsonArray{entry(".", digest('a'))} << QStringList{"."};
    const QString wide = QString::fromUtf8("Ünïcode/ファイル.bin");
    QTest::newRow("path beyond ASCII") << QJsonArray{a, entry(wide, digest('u'))} << QStringList{};
    QTest::newRow("path beyond ASCII, changed digest") << QJsonArray{entry(wide, digest('z')), b} << QStringList{wide};
}

void TestCheckInstallJob::reportsMissingAndChangedFiles()
{
    QFETCH(QJsonArray, manifest);
    QFETCH(QStringList, failed);

    const QString wide = QString::fromUtf8("Ünïcode/ファイル.bin");
    // extra.log is on disk but in no manifest row: files beyond the manifest are never reported.
    const QStringList hashed{installDir + "/a.txt", installDir + "/sub/b.bin", installDir + "/extra.log",
                             installDir + "/" + wide};
    const QByteArrayList hashes{digest('a'), digest('b'), digest('e'), digest('u')};
    QCOMPARE(runCheck(hashed, hashes, manifest), failed);
    // On records the same, but for a file listed twice, which the objects decide.
    QCOMPARE(runCheckOnRecords(hashed, hashes, manifest),
             listsAFileTwice(manifest) ? QStringList{"<undecided>"} : failed);
    // And on the receipt's records when the hash job found every file as recorded: looked up in their
    // own index, or, under a directory named in a way that cleaning changes, through the lists.
    const QStringList relative{"a.txt", "sub/b.bin", "extra.log", wide};
    // The third spelling cleans to installDir; with the trailing slash these cover both the index
    // lookup and the list fallback named above.
    for (const QString& dir :
         {installDir, installDir + "/", QString("/data/pelwinter-installs/../pelwinter-installs/main")})
        QCOMPARE(runCheckOnUnchangedFiles(dir, relative, hashes, manifest),
                 listsAFileTwice(manifest) ? QStringList{"<undecided>"} : failed);
}

void TestCheckInstallJob::stopsAtEntriesOfOneFileThatDisagree_data()
{
    QTest::addColumn<QJsonArray>("manifest");
    QTest::addColumn<QString>("conflicting"); // empty: the check finishes

    const QJsonObject a = entry("a.txt", digest('a'));
    QJsonObject otherResource = a;
    // Same path and validation hash, only the resource object differs, so entries are compared on
    // more than their hash.
    otherResource["resource"] = QJsonObject{{"hash", "other"}, {"parts", 1}, {"size", 5}};
    QJsonObject upper = a;
    upper["validation_hash"] = QString::fromLatin1(digest('a').toHex().toUpper());
    // The conflict names the later entry, by its path as written.
    QTest::newRow("file on disk, another digest") << QJsonArray{a, entry("./a.txt", digest('q'))} << "./a.txt";
    QTest::newRow("file on disk, another resource") << QJsonArray{a, otherResource} << "a.txt";
    QTest::newRow("missing file, another digest")
        << QJsonArray{entry("gone/x", digest('x')), a, entry("gone//x", digest('y'))} << "gone//x";
    QTest::newRow("refused path, another digest")
        << QJsonArray{entry("../x", digest('x')), entry("../x", digest('y'))} << "../x";
    // Hex case is ignored, so both entries decode to the same digest and agree.
    QTest::newRow("same digest in capitals: one file") << QJsonArray{a, upper} << "";
    // Identical repeats never conflict, not even for a file that is missing.
    QTest::newRow("same path, same contents, many times")
        << QJsonArray{a, a, a, entry("gone", digest('g')), entry("gone", digest('g'))} << "";
}

void TestCheckInstallJob::stopsAtEntriesOfOneFileThatDisagree()
{
    QFETCH(QJsonArray, manifest);
    QFETCH(QString, conflicting);

    // Only a.txt is on disk, with the digest that entry a expects.
    CheckInstallJob job(installDir, {installDir + "/a.txt"}, {digest('a')}, manifest);
    QSignalSpy finished(&job, &CheckInstallJob::finished);
    QSignalSpy conflict(&job, &CheckInstallJob::conflictingEntries);
    job.go();
    // A conflict replaces finished: the job ends without a verdict on the files.
    QCOMPARE(conflict.count(), conflicting.isEmpty() ? 0 : 1);
    QCOMPARE(finished.count(), conflicting.isEmpty() ? 1 : 0);
    if (!conflicting.isEmpty())
        QCOMPARE(conflict.at(0).at(0).toString(), conflicting);
}

void TestCheckInstallJob::firstListedDuplicateWins()
{
    // Two walked paths that clean to the same name: the first in list order is compared.
    const QStringList hashed{installDir + "/./a.txt", installDir + "/a.txt"};
    // The first path's digest '1' is the one compared, so a manifest asking for '1' passes and one
    // asking for '2' fails.
    QCOMPARE(runCheck(hashed, {digest('1'), digest('2')}, {entry("a.txt", digest('1'))}), QStringList{});
    QCOMPARE(runCheck(hashed, {digest('1'), digest('2')}, {entry("a.txt", digest('2'))}), QStringList{"a.txt"});
}

void TestCheckInstallJob::logsEachVerdict()
{
    // QTest fails the test if any of these expected debug lines is never emitted.
    QTest::ignoreMessage(QtDebugMsg, "Validating existing install against local manifest.");
    QTest::ignoreMessage(QtDebugMsg, "File \"gone.dat\" does not exist.");
    QTest::ignoreMessage(QtDebugMsg, "File \"a.txt\" exists but must be repaired.");
    QTest::ignoreMessage(QtDebugMsg, "File \"../x\" lies outside the install directory and is refused.");
    // The refused path is counted among the failures: one missing, one changed, one refused.
    QTest::ignoreMessage(QtDebugMsg, "Failed to validate 3 files.");
    runCheck({installDir + "/a.txt"}, {digest('a')},
             {entry("gone.dat", digest('g')), entry("a.txt", digest('b')), entry("../x", digest('a'))});

    QTest::ignoreMessage(QtDebugMsg, "Validating existing install against local manifest.");
    QTest::ignoreMessage(QtDebugMsg, "All files validated successfully.");
    runCheck({}, {}, {});

    // The same lines on records; nothing at all when a file listed twice leaves it undecided.
    QTest::ignoreMessage(QtDebugMsg, "Validating existing install against local manifest.");
    QTest::ignoreMessage(QtDebugMsg, "File \"gone.dat\" does not exist.");
    QTest::ignoreMessage(QtDebugMsg, "File \"a.txt\" exists but must be repaired.");
    QTest::ignoreMessage(QtDebugMsg, "File \"../x\" lies outside the install directory and is refused.");
    QTest::ignoreMessage(QtDebugMsg, "Failed to validate 3 files.");
    runCheckOnRecords({installDir + "/a.txt"}, {digest('a')},
                      {entry("gone.dat", digest('g')), entry("a.txt", digest('b')), entry("../x", digest('a'))});
    // Static because qInstallMessageHandler takes a plain function pointer, which only a lambda
    // without captures converts to; reset as its value outlives each run.
    static int lines = 0;
    lines = 0;
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) { ++lines; });
    const QStringList outcome = runCheckOnRecords({installDir + "/a.txt"}, {digest('a')},
                                                  {entry("a.txt", digest('a')), entry("./a.txt", digest('a'))});
    // Restored before the comparisons, so a failing QCOMPARE does not return with the counting
    // handler still installed.
    qInstallMessageHandler(previous);
    QCOMPARE(outcome, QStringList{"<undecided>"});
    QCOMPARE(lines, 0);
}

void TestCheckInstallJob::resolvesOnlyPathsInsideTheInstall_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("resolved");

    QTest::newRow("plain") << "Pelwinter/Binaries/x" << installDir + "/Pelwinter/Binaries/x";
    QTest::newRow("cleaned") << "a/./b//c/../d" << installDir + "/a/b/d";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("dot") << "."
                         << "";
    // Cleans back to the install directory itself, refused like ".".
    QTest::newRow("back to the root") << "a/.."
                                      << "";
    QTest::newRow("absolute") << "/etc/passwd"
                              << "";
    QTest::newRow("parent") << "../x"
                            << "";
    QTest::newRow("far above") << "../../x"
                               << "";
    // Resolves textually to a path that begins with installDir's characters, so containment must
    // be checked at a separator, not by a plain prefix match.
    QTest::newRow("sibling with common prefix") << "../main_new/x"
                                                << "";
    // Two levels down, three up: one level above the install, so refused.
    QTest::newRow("deep then out") << "a/b/../../../x"
                                   << "";
}

void TestCheckInstallJob::resolvesOnlyPathsInsideTheInstall()
{
    QFETCH(QString, path);
    QFETCH(QString, resolved);
    QCOMPARE(CheckInstallJob::resolveManifestPath(installDir, path), resolved);
    // A trailing slash on the install directory must not change any resolution.
    QCOMPARE(CheckInstallJob::resolveManifestPath(installDir + "/", path), resolved);
}

// Runs the tests under a QCoreApplication, needing no display.
QTEST_GUILESS_MAIN(TestCheckInstallJob)
#include "TestCheckInstallJob.moc"
