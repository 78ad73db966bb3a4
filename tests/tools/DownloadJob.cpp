// Runs one download job of the launcher in a process of its own, so that what the download alone costs in
// memory can be measured:
//
//     download-job [--manifest [--records]] <url> <parts> <size> [<output file> [<waiting memory limit in bytes>]]
//
// Trusts the test CA, and waits and retries as the launcher that players run does. Without an output file
// the resource is kept in memory. Prints "downloaded <bytes>" or "failed", then "peak <KiB>", the process's
// peak resident memory (VmHWM), and "address space <KiB>", its peak address space (VmPeak); the job's log
// lines go to standard error. Exits with 0 when the resource was downloaded. With --manifest the job is the
// manifest's, which parses what it downloads: it prints "parsed <keys>" (of the document's root) instead of
// "downloaded", and exits with 0 once the manifest is parsed. With --records as well, a branch manifest is
// read as the launcher reads it on its everyday road, into records (printing "parsed <files>") when the
// records reader takes it.

#include "LauncherEnvironment.h"
#include "jobs/CompactDocuments.h"
#include "jobs/RetrieveFileJob.h"
#include "jobs/RetrieveManifestJob.h"
#include "support/PeakMemory.h"
#include "support/TestUpdateServer.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QTimer>
#include <cstdio>
#include <memory>

int main(int argc, char** argv)
{
    // The event loop the launcher runs its downloads on.
    LauncherEnvironment::useQtsOwnEventLoop();
    QCoreApplication app(argc, argv);
    QStringList arguments = app.arguments().mid(1);
    const bool manifest = arguments.value(0) == "--manifest";
    if (manifest)
        arguments.removeFirst();
    const bool records = manifest && arguments.value(0) == "--records";
    if (records)
        arguments.removeFirst();
    if (arguments.size() < 3 || !TestUpdateServer::trustTestCa(TEST_CA_DIR)) {
        fprintf(stderr,
                "usage: download-job [--manifest [--records]] <url> <parts> <size> [<output file> [<waiting memory "
                "limit>]]\n");
        return 2;
    }
    QNetworkAccessManager networkManager;
    std::unique_ptr<RetrieveFileJob> job;
    if (manifest)
        job = std::make_unique<RetrieveManifestJob>(&networkManager, arguments[0], "Manifest", arguments[1].toInt(),
                                                    arguments[2].toLongLong(), nullptr);
    else
        job = std::make_unique<RetrieveFileJob>(&networkManager, arguments[0], "Download", arguments[1].toInt(),
                                                arguments[2].toLongLong(), nullptr);
    if (arguments.size() > 3)
        job->setOutputFile(arguments[3]);
    if (arguments.size() > 4)
        job->setWaitingMemoryLimit(arguments[4].toLongLong());

    int exitCode = 1;
    if (records) {
        static_cast<RetrieveManifestJob*>(job.get())->readAsRecords();
        QObject::connect(static_cast<RetrieveManifestJob*>(job.get()), &RetrieveManifestJob::manifestRead, &app,
                         [&](const std::shared_ptr<const CompactBranchManifest>& read) {
                             printf("parsed %lld\n", (long long)read->files->size());
                             exitCode = 0;
                             app.quit();
                         });
    }
    if (manifest) {
        QObject::connect(static_cast<RetrieveManifestJob*>(job.get()), &RetrieveManifestJob::manifestFinished, &app,
                         [&](const QJsonObject& document) {
                             printf("parsed %lld\n", (long long)document.size());
                             exitCode = 0;
                             app.quit();
                         });
    } else {
        QObject::connect(job.get(), &RetrieveFileJob::downloaded, &app, [&](const QByteArray& file) {
            printf("downloaded %lld\n", (long long)file.size());
            exitCode = 0;
            app.quit();
        });
    }
    QObject::connect(job.get(), &RetrieveFileJob::failed, &app, [&] {
        printf("failed\n");
        app.quit();
    });
    // Started inside the event loop, so that an outcome that comes at once still ends it.
    QTimer::singleShot(0, job.get(), &RetrieveFileJob::go);
    app.exec();
    printf("peak %lld\naddress space %lld\n", (long long)peakResidentKiB(), (long long)peakAddressSpaceKiB());
    return exitCode;
}
