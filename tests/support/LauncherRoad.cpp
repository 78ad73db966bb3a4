/*
 * Sets up launcher tests on top of the sandbox. It publishes branch manifests and patch nodes to
 * the update server, with each node's manifest stored as a blob. It writes files into the install
 * that match what it publishes and keeps the receipt beside the install folder. It then runs the
 * launcher binary, optionally under a wrapper or with a preloaded fault module, and checks whether
 * the fake game started.
 */
#include "LauncherRoad.h"

#include "FakeGame.h"
#include "Files.h"
#include "GameContent.h"
#include "TestUpdateServer.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>

// Creates a server of its own, not started here. The fake game is told to write its record under
// the sandbox root for every run.
LauncherRoad::LauncherRoad() : ownServer(std::make_unique<TestUpdateServer>(TEST_CA_DIR)), updateServer(ownServer.get())
{
    setEnv("FAKE_GAME_RECORD", gameRecord());
}

// Uses a server the caller owns, which must outlive this object.
LauncherRoad::LauncherRoad(TestUpdateServer& server) : updateServer(&server)
{
    setEnv("FAKE_GAME_RECORD", gameRecord());
}

LauncherRoad::~LauncherRoad() = default;

std::unique_ptr<TestUpdateServer> LauncherRoad::startServer()
{
    // No server when the content hash can't be computed for a sample, or when the server can't
    // listen on the launcher's port.
    if (GameContent::b3sumHex("x").isEmpty()) {
        qWarning("b3sum can't be run");
        return nullptr;
    }
    auto server = std::make_unique<TestUpdateServer>(TEST_CA_DIR);
    if (!server->start(TestUpdateServer::launcherPort()))
        return nullptr;
    return server;
}

QString LauncherRoad::receiptPath() const
{
    // The receipt sits beside the install folder, e.g. ".../pelwinter-installs/main.json".
    return installDir() + ".json";
}

QString LauncherRoad::gameRecord() const
{
    return root() + "/game.record";
}

QJsonObject LauncherRoad::resource(const QString& hash, qint64 size, int parts)
{
    return QJsonObject{{"hash", hash}, {"parts", parts}, {"size", size}};
}

QJsonObject LauncherRoad::unpublishedFullPatch()
{
    // A resource of 1 GiB (1 << 30) under the hash "fullpatch".
    return resource("fullpatch", 1 << 30);
}

// Required and latest launcher versions are both 5.
QJsonObject LauncherRoad::branchManifest(const QString& version, const QJsonArray& files, const QJsonArray& nodes,
                                         const QJsonObject& fullPatch)
{
    return QJsonObject{
        {"current_game_manifest", QJsonObject{{"version", version}, {"files", files}}},
        {"launcher_version", QJsonObject{{"required", 5}, {"latest", 5}}},
        {"patch_tree_nodes", nodes},
        {"current_full_patch_resource", fullPatch},
    };
}

void LauncherRoad::publishBranch(const QJsonObject& manifest) const
{
    // Each call replaces the whole manifest under this one name.
    updateServer->putFile("manifest-main-linux.json", QJsonDocument(manifest).toJson());
}

void LauncherRoad::publishBranch(const QString& version, const QJsonArray& files, const QJsonArray& nodes,
                                 const QJsonObject& fullPatch) const
{
    publishBranch(branchManifest(version, files, nodes, fullPatch));
}

QJsonObject LauncherRoad::patchNode(const QString& version, const QString& target, const QJsonObject& patchResource,
                                    const QJsonArray& files) const
{
    // The node's manifest is stored as a blob named "manifest-<version>", and the node refers to
    // it by that name and its byte size.
    const QByteArray manifest = QJsonDocument(QJsonObject{{"version", version}, {"files", files}}).toJson();
    const QString hash = "manifest-" + version;
    updateServer->putBlob(hash, manifest);
    return QJsonObject{
        {"version", version},
        {"target", target},
        {"patch_resource", patchResource},
        {"manifest_resource", resource(hash, manifest.size())},
    };
}

