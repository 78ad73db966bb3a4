/*
 * Runs commands for the benchmarks and summarises their timings. startAfterSync flushes pending
 * writes, starts the caller's timer and forks a child that takes the extra environment, sends its
 * output to a file, changes folder and execs the command. runTimed reaps that child with wait4 to
 * read its exit code, peak memory and CPU time. The remaining helpers turn the timings and the
 * machine's load into text for reports.
 */
#include "BenchTiming.h"

#include <QElapsedTimer>
#include <QFile>
#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

pid_t startAfterSync(const QStringList& command, const QStringList& environment, const QString& folder,
                     const QString& outputPath, QElapsedTimer* timer)
{
    // Every string is converted before the fork, so the child only points into these arrays; argv
    // holds pointers into arguments and ends with the null execvp needs.
    QList<QByteArray> arguments;
    for (const QString& argument : command)
        arguments.append(argument.toLocal8Bit());
    QList<char*> argv;
    for (QByteArray& argument : arguments)
        argv.append(argument.data());
    argv.append(nullptr);
    QList<QByteArray> assignments;
    for (const QString& assignment : environment)
        assignments.append(assignment.toLocal8Bit());
    const QByteArray directory = folder.toLocal8Bit();
    const QByteArray output = outputPath.toLocal8Bit();

    // Output still buffered in stdout would be copied into the child and written twice, so it is
    // flushed before the fork; the timer starts before fork, so forking counts in the time.
    sync();
    fflush(stdout);
    timer->start();
    const pid_t child = fork();
    if (child == 0) {
        // putenv keeps the pointer it is given, which stays valid in the child's copy of this
        // frame until exec replaces it.
        for (QByteArray& assignment : assignments)
            putenv(assignment.data());
        // Standard output and standard error both go to this one file, emptied first.
        const int fd = open(output.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        // 126 when the folder can't be entered and 127 when exec fails, the codes shells use for
        // these cases.
        if (!directory.isEmpty() && chdir(directory.constData()) != 0)
            _exit(126);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return child;
}

TimedRun runTimed(const QStringList& command, const QString& folder, const QString& outputPath)
{
    QElapsedTimer timer;
    const pid_t child = startAfterSync(command, {}, folder, outputPath, &timer);
    TimedRun result;
    int status = 0;
    struct rusage usage = {};
    // wait4 reports usage for this child alone; ru_maxrss is in KiB, so 2048 gives 2.0 MiB.
    if (child > 0 && wait4(child, &status, 0, &usage) == child) {
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.peakMiB = double(usage.ru_maxrss) / 1024.0;
        // Seconds and microseconds are summed separately: user 1.5 s and system 0.75 s give 1 +
        // 1250000 / 1e6 = 2.25.
        result.cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                            double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    // Wall time is recorded even when the fork or the wait failed.
    result.seconds = double(timer.nsecsElapsed()) / 1e9;
    return result;
}

double medianOf(QList<double> values)
{
    // An empty list gives -1.
    if (values.isEmpty())
        return -1;
    std::sort(values.begin(), values.end());
    const qsizetype middle = values.size() / 2;
    // Sorted [1,2,3] has middle 1, giving 2; sorted [1,2,3,4] has middle 2, giving (2+3)/2 = 2.5.
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

QString secondsList(const QList<double>& values)
{
    QStringList texts;
    for (double value : values)
        texts.append(QString::number(value, 'f', 2));
    return texts.join(' ');
}

QString loadAverages()
{
    QFile file("/proc/loadavg");
    if (!file.open(QIODevice::ReadOnly))
        return "unknown";
    const QList<QByteArray> fields = file.readAll().split(' ');
    return fields.size() >= 3 ? QString("%1 %2 %3").arg(fields[0], fields[1], fields[2]) : QString("unknown");
}
