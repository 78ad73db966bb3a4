// The dirpatch program run as a real process: its option table, usage and error texts, result codes,
// file, directory and in-place patches, and self-extracting archives built from it and from a small
// stand-in executable.

#include "support/DirDiffWriter.h"
#include "support/DirpatchProcess.h"
#include "support/FileTree.h"
#include "support/Files.h"
#include "support/PatchWriter.h"
#include "support/RandomBytes.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>

namespace
{
using Entries = FileTree::Entries;

const QByteArray kMarker = QByteArray::fromHex("fd6c3a9d14984a5da9d57303a82fd08e");

// What one run of a program left behind: its exit code and everything it wrote to standard output
// and standard error.
struct Result
{
    // Stays -1 when the run does not finish within the wait; runProgram sets it to -2 when the
    // process ended by a crash or signal.
    int code = -1;
    QByteArray out;
    QByteArray err;
};

// Starts the program, waits up to 60 seconds and collects its exit code and both output streams. A
// run that times out returns the default Result, with code -1 and empty output. A crashed run
// reports -2, so neither case can match any code that a test expects.
Result runProgram(const QString& program, const QStringList& args, const QString& workDir = QString())
{
    QProcess process;
    // An empty workDir leaves the child in the test's own working directory; the tests that pass
    // relative paths set it to their sandbox.
    if (!workDir.isEmpty())
        process.setWorkingDirectory(workDir);
    process.start(program, args);
    Result result;
    if (!process.waitForFinished(60000))
        return result;
    // exitCode() only has meaning after a normal exit, so a crash is mapped to -2 instead.
    result.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

// Every dirpatch run in this file goes through here, except the measured and unprivileged runs,
// which wrap the same binary in another process.
Result dirpatch(const QStringList& args, const QString& workDir = QString())
{
    return runProgram(DIRPATCH_BINARY, args, workDir);
}

// Runs dirpatch as a child of a small Python process that reports its peak resident memory (KiB):
// a child forked from this test process would count the test's own pages until it runs dirpatch.
struct MeasuredRun
{
    // Both fields stay -1 when Python itself failed or did not print exactly two fields.
    int code = -1;
    long peakKiB = -1;
};

// Python runs argv[1:] with its output thrown away, then prints the exit code and the children's
// peak resident size, separated by one space. With "-c", sys.argv[0] is "-c", so argv[1:] is
// DIRPATCH_BINARY followed by the test's arguments.
MeasuredRun dirpatchMeasured(const QStringList& args)
{
    const QString script = "import resource, subprocess, sys\n"
                           "r = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)\n"
                           "print(r.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n";
    const Result result = runProgram("python3", QStringList{"-c", script, DIRPATCH_BINARY} + args);
    // For example, the output "109 23456\n" is trimmed and split into "109" and "23456", giving
    // code 109 and peakKiB 23456.
    const QList<QByteArray> fields = result.out.trimmed().split(' ');
    MeasuredRun run;
    // result.code is Python's own exit code; 0 means the script ran and printed its line.
    // dirpatch's exit code is the first printed field.
    if (result.code == 0 && fields.size() == 2) {
        run.code = fields[0].toInt();
        run.peakKiB = fields[1].toLong();
    }
    return run;
}

// The directory that directory patches start from: a random binary file, a text file that the new
// tree keeps unchanged, and a directory that the new tree drops.
Entries oldTree()
{
    // Keys that end in '/' are directories. The random bytes use seed 1, which newTree uses again.
    return {{"a.bin", FileTree::file(randomBytes(8000, 1))},
            {"same.txt", FileTree::file("unchanged text")},
            {"old-only/", FileTree::dir()},
            {"old-only/x", FileTree::file("x")}};
}

// The tree that dir.diff must produce: a.bin edited in place and lengthened, same.txt unchanged,
// old-only/ removed and bin/tool added with the second file() argument set.
Entries newTree()
{
    QByteArray a = randomBytes(8000, 1);
    // Six bytes at offset 500 are overwritten and "tail" is appended below, so the 8000-byte file
    // becomes 8004 bytes.
    a.replace(500, 6, "CHANGE");
    return {{"a.bin", FileTree::file(a + "tail")},
            {"same.txt", FileTree::file("unchanged text")},
            {"bin/", FileTree::dir()},
            {"bin/tool", FileTree::file("#!/bin/sh\n", true)}};
}

// The trees and diffs every row may use, under one sandbox.
struct Fixture
{
    // Each Fixture gets its own temporary directory, which is removed together with the Fixture,
    // so every test or data row starts from fresh files.
    QTemporaryDir dir;
    QString path(const QString& name) const { return dir.filePath(name); }

    // Writes the sandbox files that the rows name with '@': the old and wanted trees with dir.diff
    // between them, a file case with old.bin, new.bin.expected and file.diff, empty.diff, which
    // builds "from nothing" out of empty old data, plain.txt, which is no diff, and checked.diff,
    // which names a checksum type that dirpatch does not know.
    Fixture()
    {
        FileTree::write(path("old"), oldTree());
        FileTree::write(path("wanted"), newTree());
        DirDiffWriter::build(path("old"), path("wanted")).save(path("dir.diff"));
        PatchCase c = PatchWriter::randomCase(5, 5000, 6000, 10);
        writeFile(path("old.bin"), c.oldData);
        writeFile(path("new.bin.expected"), c.newData);
        writeFile(path("file.diff"), PatchWriter::compressedDiff(c, PatchWriter::kAllSectionsCompressed).bytes());
        // A PatchCase whose oldData is left empty, so the diff applies to no old data; the "empty
        // old path" row and archiveStartedThroughSearchPath use it.
        PatchCase fromNothing;
        fromNothing.newData = "from nothing";
        writeFile(path("empty.diff"), PatchWriter::compressedDiff(fromNothing).bytes());
        writeFile(path("plain.txt"), "no diff at all");
        // checked.diff carries a checksum named "sum8". dirpatch refuses it with code 102 under
        // the default checks and applies it under -C-no.
        DirDiffWriter::Options checked;
        checked.checksumType = "sum8";
        // The byte sum wraps at 256 in a char. For example, "ab" gives 0x61 + 0x62 = 0xC3,
        // returned as one byte.
        checked.checksum = [](const QByteArray& data) {
            char sum = 0;
            for (char ch : data)
                sum = char(sum + ch);
            return QByteArray(1, sum);
        };
        DirDiffWriter::build(path("old"), path("wanted"), checked).save(path("checked.diff"));
    }

    // Maps "@name" to the sandbox file name and leaves every other argument as it is. For example,
    // "@old.bin" becomes <sandbox>/old.bin, while "-m" and "" pass through unchanged.
    QString p(const QString& arg) const { return arg.startsWith('@') ? path(arg.mid(1)) : arg; }
};
} // namespace

// Each slot starts dirpatch, or an archive built from it, as a separate process and checks its
// exit code, its output and the files it left on disk.
class TestDirpatchCommandLine : public QObject
{
    Q_OBJECT

private slots:
    void helpAndVersion();
    void options_data();
    void options();
    void inPlaceDirectory();
    void failedInPlaceDirectoryLeavesOldTree();
    void failedNewFolderNamesTheCauseAndLeavesNothing_data();
    void failedNewFolderNamesTheCauseAndLeavesNothing();
    void inPlaceFile();
    void inPlaceUnderOtherSpellings_data();
    void inPlaceUnderOtherSpellings();
    void overlappingTreesRefused_data();
    void overlappingTreesRefused();
    void inPlaceRefusesLinks_data();
    void inPlaceRefusesLinks();
    void directoryDataBombKeepsMemory_data();
    void directoryDataBombKeepsMemory();
    void directoryDataWithinCacheBudget_data();
    void directoryDataWithinCacheBudget();
    void archiveRunsWithoutArguments();
    void archiveMarkerAcrossChunkBoundary();
    void archiveRefusals();
    void archiveStartedThroughSearchPath();
};

void TestDirpatchCommandLine::helpAndVersion()
{
    // The version text is exactly one line followed by a blank line: it ends in "\n\n" and holds
    // two newlines in all.
    const Result version = dirpatch({"-v"});
    QCOMPARE(version.code, 0);
    QVERIFY(version.out.endsWith("\n\n"));
    QCOMPARE(version.out.count('\n'), 2);
    const Result help = dirpatch({"-h"});
    QCOMPARE(help.code, 0);
    QCOMPARE(help.err, QByteArray());
    // Help repeats the version banner and then the usage text, so the exact version output is used
    // as the prefix.
    QVERIFY(help.out.startsWith(version.out + "patch usage: dirpatch [options] oldPath diffFile outNewPath\n"
                                              "create  SFX: dirpatch [-X-exe#selfExecuteFile] diffFile "
                                              "-X#outSelfExtractArchive\n"));
    QVERIFY(help.out.contains("\n  -s[-cacheSize] \n"));
    QVERIFY(help.out.endsWith("  -h or -?\n      output Help info (this usage).\n  -v  output Version info.\n\n"));
    // -? is the other spelling of -h and must print the same text.
    QCOMPARE(dirpatch({"-?"}).out, help.out);
    // no arguments: the count error, then banner and usage
    const Result none = dirpatch({});
    QCOMPARE(none.code, 1);
    QCOMPARE(none.err, QByteArray("options input count ERROR!\n\n"));
    QCOMPARE(none.out, help.out);
}

// Each row gives arguments with '@' names, the expected exit code and the exact standard error
// text. Code 1 marks a command line refused while it was read, and those runs also print the
// usage.
void TestDirpatchCommandLine::options_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("err");

