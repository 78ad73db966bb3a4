/*
 * Runs a Python HTTPS server as a child process and talks to it only through files: served content
 * under root, a JSON fault plan, and a JSON-lines request log the server appends to. start
 * launches the script and reads its READY line to learn the port, and stop ends it. Every change
 * rewrites the whole plan with a higher generation number. launcherPort reserves one loopback port
 * per process for the launcher and exports it to the environment.
 */
#include "TestUpdateServer.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QThread>
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
QString serverScript()
{
    // From the source tree's path, not from __FILE__: a compiler cache that rewrites paths under its base
    // folder makes __FILE__ relative to the build folder, and the test programs run in others.
    return QStringLiteral(TEST_SUPPORT_DIR) + "/update_server.py";
}

// Prefers the system interpreter at its fixed path and only then searches PATH.
QString python()
{
    if (QFileInfo::exists("/usr/bin/python3"))
        return "/usr/bin/python3";
    return QStandardPaths::findExecutable("python3");
}

// QSaveFile writes a temporary file and renames it on commit, so readers see the old content or
// the new one whole; a short write leaves commit uncalled and the destination untouched.
bool writeWhole(const QString& path, const QByteArray& content)
{
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size() && file.commit();
}
} // namespace

TestUpdateServer::TestUpdateServer(const QString& certDir, const QString& rootDir) : certDir(certDir)
{
    // A given rootDir lies outside workDir, so it is not removed with workDir when the object
    // goes.
    root = rootDir.isEmpty() ? workDir.filePath("root") : rootDir;
    QDir().mkpath(root);
    planPath = workDir.filePath("plan.json");
    logPath = workDir.filePath("requests.jsonl");
    // The plan file exists before any server starts, at generation 1 with no paths, and the log is
    // created empty so requestLog finds a file before the first request.
    writePlan();
    QFile(logPath).open(QIODevice::WriteOnly);
}

TestUpdateServer::~TestUpdateServer()
{
    stop();
}

bool TestUpdateServer::start(quint16 port, Certificate certificate)
{
    // Stopping first lets start also restart, with another certificate or on the reserved port.
    stop();
    const QString cert = certDir + (certificate == Certificate::Trusted ? "/server.pem" : "/rogue-server.pem");
    // A fixed port may still be held for a moment by a server that has just ended.
    const int tries = port == 0 ? 1 : 30;
    for (int attempt = 0; attempt < tries; ++attempt) {
        process = std::make_unique<QProcess>();
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(python(), {serverScript(), "--root", root, "--port", QString::number(port), "--cert", cert,
                                  "--key", certDir + "/server.key", "--plan", planPath, "--log", logPath});
        QDeadlineTimer deadline(10000);
        QByteArray output;
        // Reads until a whole first line arrives, the 10 s deadline passes or the process exits;
        // the wait is at least 1 ms, so an expired deadline still means only a short wait.
        while (!output.contains('\n') && !deadline.hasExpired() && process->state() != QProcess::NotRunning) {
            process->waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
            output += process->readAllStandardOutput();
        }
        // For a line such as "READY 43127\n", mid(6) skips the prefix and trimmed drops the
        // newline; digits that don't parse give 0, which counts as a failed try.
        if (output.startsWith("READY ")) {
            listeningPort = quint16(output.mid(6).trimmed().toUInt());
            if (listeningPort != 0)
                return true;
        }
        // Ends this try's process, which also zeroes listeningPort, before the 100 ms pause and
        // the next try.
        stop();
        QThread::msleep(100);
    }
    qWarning("TestUpdateServer: the update server did not start");
    return false;
}

void TestUpdateServer::stop()
{
    if (process) {
        // Asks politely first and kills after 3 s; listeningPort is zeroed even when no process
        // ran, so port() reads 0 after any stop.
        process->terminate();
        if (!process->waitForFinished(3000)) {
            process->kill();
            process->waitForFinished(3000);
        }
        process.reset();
    }
    listeningPort = 0;
}

