#include "updater/stages/FreedFilesFirst.h"

#include <QFile>
#include <algorithm>
#include <atomic>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
// Folders held open for the files found in them; past this the rest is left to the folders' removal.
constexpr size_t kHeldFolders = 64;
constexpr int kDeepestFolder = 64;
// Unlinks at once: a disk told of freed blocks file after file answers several requests as fast as one.
constexpr unsigned kThreads = 8;

struct FreedFile
{
    size_t folder; // index into the held folders
    std::string name;
    blkcnt_t blocks;
};

// Whether the open folder fd is one to leave to the removal of the folders: the root of a mount, or a folder of
// another user, who may move what is in it while it is walked (that removal reports what it finds there).
bool leftAlone(int fd, const struct statx& top)
{
    struct statx info;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID | STATX_UID, &info) != 0 || info.stx_uid != geteuid())
        return true;
    if (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT)
        return (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    if ((info.stx_mask & STATX_MNT_ID) && (top.stx_mask & STATX_MNT_ID))
        return info.stx_mnt_id != top.stx_mnt_id;
    return info.stx_dev_major != top.stx_dev_major || info.stx_dev_minor != top.stx_dev_minor;
}

class FreedFiles
{
public:
    FreedFiles() = default;
    FreedFiles(const FreedFiles&) = delete;
    FreedFiles& operator=(const FreedFiles&) = delete;
    ~FreedFiles()
    {
        for (int fd : folders)
            close(fd);
    }

    void collect(const QString& path)
    {
        const int fd = open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return;
        struct statx top;
        if (statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &top) != 0 || leftAlone(fd, top) || !walk(fd, top, 0))
            close(fd);
    }

    void unlinkLargestFirst()
    {
        std::sort(files.begin(), files.end(),
                  [](const FreedFile& a, const FreedFile& b) { return a.blocks > b.blocks; });
        std::atomic<size_t> next{0};
        const auto work = [&] {
            for (size_t i = next++; i < files.size(); i = next++)
                unlinkat(folders[files[i].folder], files[i].name.c_str(), 0);
        };
        std::vector<std::thread> threads;
        const size_t helpers = std::min<size_t>(kThreads, files.size()) - (files.empty() ? 0 : 1);
        for (size_t i = 0; i < helpers; ++i) {
            try {
                threads.emplace_back(work);
            } catch (const std::system_error&) {
                break; // the threads there are, this one among them, do it all
            }
        }
        work();
        for (std::thread& thread : threads)
            thread.join();
    }

private:
    // Notes the freed files of the open folder fd and walks the folders in it. True when fd is kept open
    // (it holds a freed file); else the caller closes it.
    bool walk(int fd, const struct statx& top, int depth)
    {
        const int listingFd = dup(fd);
        DIR* listing = listingFd >= 0 ? fdopendir(listingFd) : nullptr;
        if (!listing) {
            if (listingFd >= 0)
                close(listingFd);
            return false;
        }
        bool held = false;
        size_t index = 0;
        while (const dirent* entry = readdir(listing)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            struct stat info;
            if (fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            if (S_ISREG(info.st_mode) && info.st_nlink == 1 && info.st_blocks > 0) {
                if (!held) {
                    if (folders.size() >= kHeldFolders)
                        break;
                    index = folders.size();
                    folders.push_back(fd);
                    held = true;
                }
                files.push_back({index, name, info.st_blocks});
            } else if (S_ISDIR(info.st_mode) && depth < kDeepestFolder && folders.size() < kHeldFolders) {
                const int inner = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (inner < 0)
                    continue;
                if (leftAlone(inner, top) || !walk(inner, top, depth + 1))
                    close(inner);
            }
        }
        closedir(listing);
        return held;
    }

    std::vector<int> folders;
    std::vector<FreedFile> files;
};
} // namespace

void unlinkFreedFilesFirst(const QStringList& folders)
{
    FreedFiles files;
    for (const QString& folder : folders)
        files.collect(folder);
    files.unlinkLargestFirst();
}