    // The three paths of a file patch; with() puts the options in front of them.
    const QStringList patch = {"@old.bin", "@file.diff", "@new.bin"};
    auto with = [&](QStringList options) { return options + patch; };
    QTest::newRow("-m -s") << with({"-m", "-s"}) << 1 << QByteArray("options -s ERROR!\n\n");
    QTest::newRow("-s -m") << with({"-s", "-m"}) << 1 << QByteArray("options -m ERROR!\n\n");
    QTest::newRow("-s twice") << with({"-s-1m", "-s"}) << 1 << QByteArray("options -s ERROR!\n\n");
    QTest::newRow("-sx") << with({"-sx"}) << 1 << QByteArray("options -s ERROR!\n\n");
    QTest::newRow("-s-256k") << with({"-s-256k"}) << 0 << QByteArray();
    QTest::newRow("-s-2g") << with({"-s-2G"}) << 0 << QByteArray();
    QTest::newRow("-s-0") << with({"-s-0"}) << 0 << QByteArray();
    // "-s-0" above is accepted, but a number written with a leading zero is refused.
    QTest::newRow("-s-01: leading zero") << with({"-s-01"}) << 1 << QByteArray("options -s-? ERROR!\n\n");
    QTest::newRow("-s-k: suffix alone") << with({"-s-k"}) << 1 << QByteArray("options -s-? ERROR!\n\n");
    QTest::newRow("-s-1kk") << with({"-s-1kk"}) << 1 << QByteArray("options -s-? ERROR!\n\n");
    // 18446744073709551616 is 2^64, one more than the largest 64-bit value, so the number is
    // refused instead of wrapping to 0.
    QTest::newRow("-s-: wraps 64 bits") << with({"-s-18446744073709551616"}) << 1
                                        << QByteArray("options -s-? ERROR!\n\n");
    // 17179869184 is 2^34, and the g suffix multiplies it by 2^30, giving exactly 2^64 again.
    QTest::newRow("-s-: g suffix past 2^64") << with({"-s-17179869184g"}) << 1 << QByteArray("options -s-? ERROR!\n\n");
    QTest::newRow("-m") << with({"-m"}) << 0 << QByteArray();
    QTest::newRow("-m2") << with({"-m2"}) << 1 << QByteArray("options -m ERROR!\n\n");
    QTest::newRow("-n-4") << with({"-n-4"}) << 0 << QByteArray();
    QTest::newRow("-n-100") << with({"-n-100"}) << 0 << QByteArray();
    QTest::newRow("-n4") << with({"-n4"}) << 1 << QByteArray("options -n-? ERROR!\n\n");
    QTest::newRow("-n- twice") << with({"-n-9", "-n-9"}) << 1 << QByteArray("options -n-? ERROR!\n\n");
    QTest::newRow("-n-x") << with({"-n-x"}) << 1 << QByteArray("options -n-? ERROR!\n\n");
    QTest::newRow("-C-new-: empty token") << with({"-C-new-"}) << 1 << QByteArray("options -C-? ERROR!\n\n");
    QTest::newRow("-C-: no token") << with({"-C-"}) << 1 << QByteArray("options -C-? ERROR!\n\n");
    QTest::newRow("-C-old-copy") << with({"-C-old-copy"}) << 0 << QByteArray();
    QTest::newRow("-C-md5") << with({"-C-md5"}) << 1 << QByteArray("options -C-? ERROR!\n\n");
    // Unlike -s, -n, -h and -f, a repeated -C is accepted, and the run succeeds.
    QTest::newRow("-C twice, last wins") << with({"-C-all", "-C-no"}) << 0 << QByteArray();
    QTest::newRow("-hh") << with({"-hh"}) << 1 << QByteArray("options -h ERROR!\n\n");
    QTest::newRow("-h twice") << with({"-h", "-?"}) << 1 << QByteArray("options -h ERROR!\n\n");
    QTest::newRow("-vv") << with({"-vv"}) << 1 << QByteArray("options -v ERROR!\n\n");
    QTest::newRow("-f twice") << with({"-f", "-f"}) << 1 << QByteArray("options -f ERROR!\n\n");
    QTest::newRow("-q") << with({"-q"}) << 1 << QByteArray("options -? ERROR!\n\n");
    QTest::newRow("- alone") << with({"-"}) << 1 << QByteArray("options -? ERROR!\n\n");
    // The -X rows that follow need no patch paths, so they do not use with().
    QTest::newRow("-X twice") << QStringList{"-X", "-X"} << 1 << QByteArray("options -X ERROR!\n\n");
    QTest::newRow("-Xy") << QStringList{"-Xy"} << 1 << QByteArray("options -X ERROR!\n\n");
    QTest::newRow("-X#: empty path") << QStringList{"-X#"} << 1 << QByteArray("options -X#? ERROR!\n\n");
    QTest::newRow("-X-ex#") << QStringList{"-X-ex#a"} << 1 << QByteArray("options -X-? ERROR!\n\n");
    QTest::newRow("-X-exe#: empty path") << QStringList{"-X-exe#"} << 1 << QByteArray("options -X-exe#? ERROR!\n\n");
    QTest::newRow("-X-exe# without -X#") << QStringList{"-X-exe#a", "@dir.diff"} << 1
                                         << QByteArray("options -X#? ERROR!\n\n");
    QTest::newRow("-X with -X#") << QStringList{"-X", "@dir.diff", "-X#@sfx"} << 1
                                 << QByteArray("options -X ERROR!\n\n");
    QTest::newRow("-X# with two paths") << QStringList{"@dir.diff", "@file.diff", "-X#@sfx"} << 1
                                        << QByteArray("options -X# input count ERROR!\n\n");
    QTest::newRow("-X with one path") << QStringList{"-X", "@old"} << 1
                                      << QByteArray("options -X input count ERROR!\n\n");
    QTest::newRow("four paths") << QStringList{"a", "b", "c", "d"} << 1 << QByteArray("options input count ERROR!\n\n");
    QTest::newRow("two paths") << QStringList{"a", "b"} << 1 << QByteArray("options input count ERROR!\n\n");
    // An empty diff path is refused, but an empty old path is accepted, as the "empty old path"
    // row shows.
    QTest::newRow("empty second path") << QStringList{"a", "", "c"} << 1 << QByteArray("options ? ERROR!\n\n");
    QTest::newRow("two empty paths") << QStringList{"", ""} << 1 << QByteArray("options ? ERROR!\n\n");

