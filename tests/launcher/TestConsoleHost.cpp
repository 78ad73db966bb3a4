/*
 * Tests a console front end by capturing the exact bytes it writes to standard output, which is
 * pointed in turn at a file, at a pseudo-terminal of a set width, at a full pipe, and at a pipe
 * whose reader is gone. Data-driven rows pair a function of host calls with the byte string it
 * must produce. The capture helpers swap the STDOUT_FILENO descriptor with dup/dup2 and put it
 * back before returning, so the test framework's own output still reaches the real standard
 * output. The message handler and the SIGPIPE handler are installed only around the broken-pipe
 * test and restored after it.
 */
#include "BuildConfig.h"
#include "frontends/ConsoleHost.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryFile>
#include <QTest>
#include <QTimer>
#include <climits>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

using HostCalls = std::function<void(ConsoleHost&)>;
// Registers the std::function type so it can be a QTest data column and be fetched with QFETCH.
Q_DECLARE_METATYPE(HostCalls)

namespace
{
// The ANSI sequences the expected rows are built from: bold blue, bold magenta and reset.
const QByteArray esc("\x1b");
const QByteArray blue = esc + "[1;34m";
const QByteArray magenta = esc + "[1;35m";
const QByteArray reset = esc + "[0m";

// Runs the calls with the process's standard output redirected into a file and returns the
// bytes written, so the exact escape sequences, carriage returns and padding can be compared.
QByteArray captureStdout(const std::function<void()>& calls)
{
    QTemporaryFile capture;
    if (!capture.open())
        return "capture failed";
    // Flushes stdio before the swap so output buffered earlier is not written into the capture.
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    dup2(capture.handle(), STDOUT_FILENO);
    calls();
    // Flushes the host's buffered writes into the file before the descriptor is restored; without
    // this they would reach the real stdout.
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    // The duplicated descriptor shares the file's offset, which the writes moved to the end, so
    // reading starts only after rewinding.
    capture.seek(0);
    return capture.readAll();
}

// The same with standard output a terminal of the given width, in raw mode so that the bytes arrive
// untranslated.
QByteArray captureTerminal(int columns, const std::function<void()>& calls)
{
    winsize size = {};
    size.ws_row = 24;
    size.ws_col = ushort(columns);
    int master = -1;
    int slave = -1;
    // The window size given here is what the terminal reports as its width, so a width of 0 tests
    // a terminal that reports none.
    if (openpty(&master, &slave, nullptr, nullptr, &size) != 0)
        return "no terminal";
    termios raw = {};
    tcgetattr(slave, &raw);
    // Raw mode turns off output processing such as "\n" becoming "\r\n", so the bytes compare
    // exactly.
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    const int saved = dup(STDOUT_FILENO);
    dup2(slave, STDOUT_FILENO);
    calls();
    dup2(saved, STDOUT_FILENO);
    close(saved);
    // Closes the slave once the calls return, so the master sees no further writes.
    close(slave);
    QByteArray written;
    pollfd in = {master, POLLIN, 0};
    char buffer[4096];
    // Reads in chunks for as long as data keeps arriving within 100 ms; after a quiet 100 ms, or a
    // failed read, the capture is complete.
    while (poll(&in, 1, 100) > 0 && (in.revents & POLLIN)) {
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0)
            break;
        written.append(buffer, n);
    }
    close(master);
    return written;
}

