// Removes a tree of many small files (20,000 by default, of 1-4 KiB in 300 folders) with the engine's
// removal, dpatch_removeTree, next to rm -rf and, with --against, next to the same program built with
// another build's removal: medians of five interleaved runs, each on a fresh copy of the tree made before
// a sync and removed by a process of its own, timed from its start to its end, and the processor time it
// took, which others loading the machine change less.
//
//   build/bench/removal/removal_benchmark [files, default 20000] [work folder] [--against other program]
//   build/bench/removal/removal_benchmark --remove <folder>   (one removal, as the timed runs make it)
//
// On a disk that others write to at the same time, each removal waits for their journal commits as well,
// and its time says more of them than of the removal: a work folder on a file system of its own (an ext4
// image on a loop device, say) leaves them out.

#include "patch/os/tree_removal.h"
#include "support/BenchTiming.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <cstdio>

namespace
{
const int kRounds = 5;
const int kFolders = 300;

// One way of removing the copy: the command, given the copy's path last, and its times.
struct Side
{
    QString name;
    QStringList command;
    QList<double> seconds;
    QList<double> cpuSeconds;
};

// "0.212 0.208 ...": the runs a median came from, to the millisecond.
QString milliseconds(const QList<double>& seconds)
{
    QStringList texts;
    for (double value : seconds)
        texts.append(QString::number(value, 'f', 3));
    return texts.join(' ');
}

bool writeTree(const QString& root, int fileCount)
{
    QRandomGenerator generator(1);
    for (int i = 0; i < fileCount; ++i) {
        const QString folder = root + QString("/d%1").arg(i % kFolders);
        if (i < kFolders && !QDir().mkpath(folder))
            return false;
        QByteArray content(1024 + int(generator.bounded(3072)) / 4 * 4, Qt::Uninitialized);
        generator.fillRange(reinterpret_cast<quint32*>(content.data()), content.size() / 4);
        QFile file(folder + QString("/f%1.dat").arg(i));
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
            return false;
    }
    return true;
}

// Runs every side kRounds times, the order turned each round; false if a removal failed or left something.
bool compare(QList<Side>& sides, const QString& source, const QString& copy)
{
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < sides.size(); ++i) {
            Side& side = sides[(i + round) % sides.size()];
            if (runTimed({"cp", "-a", source, copy}).exitCode != 0) {
                printf("copying the tree failed\n");
                return false;
            }
            const TimedRun run = runTimed(side.command + QStringList{copy});
            if (run.exitCode != 0 || QFileInfo::exists(copy)) {
                printf("%s failed with exit code %d\n", qPrintable(side.name), run.exitCode);
                return false;
            }
            side.seconds.append(run.seconds);
            side.cpuSeconds.append(run.cpuSeconds);
        }
    }
    return true;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && QByteArray(argv[1]) == "--remove")
        return dpatch_removeTree(argv[2]) ? 0 : 1;
    QCoreApplication app(argc, argv);
    QStringList arguments = app.arguments().mid(1);
    QString against;
    const qsizetype againstAt = arguments.indexOf("--against");
    if (againstAt >= 0 && againstAt + 1 < arguments.size()) {
        against = QFileInfo(arguments[againstAt + 1]).absoluteFilePath();
        arguments.remove(againstAt, 2);
    }
    const int fileCount = arguments.size() > 0 ? arguments[0].toInt() : 20000;
    QTemporaryDir temporary;
    const QString work = arguments.size() > 1 ? QDir(arguments[1]).absolutePath() : temporary.path();
    const QString source = work + "/tree";
    const QString copy = work + "/copy";
    printf("writing %d files in %d folders in %s...\n", fileCount, kFolders, qPrintable(work));
    if (!writeTree(source, fileCount))
        return 1;

    QList<Side> sides{{"dpatch_removeTree, this build", {app.applicationFilePath(), "--remove"}, {}},
                      {"rm -rf", {"rm", "-rf"}, {}}};
    if (!against.isEmpty())
        sides.append({"dpatch_removeTree, " + QFileInfo(against).fileName(), {against, "--remove"}, {}});
    printf("medians of %d interleaved runs, sync before each; load average at the start: %s\n", kRounds,
           qPrintable(loadAverages()));
    const bool ok = compare(sides, source, copy);
    for (const Side& side : sides) {
        printf("  %-46s median %6.3f s  (runs %s)\n", qPrintable(side.name), medianOf(side.seconds),
               qPrintable(milliseconds(side.seconds)));
        printf("  %-46s median %6.3f s  (runs %s)\n", "  processor time", medianOf(side.cpuSeconds),
               qPrintable(milliseconds(side.cpuSeconds)));
    }
    if (ok && !against.isEmpty())
        printf("  this build / the other: %.3f, in processor time %.3f\n",
               medianOf(sides[0].seconds) / medianOf(sides[2].seconds),
               medianOf(sides[0].cpuSeconds) / medianOf(sides[2].cpuSeconds));
    printf("load average at the end: %s\n", qPrintable(loadAverages()));
    QDir(source).removeRecursively();
    return ok ? 0 : 1;
}