    QTest::newRow("file patch") << patch << 0 << QByteArray();
    // An empty old path patches from no data, which fits empty.diff; the output must then be "from
    // nothing".
    QTest::newRow("empty old path") << QStringList{"", "@empty.diff", "@new.bin"} << 0 << QByteArray();
    // With three paths, -h prints the help and then still runs the patch, so the run ends with
    // code 0.
    QTest::newRow("-h with three paths: help, then the patch") << with({"-h"}) << 0 << QByteArray();
    QTest::newRow("directory patch") << QStringList{"@old", "@dir.diff", "@new"} << 0 << QByteArray();
    QTest::newRow("directory diff naming a checksum, default checks")
        << QStringList{"@old", "@checked.diff", "@new"} << 102
        << QByteArray("not found checksumType \"sum8\" "
                      "ERROR!\n");
    QTest::newRow("directory diff naming a checksum, -C-no")
        << QStringList{"-C-no", "@old", "@checked.diff", "@new"} << 0 << QByteArray();
    QTest::newRow("existing output without -f") << QStringList{"@old.bin", "@file.diff", "@plain.txt"} << 12
                                                << QByteArray("outNewPath already exists, overwrite ERROR!\n");
    QTest::newRow("existing output with -f")
        << QStringList{"-f", "@old.bin", "@file.diff", "@plain.txt"} << 0 << QByteArray();
    QTest::newRow("existing output directory without -f")
        << QStringList{"@old", "@dir.diff", "@wanted/"} << 12
        << QByteArray("outNewPath already exists, overwrite ERROR!\n");
    // Neither path exists, so the check compares the names themselves: "gone/" and "gone" count as
    // one path despite the trailing slash.
    QTest::newRow("old and new the same path, a/ and a") << QStringList{"@gone/", "@dir.diff", "@gone"} << 12
                                                         << QByteArray("oldPath outNewPath same path, overwrite "
                                                                       "ERROR!\n");
    QTest::newRow("old and diff the same path") << QStringList{"@file.diff", "@file.diff/", "@new.bin"} << 12
                                                << QByteArray("oldPath diffFile same path ERROR!\n");
    // This is refused even with -f, which otherwise allows an existing output.
    QTest::newRow("new and diff the same path") << QStringList{"-f", "@old.bin", "@file.diff", "@file.diff"} << 12
                                                << QByteArray("outNewPath diffFile same path ERROR!\n");
    // the diff reader adds its own line first
    const QByteArray openFailed = "check dpatch_TFileStreamInput_open(&diffData,diffFileName) error!\n"
                                  "input diffFile open read ERROR!\n";
    // A missing diff gives exit code 2 and the two lines above, in that order.
    QTest::newRow("missing diff") << QStringList{"@old.bin", "@missing.diff", "@new.bin"} << 2 << openFailed;
    QTest::newRow("not a diff") << QStringList{"@old.bin", "@plain.txt", "@new.bin"} << 9
                                << QByteArray("is diff file? getCompressedDiffInfo() ERROR!\n");
    // -X alone makes dirpatch read the diff appended to its own executable, and a plain dirpatch
    // binary carries none.
    QTest::newRow("-X in a program without a diff")
        << QStringList{"-X"} << 204 << QByteArray("not found diff data in selfExecuteFile ERROR!\n");
}

