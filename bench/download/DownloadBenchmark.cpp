// How long a blob of 1 GiB takes to come from nginx on loopback, as the launcher fetches its patches and
// repair blobs (RetrieveFileJob, each part written at its place in the output file), next to curl fetching
// the same resources into files: the blob in one part, and in 8 parts (curl fetching the 8 parts side by
// side). Each side runs as a process of its own (download-job and curl), timed from its start to its end
// with the processor time it took; the steps are interleaved, each after a sync, with the output files
// removed in between, and the figures are medians of 5. Not a ctest test:
//
//     build/bench/download/download_benchmark [mebibytes, default 1024] [rounds, default 5]
//
// Needs nginx (Debian's nginx-light) and curl; the server is started with scripts/serve-update.sh.
#include "support/BenchTiming.h"
#include "support/RandomBytes.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <cstdio>

namespace
{
const QString script = QStringLiteral(SOURCE_DIR "/scripts/serve-update.sh");

bool writeFile(const QString& path, const char* data, qint64 size)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data, size) == size;
}

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

struct Figures
{
    QList<double> seconds;
    QList<double> cpuSeconds;
    QList<double> peakMiB;
    bool ok = true;

    void add(const TimedRun& run)
    {
        ok = ok && run.exitCode == 0;
        seconds.append(run.seconds);
        cpuSeconds.append(run.cpuSeconds);
        peakMiB.append(run.peakMiB);
    }
};

void print(const char* what, const Figures& figures, const Figures& anchor)
{
    if (!figures.ok) {
        std::printf("  %-30s failed\n", what);
        return;
    }
    std::printf("  %-30s %6.3f s (%s)  CPU %6.3f s  peak %6.0f MiB", what, medianOf(figures.seconds),
                qPrintable(secondsList(figures.seconds)), medianOf(figures.cpuSeconds), medianOf(figures.peakMiB));
    if (&figures != &anchor)
        std::printf("  %.2fx time, %.2fx CPU", medianOf(figures.seconds) / medianOf(anchor.seconds),
                    medianOf(figures.cpuSeconds) / medianOf(anchor.cpuSeconds));
    std::printf("\n");
}
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const qint64 mebibytes = argc > 1 ? QString::fromLocal8Bit(argv[1]).toLongLong() : 1024;
    const int rounds = argc > 2 ? QString::fromLocal8Bit(argv[2]).toInt() : 5;
    const qint64 size = mebibytes << 20;
    constexpr int parts = 8;

    QTemporaryDir work;
    const QString published = work.filePath("published");
    const QString out = work.filePath("out");
    QDir().mkpath(published + "/blobs");
    QDir().mkpath(out);
    {
        const QByteArray blob = randomBytes(size, 48);
        bool written = writeFile(published + "/blobs/single", blob.constData(), size);
        // Consecutive, nearly equal slices, as the update server stores a blob of several parts.
        for (int i = 0; i < parts; ++i) {
            const qint64 from = size * i / parts;
            const qint64 to = size * (i + 1) / parts;
            written = written &&
                      writeFile(published + "/blobs/eight_" + QString::number(i), blob.constData() + from, to - from);
        }
        if (!written) {
            std::fprintf(stderr, "cannot write the blobs in %s\n", qPrintable(published));
            return 1;
        }
    }
    const quint16 port = freePort();
    const QString serverWork = work.filePath("nginx");
    if (QProcess::execute("bash", {script, "start", published, QString::number(port), TEST_CA_DIR, serverWork}) != 0)
        return 1;
    const QString base = QString("https://127.0.0.1:%1/update/blobs/").arg(port);
    const QStringList curlStart = {"curl", "--silent", "--fail", "--http1.1", "--cacert", TEST_CA_DIR "/ca.pem"};

    QList<QPair<QString, QStringList>> steps;
    steps.append({"curl, 1 part", curlStart + QStringList{"--output", out + "/single", base + "single"}});
    steps.append({"RetrieveFileJob, 1 part",
                  {DOWNLOAD_JOB_BINARY, base + "single", "1", QString::number(size), out + "/single"}});
    QStringList curlParts = curlStart + QStringList{"--parallel", "--parallel-max", QString::number(parts)};
    for (int i = 0; i < parts; ++i)
        curlParts += {"--output", out + "/eight_" + QString::number(i), base + "eight_" + QString::number(i)};
    steps.append({"curl, 8 parts side by side", curlParts});
    steps.append(
        {"RetrieveFileJob, 8 parts",
         {DOWNLOAD_JOB_BINARY, base + "eight", QString::number(parts), QString::number(size), out + "/eight"}});

    // One round unmeasured, for the server's page cache.
    runTimed(steps[0].second);
    QList<Figures> figures(steps.size());
    for (int round = 0; round < rounds; ++round) {
        for (qsizetype i = 0; i < steps.size(); ++i) {
            figures[i].add(runTimed(steps[i].second));
            QDir(out).removeRecursively();
            QDir().mkpath(out);
        }
    }
    QProcess::execute("bash", {script, "stop", serverWork});

    std::printf("%lld MiB blob from nginx on loopback into a file, medians of %d (load %s):\n", (long long)mebibytes,
                rounds, qPrintable(loadAverages()));
    print(qPrintable(steps[0].first), figures[0], figures[0]);
    print(qPrintable(steps[1].first), figures[1], figures[0]);
    print(qPrintable(steps[2].first), figures[2], figures[2]);
    print(qPrintable(steps[3].first), figures[3], figures[2]);
    return 0;
}
