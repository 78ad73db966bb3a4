#pragma once

#include "jobs/GameFileInfo.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// The entries of a game manifest's "files", in array order: each one's "path" as toString() reads it,
// and the digest its "validation_hash" decodes to (GameFileInfo::decodeHash). A large manifest lists
// 100,000 of them, read while the receipt's records and the walk of the install are held: the paths are
// kept as their UTF-8 text in one block and digests of 32 bytes in place, which takes about a third of
// what a text and a byte array of their own for each take.
//
//     records.append(u8"Content/a.pak", digest);
//     records.path(0) == "Content/a.pak"; records.digestIs(0, digest)
struct ManifestFileRecords
{
    struct Entry
    {
        quint64 pathAt = 0; // in paths
        quint32 pathLength = 0;
        qint32 other = -1; // the digest's place in otherDigests when it is not 32 bytes long
        char digest[32] = {};
    };

    void append(std::string_view pathText, const QByteArray& digest);
    void clear();
    size_t size() const { return entries.size(); }
    bool empty() const { return entries.empty(); }
    // The path as toString() reads it: QString::fromUtf8 of its text.
    QString path(size_t i) const;
    std::string_view pathText(size_t i) const
    {
        return std::string_view(paths).substr(entries[i].pathAt, entries[i].pathLength);
    }
    QByteArray digest(size_t i) const;
    bool digestIs(size_t i, QByteArrayView bytes) const;

    std::string paths;
    std::vector<Entry> entries;
    std::vector<QByteArray> otherDigests;
};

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