// Runs one row inside a fresh Fixture. It checks standard error first, so a failing row shows the
// unexpected message, then the exit code, and for successful patches the output that was written.
void TestDirpatchCommandLine::options()
{
    QFETCH(QStringList, args);
    QFETCH(int, code);
    QFETCH(QByteArray, err);
    Fixture fixture;
    QStringList resolved;
    // "-X#@name" needs its own branch because the '@' comes after the option prefix, where p()
    // would not see it. For example, "-X#@sfx" becomes "-X#<sandbox>/sfx".
    for (const QString& arg : args) {
        if (arg.startsWith("-X#@"))
            resolved << "-X#" + fixture.path(arg.mid(4));
        else
            resolved << fixture.p(arg);
    }
    const Result result = dirpatch(resolved);
    QCOMPARE(result.err, err);
    QCOMPARE(result.code, code);
    if (code == 1) {
        QVERIFY(result.out.contains("patch usage: dirpatch [options] oldPath diffFile outNewPath\n"));
    } else if (code == 0 && args.size() >= 3) {
        QVERIFY2(result.out.contains("time: "), result.out.constData());
        const QString out = resolved.last();
        if (args.last() == "@new")
            QCOMPARE(FileTree::read(out), newTree());
        else if (args.contains("@file.diff"))
            QCOMPARE(readFile(out), readFile(fixture.path("new.bin.expected")));
        else
            QCOMPARE(readFile(out), QByteArray("from nothing"));
    }
    // the old side is never touched
    QCOMPARE(FileTree::read(fixture.path("old")), oldTree());
}

// The output path is the old directory with a trailing slash, which dirpatch treats as the same
// path. With -f it patches into a temporary directory and then moves the result over the old tree.
void TestDirpatchCommandLine::inPlaceDirectory()
{
    Fixture fixture;
    const Result result = dirpatch({"-f", fixture.path("old"), fixture.path("dir.diff"), fixture.path("old/")});
    QCOMPARE(result.err, QByteArray());
    QCOMPARE(result.code, 0);
    QVERIFY(result.out.contains("NOTE: all in outNewPath temp directory will be move to oldDirectory after patch!\n"));
    QVERIFY(result.out.contains("all in outNewPath temp directory moved to oldDirectory!\n"));
    QCOMPARE(FileTree::read(fixture.path("old")), newTree());
    // No temporary file or directory may remain beside the old tree. Hidden and System are
    // included so that names starting with a dot are listed too.
    QVERIFY(QDir(fixture.dir.path())
                .entryList({"*.tmp", "*.dirpatch-*"}, QDir::AllEntries | QDir::Hidden | QDir::System)
                .isEmpty());
}

void TestDirpatchCommandLine::failedInPlaceDirectoryLeavesOldTree()
{
    Fixture fixture;
    DirDiff diff = DirDiffWriter::build(fixture.path("old"), fixture.path("wanted"));
    // Dropping the last byte of the compressed data makes the patch fail during the run, with code
    // 108, not when the diff is opened; the header is rewritten after the change.
    diff.cdiff.chop(1);
    diff.updateHead();
    QVERIFY(diff.save(fixture.path("broken.diff")));
    const Result result = dirpatch({"-f", fixture.path("old"), fixture.path("broken.diff"), fixture.path("old")});
    QCOMPARE(result.code, 108);
    QCOMPARE(FileTree::read(fixture.path("old")), oldTree());
    QVERIFY(QDir(fixture.dir.path())
                .entryList({"*.tmp", "*.dirpatch-*"}, QDir::AllEntries | QDir::Hidden | QDir::System)
                .isEmpty());
    // The move message is missing, so the failure came before anything was moved onto the old
    // tree.
    QVERIFY(!result.out.contains("all in outNewPath temp directory moved"));

    // an old path that is a file can't take a directory
    const Result wrongSide =
        dirpatch({"-f", fixture.path("old.bin"), fixture.path("dir.diff"), fixture.path("old.bin")});
    // A directory diff cannot be applied in place to a path that is a plain file, even with -f.
    QCOMPARE(wrongSide.code, 12);
    QCOMPARE(wrongSide.err, QByteArray("can not use directory overwrite oldFile ERROR!\n"));
}

void TestDirpatchCommandLine::failedNewFolderNamesTheCauseAndLeavesNothing_data()
{
    // Names the kind of failure that the test below sets up.
    QTest::addColumn<QString>("failure");
    QTest::addColumn<bool>("unprivileged"); // run as the user 65534, who owns the sandbox
    QTest::addColumn<int>("code");
    // The same rows and code 108 give different causes: an unreadable old file, or a truncated
    // diff that fails after most files were written.
    QTest::addColumn<QString>("error"); // %1 stands for the old tree
    QTest::newRow("a changed file in a folder the user may not search")
        << "closed folder" << true << 110 << "can't look at the old file \"%1/data/a.bin\": Permission denied\n";
    QTest::newRow("a changed file the user may not read")
        << "closed file" << true << 108 << "can't open the old file \"%1/data/a.bin\": Permission denied\n";
    QTest::newRow("a diff corrupt in its last section") << "corrupt" << false << 108 << "dir patch run ERROR!\n";
    QTest::newRow("an output folder given with -f, a corrupt diff")
        << "existing output" << false << 108 << "dir patch run ERROR!\n";
}