QJsonObject LauncherRoad::installedFile(const QString& path, const QByteArray& content, int parts) const
{
    // The same bytes go to the install and to the server, so the install matches what is
    // published.
    writeFile(installDir() + "/" + path, content);
    return GameContent::publishFile(*updateServer, path, content, parts);
}

QJsonObject LauncherRoad::installedGame() const
{
    const QString game = FakeGame::install(installDir());
    // Published under its path relative to the install folder.
    return GameContent::publishFile(*updateServer, QDir(installDir()).relativeFilePath(game), readFile(game));
}

bool LauncherRoad::writeReceipt(const QJsonObject& receipt) const
{
    return writeFile(receiptPath(), QJsonDocument(receipt).toJson());
}

bool LauncherRoad::writeReceipt(const QString& version) const
{
    return writeReceipt(QJsonObject{{"version", version}});
}

QJsonObject LauncherRoad::readReceipt() const
{
    // A missing or unparsable receipt reads as an empty object.
    return QJsonDocument::fromJson(readFile(receiptPath())).object();
}

LauncherSandbox::Result LauncherRoad::runLauncher(int timeoutMSecs, const QMap<QString, QString>& environment,
                                                  const QStringList& wrapper)
{
    // The old record and request log are cleared, so only this run's game and requests are seen.
    QFile::remove(gameRecord());
    updateServer->clearRequestLog();
    for (auto it = environment.cbegin(); it != environment.cend(); ++it)
        setEnv(it.key(), it.value());
    // With a wrapper, its first element is the program and the launcher binary goes last:
    // {"valgrind","-q"} runs valgrind with "-q" and the binary.
    Result result = wrapper.isEmpty() ? run(TEST_LAUNCHER_BINARY, {}, timeoutMSecs)
                                      : run(wrapper.first(), wrapper.mid(1) << TEST_LAUNCHER_BINARY, timeoutMSecs);
    // The variables are set to empty strings rather than removed, so later runs still see them,
    // empty.
    for (auto it = environment.cbegin(); it != environment.cend(); ++it)
        setEnv(it.key(), "");
    // A crash or a nonzero exit counts as not finished, even within the time.
    if (result.exitStatus != QProcess::NormalExit || result.exitCode != 0)
        result.finished = false;
    // The launcher ends right after it starts the game, which may write its record later: a record that
    // came after the next run removed it would pass for that run's game.
    if (logMessages().contains("Pelwinter launched successfully."))
        gameStarted();
    return result;
}

LauncherSandbox::Result LauncherRoad::runWithFaults(const QString& faultLibrary, const QMap<QString, QString>& faults,
                                                    const QString& swapDir, int timeoutMSecs)
{
    // The fault values may name folders through placeholders, which are resolved before the run.
    QMap<QString, QString> environment{{"LD_PRELOAD", faultLibrary}};
    for (auto it = faults.cbegin(); it != faults.cend(); ++it)
        environment.insert(it.key(), withPaths(it.value(), swapDir));
    return runLauncher(timeoutMSecs, environment);
}

bool LauncherRoad::gameStarted(int waitMSecs) const
{
    // True once the fake game's record appears within waitMSecs.
    return FakeGame::readRecord(gameRecord(), waitMSecs).found;
}

QString LauncherRoad::withPaths(QString text, const QString& swapDir) const
{
    // With swapDir "/x/main": {staging} becomes "/x/main_new", {aside} becomes "/x/main_new_new",
    // {install} becomes "/x/main" and {temp} becomes the installs folder plus "/temp".
    return text.replace("{staging}", swapDir + "_new")
        .replace("{aside}", swapDir + "_new_new")
        .replace("{install}", swapDir)
        .replace("{temp}", installsDir() + "/temp");
}