quint16 TestUpdateServer::launcherPort()
{
    // The static lambda runs once per process, and its socket is never closed, so the port stays
    // reserved until exit. Since address starts zeroed, sin_port 0 lets bind choose, and
    // getsockname reads back the port it chose. Any failure ends the whole test program through
    // qFatal.
    static const quint16 port = [] {
        // Bound with SO_REUSEADDR but never listening: the server binds the same port the same way
        // (only one socket may listen), while ports the system hands out skip it.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            qFatal("TestUpdateServer: cannot reserve a loopback port: %s", strerror(errno));
        const quint16 reserved = ntohs(address.sin_port);
        // Only children started after this call inherit the variable.
        qputenv(TEST_SERVER_PORT_VARIABLE, QByteArray::number(reserved));
        return reserved;
    }();
    return port;
}

QString TestUpdateServer::baseUrl() const
{
    // Before start or after stop the port in the URL is 0.
    return QString("https://127.0.0.1:%1/update").arg(listeningPort);
}

QString TestUpdateServer::url(const QString& path) const
{
    return QString("https://127.0.0.1:%1").arg(listeningPort) + path;
}

QString TestUpdateServer::putFile(const QString& relativePath, const QByteArray& content)
{
    const QString path = root + "/" + relativePath;
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (!writeWhole(path, content))
        qWarning("TestUpdateServer: cannot write %s", qPrintable(path));
    // The returned path does not depend on the write succeeding; a failure only warns.
    return "/update/" + relativePath;
}

QString TestUpdateServer::putBlob(const QString& hash, const QByteArray& content, int parts)
{
    // Zero or negative parts also store the blob as one file.
    if (parts <= 1)
        return putFile("blobs/" + hash, content);
    for (int i = 0; i < parts; ++i) {
        // Boundaries are size·i/parts rounded down, so slices differ by at most one byte and cover
        // content exactly: 10 bytes in 3 parts give slices 0–3, 3–6 and 6–10, of 3, 3 and 4 bytes.
        const qsizetype begin = content.size() * i / parts;
        const qsizetype end = content.size() * (i + 1) / parts;
        putFile(QString("blobs/%1_%2").arg(hash).arg(i), content.mid(begin, end - begin));
    }
    return "/update/blobs/" + hash;
}

QString TestUpdateServer::putSplitBlob(const QString& hash, const QByteArray& content, qint64 chunkBytes,
                                       const QList<qint64>& partLengths)
{
    QJsonObject split;
    // chunkBytes wins over partLengths; the lengths are written to the ".split" file as given.
    if (chunkBytes > 0) {
        split["chunk_bytes"] = chunkBytes;
    } else {
        QJsonArray lengths;
        for (qint64 length : partLengths)
            lengths.append(length);
        split["part_lengths"] = lengths;
    }
    putFile("blobs/" + hash + ".split", QJsonDocument(split).toJson());
    return putFile("blobs/" + hash, content);
}

void TestUpdateServer::reset()
{
    // Removes each entry of root rather than root itself, so a caller's rootDir stays; a symlink
    // to a folder is removed as a link, not followed.
    QDir served(root);
    for (const QFileInfo& entry :
         served.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
        if (entry.isDir() && !entry.isSymLink())
            QDir(entry.filePath()).removeRecursively();
        else
            served.remove(entry.fileName());
    }
    clearFaults();
    clearRequestLog();
}

void TestUpdateServer::setFaults(const QString& path, const QList<FaultRule>& rules)
{
    // Replaces the path's rules rather than appending; an empty list leaves the path in the plan
    // with no rules.
    plan[path] = rules;
    writePlan();
}

void TestUpdateServer::clearFaults()
{
    plan.clear();
    writePlan();
}