// A patch into a new folder that fails names the file and the system's reason, and removes what it made: the
// output folder is gone, or, where it was there before the run, holds only what it held.
void TestDirpatchCommandLine::failedNewFolderNamesTheCauseAndLeavesNothing()
{
    QFETCH(QString, failure);
    QFETCH(bool, unprivileged);
    QFETCH(int, code);
    QFETCH(QString, error);
    QStringList prefix;
    if (unprivileged) {
        QString whyNot;
        prefix = unprivilegedPrefix(&whyNot);
        if (prefix.isEmpty())
            QSKIP(qPrintable(whyNot));
    }
    QTemporaryDir sandbox;
    const QString oldDir = sandbox.filePath("old");
    const QString newDir = sandbox.filePath("new");
    const Entries oldFiles{{"data/", FileTree::dir()},
                           {"data/a.bin", FileTree::file(randomBytes(6000, 1))},
                           {"lib/", FileTree::dir()},
                           {"lib/same", FileTree::file("unchanged")},
                           {"top", FileTree::file("top")}};
    Entries newFiles = oldFiles;
    // Only data/a.bin changes, and fresh/ is new, so the patch must both read an old file and
    // create a new directory.
    newFiles.insert("data/a.bin", FileTree::file(randomBytes(6000, 1) + "changed"));
    newFiles.insert("fresh/", FileTree::dir());
    newFiles.insert("fresh/n", FileTree::file(randomBytes(3000, 2)));
    QVERIFY(FileTree::write(oldDir, oldFiles));
    QVERIFY(FileTree::write(sandbox.filePath("wanted"), newFiles));
    DirDiff diff = DirDiffWriter::build(oldDir, sandbox.filePath("wanted"));
    if (failure == "corrupt" || failure == "existing output") {
        diff.cdiff.chop(1); // every file is made but the last one
        diff.updateHead();
    }
    QVERIFY(diff.save(sandbox.filePath("p.diff")));
    Entries outputBefore;
    if (failure == "existing output") {
        // lib/ is also a directory of the new tree. After the failure it must still exist and be
        // empty, while "mine" keeps its content and nothing the patch wrote remains.
        outputBefore = {{"mine", FileTree::file("the user's")}, {"lib/", FileTree::dir()}};
        QVERIFY(FileTree::write(newDir, outputBefore));
    }
    if (unprivileged) {
        // The other user must own the whole sandbox to create the new folder. The sandbox root is
        // then opened to 0755 so that this user may enter it.
        QVERIFY(QProcess::execute("chown", {"-R", "65534:65534", sandbox.path()}) == 0);
        QVERIFY(chmod(QFile::encodeName(sandbox.path()).constData(), 0755) == 0);
    }
    // Mode 0 on data/ lets the user neither list nor search it, so looking up data/a.bin fails,
    // giving code 110.
    if (failure == "closed folder")
        QVERIFY(chmod(QFile::encodeName(oldDir + "/data").constData(), 0) == 0);
    // Mode 0 on the file itself lets its name be found but not opened, giving code 108.
    if (failure == "closed file")
        QVERIFY(chmod(QFile::encodeName(oldDir + "/data/a.bin").constData(), 0) == 0);

    QStringList args{oldDir, sandbox.filePath("p.diff"), newDir};
    if (failure == "existing output")
        args.prepend("-f");
    const ProcessResult result = runProcess(prefix + QStringList{DIRPATCH_BINARY} + args);
    QCOMPARE(result.code, code);
    // Only containment is checked, because other lines may come before this message on standard
    // error.
    QVERIFY2(result.err.contains(error.arg(oldDir).toUtf8()), result.err.constData());
    if (failure == "existing output")
        QCOMPARE(FileTree::read(newDir), outputBefore);
    else
        QVERIFY(!QFileInfo::exists(newDir));
}

void TestDirpatchCommandLine::inPlaceFile()
{
    Fixture fixture;
    // The same file serves as old path and output. The patch writes a temporary file, and only
    // after success is that file renamed to the old name.
    const Result result = dirpatch({"-f", fixture.path("old.bin"), fixture.path("file.diff"), fixture.path("old.bin")});
    QCOMPARE(result.err, QByteArray());
    QCOMPARE(result.code, 0);
    QVERIFY(result.out.contains("outNewPath temp file renamed to oldPath name!\n"));
    QCOMPARE(readFile(fixture.path("old.bin")), readFile(fixture.path("new.bin.expected")));
    QVERIFY(QDir(fixture.dir.path())
                .entryList({"*.tmp", "*.dirpatch-*"}, QDir::AllEntries | QDir::Hidden | QDir::System)
                .isEmpty());

    // applied again the diff no longer fits the file: the old file stays, the temporary one is gone
    const QByteArray patched = readFile(fixture.path("old.bin"));
    // The patched bytes no longer match what the diff expects as old data, so the run fails with
    // code 6.
    const Result again = dirpatch({"-f", fixture.path("old.bin"), fixture.path("file.diff"), fixture.path("old.bin")});
    QCOMPARE(again.code, 6);
    QCOMPARE(readFile(fixture.path("old.bin")), patched);
    QVERIFY(QDir(fixture.dir.path())
                .entryList({"*.tmp", "*.dirpatch-*"}, QDir::AllEntries | QDir::Hidden | QDir::System)
                .isEmpty());
}

// Each row is another way to name sandbox/old as the output. {name} is replaced by the sandbox
// directory's own name and {root} by its full path. For example, for a sandbox /tmp/x1,
// "../{name}/old" becomes "../x1/old".
void TestDirpatchCommandLine::inPlaceUnderOtherSpellings_data()
{
    QTest::addColumn<QString>("outNewPath");
    QTest::newRow("dot slash") << "./old";
    QTest::newRow("dot slash and trailing slash") << "./old/";
    QTest::newRow("through the parent") << "../{name}/old";
    QTest::newRow("inner dot dot") << "old/../old";
    QTest::newRow("absolute") << "{root}/old";
    QTest::newRow("link to the old directory") << "link-to-old";
}

// The output names the old directory in another way: the run takes the in-place road and rebuilds
// the old directory, instead of writing into the tree it reads.
void TestDirpatchCommandLine::inPlaceUnderOtherSpellings()
{
    QFETCH(QString, outNewPath);
    // The replacements work on a copy of outNewPath, so the second Fixture below can spell the
    // same row again.
    const auto spelled = [&outNewPath](const QString& root) {
        return QString(outNewPath).replace("{name}", QFileInfo(root).fileName()).replace("{root}", root);
    };
    Fixture fixture;
    // The link target "old" is relative and is resolved from the sandbox where the link lies.
    QVERIFY(QFile::link("old", fixture.path("link-to-old")));
    // The run starts in the sandbox, so the relative "old" and "dir.diff" resolve there.
    const Result result = dirpatch({"-f", "old", "dir.diff", spelled(fixture.dir.path())}, fixture.dir.path());
    QCOMPARE(result.err, QByteArray());
    QCOMPARE(result.code, 0);
    QVERIFY(result.out.contains("NOTE: all in outNewPath temp directory will be move to oldDirectory after patch!\n"));
    QCOMPARE(FileTree::read(fixture.path("old")), newTree());
    // The link itself must survive, and not be replaced by the rebuilt directory.
    QVERIFY(QFileInfo(fixture.path("link-to-old")).isSymLink());
    QVERIFY(QDir(fixture.dir.path())
                .entryList({"*.tmp", "*.dirpatch-*"}, QDir::AllEntries | QDir::Hidden | QDir::System)
                .isEmpty());

    // without -f the same spelling is an existing output and is refused
    Fixture again;
    QVERIFY(QFile::link("old", again.path("link-to-old")));
    const Result refused = dirpatch({"old", "dir.diff", spelled(again.dir.path())}, again.dir.path());
    QCOMPARE(refused.code, 12);
    QCOMPARE(FileTree::read(again.path("old")), oldTree());
}