// Standard output a pipe of the smallest size, full: nothing written to it fits until it is drained.
struct FullPipe
{
    FullPipe()
    {
        if (pipe(ends) != 0)
            return;
        // Shrinks the pipe to 4096 bytes, so a single write of filler is enough to fill it.
        fcntl(ends[1], F_SETPIPE_SZ, 4096);
        // Non-blocking only while filling: once the pipe is full, the write fails instead of
        // hanging, and the loop ends.
        fcntl(ends[1], F_SETFL, O_NONBLOCK);
        const QByteArray filler(4096, 'x');
        while (write(ends[1], filler.constData(), size_t(filler.size())) > 0) {
        }
        // The launcher's standard output is never made non-blocking by it; it must cope with a blocking one.
        fcntl(ends[1], F_SETFL, 0);
        // Kept so the destructor can put the real standard output back.
        saved = dup(STDOUT_FILENO);
        dup2(ends[1], STDOUT_FILENO);
    }
    ~FullPipe()
    {
        dup2(saved, STDOUT_FILENO);
        close(saved);
        close(ends[0]);
        close(ends[1]);
    }
    // Reads everything the pipe holds.
    QByteArray drain()
    {
        QByteArray all;
        pollfd in = {ends[0], POLLIN, 0};
        char buffer[4096];
        // A timeout of 0 returns only what is already buffered and never waits for more.
        while (poll(&in, 1, 0) > 0) {
            const ssize_t n = read(ends[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            all.append(buffer, n);
        }
        return all;
    }
    int ends[2] = {-1, -1};
    int saved = -1;
};

// Set only while a test records; when null, messages are dropped.
QStringList* recordedMessages = nullptr;
void recordMessage(QtMsgType, const QMessageLogContext&, const QString& message)
{
    if (recordedMessages)
        recordedMessages->append(message);
}
// A handler that does nothing, installed in place of SIGPIPE's default action, makes a write to a
// pipe with no reader fail with EPIPE instead of ending the process.
void ignorePipeSignal(int) {}
} // namespace

class TestConsoleHost : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void writesExactBytes_data();
    void writesExactBytes();
    void doneAndFailureEndTheEventLoop();
    void cutsRedrawsToTheTerminal_data();
    void cutsRedrawsToTheTerminal();
    void dropsWhatAFullPipeCantTake();
    void goesSilentOnceTheReaderHasGone();
};

void TestConsoleHost::initTestCase()
{
    // The host creates an Updater, which composes paths under the data directory.
    qputenv("XDG_DATA_HOME", QDir::tempPath().toUtf8() + "/console-host-test");
}

