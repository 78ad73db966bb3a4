// Runs one repair job of the launcher in a process of its own, so that what a repair alone costs in memory and
// time can be measured:
//
//     repair-job <install folder> <repair list>
//
// The repair list is a file holding a JSON array of the manifest entries of the files to repair. The blobs are
// asked for where the launcher built for tests asks (https://127.0.0.1:<PELWINTER_TEST_SERVER_PORT>/update); the
// test CA is trusted. Prints "finished" or "failed", then "seconds <s>", the time from the start of the repair to
// its outcome, "peak <KiB>", the process's peak resident memory (VmHWM), and "address space <KiB>", its peak address
// space (VmPeak), where every thread's stack and memory arena count whether used or not; the job's log lines go to
// standard error. Exits with 0 when every file was repaired.

#include "LauncherEnvironment.h"
#include "jobs/RepairInstallJob.h"
#include "support/PeakMemory.h"
#include "support/TestUpdateServer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QTimer>
#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace
{
// Each log line is one write() to standard error, as the launcher's log writer writes its lines, so that a test's
// fault module can take the run's steps from them (tests/support/preload/thread_faults.c).
void writeLine(QtMsgType, const QMessageLogContext&, const QString& message)
{
    const QByteArray line = message.toLocal8Bit() + '\n';
    qsizetype done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(STDERR_FILENO, line.constData() + done, size_t(line.size() - done));
        if (n <= 0 && errno != EINTR)
            return;
        done += n > 0 ? n : 0;
    }
}
} // namespace

int main(int argc, char** argv)
{
    qInstallMessageHandler(writeLine);
    // The event loop the launcher runs its downloads on.
    LauncherEnvironment::useQtsOwnEventLoop();
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments().mid(1);
    QFile list(arguments.value(1));
    if (arguments.size() != 2 || !list.open(QIODevice::ReadOnly) || !TestUpdateServer::trustTestCa(TEST_CA_DIR)) {
        fprintf(stderr, "usage: repair-job <install folder> <repair list>\n");
        return 2;
    }
    QNetworkAccessManager networkManager;
    RepairInstallJob job(&networkManager, arguments[0], QJsonDocument::fromJson(list.readAll()).array());

    int exitCode = 1;
    QElapsedTimer timer;
    QObject::connect(&job, &RepairInstallJob::finished, &app, [&] {
        printf("finished\n");
        exitCode = 0;
        app.quit();
    });
    QObject::connect(&job, &RepairInstallJob::failed, &app, [&] {
        printf("failed\n");
        app.quit();
    });
    // Started inside the event loop, so that an outcome that comes at once still ends it.
    QTimer::singleShot(0, &job, [&] {
        timer.start();
        job.go();
    });
    app.exec();
    printf("seconds %.3f\npeak %lld\naddress space %lld\n", timer.nsecsElapsed() / 1e9, (long long)peakResidentKiB(),
           (long long)peakAddressSpaceKiB());
    return exitCode;
}