void TestDirpatchCommandLine::overlappingTreesRefused_data()
{
    QTest::addColumn<QStringList>("args"); // run in the sandbox, which holds old/ and link-to-old
    QTest::newRow("output inside the old directory") << QStringList{"old", "dir.diff", "old/new"};
    // The output does not exist yet, and is still refused because its path lies under the old
    // directory.
    QTest::newRow("output deeper inside, not there yet") << QStringList{"old", "dir.diff", "./old/old-only/x2/y"};
    QTest::newRow("output inside, through a link") << QStringList{"old", "dir.diff", "link-to-old/new"};
    // "." is the sandbox, which contains old/.
    QTest::newRow("old directory inside the output") << QStringList{"-f", "old", "dir.diff", "."};
    // old/ contains the old path old/old-only, so the output encloses the old tree.
    QTest::newRow("old directory inside the output, by its parent")
        << QStringList{"-f", "old/old-only", "dir.diff", "old/"};
}

// Outside the in-place road a patch never reads and writes one tree: an output inside the old
// directory, or an old directory inside the output, is refused before anything is written.
void TestDirpatchCommandLine::overlappingTreesRefused()
{
    QFETCH(QStringList, args);
    Fixture fixture;
    QVERIFY(QFile::link("old", fixture.path("link-to-old")));
    // The sandbox listing is taken after the link is made, so the comparison below shows that
    // nothing new appeared at the top level.
    const QStringList before =
        QDir(fixture.dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    const Result result = dirpatch(args, fixture.dir.path());
    QCOMPARE(result.code, 12);
    QCOMPARE(result.err, QByteArray("oldPath outNewPath overlap ERROR!\n"));
    QCOMPARE(FileTree::read(fixture.path("old")), oldTree());
    QCOMPARE(QDir(fixture.dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), before);
}

void TestDirpatchCommandLine::inPlaceRefusesLinks_data()
{
    // Each row replaces one entry of the old tree with a link into outside/ before the in-place
    // run.
    QTest::addColumn<QString>("linkPath");    // in the patched tree, pointing into outside/
    // An empty target makes the link point to outside/ itself.
    QTest::addColumn<QString>("linkTarget");  // what it points at, relative to outside/
    QTest::addColumn<QString>("refusedLink"); // the link named in the error
    // old/sub holds old files that the patch removes and receives a new file
    QTest::newRow("old directory") << "sub"
                                   << ""
                                   << "sub";
    // kept/ is in both trees; the new file under it would be moved through the link
    QTest::newRow("directory of the new tree") << "kept"
                                               << ""
                                               << "kept";
    // same.txt is unchanged: it would be moved away and back, and its execute bit set through it
    QTest::newRow("unchanged file") << "same.txt"
                                    << "victim.txt"
                                    << "same.txt";
    // kept/deep sits two levels down, so a check that looks only at the first level would miss it.
    QTest::newRow("link below a directory") << "kept/deep"
                                            << ""
                                            << "kept/deep";
}

// A link inside the tree that -f patches in place: the run is refused before anything changes,
// nothing outside the tree is touched and the old tree stays as it was.
void TestDirpatchCommandLine::inPlaceRefusesLinks()
{
    QFETCH(QString, linkPath);
    QFETCH(QString, linkTarget);
    QFETCH(QString, refusedLink);
    QTemporaryDir sandbox;
    const auto path = [&](const QString& name) { return sandbox.filePath(name); };
    const Entries before{{"a.bin", FileTree::file(randomBytes(3000, 4))},
                         {"same.txt", FileTree::file("unchanged text")},
                         {"sub/", FileTree::dir()},
                         {"sub/victim.txt", FileTree::file("old file under sub")},
                         {"kept/", FileTree::dir()},
                         {"kept/deep/", FileTree::dir()},
                         {"kept/deep/k.txt", FileTree::file("kept deep")}};
    // The new tree removes sub/victim.txt, adds a file under sub/, kept/ and kept/deep/, and turns
    // on the second file() argument for same.txt.
    Entries after = before;
    after.remove("sub/victim.txt");
    after.insert("sub/new.txt", FileTree::file("new file under sub"));
    after.insert("kept/new.txt", FileTree::file("new file under kept"));
    after.insert("kept/deep/new.txt", FileTree::file("new deep file"));
    after.insert("same.txt", FileTree::file("unchanged text", true));
    QVERIFY(FileTree::write(path("old"), before));
    QVERIFY(FileTree::write(path("wanted"), after));
    QVERIFY(DirDiffWriter::build(path("old"), path("wanted")).save(path("p.diff")));

    // outside/ mirrors what the link replaces, so the patch would otherwise succeed through it
    const Entries outsideBefore{{"victim.txt", FileTree::file("unchanged text")},
                                {"k.txt", FileTree::file("kept deep")},
                                {"deep/", FileTree::dir()},
                                {"deep/k.txt", FileTree::file("kept deep")}};
    QVERIFY(FileTree::write(path("outside"), outsideBefore));
    // For the directory links, victim.txt holds sub's old content; for the same.txt link it holds
    // same.txt's content. Either way, reading through the link would match what the diff expects.
    QVERIFY(writeFile(path("outside/victim.txt"),
                      linkTarget.isEmpty() ? QByteArray("old file under sub") : QByteArray("unchanged text")));
    // This snapshot is taken after victim.txt was rewritten, and it is what outside/ must still
    // hold after the run.
    const Entries outsideStart = FileTree::read(path("outside"));
    const QString linkFile = path("old/" + linkPath);
    // The entry is a directory in some rows and a file in others, so both ways of removing it are
    // tried.
    QVERIFY(QDir(linkFile).removeRecursively() || QFile::remove(linkFile));
    QFile::remove(linkFile);
    // There is one "../" per level of the link's own directory, plus one for old/. For example,
    // "sub" gives "../" and "kept/deep" gives "../../", both of which reach the sandbox from where
    // the link lies.
    const QString depth = QString("../").repeated(linkPath.count('/') + 1);
    QVERIFY(QFile::link(depth + "outside/" + linkTarget, linkFile));
    // The old tree as it is with the link in place; the refused run must leave exactly this.
    const Entries oldStart = FileTree::read(path("old"));

    const Result result = dirpatch({"-f", path("old"), path("p.diff"), path("old")});
    QCOMPARE(result.code, 114);
    // The expected text has two spaces before "ERROR!".
    QVERIFY2(result.err.contains("can't patch in place through the symbolic link \"" +
                                 path("old/" + refusedLink).toUtf8() + "\"  ERROR!\n"),
             result.err.constData());
    QCOMPARE(FileTree::read(path("outside")), outsideStart);
    QVERIFY(QFileInfo(linkFile).isSymLink());
    QCOMPARE(FileTree::read(path("old")), oldStart);
    QVERIFY(QDir(sandbox.path())
                .entryList({"*.tmp", "*.dirpatch-*"}, QDir::AllEntries | QDir::Hidden | QDir::System)
                .isEmpty());
}

void TestDirpatchCommandLine::directoryDataBombKeepsMemory_data()
{
    // Each row runs the bomb under another memory setting, so none of them may lift the limit that
    // refuses it.
    QTest::addColumn<QStringList>("options");
    QTest::newRow("default cache") << QStringList();
    QTest::newRow("the launcher's cache") << QStringList{"-s-512m"};
    QTest::newRow("all old data loaded") << QStringList{"-m"};
}

// A small diff whose compressed directory data decodes to 10^8 bytes, declared as 10^8 old paths,
// would need about 900 MB of path tables: it is refused as a corrupt diff before that memory is taken.
void TestDirpatchCommandLine::directoryDataBombKeepsMemory()
{
    QFETCH(QStringList, options);
    QTemporaryDir sandbox;
    const auto path = [&](const QString& name) { return sandbox.filePath(name); };
    QVERIFY(FileTree::write(path("old"), {{"a.txt", FileTree::file("a")}}));
    QVERIFY(FileTree::write(path("new"), {{"a.txt", FileTree::file("a")}}));
    {
        // 100 MB of plain directory data, given back before the run
        DirDiffWriter::Options compressed;
        compressed.compressDirData = true;
        DirDiff bomb = DirDiffWriter::build(path("old"), path("new"), compressed);
        const quint64 kPaths = 100'000'000;
        // 10^8 zero bytes of directory data, which compress so well that the saved diff stays
        // under 64 KiB.
        bomb.dirDataOverride = QByteArray(qsizetype(kPaths), '\0');
        bomb.updateHead();
        // 10^8 - 64 = 99,999,936 paths, whose declared name bytes add up to the same number.
        bomb.oldPathCount = kPaths - 64;
        bomb.oldPathSumSize = kPaths - 64;
        QVERIFY(bomb.save(path("bomb.diff")));
    }
    QVERIFY(QFileInfo(path("bomb.diff")).size() < 64 * 1024);

    const MeasuredRun run = dirpatchMeasured(options + QStringList{path("old"), path("bomb.diff"), path("out")});
    QCOMPARE(run.code, 109);
    // The limit 64 * 1024 KiB is 64 MiB, far below the roughly 900 MB that the tables would need.
    QVERIFY2(run.peakKiB < 64 * 1024, qPrintable(QString("peak %1 KiB").arg(run.peakKiB)));
    // The refusal comes before the output directory is created.
    QVERIFY(!QFileInfo::exists(path("out")));
}

void TestDirpatchCommandLine::directoryDataWithinCacheBudget_data()
{
    // The -s value sets the cache, which is also the budget for the directory tables.
    QTest::addColumn<QString>("cacheOption");
    QTest::addColumn<int>("code");
    QTest::newRow("tables larger than the cache") << "-s-32k" << 109;
    QTest::newRow("tables within the cache") << "-s-4m" << 0;
}

// The budget for the directory data is the cache the caller gave: a valid diff of 400 files needs
// more than 32 KiB of tables and less than 4 MiB.
void TestDirpatchCommandLine::directoryDataWithinCacheBudget()
{
    QFETCH(QString, cacheOption);
    QFETCH(int, code);
    QTemporaryDir sandbox;
    const auto path = [&](const QString& name) { return sandbox.filePath(name); };
    Entries before;
    Entries after;
    for (int i = 0; i < 400; ++i) {
        // For example, i = 13 gives "dir3/file-with-a-longer-name-13.txt".
        const QString name = QString("dir%1/file-with-a-longer-name-%2.txt").arg(i % 10).arg(i);
        // Each of the ten directory keys is inserted again for every file under it, forty times
        // each.
        before.insert(QString("dir%1/").arg(i % 10), FileTree::dir());
        before.insert(name, FileTree::file(randomBytes(64, quint32(i))));
    }
    after = before;
    after.insert("dir0/file-with-a-longer-name-0.txt", FileTree::file("changed"));
    QVERIFY(FileTree::write(path("old"), before));
    QVERIFY(FileTree::write(path("wanted"), after));
    QVERIFY(DirDiffWriter::build(path("old"), path("wanted")).save(path("p.diff")));
    const Result result = dirpatch({cacheOption, path("old"), path("p.diff"), path("out")});
    QCOMPARE(result.code, code);
    if (code == 0)
        QCOMPARE(FileTree::read(path("out")), after);
    else
        QVERIFY(result.err.contains("directory data needs more memory than the limit of 32768 bytes\n"));
}

// Builds an archive from dirpatch and a diff that creates the whole tree from nothing, runs it
// with no arguments in an empty directory and checks that the tree appears there. It then runs the
// archive with explicit paths, and last checks that an archive cannot serve as the executable of
// another archive.
void TestDirpatchCommandLine::archiveRunsWithoutArguments()
{
    Fixture fixture;
    DirDiffWriter::Options fullInstall;
    // With an empty old path and oldIsDir false, the diff creates the whole wanted tree from
    // nothing.
    fullInstall.oldIsDir = false;
    QVERIFY(DirDiffWriter::build(QString(), fixture.path("wanted"), fullInstall).save(fixture.path("full.diff")));
    const QString archive = fixture.path("installer");
    const Result made = dirpatch({fixture.path("full.diff"), "-X#" + archive});
    QCOMPARE(made.err, QByteArray());
    QCOMPARE(made.code, 0);
    QVERIFY(made.out.contains("out sfxFile ok!\n"));
    QVERIFY(QFileInfo(archive).isExecutable());
    // The archive is the dirpatch binary followed by the diff, with no other bytes; the block
    // inside the binary is filled in place.
    QCOMPARE(readFile(archive).size(), QFileInfo(DIRPATCH_BINARY).size() + QFileInfo(fixture.path("full.diff")).size());

    const QString target = fixture.path("target");
    QVERIFY(QDir().mkpath(target));
    // Without arguments, the archive patches from nothing into its working directory.
    const Result run = runProgram(archive, {}, target);
    QCOMPARE(run.err, QByteArray());
    QCOMPARE(run.code, 0);
    QVERIFY(run.out.contains("run as SFX mode!\n"));
    QCOMPARE(FileTree::read(target), newTree());

    // with two paths the archive patches like dirpatch itself, here into a fresh directory
    const Result explicitRun = runProgram(archive, {"", "-X", fixture.path("second")});
    QCOMPARE(explicitRun.code, 0);
    QCOMPARE(FileTree::read(fixture.path("second")), newTree());

    // an archive is no plain executable any more
    const Result again = dirpatch({"-X-exe#" + archive, fixture.path("full.diff"), "-X#" + fixture.path("twice")});
    // The archive's block already holds sizes, and dirpatch refuses it as a selfExecute type.
    QCOMPARE(again.code, 202);
    QCOMPARE(again.err, QByteArray("createSfx() selfExecute type ERROR!\n"));
}

void TestDirpatchCommandLine::archiveMarkerAcrossChunkBoundary()
{
    Fixture fixture;
    // a stand-in executable whose plain block starts 10 bytes before the first 64 KiB boundary
    const QByteArray block = kMarker + QByteArray(12, char(0xff));
    // The marker starts at 65526 and ends at 65541, so it crosses the 65536 boundary 10 bytes in.
    // The whole file is 65526 + 28 + 100 = 65654 bytes.
    const QByteArray exe = randomBytes(65536 - 10, 7) + block + randomBytes(100, 8);
    QVERIFY(writeFile(fixture.path("stand-in"), exe));
    const QString archive = fixture.path("stand-in.sfx");
    const Result made = dirpatch({"-X-exe#" + fixture.path("stand-in"), fixture.path("file.diff"), "-X#" + archive});
    QCOMPARE(made.err, QByteArray());
    QCOMPARE(made.code, 0);
    const QByteArray diff = readFile(fixture.path("file.diff"));
    QByteArray expected = exe;
    // 65542 is the first byte after the marker. The executable's size takes 4 bytes there, lowest
    // byte first, and the diff's size takes the next 8. For example, 65654 = 0x10076 is written as
    // 76 00 01 00.
    const qsizetype at = 65536 - 10 + 16;
    for (int i = 0; i < 4; ++i)
        expected[at + i] = char(quint64(exe.size()) >> (8 * i));
    for (int i = 0; i < 8; ++i)
        expected[at + 4 + i] = char(quint64(diff.size()) >> (8 * i));
    // Apart from those twelve bytes, the archive is the executable unchanged, with the diff
    // appended.
    QCOMPARE(readFile(archive), expected + diff);
    // not executable, so the archive isn't either
    QVERIFY(!QFileInfo(archive).isExecutable());
}

void TestDirpatchCommandLine::archiveRefusals()
{
    Fixture fixture;
    // 70000 random bytes carry no marker, so they are refused as a selfExecute type, like the
    // empty file.
    QVERIFY(writeFile(fixture.path("no-marker"), randomBytes(70000, 9)));
    QVERIFY(writeFile(fixture.path("empty-exe"), QByteArray()));
    const struct
    {
        QStringList args;
        int code;
        QByteArray err;
    } rows[] = {
        {{"-X-exe#" + fixture.path("no-marker"), fixture.path("file.diff"), "-X#" + fixture.path("a")},
         202,
         "createSfx() selfExecute type ERROR!\n"},
        {{"-X-exe#" + fixture.path("empty-exe"), fixture.path("file.diff"), "-X#" + fixture.path("b")},
         202,
         "createSfx() selfExecute type ERROR!\n"},
        {{fixture.path("plain.txt"), "-X#" + fixture.path("c")},
         201,
         "createSfx() input diffFile is unsupported type ERROR!\n"},
        {{fixture.path("file.diff"), "-X#" + fixture.path("plain.txt")},
         12,
         "outSelfExtractArchive already exists, overwrite ERROR!\n"},
        {{"-X-exe#" + fixture.path("missing"), fixture.path("file.diff"), "-X#" + fixture.path("d")},
         2,
         "createSfx() open selfExecuteFile read ERROR!\n"},
    };
    // Each refusal is checked in turn; every row writes to its own output name.
    for (const auto& row : rows) {
        const Result result = dirpatch(row.args);
        QCOMPARE(result.err, row.err);
        QCOMPARE(result.code, row.code);
    }
    // -f lets an archive replace an existing file
    const Result forced = dirpatch({"-f", fixture.path("file.diff"), "-X#" + fixture.path("plain.txt")});
    QCOMPARE(forced.code, 0);
}

void TestDirpatchCommandLine::archiveStartedThroughSearchPath()
{
    // Started by its bare name from another directory the archive can't find its own file.
    Fixture fixture;
    const QString binDir = fixture.path("bin");
    QVERIFY(QDir().mkpath(binDir));
    // empty.diff keeps the archive small. The archive is written into bin/, which the shell below
    // puts first on PATH.
    const Result made = dirpatch({fixture.path("empty.diff"), "-X#" + binDir + "/unpacker"});
    QCOMPARE(made.code, 0);
    const QString elsewhere = fixture.path("elsewhere");
    QVERIFY(QDir().mkpath(elsewhere));
    QProcess shell;
    shell.setWorkingDirectory(elsewhere);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // binDir is placed ahead of the inherited PATH, so the bare name finds this archive.
    env.insert("PATH", binDir + ":" + env.value("PATH"));
    shell.setProcessEnvironment(env);
    // Through exec, the archive is started by the bare name "unpacker" from elsewhere/, where no
    // file of that name exists.
    shell.start("/bin/sh", {"-c", "exec unpacker \"\" -X out.bin"});
    QVERIFY(shell.waitForFinished(60000));
    // The archive fails to open itself as the diff and ends like a missing diff, with code 2 and
    // the same last line.
    QCOMPARE(shell.exitCode(), 2);
    QVERIFY(shell.readAllStandardError().endsWith("\ninput diffFile open read ERROR!\n"));
}

// A test main that needs no GUI application; the moc include is needed because the Q_OBJECT class
// is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestDirpatchCommandLine)
#include "TestDirpatchCommandLine.moc"
