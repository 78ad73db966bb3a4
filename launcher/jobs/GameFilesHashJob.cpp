#include "jobs/GameFilesHashJob.h"

#include "hasher/hasher.h"
#include "jobs/CompactDocuments.h"
#include "jobs/GameFileInfo.h"
#include "jobs/IndexedRecords.h"
#include "jobs/LauncherTemporaries.h"
#include "jobs/ParallelSlices.h"

#include <QDebug>
#include <QFile>
#include <QList>
#include <QVarLengthArray>
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

struct DirListing;

// What the walk saw of one file: its name, kept in its folder's listing, and the size and
// modification time (whole milliseconds, as the framework reports file times) of the file itself
// or, for a symbolic link, of its target. The paths of 100,000 files are made only where needed:
// looking a file up in the receipt's records takes none (see pathView).
struct WalkedFile
{
    const DirListing* dir;
    quint32 nameAt;     // in dir->names
    quint16 nameLength; // within a path's 4,096 bytes
    bool ascii;
    qint64 size;
    qint64 lastModified;
};

qint64 milliseconds(const timespec& time)
{
    return qint64(time.tv_sec) * 1000 + time.tv_nsec / 1000000;
}

// Names that are not valid UTF-8 cannot be named by the launcher's paths: decoding replaces the
// bad bytes, and the decoded path opens no file. They are passed over, as unreadable entries
// of no interest.
bool decodes(const QByteArray& name, QString& decoded)
{
    decoded = QFile::decodeName(name);
    for (char c : name) {
        if (c & 0x80)
            return QFile::encodeName(decoded) == name;
    }
    return true;
}

bool isAscii(const char* name, qsizetype length)
{
    for (qsizetype i = 0; i < length; ++i) {
        if (name[i] & 0x80)
            return false;
    }
    return true;
}

// The entries of one directory in the order the file system returns them: files, and at their
// places the listings of its subdirectories, which other threads may fill.
struct DirListing
{
    QString relativePath; // empty for the install directory itself
    QString prefix;       // relativePath and a separator; empty for the install directory itself
    std::string names;    // the names of files, one after another
    std::vector<WalkedFile> files;
    std::vector<std::pair<size_t, std::unique_ptr<DirListing>>> children; // (files before it, listing)

    // Moves the files into out, depth-first; the names stay here.
    void flattenInto(std::vector<WalkedFile>& out)
    {
        size_t next = 0;
        for (const auto& [position, child] : children) {
            for (; next < position; ++next)
                out.push_back(files[next]);
            child->flattenInto(out);
        }
        for (; next < files.size(); ++next)
            out.push_back(files[next]);
        files = {};
    }

    size_t fileCount() const
    {
        size_t count = files.size();
        for (const auto& [position, child] : children)
            count += child->fileCount();
        return count;
    }
};

// The files of a walk, depth-first, and the listings that hold their names.
struct Walk
{
    std::unique_ptr<DirListing> root = std::make_unique<DirListing>();
    std::vector<WalkedFile> files;
};

QString relativePathOf(const WalkedFile& file)
{
    const char* name = file.dir->names.data() + file.nameAt;
    if (file.ascii)
        return file.dir->prefix + QLatin1StringView(name, qsizetype(file.nameLength));
    return file.dir->prefix + QFile::decodeName(QByteArray::fromRawData(name, qsizetype(file.nameLength)));
}

// The file's path relative to the install directory, made in buffer when its name is ASCII (nearly
// always), else in spill.
QStringView pathView(const WalkedFile& file, QVarLengthArray<char16_t, 256>& buffer, QString& spill)
{
    if (!file.ascii) {
        spill = relativePathOf(file);
        return spill;
    }
    const QString& prefix = file.dir->prefix;
    buffer.resize(prefix.size() + qsizetype(file.nameLength));
    std::copy(prefix.utf16(), prefix.utf16() + prefix.size(), buffer.data());
    const auto* name = reinterpret_cast<const unsigned char*>(file.dir->names.data() + file.nameAt);
    std::copy(name, name + file.nameLength, buffer.data() + prefix.size());
    return QStringView(buffer.data(), buffer.size());
}

// A repair's temporary that a killed run left in the install: never a game file. A regular file of
// that name is removed (the repair of this run has not begun while the install is walked); anything
// else of that name is only passed over.
void removeLeftover(int dirFd, const char* name, const QString& prefix)
{
    struct stat status;
    if (fstatat(dirFd, name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode))
        return;
    const QString path = prefix + QFile::decodeName(name);
    if (unlinkat(dirFd, name, 0) == 0)
        qDebug() << "Removed" << path << "left in the install by an interrupted repair.";
    else
        qDebug() << "Failed to remove" << path << ":" << strerror(errno);
}

