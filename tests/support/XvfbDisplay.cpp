/*
 * Starts Xvfb with -displayfd so the server picks its own free display, reads the number it
 * prints, and keeps the process for the object's lifetime. tool runs X clients with DISPLAY set to
 * that name, and waitForWindow polls xdotool until a matching window appears. name is set only
 * after start succeeds. The destructor asks the server to end and kills it after 3 s.
 */
#include "XvfbDisplay.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

bool XvfbDisplay::start(QSize screen)
{
    const QString xvfb = QStandardPaths::findExecutable("Xvfb");
    if (xvfb.isEmpty())
        return false;
    // -displayfd picks a free display and writes its number on the given descriptor (stdout).
    server.start(xvfb, {"-displayfd", "1", "-screen", "0", QString("%1x%2x24").arg(screen.width()).arg(screen.height()),
                        "-nolisten", "tcp", "-noreset"});
    if (!server.waitForStarted(5000))
        return false;
    QByteArray out;
    QElapsedTimer clock;
    clock.start();
    while (!out.contains('\n') && clock.elapsed() < 10000 && server.state() == QProcess::Running) {
        server.waitForReadyRead(200);
        out += server.readAllStandardOutput();
    }
    bool ok = false;
    // A first line such as "99\n" trims to 99 and gives ":99"; a timeout or an early exit leaves
    // no digits, and start returns false.
    const int number = out.trimmed().toInt(&ok);
    if (!ok)
        return false;
    name = ":" + QString::number(number);
    return true;
}

XvfbDisplay::~XvfbDisplay()
{
    if (server.state() != QProcess::NotRunning) {
        server.terminate();
        if (!server.waitForFinished(3000))
            server.kill();
        server.waitForFinished(3000);
    }
}

QByteArray XvfbDisplay::tool(const QString& program, const QStringList& arguments, int timeoutMSecs)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", name);
    process.setProcessEnvironment(env);
    process.start(program, arguments);
    if (!process.waitForFinished(timeoutMSecs)) {
        process.kill();
        process.waitForFinished(1000);
        return {};
    }
    return process.readAllStandardOutput();
}

QString XvfbDisplay::waitForWindow(const QString& title, int timeoutMSecs)
{
    QElapsedTimer clock;
    clock.start();
    do {
        const QByteArray ids =
            tool("xdotool", {"search", "--onlyvisible", "--name", "^" + QRegularExpression::escape(title) + "$"});
        if (!ids.trimmed().isEmpty())
            return QString::fromLatin1(ids.trimmed().split('\n').first());
        // qWait keeps the event loop running between polls, and the body runs at least once even
        // with a zero timeout.
        QTest::qWait(100);
    } while (clock.elapsed() < timeoutMSecs);
    return {};
}
