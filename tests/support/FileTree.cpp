/*
 * Writes a table of relative paths into a folder and reads a folder back into the same table, so
 * whole trees compare with ==. describe runs a caller's function over the lstat of every path, and
 * the descriptor counters read this process's /proc/self/fd. toString renders one entry for
 * QTest's failure output.
 */
#include "support/FileTree.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <sys/stat.h>

FileTree::Entry FileTree::file(const QByteArray& content, bool executable)
{
    Entry entry;
    entry.content = content;
    entry.executable = executable;
    return entry;
}

FileTree::Entry FileTree::dir()
{
    Entry entry;
    entry.isDir = true;
    return entry;
}

// Stops at the first failure and leaves whatever was already written. Parents are made for every
// file, so the table needn't list the directories above it.
bool FileTree::write(const QString& root, const Entries& entries)
{
    if (!QDir().mkpath(root))
        return false;
    for (auto it = entries.constBegin(); it != entries.constEnd(); ++it) {
        const QString path = root + '/' + it.key();
        if (it->isDir) {
            if (!QDir().mkpath(path))
                return false;
            continue;
        }
        if (!QDir().mkpath(QFileInfo(path).absolutePath()))
            return false;
        QFile file(path);
        // A short write counts as a failure.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(it->content) != it->content.size())
            return false;
        file.close();
        // Gives 0644, or 0755 for an executable entry, set after the file is closed.
        QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
        if (it->executable)
            permissions |= QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;
        if (!file.setPermissions(permissions))
            return false;
    }
    return true;
}

// Directories get a trailing '/' as in the written tables. A file that can't be opened is still
// listed, with empty content. Only the owner-execute bit is read back, matching what write sets.
FileTree::Entries FileTree::read(const QString& root)
{
    Entries entries;
    const QDir rootDir(root);
    if (!rootDir.exists())
        return entries;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        QString relative = rootDir.relativeFilePath(path);
        if (info.isDir()) {
            entries.insert(relative + '/', dir());
            continue;
        }
        QFile file(path);
        Entry entry;
        if (file.open(QIODevice::ReadOnly))
            entry.content = file.readAll();
        entry.executable = info.permissions() & QFileDevice::ExeOwner;
        entries.insert(relative, entry);
    }
    return entries;
}

// The root is listed first under the key "" (mid past its own length and the slash is empty).
// lstat doesn't follow symlinks, and a path that fails lstat, such as one removed meanwhile, is
// skipped.
QMap<QString, QString> FileTree::describe(const QString& root, const std::function<QString(const struct stat&)>& what)
{
    QMap<QString, QString> found;
    QStringList paths{root};
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        paths << it.next();
    for (const QString& path : paths) {
        struct stat info;
        if (lstat(QFile::encodeName(path).constData(), &info) != 0)
            continue;
        const QString description = what(info);
        if (!description.isNull())
            found.insert(path.mid(root.size() + 1), description);
    }
    return found;
}

int FileTree::openDescriptorCount()
{
    return int(QDir("/proc/self/fd").entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size());
}

int FileTree::openDescriptorsBelow(const QString& root)
{
    // The fd links name resolved paths, so root is made canonical too; the trailing '/' keeps root
    // itself and a sibling such as "/tmp/ab" from matching root "/tmp/a".
    const QString prefix = QFileInfo(root).canonicalFilePath() + '/';
    int count = 0;
    const QDir fdDir("/proc/self/fd");
    for (const QString& name : fdDir.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        if (QFileInfo(fdDir.filePath(name)).symLinkTarget().startsWith(prefix))
            ++count;
    }
    return count;
}

char* toString(const FileTree::Entry& entry)
{
    if (entry.isDir)
        return QTest::toString("dir");
    // Shows at most the first 64 bytes in hex, then " ..." when there are more; the result is
    // copied with qstrdup because QTest releases it with delete[].
    const QByteArray text = (entry.executable ? "exec file " : "file ") + entry.content.left(64).toHex(' ') +
                            (entry.content.size() > 64 ? " ..." : "");
    return qstrdup(text.constData());
}
