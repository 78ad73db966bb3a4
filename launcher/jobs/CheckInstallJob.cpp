#include "CheckInstallJob.h"

#include "jobs/GameFileInfo.h"
#include "jobs/IndexedRecords.h"
#include "jobs/ParallelSlices.h"
#include "jobs/PathIndex.h"

#include <QDebug>
#include <QDir>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QVarLengthArray>
#include <cstring>
#include <vector>

CheckInstallJob::CheckInstallJob(QString installDir, QStringList hashedFiles, QByteArrayList fileHashes,
                                 QJsonArray manifestFiles, QObject* parent)
    : QObject(parent), installDir(installDir), hashedFiles(hashedFiles), fileHashes(fileHashes),
      manifestFiles(manifestFiles)
{}

CheckInstallJob::CheckInstallJob(QString installDir, QStringList hashedFiles, QByteArrayList fileHashes,
                                 std::shared_ptr<const ManifestFileRecords> manifestRecords, QObject* parent)
    : QObject(parent), installDir(installDir), hashedFiles(hashedFiles), fileHashes(fileHashes),
      manifestRecords(std::move(manifestRecords))
{}

CheckInstallJob::CheckInstallJob(QString installDir, std::shared_ptr<const IndexedRecords> unchangedFiles,
                                 std::shared_ptr<const ManifestFileRecords> manifestRecords, QObject* parent)
    : QObject(parent), installDir(std::move(installDir)), manifestRecords(std::move(manifestRecords)),
      unchangedFiles(std::move(unchangedFiles))
{}

CheckInstallJob::~CheckInstallJob() = default;

namespace
{

// A path that cleaning would leave as it is: non-empty, no empty, "." or ".." segment, no
// trailing separator. (Backslashes are ordinary characters on this platform.)
bool isClean(QStringView path)
{
    if (path.isEmpty())
        return false;
    qsizetype segmentStart = 0;
    for (qsizetype i = 0; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != u'/')
            continue;
        const QStringView segment = path.mid(segmentStart, i - segmentStart);
        // An empty first segment is the root of an absolute path.
        if ((segment.isEmpty() && segmentStart != 0) || segment == u"." || segment == u"..")
            return false;
        segmentStart = i + 1;
    }
    return path.size() == 1 || !path.endsWith(u'/');
}

// The install directory as resolveManifestPath compares against it.
QString cleanRoot(const QString& installDir)
{
    return QDir::cleanPath(QDir(installDir).absolutePath());
}

QString resolveUnder(const QString& root, const QString& path)
{
    // A manifest comes from the network: an absolute path or one that climbs out with ".." would have
    // the repair overwrite files anywhere the user can write.
    if (path.isEmpty() || QDir::isAbsolutePath(path))
        return QString();
    const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    // A clean relative path (what manifests hold) stays below the root once joined to it.
    if (isClean(path))
        return prefix + path;
    const QString full = QDir::cleanPath(QDir(root).absoluteFilePath(path));
    if (!full.startsWith(prefix) || full.size() == prefix.size())
        return QString();
    return full;
}

// Whether two entries that name one file ask for the same contents: the same digest (as bytes: the
// case of the hex digits doesn't count) and the same resource.
bool sameContents(const QJsonObject& a, const QJsonObject& b)
{
    const QString hash = a.value(QLatin1String("validation_hash")).toString();
    const QString otherHash = b.value(QLatin1String("validation_hash")).toString();
    return (hash == otherHash || GameFileInfo::decodeHash(hash) == GameFileInfo::decodeHash(otherHash)) &&
           a.value(QLatin1String("resource")).toObject() == b.value(QLatin1String("resource")).toObject();
}

bool sameBytes(QByteArrayView a, QByteArrayView b)
{
    return a.size() == b.size() && (a.isEmpty() || std::memcmp(a.data(), b.data(), size_t(a.size())) == 0);
}

// A record's path as the framework's text, made in buffer when it is ASCII (nearly always), else in text.
QStringView recordPath(const ManifestFileRecords& records, size_t i, QVarLengthArray<char16_t, 256>& buffer,
                       QString& text)
{
    const std::string_view utf8 = records.pathText(i);
    buffer.resize(qsizetype(utf8.size()));
    for (size_t k = 0; k < utf8.size(); ++k) {
        const auto c = static_cast<unsigned char>(utf8[k]);
        if (c & 0x80) {
            text = records.path(i);
            return text;
        }
        buffer[qsizetype(k)] = c;
    }
    return QStringView(buffer.data(), buffer.size());
}

} // namespace

