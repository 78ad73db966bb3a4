/*
 * Asks, once per user prefix, whether the other user can search every folder down to the temporary
 * folder, by running test -x as that user, and keeps the text answer for the rest of the process.
 */
#include "support/OtherUserReach.h"

#include <QDir>
#include <QHash>
#include <QProcess>

QString otherUserCantReachTemporaryFolder(const QStringList& userPrefix)
{
    static QHash<QStringList, QString> answers;
    const auto known = answers.constFind(userPrefix);
    if (known != answers.constEnd())
        return *known;

    const QString folder = QDir::tempPath();
    QProcess process;
    // access(2), which test -x calls, resolves the path with the user's own rights, every folder on the way.
    process.start(userPrefix.first(), userPrefix.mid(1) + QStringList{"test", "-x", folder});
    // A timeout, a crash or a non-zero exit all count as not reached, so a prefix that can't run
    // at all also yields a reason.
    const bool reached =
        process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    const QString answer = reached ? QString()
                                   : "the other user can't reach the temporary folder " + folder +
                                         " (a TMPDIR only its owner may enter): give others search permission on it "
                                         "or run with another TMPDIR";
    answers.insert(userPrefix, answer);
    return answer;
}
