/*
 * Gives each launcher run a private data folder, home and TMPDIR made by this object.
 * environment() lays the sandbox variables and then the caller's extras over this process's
 * environment, and start and run launch a binary with it from the sandbox root. run also enforces
 * a timeout and collects outputs and the log's tail, which ending() trims into a failure message;
 * logMessages strips the log's line prefixes so tests can match messages.
 */
#include "LauncherSandbox.h"

#include "TestUpdateServer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <cstring>

// The data and home folders are made inside the main temporary folder; temp takes the tmpfs
// template.
LauncherSandbox::LauncherSandbox() : temp(keyFileTemplate())
{
    for (const char* sub : {"data", "home"})
        QDir(dir.path()).mkpath(sub);
}

QString LauncherSandbox::keyFileTemplate()
{
    const QFileInfo shm("/dev/shm");
    // QTemporaryDir replaces the XXXXXX with unique characters.
    return shm.isDir() && shm.isWritable() ? QStringLiteral("/dev/shm/pelwinter-tmp-XXXXXX")
                                           : QDir::tempPath() + "/pelwinter-tmp-XXXXXX";
}

bool LauncherSandbox::isValid() const
{
    return dir.isValid() && temp.isValid();
}

QString LauncherSandbox::root() const
{
    return dir.path();
}

QString LauncherSandbox::dataDir() const
{
    return dir.path() + "/data";
}

QString LauncherSandbox::tempDir() const
{
    return temp.path();
}

QString LauncherSandbox::installsDir() const
{
    return dataDir() + "/pelwinter-launcher/pelwinter-installs";
}

QString LauncherSandbox::installDir(const QString& profile) const
{
    return installsDir() + "/" + profile;
}

QString LauncherSandbox::logPath() const
{
    return dataDir() + "/pelwinter-launcher/pelwinter-launcher.log";
}

QString LauncherSandbox::readLog() const
{
    QFile file(logPath());
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

QStringList LauncherSandbox::logMessages() const
{
    // Removes only a prefix at the line's start, such as "[0x7f3a |12:34:56.789] ".
    static const QRegularExpression prefix("^\\[0x[0-9a-f]+ *\\|\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d\\] ");
    QStringList lines = readLog().split('\n');
    // The log's final newline leaves an empty last piece, which is dropped; a missing log splits
    // into one empty piece and so gives no lines.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    for (QString& line : lines)
        line.remove(prefix);
    return lines;
}

QProcessEnvironment LauncherSandbox::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_DATA_HOME", dataDir());
    env.insert("HOME", dir.path() + "/home");
    env.insert("TMPDIR", tempDir());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    // The launcher asks this program's own port, where its server runs or nothing answers.
    env.insert(TEST_SERVER_PORT_VARIABLE, QString::number(TestUpdateServer::launcherPort()));
    // The extras come last, so they override the sandbox's own variables; an extra set to "" stays
    // present with an empty value.
    for (const QString& name : extra.keys())
        env.insert(name, extra.value(name));
    return env;
}

void LauncherSandbox::start(QProcess& process, const QString& binary, const QStringList& arguments) const
{
    process.setProcessEnvironment(environment());
    process.setWorkingDirectory(dir.path());
    process.start(binary, arguments);
}

LauncherSandbox::Result LauncherSandbox::run(const QString& binary, const QStringList& arguments,
                                             int timeoutMSecs) const
{
    Result result;
    QProcess process;
    start(process, binary, arguments);
    // A binary that can't be started leaves the defaults: not finished, pid 0, exit code -1.
    if (!process.waitForStarted())
        return result;
    result.pid = process.processId();
    result.finished = process.waitForFinished(timeoutMSecs);
    // After a timeout the process is killed and reaped, so nothing outlives the test.
    if (!result.finished) {
        result.timedOut = true;
        process.kill();
        process.waitForFinished();
    }
    result.exitCode = process.exitCode();
    result.exitStatus = process.exitStatus();
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    // Keeps the log's last 1000 characters.
    result.logEnd = readLog().right(1000);
    return result;
}

QByteArray LauncherSandbox::Result::ending() const
{
    // QTest cuts a failure's message at about a thousand characters: the ends of each part.
    QString status;
    // For a crash, exitCode is read as the signal number and strsignal names it.
    if (timedOut)
        status = "killed at the time-out";
    else if (exitStatus == QProcess::CrashExit)
        status = QString("ended by signal %1 (%2)").arg(exitCode).arg(QString::fromUtf8(strsignal(exitCode)));
    else
        status = QString("exited with code %1").arg(exitCode);
    // 200 characters of standard error, 450 of the log and 150 of standard output fit under
    // QTest's limit together with the labels.
    return QString("the launcher %1; standard error ends: %2\n--- the log ends:\n%3\n--- standard output ends: %4")
        .arg(status, QString::fromLocal8Bit(err.right(200)), logEnd.right(450), QString::fromLocal8Bit(out.right(150)))
        .toUtf8();
}

void LauncherSandbox::setEnv(const QString& name, const QString& value)
{
    // A later value for the same name replaces the earlier one.
    extra.insert(name, value);
}

bool LauncherSandbox::containsInOrder(const QStringList& lines, const QStringList& wanted)
{
    // Lines [a,b,c] with wanted [b,c] fail at start 0 and match at start 1. An empty wanted
    // matches at start 0, even when lines is empty.
    for (int start = 0; start + wanted.size() <= lines.size(); ++start) {
        if (lines.mid(start, wanted.size()) == wanted)
            return true;
    }
    return false;
}