void TestUpdateServer::writePlan()
{
    QJsonObject paths;
    for (auto it = plan.cbegin(); it != plan.cend(); ++it) {
        QJsonArray rules;
        for (const FaultRule& rule : it.value()) {
            // Optional fields are written only when set, so the server's defaults apply to the
            // rest; length_delta is always written, since 0 is a meaningful delta.
            QJsonObject json{{"from", rule.fromAttempt}};
            if (rule.toAttempt > 0)
                json["to"] = rule.toAttempt;
            if (rule.status != 0)
                json["status"] = rule.status;
            if (!rule.fault.isEmpty())
                json["fault"] = rule.fault;
            if (rule.delayMSecs > 0)
                json["delay_ms"] = rule.delayMSecs;
            if (rule.stallMSecs > 0)
                json["stall_ms"] = rule.stallMSecs;
            json["length_delta"] = rule.lengthDelta;
            if (rule.hold)
                json["hold"] = true;
            if (!rule.raw.isEmpty())
                json["raw"] = QString::fromLatin1(rule.raw);
            if (!rule.location.isEmpty())
                json["location"] = rule.location;
            rules.append(json);
        }
        paths[it.key()] = rules;
    }
    // Replaced by rename, so the server never reads half a plan.
    if (!writeWhole(planPath, QJsonDocument(QJsonObject{{"generation", ++generation}, {"paths", paths}}).toJson()))
        qWarning("TestUpdateServer: cannot write the fault plan");
}

QList<TestUpdateServer::Request> TestUpdateServer::requestLog() const
{
    QList<Request> requests;
    QFile file(logPath);
    if (!file.open(QIODevice::ReadOnly))
        return requests;
    for (const QByteArray& line : file.readAll().split('\n')) {
        // The last line may still be being written.
        const QJsonObject entry = QJsonDocument::fromJson(line).object();
        if (entry.isEmpty())
            continue;
        // Missing keys read as an empty string or 0.
        requests.append({entry["path"].toString(), entry["time"].toDouble(), entry["attempt"].toInt(),
                         entry["action"].toString(), entry["open"].toInt(), entry["port"].toInt()});
    }
    return requests;
}

QStringList TestUpdateServer::blobRequests() const
{
    QStringList names;
    for (const Request& request : requestLog()) {
        // Keeps what follows the prefix, so "/update/blobs/abc_1" gives "abc_1"; repeats stay, one
        // per request, and the sort removes any dependence on arrival order.
        if (request.path.startsWith("/update/blobs/"))
            names.append(request.path.mid(int(strlen("/update/blobs/"))));
    }
    names.sort();
    return names;
}

QList<TestUpdateServer::Request> TestUpdateServer::requestsFor(const QString& path) const
{
    QList<Request> requests;
    for (const Request& request : requestLog()) {
        // Matches exactly, so a blob's base path does not match requests for its "_N" parts.
        if (request.path == path)
            requests.append(request);
    }
    return requests;
}

void TestUpdateServer::clearRequestLog()
{
    // The server appends, so its next line lands at the start of the emptied file.
    QFile(logPath).resize(0);
}

QByteArray TestUpdateServer::zstdCompress(const QByteArray& data, bool withContentSize)
{
    QTemporaryDir dir;
    const QString input = dir.filePath("input");
    // Empty on a failed write, a 60 s timeout, a crash or a non-zero exit; zstd's error output
    // goes to the test's own.
    if (!writeWhole(input, data))
        return {};
    QProcess zstd;
    zstd.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    zstd.start("zstd", {"-q", "-c", withContentSize ? "--content-size" : "--no-content-size", input});
    if (!zstd.waitForFinished(60000) || zstd.exitStatus() != QProcess::NormalExit || zstd.exitCode() != 0) {
        qWarning("TestUpdateServer: zstd failed");
        return {};
    }
    return zstd.readAllStandardOutput();
}

bool TestUpdateServer::trustTestCa(const QString& certDir)
{
    // Changes the process-wide default, which sockets and configurations made after the call pick
    // up; false when ca.pem is missing or holds no PEM certificate.
    const QList<QSslCertificate> ca = QSslCertificate::fromPath(certDir + "/ca.pem");
    if (ca.isEmpty())
        return false;
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.addCaCertificates(ca);
    QSslConfiguration::setDefaultConfiguration(configuration);
    return true;
}
