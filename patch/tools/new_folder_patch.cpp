#include "patch/tools/new_folder_patch.h"

#include "patch/drivers/dir_patch_driver.h"
#include "patch/drivers/dir_patch_result.h"
#include "patch/os/file_services.h"

#include <errno.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
// The paths this run made, in the order it made them.
struct MadeByRun
{
    // the output folder was not there before the run: all that is made in it is the run's, looked at no more
    bool isOutputNew = false;
    std::vector<std::string> files;
    std::vector<std::string> folders;
};

MadeByRun* madeOf(TDirPatchListener* listener)
{
    return (MadeByRun*)listener->userData;
}

std::string withoutTrailingSlashes(const char* path)
{
    return std::string(path, dpatch_lengthWithoutTrailingSlashes(path));
}

bool exists(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// Whether path was there before the run makes it.
bool existedBefore(TDirPatchListener* listener, const std::string& path)
{
    return !madeOf(listener)->isOutputNew && exists(path);
}

// Notes path as the run's when it was not there before and the call that made it succeeded, or failed
// after making it.
void noteIfMade(std::vector<std::string>* made, const std::string& path, bool existed, BOOL isMade)
{
    if (!existed && (isMade || exists(path)))
        made->push_back(path);
}

BOOL makeNewDir(TDirPatchListener* listener, const char* pathName)
{
    const std::string path = withoutTrailingSlashes(pathName);
    const bool existed = existedBefore(listener, path);
    const BOOL result = defaultDirPatchListener.makeNewDir(listener, pathName);
    noteIfMade(&madeOf(listener)->folders, path, existed, result);
    return result;
}

BOOL copySameFile(TDirPatchListener* listener, const char* oldFileName, const char* newFileName,
                  dpatch_TCopyListener* copyListener)
{
    const bool existed = existedBefore(listener, newFileName);
    const BOOL result = defaultDirPatchListener.copySameFile(listener, oldFileName, newFileName, copyListener);
    noteIfMade(&madeOf(listener)->files, newFileName, existed, result);
    return result;
}

BOOL openNewFile(TDirPatchListener* listener, dpatch_TFileStreamOutput* curNewFile, const char* newFileName,
                 dpatch_StreamPos_t fileSize)
{
    const bool existed = existedBefore(listener, newFileName);
    const BOOL result = defaultDirPatchListener.openNewFile(listener, curNewFile, newFileName, fileSize);
    noteIfMade(&madeOf(listener)->files, newFileName, existed, result);
    return result;
}

// Removes what the run made, by path: the folders are the user's own, made by this run in the output folder.
void removeMade(const MadeByRun& made)
{
    for (auto file = made.files.rbegin(); file != made.files.rend(); ++file) {
        if (unlink(file->c_str()) != 0 && errno != ENOENT)
            dpatch_printOsError("can't remove", file->c_str(), 0, errno);
    }
    for (auto folder = made.folders.rbegin(); folder != made.folders.rend(); ++folder) {
        if (rmdir(folder->c_str()) != 0 && errno != ENOENT)
            dpatch_printOsError("can't remove", folder->c_str(), 0, errno);
    }
}
} // namespace

int patchDirToNewFolder(const PatchArgs* a, const char* outNewPath)
{
    MadeByRun made;
    made.isOutputNew = !exists(withoutTrailingSlashes(outNewPath));
    TDirPatchListener listener = defaultDirPatchListener;
    listener.userData = &made;
    listener.makeNewDir = makeNewDir;
    listener.copySameFile = copySameFile;
    listener.openNewFile = openNewFile;
    const int result = runDirPatch(a->oldPath, a->diffFile, outNewPath, a->loadOldAll, a->cacheSize,
                                   a->maxOpenFileNumber, a->checksumSet, &listener, a->diffDataOffert, a->diffDataSize);
    if (result != DPATCH_SUCCESS)
        removeMade(made);
    return result;
}