void TestConsoleHost::writesExactBytes_data()
{
    QTest::addColumn<HostCalls>("calls");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("start-up labels print nothing") << HostCalls([](ConsoleHost& h) {
        h.updateProgressBar1("INITIALIZING");
        h.updateProgressBar2("...");
        h.updateInfoText("", "Hold on...");
    }) << QByteArray();
    QTest::newRow("value 2 label and no info text print nothing")
        << HostCalls([](ConsoleHost& h) { h.updateProgressBar1("A %p", 1, 2); }) << QByteArray();
    // With value 2 and info text, the label is drawn but the second bar's "..." adds nothing.
    QTest::newRow("value 2 label with info text shows no second value") << HostCalls([](ConsoleHost& h) {
        h.updateProgressBar1("WAITING", 0, 2);
        h.updateProgressBar2("...");
        h.updateInfoText("", "Hold on...");
    }) << blue + "WAITING" + reset + " | Hold on...";
    // 28 rather than 29: 29 divided by 100 and then multiplied by 100 comes out just under 29 in
    // double arithmetic and is cut to 28; 57 gives 56 the same way, in both %p.
    QTest::newRow("percentage divides before it multiplies, in every %p")
        << HostCalls([](ConsoleHost& h) {
               h.updateProgressBar1("D %p%", 29, 100);
               h.updateProgressBar2("I %p/%p", 57, 100);
               h.updateInfoText("1 MiB/s", "2 seconds remaining...");
           })
        << blue + "D 28%, " + magenta + "I 56/56" + "\r" + blue + "D 28%, " + magenta + "I 56/56" + reset +
               " | 1 MiB/s (2 seconds remaining...)";
    // The first line shows 13 columns of label and the second 5, so 8 spaces blank the rest.
    QTest::newRow("shorter line blanks the rest of the longer one") << HostCalls([](ConsoleHost& h) {
        h.updateInfoText("info", "");
        h.updateProgressBar1("A LONG FORMAT", 0, 2);
        h.updateProgressBar1("SHORT", 0, 2);
    }) << blue + "A LONG FORMAT" + reset + " | info" + "\r" + blue + "SHORT" + reset + " | info" + QByteArray(8, ' ');
    QTest::newRow("empty info lines keep the previous text") << HostCalls([](ConsoleHost& h) {
        h.updateProgressBar1("X", 0, 2);
        h.updateInfoText("kept", "");
        h.updateInfoText("", "");
    }) << blue + "X" + reset + " | kept" + "\r" + blue + "X" + reset + " | kept";
    QTest::newRow("only the second info line") << HostCalls([](ConsoleHost& h) {
        h.updateProgressBar1("X", 0, 2);
        h.updateInfoText("", "second");
    }) << blue + "X" + reset + " | second";
    QTest::newRow("failure ends the status line first")
        << HostCalls([](ConsoleHost& h) {
               h.updateProgressBar1("P", 0, 2);
               h.updateInfoText("i", "");
               h.updateFailed("boom", "Launch Failed!");
           })
        << blue + "P" + reset + " | i" + "\n" + esc + "[1;37;41m" + "Launch Failed!" + reset + " " + esc + "[1;31m" +
               "boom" + reset + "\n";
    QTest::newRow("failure title defaults to Update Failed!")
        << HostCalls([](ConsoleHost& h) { h.updateFailed("x"); })
        << esc + "[1;37;41m" + "Update Failed!" + reset + " " + esc + "[1;31m" + "x" + reset + "\n";
    QTest::newRow("done line") << HostCalls([](ConsoleHost& h) { h.updateDone(); })
                               << esc + "[1;37;42m" + "All done!" + reset + "\n";
    // Shared by two rows: inside the event loop the failure line ends everything, while before it
    // every later call still prints, for example "P 25" from 1 of 4.
    const HostCalls failureThenMore = [](ConsoleHost& h) {
        h.updateFailed("x");
        h.updateProgressBar1("P %p", 1, 4);
        h.updateInfoText("late", "");
        h.updateConsole("late line");
        h.popup("Title", "late popup");
        h.updateDone();
    };
    QTest::newRow("nothing follows the final line") << HostCalls([failureThenMore](ConsoleHost& h) {
        // Inside the event loop, where the final line's quit ends the run.
        QTimer::singleShot(0, &h, [&h, failureThenMore] { failureThenMore(h); });
        // Returns only because the failure line quits the loop; if it did not, this row would
        // never end.
        QCoreApplication::exec();
    }) << esc + "[1;37;41m" + "Update Failed!" + reset + " " + esc + "[1;31m" + "x" + reset + "\n";
    // A failure that go() reports before the event loop runs can't quit it: the run goes on, and the
    // console shows what it did and how it ended.
    QTest::newRow("a final line before the event loop runs ends nothing")
        << failureThenMore
        << esc + "[1;37;41m" + "Update Failed!" + reset + " " + esc + "[1;31m" + "x" + reset + "\n" + blue + "P 25" +
               reset + " | late" + "\n" + "late line\n" + "late popup\n" + esc + "[1;37;42m" + "All done!" + reset +
               "\n";
    QTest::newRow("popup writes only its text")
        << HostCalls([](ConsoleHost& h) { h.popup("Title", "Some text"); }) << QByteArray("Some text\n");
    // The permanent line ends the status line with "\n", so the next status line starts without
    // "\r".
    QTest::newRow("permanent line after a status line starts a fresh one") << HostCalls([](ConsoleHost& h) {
        h.updateInfoText("a long info text", "");
        h.updateProgressBar1("P", 0, 2);
        h.updateConsole("heading");
        h.updateProgressBar1("Q", 0, 2);
    }) << blue + "P" + reset + " | a long info text" + "\n" + "heading\n" + blue + "Q" + reset + " | a long info text";
    QTest::newRow("maximum 0 shows 0 percent") << HostCalls([](ConsoleHost& h) {
        h.updateInfoText("i", "");
        h.updateProgressBar1("Z %p%", 5, 0);
    }) << blue + "Z 0%" + reset + " | i";
    QTest::newRow("negative maximum shows 0 percent") << HostCalls([](ConsoleHost& h) {
        h.updateInfoText("i", "");
        h.updateProgressBar1("N %p%", 5, -3);
    }) << blue + "N 0%" + reset + " | i";
    QTest::newRow("progress beyond the maximum goes above 100") << HostCalls([](ConsoleHost& h) {
        h.updateInfoText("i", "");
        h.updateProgressBar1("%p", 150, 100);
    }) << blue + "150" + reset + " | i";
    // LLONG_MAX over 2 is far beyond int, and the shown value is clamped to INT_MAX.
    QTest::newRow("ratio beyond the int range is clamped") << HostCalls([](ConsoleHost& h) {
        h.updateInfoText("i", "");
        h.updateProgressBar1("%p", LLONG_MAX, 2);
    }) << blue + "2147483647" + reset + " | i";
    // "ééé" is three text units but six UTF-8 bytes; the shorter "e" is padded by 3 − 1 = 2
    // spaces, not 5.
    QTest::newRow("length counts text units, not bytes") << HostCalls([](ConsoleHost& h) {
        h.updateInfoText("i", "");
        h.updateProgressBar1("\u00e9\u00e9\u00e9", 0, 2);
        h.updateProgressBar1("e", 0, 2);
    }) << blue + "\xc3\xa9\xc3\xa9\xc3\xa9" + reset + " | i" + "\r" + blue + "e" + reset + " | i" + "  ";
}