// Reads one directory into its listing; subdirectories found go to queueChild, still empty.
void listDirectory(const QString& installDir, int rootFd, DirListing& listing,
                   const std::function<void(DirListing*)>& queueChild)
{
    const int dirFd = listing.relativePath.isEmpty()
                          ? fcntl(rootFd, F_DUPFD_CLOEXEC, 0)
                          : openat(rootFd, QFile::encodeName(listing.relativePath).constData(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0)
        return;
    DIR* dir = fdopendir(dirFd);
    if (!dir) {
        close(dirFd);
        return;
    }
    while (const dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
            continue;
        unsigned char type = entry->d_type;
        struct stat status;
        if (type == DT_UNKNOWN) {
            if (fstatat(dirfd(dir), name, &status, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            type = S_ISREG(status.st_mode)   ? DT_REG
                   : S_ISDIR(status.st_mode) ? DT_DIR
                   : S_ISLNK(status.st_mode) ? DT_LNK
                                             : DT_UNKNOWN;
        }
        if (type != DT_REG && type != DT_DIR && type != DT_LNK)
            continue;
        if (type != DT_DIR && LauncherTemporaries::isRepairTemporary(name)) {
            removeLeftover(dirfd(dir), name, installDir + QLatin1Char('/') + listing.prefix);
            continue;
        }
        const qsizetype length = qsizetype(strlen(name));
        const bool ascii = isAscii(name, length);
        QString decoded;
        if (!ascii && !decodes(QByteArray::fromRawData(name, length), decoded))
            continue;
        if (type == DT_DIR) {
            auto child = std::make_unique<DirListing>();
            child->relativePath = ascii ? listing.prefix + QLatin1StringView(name, length) : listing.prefix + decoded;
            child->prefix = child->relativePath + QLatin1Char('/');
            queueChild(child.get());
            listing.children.emplace_back(listing.files.size(), std::move(child));
            continue;
        }
        // A link is taken with its target's size and time; a regular file is checked again, since
        // it may have been replaced by something else since the directory was read.
        if (fstatat(dirfd(dir), name, &status, type == DT_LNK ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (type == DT_REG && !S_ISREG(status.st_mode))
            continue;
        listing.files.push_back({&listing, quint32(listing.names.size()), quint16(length), ascii,
                                 qint64(status.st_size), milliseconds(status.st_mtim)});
        listing.names.append(name, size_t(length));
    }
    closedir(dir);
}

// Every regular file of the install directory and every symbolic link whose target exists
// (whatever it is), depth-first in the order the file system returns entries. Entries whose names
// begin with a dot are included: a manifest may list such files or folders, and leaving them out
// would make that install fail its check on every run. Directories are entered, symbolic links
// never; FIFOs, sockets, devices and broken links are passed over, and so are the launcher's own
// temporaries (see removeLeftover). A folder that cannot be listed contributes nothing. One stat
// per entry, from the directory's handle; directories are listed by several threads at once, since
// listing and stat-ing wait on the file system far more than they compute.
Walk walkInstall(const QString& installDir)
{
    Walk walk;
    const int rootFd = open(QFile::encodeName(installDir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0)
        return walk;

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<DirListing*> queue{walk.root.get()};
    int busy = 0; // directories being listed
    auto work = [&] {
        std::unique_lock lock(mutex);
        while (true) {
            changed.wait(lock, [&] { return !queue.empty() || busy == 0; });
            if (queue.empty())
                return;
            DirListing* listing = queue.back();
            queue.pop_back();
            ++busy;
            lock.unlock();
            std::vector<DirListing*> found;
            listDirectory(installDir, rootFd, *listing, [&](DirListing* child) { found.push_back(child); });
            lock.lock();
            --busy;
            queue.insert(queue.end(), found.begin(), found.end());
            changed.notify_all();
        }
    };
    const unsigned threadCount = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    std::vector<std::thread> threads;
    // Helpers the system refuses to start leave the walk to those that did, this one at least.
    try {
        for (unsigned i = 1; i < threadCount; ++i)
            threads.emplace_back(work);
    } catch (const std::system_error&) {
    }
    work();
    for (std::thread& thread : threads)
        thread.join();
    close(rootFd);

    walk.files.reserve(walk.root->fileCount());
    walk.root->flattenInto(walk.files);
    return walk;
}

} // namespace

GameFilesHashJob::GameFilesHashJob(QString installDir, QJsonArray cachedFileInfos, QObject* parent)
    : GameFilesHashJob(std::move(installDir), parent)
{
    setCachedFileInfos(std::move(cachedFileInfos));
}

GameFilesHashJob::GameFilesHashJob(QString installDir, QObject* parent)
    : QObject(parent), installDir(std::move(installDir)), cachedFileInfosFuture(cachedFileInfosPromise.get_future())
{}

void GameFilesHashJob::setCachedFileInfos(QJsonArray cachedFileInfos)
{
    cachedFileInfosPromise.set_value(CachedRecords{std::move(cachedFileInfos), nullptr});
}

void GameFilesHashJob::setCachedRecords(std::shared_ptr<const ReceiptRecords> records)
{
    cachedFileInfosPromise.set_value(CachedRecords{QJsonArray(), std::move(records)});
}

GameFilesHashJob::~GameFilesHashJob() = default;

void GameFilesHashJob::go()
{
    qDebug() << "Starting game file hash job.";

    // The walk, which waits on the file system, runs beside the reading of the records; on this
    // thread, after them, when the system refuses another thread.
    Walk walk;
    std::thread walker;
    try {
        walker = std::thread([&] { walk = walkInstall(installDir); });
    } catch (const std::system_error& error) {
        qDebug() << "Couldn't start a thread to walk the install, which is walked on the hash job's thread:"
                 << error.what();
    }
    const CachedRecords given = cachedFileInfosFuture.get();
    const QJsonArray& cachedFileInfos = given.array;
    // Records read without the framework's objects give back none: the results say "unchanged" instead.
    const bool compact = given.records != nullptr;

    // The records in array order, and an index from each "path" to its record; a later record with
    // the same path replaces an earlier one.
    std::shared_ptr<const ReceiptRecords> records = given.records;
    if (!compact) {
        auto read = std::make_shared<ReceiptRecords>();
        const qsizetype count = cachedFileInfos.size();
        read->infos.resize(size_t(count));
        read->paths.resize(size_t(count));
        forEachSlice(count, [&](qsizetype from, qsizetype to) {
            const QJsonArray array = cachedFileInfos;
            for (qsizetype i = from; i < to; ++i)
                read->infos[size_t(i)] = GameFileInfo::cachedFileInfo(array.at(i), &read->paths[size_t(i)]);
        });
        records = std::move(read);
    }
    const auto indexed = std::make_shared<const IndexedRecords>(std::move(records));
    const std::vector<CachedFileInfo>& cache = indexed->records->infos;
    const qsizetype cachedCount = qsizetype(cache.size());
    const PathIndex& cacheIndex = indexed->index;
    if (walker.joinable())
        walker.join();
    else
        walk = walkInstall(installDir);
    const std::vector<WalkedFile>& walked = walk.files;

    // The record each walked file matches, if any, looked up on several threads.
    std::vector<qsizetype> matches(walked.size(), -1);
    forEachSlice(qsizetype(walked.size()), [&](qsizetype from, qsizetype to) {
        QVarLengthArray<char16_t, 256> buffer;
        QString spill;
        for (qsizetype i = from; i < to; ++i) {
            const WalkedFile& file = walked[size_t(i)];
            // A receipt lists an unchanged install in the walk's order: a file is nearly always at its
            // own place there, which spares hashing its path.
            const QStringView path = pathView(file, buffer, spill);
            const qsizetype cached = i < cachedCount && !cacheIndex.hasRepeats() && indexed->keys[size_t(i)] == path
                                         ? i
                                         : cacheIndex.find(path);
            if (cached >= 0 && cache[size_t(cached)].size == file.size &&
                cache[size_t(cached)].lastModified == file.lastModified)
                matches[size_t(i)] = cached;
        }
    });

    // Where each walked file went, in walk order: index i of toHash, or -1 - j for index j of reused.
    std::vector<qsizetype> walkOrder;
    walkOrder.reserve(walked.size());
    std::vector<WalkedFile> toHash;
    std::vector<std::pair<size_t, qsizetype>> reused; // walked file and record index
    reused.reserve(size_t(cachedCount));
    for (size_t i = 0; i < walked.size(); ++i) {
        if (const qsizetype cached = matches[i]; cached >= 0) {
            walkOrder.push_back(-1 - qsizetype(reused.size()));
            reused.emplace_back(i, cached);
        } else {
            walkOrder.push_back(qsizetype(toHash.size()));
            toHash.push_back(walked[i]);
        }
    }

    const qsizetype hashCount = qsizetype(toHash.size());
    const qsizetype reuseCount = qsizetype(reused.size());
    qDebug() << "Found" << hashCount << "game files that require hashing.";
    qDebug() << "Found" << reuseCount << "game files that are unchanged from last hash run.";

    const QString prefix = installDir + QLatin1Char('/');
    QStringList hashPaths;
    QByteArrayList encodedPaths;
    std::vector<const char*> pathPointers;
    hashPaths.reserve(hashCount);
    encodedPaths.reserve(hashCount);
    pathPointers.reserve(size_t(hashCount));
    for (const WalkedFile& file : toHash) {
        hashPaths << prefix + relativePathOf(file);
        encodedPaths << QFile::encodeName(hashPaths.last());
        pathPointers.push_back(encodedPaths.last().constData());
    }
    std::vector<uint8_t> digests(size_t(hashCount) * 32, 0);
    std::vector<uint8_t> ok(size_t(hashCount), 0);
    hash_files(pathPointers.data(), digests.data(), ok.data(), int32_t(hashCount));

    QStringList failedFiles;
    for (qsizetype i = 0; i < hashCount; ++i) {
        if (!ok[size_t(i)])
            failedFiles << hashPaths[i];
    }
    if (!failedFiles.isEmpty()) {
        qDebug() << "Failed to hash following game files:" << failedFiles;
        emit failed(failedFiles);
        return;
    }

    // The results come in the walk's order, hashed and reused files alike, so that the records of an
    // install come out the same whichever of its files a run had to hash: the receipt saved after an
    // update is then what the next run, which hashes nothing, would save, and that run leaves it alone.
    // A reused record already written exactly as it would be written now is passed on as it is; when
    // every record is, in the same order, and nothing was hashed, the array itself is.
    bool sameArray = hashCount == 0 && reuseCount == cachedCount;
    for (qsizetype j = 0; j < reuseCount && sameArray; ++j)
        sameArray = reused[size_t(j)].second == j && cache[size_t(j)].canonical;
    // Then the records, in the walk's order, are the results: they go on as they are.
    if (sameArray && compact) {
        qDebug() << "Hashed all game files successfully.";
        emit finishedUnchanged(indexed);
        return;
    }
    // The lists are filled on several threads, each writing its own elements.
    const qsizetype total = qsizetype(walkOrder.size());
    QStringList files(total);
    QByteArrayList hashes(total);
    QString* const fileAt = files.data();
    QByteArray* const hashAt = hashes.data();
    forEachSlice(total, [&](qsizetype from, qsizetype to) {
        for (qsizetype k = from; k < to; ++k) {
            const qsizetype place = walkOrder[size_t(k)];
            if (place >= 0) {
                fileAt[k] = hashPaths[place];
                hashAt[k] = QByteArray(reinterpret_cast<const char*>(digests.data()) + place * 32, 32);
            } else {
                const auto& [walkedAt, index] = reused[size_t(-1 - place)];
                fileAt[k] = prefix + relativePathOf(walked[walkedAt]);
                hashAt[k] = cache[size_t(index)].hash.toByteArray();
            }
        }
    });
    QJsonArray fileInfosToSave;
    for (qsizetype k = 0; k < total && !sameArray; ++k) {
        const qsizetype place = walkOrder[size_t(k)];
        if (place >= 0) {
            // Size and time as the walk saw them, before hashing: a file that changes meanwhile then
            // no longer matches its record and is hashed again next time.
            const WalkedFile& file = toHash[size_t(place)];
            fileInfosToSave.append(GameFileInfo::toJson(relativePathOf(file), file.size, file.lastModified, hashes[k]));
            continue;
        }
        const auto& [walkedAt, index] = reused[size_t(-1 - place)];
        const CachedFileInfo& cached = cache[size_t(index)];
        // A canonical record is what toJson writes for its values; without the array it is written anew.
        fileInfosToSave.append(cached.canonical && !compact
                                   ? cachedFileInfos.at(index)
                                   : QJsonValue(GameFileInfo::toJson(relativePathOf(walked[walkedAt]), cached.size,
                                                                     cached.lastModified, cached.hash.toByteArray())));
    }

    qDebug() << "Hashed all game files successfully.";
    if (sameArray)
        fileInfosToSave = cachedFileInfos;
    emit finished(files, hashes, fileInfosToSave);
}