QString CheckInstallJob::resolveManifestPath(const QString& installDir, const QString& path)
{
    return resolveUnder(cleanRoot(installDir), path);
}

void CheckInstallJob::go()
{
    const QString root = cleanRoot(installDir);
    const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    // Records can't tell whether two entries of one file ask for the same resource: such a manifest is
    // judged undecided before anything is said, and checked again on its objects.
    if (!manifestRecords)
        qDebug() << "Validating existing install against local manifest.";
    const auto pathAt = [&](qsizetype i) {
        return manifestRecords ? manifestRecords->path(size_t(i))
                               : manifestFiles.at(i).toObject().value(QLatin1String("path")).toString();
    };

    // One index of the cleaned walked paths, by their part below the install directory, keeps the
    // check linear in the number of files. The keys view the listed paths, or their cleaned copies,
    // which live as long as the index (a copy's text stays where it is when the vector grows).
    // Listed paths are nearly all clean and below the directory: those are told on several threads,
    // the others cleaned here.
    // The records of an unchanged install list the files below installDir, each once, by clean
    // relative paths from the walk: with installDir as its own cleaned form, those paths are already
    // the keys, and the records' index is the one to use. Otherwise the lists are made and told below.
    if (unchangedFiles && installDir + QLatin1Char('/') != prefix) {
        unchangedFiles->listInto(installDir, hashedFiles, fileHashes);
        unchangedFiles.reset();
    }
    const qsizetype hashedCount =
        unchangedFiles ? qsizetype(unchangedFiles->records->paths.size()) : hashedFiles.size();
    const auto hashAt = [&](qsizetype i) {
        return unchangedFiles ? unchangedFiles->records->infos[size_t(i)].hash.view()
                              : QByteArrayView(fileHashes.at(i));
    };
    const qsizetype hashCount = unchangedFiles ? hashedCount : fileHashes.size();
    std::vector<QStringView> below(
        static_cast<size_t>(unchangedFiles ? 0 : hashedCount)); // the part below the directory; null: look again
    forEachSlice(unchangedFiles ? 0 : hashedCount, [&](qsizetype from, qsizetype to) {
        for (qsizetype i = from; i < to; ++i) {
            const QStringView path = hashedFiles.at(i);
            if (path.size() > prefix.size() && isClean(path) && path.startsWith(prefix))
                below[size_t(i)] = path.mid(prefix.size());
        }
    });
    std::vector<QString> cleanedCopies;
    std::vector<QStringView> hashedKeys;
    std::vector<qsizetype> hashedPositions;
    hashedKeys.reserve(size_t(hashedCount));
    hashedPositions.reserve(size_t(hashedCount));
    qsizetype rootIndex = -1; // a listed path that names the install directory itself
    for (qsizetype i = 0; i < (unchangedFiles ? 0 : hashedCount); ++i) {
        QStringView path = below[size_t(i)];
        if (path.isNull()) {
            path = hashedFiles.at(i);
            if (!isClean(path)) {
                cleanedCopies.push_back(QDir::cleanPath(hashedFiles.at(i)));
                path = cleanedCopies.back();
            }
            if (path == root) {
                if (rootIndex < 0)
                    rootIndex = i;
                continue;
            }
            if (!path.startsWith(prefix))
                continue;
            path = path.mid(prefix.size());
        }
        hashedKeys.push_back(path);
        hashedPositions.push_back(i);
    }
    // The first listed path wins when two clean to the same name.
    const PathIndex hashedIndex(hashedKeys, PathIndex::FirstWins);
    const auto listedAt = [&](QStringView path) {
        if (unchangedFiles)
            return unchangedFiles->index.find(path);
        const qsizetype at = hashedIndex.find(path);
        return at < 0 ? qsizetype(-1) : hashedPositions[size_t(at)];
    };

    // Every entry is judged on its own, so large manifests are judged on several threads; the
    // verdicts are then reported in manifest order.
    enum Verdict : uint8_t
    {
        Valid,
        Refused,
        Missing,
        Broken
    };
    const qsizetype entryCount = manifestRecords ? qsizetype(manifestRecords->size()) : manifestFiles.size();
    std::vector<uint8_t> verdicts(static_cast<size_t>(entryCount), Valid);
    std::vector<qsizetype> foundAt(static_cast<size_t>(entryCount), -1); // the listed file each entry names
    forEachSlice(entryCount, [&](qsizetype from, qsizetype to) {
        const QJsonArray entries = manifestFiles;
        QVarLengthArray<char16_t, 256> buffer;
        QString text;
        for (qsizetype i = from; i < to; ++i) {
            const QJsonObject entry = manifestRecords ? QJsonObject() : entries.at(i).toObject();
            const QStringView path = manifestRecords ? recordPath(*manifestRecords, size_t(i), buffer, text)
                                                     : (text = entry.value(QLatin1String("path")).toString());
            qsizetype found = -1;
            if (path.isEmpty()) {
                // The install directory itself, which the hash job never lists.
                found = rootIndex;
            } else if (isClean(path) && !path.startsWith(u'/') && !path.startsWith(u':')) {
                // Neither absolute nor one of the framework's resource paths, which it also takes as
                // absolute.
                found = listedAt(path);
            } else {
                const QString resolved = resolveUnder(root, path.toString());
                if (resolved.isEmpty()) {
                    verdicts[size_t(i)] = Refused;
                    continue;
                }
                found = listedAt(QStringView(resolved).mid(prefix.size()));
            }
            if (found < 0) {
                verdicts[size_t(i)] = Missing;
                continue;
            }
            foundAt[size_t(i)] = found;
            if (found >= hashCount ||
                (manifestRecords
                     ? !manifestRecords->digestIs(size_t(i), hashAt(found))
                     : !sameBytes(hashAt(found),
                                  GameFileInfo::decodeHash(entry.value(QLatin1String("validation_hash")).toString()))))
                verdicts[size_t(i)] = Broken;
        }
    });

    // A file the manifest lists more than once is checked once, by its first entry, and reported once.
    // Entries of one file that ask for different contents can't all be met: the check stops there. Files
    // on disk are told apart by the walk's index, the others by the path they name, looked at only for
    // entries that failed.
    std::vector<qsizetype> firstEntryOf(static_cast<size_t>(hashedCount), -1);
    QHash<QString, qsizetype> firstFailedEntry;
    std::vector<bool> repeated(static_cast<size_t>(entryCount), false);
    for (qsizetype i = 0; i < entryCount; ++i) {
        qsizetype first = -1;
        if (const qsizetype found = foundAt[size_t(i)]; found >= 0) {
            first = firstEntryOf[size_t(found)];
            if (first < 0)
                firstEntryOf[size_t(found)] = i;
        } else if (verdicts[size_t(i)] != Valid) {
            const QString path = pathAt(i);
            const QString resolved = resolveUnder(root, path);
            const QString key = resolved.isEmpty() ? QLatin1Char('\0') + path : resolved;
            first = firstFailedEntry.value(key, -1);
            if (first < 0)
                firstFailedEntry.insert(key, i);
        }
        if (first < 0)
            continue;
        if (manifestRecords) {
            emit undecided();
            return;
        }
        const QJsonObject entry = manifestFiles.at(i).toObject();
        if (!sameContents(manifestFiles.at(first).toObject(), entry)) {
            const QString path = entry.value(QLatin1String("path")).toString();
            qDebug() << "File" << path << "is listed more than once, with different contents.";
            emit conflictingEntries(path);
            return;
        }
        repeated[size_t(i)] = true;
    }

    if (manifestRecords)
        qDebug() << "Validating existing install against local manifest.";
    QStringList failedFiles;
    for (qsizetype i = 0; i < entryCount; ++i) {
        if (verdicts[size_t(i)] == Valid || repeated[size_t(i)])
            continue;
        const QString path = pathAt(i);
        if (verdicts[size_t(i)] == Refused)
            qDebug() << "File" << path << "lies outside the install directory and is refused.";
        else if (verdicts[size_t(i)] == Missing)
            qDebug() << "File" << path << "does not exist.";
        else
            qDebug() << "File" << path << "exists but must be repaired.";
        failedFiles.append(path);
    }

    if (!failedFiles.isEmpty())
        qDebug() << "Failed to validate" << failedFiles.size() << "files.";
    else
        qDebug() << "All files validated successfully.";

    emit finished(failedFiles);
}