void TestConsoleHost::writesExactBytes()
{
    QFETCH(HostCalls, calls);
    QFETCH(QByteArray, expected);
    // Built before the capture starts, so only the bytes of the row's calls are compared.
    ConsoleHost host("launcher", "main", "main", {}, false, false);
    const QByteArray written = captureStdout([&] { calls(host); });
    QCOMPARE(written, expected);
}

// Each exec() must return 0, which shows that both updateDone and updateFailed quit the loop, one
// after the other, on the same host.
void TestConsoleHost::doneAndFailureEndTheEventLoop()
{
    ConsoleHost host("launcher", "main", "main", {}, false, false);
    captureStdout([&] {
        QTimer::singleShot(0, &host, [&] { host.updateDone(); });
        QCOMPARE(QCoreApplication::exec(), 0);
        QTimer::singleShot(0, &host, [&] { host.updateFailed("e", "t"); });
        QCOMPARE(QCoreApplication::exec(), 0);
    });
}

void TestConsoleHost::cutsRedrawsToTheTerminal_data()
{
    QTest::addColumn<int>("columns");
    QTest::addColumn<HostCalls>("calls");
    QTest::addColumn<QByteArray>("expected");

    const HostCalls twoValues = [](ConsoleHost& h) {
        h.updateProgressBar1("D %p%", 29, 100);
        h.updateProgressBar2("I %p/%p", 57, 100);
        h.updateInfoText("1 MiB/s", "2 seconds remaining...");
    };
    // The file output becomes the expected bytes for a wide terminal and for one with no width, so
    // having room changes nothing.
    const QByteArray twoValuesInAFile = captureStdout([&] {
        ConsoleHost host("launcher", "main", "main", {}, false, false);
        twoValues(host);
    });
    QTest::newRow("wide terminal: the bytes a file gets") << 200 << twoValues << twoValuesInAFile;
    QTest::newRow("terminal that gives no width: the bytes a file gets") << 0 << twoValues << twoValuesInAFile;
    // At width 20 a line is cut at 19 columns: "DOWNLOADING MANIFES" is 19 characters, and the
    // reset still follows.
    QTest::newRow("cut one column short of the width, every escape sequence kept")
        << 20 << HostCalls([](ConsoleHost& h) {
               h.updateInfoText("1 MiB/s", "");
               h.updateProgressBar1("DOWNLOADING MANIFEST (%p%)", 1, 2);
           })
        << blue + "DOWNLOADING MANIFES" + reset;
    // The first line, "A LONG FORMAT HERE | i" (22 columns), is cut to 19. "S | i" is 5 columns,
    // so 19 − 5 = 14 spaces of padding.
    QTest::newRow("padding cut with the line") << 20 << HostCalls([](ConsoleHost& h) {
        h.updateInfoText("i", "");
        h.updateProgressBar1("A LONG FORMAT HERE", 0, 2);
        h.updateProgressBar1("S", 0, 2);
    }) << blue + "A LONG FORMAT HERE" + reset + " " + "\r" + blue + "S" + reset + " | i" + QByteArray(14, ' ');
    // Width 6 leaves 5 columns. Each character above 16 bits is a surrogate pair in QString but
    // counts as one column, so 5 whole characters are kept.
    QTest::newRow("a character beyond 16 bits counts once and is never split") << 6 << HostCalls([](ConsoleHost& h) {
        h.updateInfoText("i", "");
        h.updateProgressBar1(QString::fromUtf8("\xf0\x9d\x84\x9e").repeated(8), 0, 2);
    }) << blue + QByteArray("\xf0\x9d\x84\x9e").repeated(5) + reset;
    // The redraw is cut to 19 columns before its "\n", while the permanent line is written whole.
    QTest::newRow("permanent lines are written whole") << 20 << HostCalls([](ConsoleHost& h) {
        h.updateInfoText("i", "");
        h.updateProgressBar1("A LONG FORMAT HERE AND MORE", 0, 2);
        h.updateConsole("a permanent line of more than twenty columns");
    }) << blue + "A LONG FORMAT HERE " + reset + "\n" + "a permanent line of more than twenty columns\n";
}

