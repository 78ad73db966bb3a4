#include "LauncherEnvironment.h"
#include "updater/BackgroundWork.h"
#include "updater/Updater.h"

#include <QDebug>
#include <QFile>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <spawn.h>
#include <unistd.h>
#include <vector>

namespace
{
// The program's path and its arguments as the NUL-terminated argument vector exec and posix_spawn take,
// with the bytes it points into.
struct ArgumentVector
{
    QByteArrayList bytes;
    std::vector<char*> argv;

    ArgumentVector(const QString& program, const QStringList& arguments)
    {
        bytes.reserve(arguments.size() + 1);
        bytes.append(QFile::encodeName(program));
        for (const QString& argument : arguments)
            bytes.append(argument.toUtf8());
        argv.reserve(bytes.size() + 1);
        for (QByteArray& item : bytes)
            argv.push_back(item.data());
        argv.push_back(nullptr);
    }
};

// Starts the game in a session of its own, so that it outlives the launcher and no signal meant for
// the launcher's terminal or process group reaches it, with the launcher's environment and working
// directory. posix_spawn shares the launcher's memory until the exec rather than copying its page
// tables as fork would, which for a launcher of some hundred MiB takes tens of milliseconds; it
// reports an exec that failed (no such file, not executable) as its result. SIGPIPE goes back to its
// default: Qt's socket engine ignores it, and an ignored signal would stay ignored in the game. Every
// signal is unblocked in the game whatever this thread blocks.
bool startDetached(const QString& executablePath, const QStringList& arguments)
{
    ArgumentVector command(executablePath, arguments);
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0)
        return false;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t unblocked;
    sigemptyset(&unblocked);
    pid_t pid = 0;
    const bool started = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF |
                                                                   POSIX_SPAWN_SETSIGMASK) == 0 &&
                         posix_spawnattr_setsigdefault(&attributes, &defaults) == 0 &&
                         posix_spawnattr_setsigmask(&attributes, &unblocked) == 0 &&
                         posix_spawn(&pid, command.argv[0], nullptr, &attributes, command.argv.data(),
                                     LauncherEnvironment::forChildren().data()) == 0;
    posix_spawnattr_destroy(&attributes);
    return started;
}
} // namespace

void Updater::launchGame(QString failureText)
{
    qDebug() << "Trying to launch Pelwinter.";
    emit updateProgressBar1("LAUNCHING PELWINTER");
    emit updateProgressBar2("");
    emit updateInfoText("", "");

    const QString baseName = server ? "PelwinterServer" : "Pelwinter";
    const QString executableName = baseName + "-" + binariesPlatformName() + "-Shipping" + executableSuffix();
    const QString executablePath =
        installDirPath() + "/Pelwinter/Binaries/" + binariesPlatformName() + "/" + executableName;
    qDebug() << "Attempting to run:" << executablePath << "with arguments:" << launchArguments;

    if (!QFile::exists(executablePath)) {
        qDebug() << "Target executable does not exist.";
    } else if (server) {
        // The dedicated server takes over this process (same id, environment and streams), so
        // server hosts can supervise it as if they had started it themselves.
        ArgumentVector command(executablePath, launchArguments);
        // Qt's socket engine sets SIGPIPE to SIG_IGN at its first write, and an ignored signal would stay
        // ignored in the server; a handled one is reset by exec. The launcher's own handler goes back in
        // place should exec fail.
        // The server takes the process over: whatever the run left to finish in the background ends first.
        BackgroundWork::waitForAll();
        struct sigaction pipeAction = {};
        struct sigaction launcherAction = {};
        pipeAction.sa_handler = SIG_DFL;
        sigemptyset(&pipeAction.sa_mask);
        sigaction(SIGPIPE, &pipeAction, &launcherAction);
        execvpe(command.argv[0], command.argv.data(), LauncherEnvironment::forChildren().data());
        const int error = errno;
        sigaction(SIGPIPE, &launcherAction, nullptr);
        errno = error;
        qDebug() << "Error:" << QString::fromLocal8Bit(std::strerror(errno));
        qDebug() << "Failed to create process.";
    } else if (startDetached(executablePath, launchArguments)) {
        qDebug() << "Pelwinter launched successfully.";
        emit updateDone();
        return;
    } else {
        qDebug() << "Failed to create process.";
    }

    qDebug() << "Failed to launch Pelwinter.";
    emit updateFailed(failureText, "Launch Failed!");
}
