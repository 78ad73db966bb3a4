#pragma once

#include "jobs/GameFileInfo.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// The install receipt and the branch manifest read straight into the few values an install that is
// up to date needs, without building the framework's JSON objects: for a large install those cost
// about as much as the rest of the run together. The body is kept, so that a road that needs the
// objects parses it then (QJsonDocument::fromJson(body)), and gets what it would have got.
//
// Every value is read as the framework reads it (see ServerFormats.h): a key given twice counts
// by its last value, a missing key or one of another type reads as empty or as the default, numbers
// and digests are read by the same rules as GameFileInfo's. A body this reader can't vouch for (not
// JSON it accepts, nested deeper than real documents, control bytes, a root that is not an object)
// gives no result, and is left to the framework's parse as before. The body moves into the result;
// without one it is left as it was.
//
// Every value of the body is visited once (JsonRecordReader), which adds up as it goes what the
// framework's parse would take (JsonParseBound::estimate, given as parseEstimate). A body whose estimate
// goes past JsonParseBound's bound gives no result, and so does one whose records would take more than
// its length and 64 MiB (many tiny entries): its caller then estimates the body by a scan, as for any
// body left to the framework.
//
//     if (auto receipt = CompactDocuments::readReceipt(body)) ... receipt->records, receipt->version
//     if (auto manifest = CompactDocuments::readBranchManifest(body)) ... manifest->files

// The records of a receipt's "gameFiles", in array order, as GameFileInfo::cachedFileInfo reads them.
struct ReceiptRecords
{
    std::vector<CachedFileInfo> infos;
    std::vector<QString> paths;
};

// A text value that may be absent or of another type: text is "" then, as toString() gives.
struct JsonText
{
    bool isString = false;
    QString text;
};

struct CompactReceipt
{
    QByteArray body;
    // Set where the body was let go of after the read: gives it again, or a null array when it can't
    // be had as it was read.
    std::function<QByteArray()> readBodyAgain;
    JsonText version; // "version"
    JsonText branch;  // "branch"
    std::shared_ptr<const ReceiptRecords> records;
    qint64 parseEstimate = 0; // JsonParseBound::estimate(body)
};

// One entry of a game manifest's "files": its "path" as toString() reads it, and the digest its
// "validation_hash" decodes to (GameFileInfo::decodeHash).
struct ManifestFileRecord
{
    QString path;
    QByteArray digest;
};
using ManifestFileRecords = std::vector<ManifestFileRecord>;

struct CompactBranchManifest
{
    QByteArray body;
    bool currentIsObject = false;                     // "current_game_manifest" is an object
    JsonText currentVersion;                          // its "version"
    std::shared_ptr<const ManifestFileRecords> files; // its "files"; none when not an array
    // Some "path" of the files holds the mark of the launcher's temporaries: the exact test needs
    // the framework's objects.
    bool filesNameTemporaries = false;
    // The "version" of every element of "patch_tree_nodes" that is an object with a text "version".
    QStringList nodeVersions;
    bool launcherVersionIsObject = false; // "launcher_version" is an object
    // Its "required" and "latest" where toInt would take them: whole numbers in the signed 32-bit range.
    std::optional<int> requiredLauncher;
    std::optional<int> latestLauncher;
    qint64 parseEstimate = 0; // JsonParseBound::estimate(body)
};

namespace CompactDocuments
{
std::optional<CompactReceipt> readReceipt(QByteArray& body);
// Gives body the room past its end that the readers need, as they would: with it they don't move the
// body to make that room.
void reservePadding(QByteArray& body);
// That room, for a body read into an array that has it from the start (no copy to make room).
qsizetype paddingBytes();
std::optional<CompactBranchManifest> readBranchManifest(QByteArray& body);
} // namespace CompactDocuments