void TestConsoleHost::cutsRedrawsToTheTerminal()
{
    QFETCH(int, columns);
    QFETCH(HostCalls, calls);
    QFETCH(QByteArray, expected);
    ConsoleHost host("launcher", "main", "main", {}, false, false);
    const QByteArray written = captureTerminal(columns, [&] { calls(host); });
    QCOMPARE(written, expected);
}

void TestConsoleHost::dropsWhatAFullPipeCantTake()
{
    ConsoleHost host("launcher", "main", "main", {}, false, false);
    // Declared after the host, so it is destroyed first and the real stdout is back before the
    // host goes away.
    FullPipe pipe;
    QElapsedTimer clock;
    clock.start();
    host.updateInfoText("i", "");
    host.updateProgressBar1("P", 0, 2);
    const qint64 redraw = clock.restart();
    host.updateConsole("a permanent line");
    const qint64 permanent = clock.elapsed();
    const int wait = BuildConfig::retryPolicy().consoleWriteWaitMSecs;
    // A redraw into the full pipe must return well within the wait, while the permanent line waits
    // about the configured time and then gives up.
    QVERIFY2(redraw < wait / 2, qPrintable(QString::number(redraw)));
    QVERIFY2(permanent >= wait - 5 && permanent < wait + 500, qPrintable(QString::number(permanent)));

    // Neither reached the pipe, and the next redraw starts the status line afresh.
    QCOMPARE(pipe.drain(), QByteArray(4096, 'x'));
    // Writes only after the drain has freed room. "Q" arrives whole with no leading "\r" because
    // the dropped writes left no status line to redraw.
    host.updateProgressBar1("Q", 0, 2);
    QCOMPARE(pipe.drain(), blue + "Q" + reset + " | i");
}

void TestConsoleHost::goesSilentOnceTheReaderHasGone()
{
    struct sigaction handled = {};
    handled.sa_handler = ignorePipeSignal;
    struct sigaction previous = {};
    // Without this, the first write into the pipe with no reader would end the test process.
    sigaction(SIGPIPE, &handled, &previous);
    QStringList messages;
    recordedMessages = &messages;
    const QtMessageHandler previousHandler = qInstallMessageHandler(recordMessage);

    ConsoleHost host("launcher", "main", "main", {}, false, false);
    int ends[2];
    QCOMPARE(pipe(ends), 0);
    // Closing the read end first means every write to the pipe fails.
    close(ends[0]);
    const int saved = dup(STDOUT_FILENO);
    dup2(ends[1], STDOUT_FILENO);
    host.updateConsole("first");
    host.updateInfoText("i", "");
    host.updateProgressBar1("P", 0, 2);
    host.updateConsole("second");
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(ends[1]);

    qInstallMessageHandler(previousHandler);
    recordedMessages = nullptr;
    sigaction(SIGPIPE, &previous, nullptr);
    // Four writes that all fail still produce exactly one message, so after the first failure the
    // host writes nothing more and reports nothing more.
    QCOMPARE(messages, QStringList{R"(Standard output failed: "Broken pipe" - nothing more is shown on the console.)"});
}

// Provides the QCoreApplication that the timers and exec() calls need.
QTEST_GUILESS_MAIN(TestConsoleHost)
#include "TestConsoleHost.moc"
