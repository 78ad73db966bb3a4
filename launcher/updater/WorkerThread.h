#pragma once

#include <QDebug>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QThread>

// Gives a job (hashing, patching) a thread of its own: the thread runs the job's go() and ends once
// the job has reported finished() or failed() (or finishedUnchanged(), for a job that has it), and then deletes the job
// and itself. Connect the job's signals before calling this, so that no outcome can come before someone listens.
//
// The system may refuse a new thread (a tight address-space limit, too many threads). Then the job
// never runs and never reports: the line "Couldn't start a thread for <what>." is logged, the job is
// deleted once control is back in the event loop, and false is returned, so that the caller goes on
// as it does when the job fails:
//
//     if (!startOnWorkerThread(job, "the patch"))
//         applyPatchJobFailed(index);
template <typename Job> bool startOnWorkerThread(Job* job, const QString& what)
{
    auto* thread = new QThread();
    // The job moves only to a thread that runs: one that was never started can't hand it back.
    thread->start();
    if (!thread->isRunning()) {
        qDebug().noquote() << "Couldn't start a thread for " + what + ".";
        delete thread;
        job->deleteLater();
        return false;
    }
    job->moveToThread(thread);
    QObject::connect(job, &Job::finished, thread, &QThread::quit);
    QObject::connect(job, &Job::failed, thread, &QThread::quit);
    if constexpr (requires { &Job::finishedUnchanged; })
        QObject::connect(job, &Job::finishedUnchanged, thread, &QThread::quit);
    QObject::connect(thread, &QThread::finished, job, &QObject::deleteLater);
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    QMetaObject::invokeMethod(job, &Job::go, Qt::QueuedConnection);
    return true;
}
