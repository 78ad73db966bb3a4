// A repair of many small files by the launcher's repair job, each in a process of its own (tests/tools/RepairJob.cpp),
// against the loopback HTTPS test server (update_server.py): files of 64 KiB, none of them installed, so every one
// is downloaded, decompressed and moved into place. Each repair-job binary given (say, one built from an earlier
// revision beside this one) repairs the same files in five interleaved rounds, each started after sync into an
// empty install; printed are, per binary, the medians of the repair's time, of the process's processor time (user
// and kernel, the whole run) and of its peak resident memory, with the runs they came from, the ratios of the
// medians to the first binary's (the anchor), and the load average.
//
// A program to run by hand, not a ctest test:
//     cmake --build build --target repair_benchmark repair-job
//     build/bench/repair/repair_benchmark [--files N, default 1500] <repair-job binary> [<repair-job binary> ...]
// Every binary has to trust this build's test CA (build/testca): copy it over the test CA of another build.

#include "support/BenchTiming.h"
#include "support/GameContent.h"
#include "support/RandomBytes.h"
#include "support/TestUpdateServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <cstdio>

namespace
{
// What a repair-job run printed: its repair's seconds and its peak in KiB; -1 each when it did not finish.
QPair<double, double> readOutcome(const QString& outputPath)
{
    QFile output(outputPath);
    if (!output.open(QIODevice::ReadOnly))
        return {-1, -1};
    const QString text = QString::fromUtf8(output.readAll());
    static const QRegularExpression outcome("^finished\nseconds ([0-9.]+)\npeak (\\d+)$",
                                            QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = outcome.match(text);
    if (!match.hasMatch())
        return {-1, -1};
    return {match.captured(1).toDouble(), match.captured(2).toDouble()};
}
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList arguments = app.arguments().mid(1);
    int files = 1500;
    if (arguments.size() >= 2 && arguments[0] == "--files") {
        files = arguments[1].toInt();
        arguments = arguments.mid(2);
    }
    if (arguments.isEmpty() || files < 1) {
        fprintf(stderr, "usage: repair_benchmark [--files N] <repair-job binary> [<repair-job binary> ...]\n");
        return 2;
    }

    TestUpdateServer server(TEST_CA_DIR);
    // The repair job asks where the launcher built for tests does; the port goes to the runs' environment.
    if (!server.start(TestUpdateServer::launcherPort())) {
        fprintf(stderr, "the test server did not start\n");
        return 1;
    }
    printf("publishing %d files of 64 KiB...\n", files);
    fflush(stdout);
    QJsonArray entries;
    for (int i = 0; i < files; ++i) {
        const QString path = QString("Pelwinter/Content/%1/file%2.pak").arg(i % 16).arg(i);
        entries.append(GameContent::publishFile(server, path, randomBytes(64 * 1024, quint32(i))));
    }
    QTemporaryDir work;
    const QString listPath = work.filePath("repair.json");
    QFile list(listPath);
    if (!list.open(QIODevice::WriteOnly) || list.write(QJsonDocument(entries).toJson()) < 0) {
        fprintf(stderr, "could not write %s\n", qPrintable(listPath));
        return 1;
    }
    list.close();

    QList<QList<double>> seconds(arguments.size());
    QList<QList<double>> cpuSeconds(arguments.size());
    QList<QList<double>> peaks(arguments.size());
    for (int round = 0; round < 5; ++round) {
        for (int b = 0; b < arguments.size(); ++b) {
            const QString install = work.filePath("install");
            QDir(install).removeRecursively();
            QDir().mkpath(install);
            const QString outputPath = work.filePath("output.txt");
            const TimedRun run = runTimed({arguments[b], install, listPath}, QString(), outputPath);
            const QPair<double, double> outcome = readOutcome(outputPath);
            if (outcome.first < 0) {
                fprintf(stderr, "%s did not repair the files; see its output:\n", qPrintable(arguments[b]));
                QFile output(outputPath);
                if (output.open(QIODevice::ReadOnly))
                    fprintf(stderr, "%s\n", output.readAll().right(4000).constData());
                return 1;
            }
            seconds[b].append(outcome.first);
            cpuSeconds[b].append(run.cpuSeconds);
            peaks[b].append(outcome.second / 1024.0);
        }
    }

    printf("repair of %d files of 64 KiB, medians of 5 interleaved runs, load %s\n", files, qPrintable(loadAverages()));
    for (int b = 0; b < arguments.size(); ++b) {
        printf("  %s\n    time %.2f s (%s), %.2fx the first\n    cpu %.2f s (%s), %.2fx the first\n"
               "    peak %.1f MiB (%s)\n",
               qPrintable(arguments[b]), medianOf(seconds[b]), qPrintable(secondsList(seconds[b])),
               medianOf(seconds[b]) / medianOf(seconds[0]), medianOf(cpuSeconds[b]),
               qPrintable(secondsList(cpuSeconds[b])), medianOf(cpuSeconds[b]) / medianOf(cpuSeconds[0]),
               medianOf(peaks[b]), qPrintable(secondsList(peaks[b])));
    }
    return 0;
}
