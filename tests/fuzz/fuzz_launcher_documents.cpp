// The launcher's one-pass readers of the install receipt and the branch manifest (CompactDocuments), which read what
// a server or a disk hands them: any input either gives no result, and is left as it was for the framework's parse,
// or gives exactly what the framework's reading of the same bytes gives (the same values, records, digests and
// parse estimate). A difference aborts with the field that differs.
#include "jobs/CompactDocuments.h"
#include "jobs/GameFileInfo.h"
#include "jobs/JsonParseBound.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace
{
// Aborts at the first difference, so the fuzzer keeps the input as a crash, naming the field that
// differed.
void check(bool same, const char* what)
{
    if (!same) {
        std::fprintf(stderr, "the one-pass reader and the framework differ: %s\n", what);
        std::abort();
    }
}

// Called only on a body the one-pass reader took, so Qt must parse it as an object; otherwise the
// reader accepted what the framework rejects.
QJsonObject frameworkObject(const QByteArray& body)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    check(error.error == QJsonParseError::NoError && document.isObject(), "a body taken is an object to Qt");
    return document.object();
}

// The reader gets a copy by reference; when it gives no result that copy must be byte for byte the
// body, so the framework's parse can still run on it.
void checkReceipt(const QByteArray& body)
{
    QByteArray input = body;
    const std::optional<CompactReceipt> read = CompactDocuments::readReceipt(input);
    if (!read) {
        check(input == body, "a receipt not taken is left as it was");
        return;
    }
    check(read->body == body, "the receipt's body");
    check(read->parseEstimate == JsonParseBound::estimate(body), "the receipt's parse estimate");
    const QJsonObject receipt = frameworkObject(body);
    // Both the type flag and the text are compared: toString gives an empty text for a missing or
    // non-string value, so only isString tells such a value from an empty string.
    check(read->version.isString == receipt.value("version").isString(), "version is text");
    check(read->version.text == receipt.value("version").toString(), "version");
    check(read->branch.isString == receipt.value("branch").isString(), "branch is text");
    check(read->branch.text == receipt.value("branch").toString(), "branch");
    // toArray gives an empty array when gameFiles is missing or no array, so the reader must then
    // give no records at all.
    const QJsonArray records = receipt.value("gameFiles").toArray();
    check(qsizetype(read->records->infos.size()) == records.size(), "the number of records");
    check(read->records->paths.size() == read->records->infos.size(), "a path for every record");
    for (qsizetype i = 0; i < records.size(); ++i) {
        QString path;
        // The framework's reading of one record, with its path given back through the second
        // argument; each field is compared with the one-pass record at the same index.
        const CachedFileInfo expected = GameFileInfo::cachedFileInfo(records.at(i), &path);
        const CachedFileInfo& info = read->records->infos[size_t(i)];
        check(read->records->paths[size_t(i)] == path, "a record's path");
        check(info.size == expected.size, "a record's size");
        check(info.lastModified == expected.lastModified, "a record's time");
        // Digests are compared as bytes, so two values that differ only in how they are held still
        // agree.
        check(info.hash.toByteArray() == expected.hash.toByteArray(), "a record's digest");
        check(info.canonical == expected.canonical, "whether a record's digest is canonical");
    }
}

void checkManifest(const QByteArray& body)
{
    QByteArray input = body;
    const std::optional<CompactBranchManifest> read = CompactDocuments::readBranchManifest(input);
    if (!read) {
        check(input == body, "a manifest not taken is left as it was");
        return;
    }
    check(read->body == body, "the manifest's body");
    check(read->parseEstimate == JsonParseBound::estimate(body), "the manifest's parse estimate");
    const QJsonObject manifest = frameworkObject(body);
    const QJsonValue current = manifest.value("current_game_manifest");
    check(read->currentIsObject == current.isObject(), "current_game_manifest is an object");
    check(read->currentVersion.isString == current.toObject().value("version").isString(), "its version is text");
    check(read->currentVersion.text == current.toObject().value("version").toString(), "its version");
    const QJsonArray files = current.toObject().value("files").toArray();
    // The reader may hold no file list; that counts as zero files, matching Qt's empty array when
    // current_game_manifest or its files is missing.
    const size_t count = read->files ? read->files->size() : 0;
    check(qsizetype(count) == files.size(), "the number of files");
    for (qsizetype i = 0; i < files.size(); ++i) {
        const QJsonObject file = files.at(i).toObject();
        check(read->files->path(size_t(i)) == file.value("path").toString(), "a file's path");
        check(read->files->digest(size_t(i)) == GameFileInfo::decodeHash(file.value("validation_hash").toString()),
              "a file's digest");
    }
    // Only the nodes whose version is text are kept, in the array's order; other nodes are skipped
    // by both readers.
    QStringList nodeVersions;
    for (const QJsonValue& node : manifest.value("patch_tree_nodes").toArray()) {
        if (node.toObject().value("version").isString())
            nodeVersions << node.toObject().value("version").toString();
    }
    check(read->nodeVersions == nodeVersions, "the patch tree's versions");
    const QJsonValue launcher = manifest.value("launcher_version");
    check(read->launcherVersionIsObject == launcher.isObject(), "launcher_version is an object");
    // Two fallbacks, one positive and one negative: with either alone, a stored value equal to
    // that fallback would look the same as an absent one. For example, a stored 5 against an
    // absent value agrees under fallback 5 but differs under -7.
    for (const int fallback : {5, -7}) {
        check(read->requiredLauncher.value_or(fallback) == launcher.toObject().value("required").toInt(fallback),
              "the required launcher");
        check(read->latestLauncher.value_or(fallback) == launcher.toObject().value("latest").toInt(fallback),
              "the latest launcher");
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Every input is tried as both documents, so bodies of either shape reach both readers.
    const QByteArray body(reinterpret_cast<const char*>(data), qsizetype(size));
    checkReceipt(body);
    checkManifest(body);
    return 0;
}
