/*
 * Turns an old directory into a new one by running a directory diff through a fixed sequence of
 * calls: open reads the head, checksum optionally checks the diff and keeps its stored checksums,
 * openOldRefStream joins the old reference files into one input stream, openNewDirStream hands the
 * output side to TNewDir, and patch decompresses the embedded diff from one to the other. All
 * old-path getters build into one shared old path buffer, so each result holds only until the next
 * call. _pChecksumMem is shared by checksum, openNewDirStream and patch, so checksum must run
 * before the other two for its checks to apply. During patch, an in-kernel copier can move
 * unchanged stretches straight from old files into new ones.
 */
#include "patch/dir/dir_patcher.h"

#include "patch/core/compressed_patch.h"
#include "patch/core/streams.h"
#include "patch/dir/dir_patch_check.h"
#include "patch/dir/held_folders.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Each read that feeds a checksum is at most 16 KiB, so _checksum_append needs this much stack
// whatever the stream's size.
const size_t kChecksumBufSize = 16 * 1024;
// Old data is held whole in the temp cache only if at least this much cache is left over for the
// decompressor. Example: a 1 MiB cache and 1000 KiB of old data leave 24 KiB, which is too little,
// so the old data is read through its stream.
const dpatch_StreamPos_t kOldDataCacheSpare = 32 * 1024;
} // namespace

BOOL TDirPatcher_open(TDirPatcher* self, const dpatch_TStreamInput* dirDiffData, const TDirDiffInfo** out_dirDiffInfo)
{
    // Only a head that parses is kept: the diff stream is stored after it, and later steps read
    // checksums and the compressed diff from that stream.
    if (!_read_dirdiff_head(&self->dirDiffInfo, &self->dirDiffHead, dirDiffData, 0))
        return 0;
    self->_dirDiffData = dirDiffData;
    *out_dirDiffInfo = &self->dirDiffInfo;
    return 1;
}

// The bytes are read in order and checksummed piece by piece. Example: begin 0 and end 40 KiB give
// reads of 16, 16 and 8 KiB.
BOOL _checksum_append(dpatch_TChecksumPlugin* checksumPlugin, dpatch_TChecksumHandle csHandle,
                      const dpatch_TStreamInput* data, dpatch_StreamPos_t begin, dpatch_StreamPos_t end)
{
    unsigned char buf[kChecksumBufSize];
    while (begin < end) {
        size_t len = kChecksumBufSize;
        if (len > end - begin)
            len = (size_t)(end - begin);
        check(data->read(data,begin,buf,buf+len));
        checksumPlugin->append(csHandle, buf, buf + len);
        begin += len;
    }
    return 1;
}

// Checksums all of data except the gap [skipBegin, skipEnd), writes the result into checksumTemp
// and compares it with checksumTest. A gap of 0 to 0 covers the whole stream. Every failure after
// the handle opens goes to clear, so the handle is always closed.
static BOOL _checksum_compare(size_t checksumByteSize, dpatch_TChecksumPlugin* checksumPlugin,
                              const unsigned char* checksumTest, unsigned char* checksumTemp,
                              const dpatch_TStreamInput* data, dpatch_StreamPos_t skipBegin, dpatch_StreamPos_t skipEnd)
{
    BOOL result = 1;
    dpatch_TChecksumHandle csHandle = checksumPlugin->open(checksumPlugin);
    check(csHandle!=0);
    checksumPlugin->begin(csHandle);
    // A gap at the start leaves nothing before it to checksum.
    if (skipBegin > 0)
        check_clear(_checksum_append(checksumPlugin,csHandle,data,0,skipBegin));
    // A gap that reaches the end of the stream leaves nothing after it.
    if (data->streamSize > skipEnd)
        check_clear(_checksum_append(checksumPlugin,csHandle,data,skipEnd,data->streamSize));
    checksumPlugin->end(csHandle, checksumTemp, checksumTemp + checksumByteSize);
    check_clear(0==memcmp(checksumTest,checksumTemp,checksumByteSize));
clear:
    checksumPlugin->close(checksumPlugin, csHandle);
    return result;
}

// Without a plugin, no check may be requested. With one, its type and byte size must match the
// diff's. Because _pChecksumMem must still be 0, this can run only once per patcher.
BOOL TDirPatcher_checksum(TDirPatcher* self, const TChecksumSet* checksumSet)
{
    const BOOL isHaveCheck = checksumSet->isCheck_oldRefData || checksumSet->isCheck_newRefData ||
                             checksumSet->isCheck_copyFileData || checksumSet->isCheck_diffData;
    if (!checksumSet->checksumPlugin) {
        check(!isHaveCheck);
        check(self->_pChecksumMem==0);
        return 1;
    }
    check(0==strcmp(self->dirDiffInfo.checksumType,checksumSet->checksumPlugin->checksumType()));
    check(self->dirDiffInfo.checksumByteSize==checksumSet->checksumPlugin->checksumByteSize());
    check(self->_pChecksumMem==0);
    if (!isHaveCheck)
        return 1;

    self->_checksumSet = *checksumSet;
    const size_t checksumByteSize = (size_t)self->dirDiffInfo.checksumByteSize;
    const dpatch_StreamPos_t checksumOffset = self->dirDiffInfo.checksumOffset;
    // Five checksum slots. The first four are read from the diff: slot 0 for the old data
    // (compared in patch), slots 1 and 2 go to the new directory, and slot 3 is the diff's own
    // checksum. Slot 4 is scratch space for computed checksums.
    self->_pChecksumMem = (unsigned char*)malloc(checksumByteSize * 5 + 1);
    check(self->_pChecksumMem!=0);
    check(self->_dirDiffData->read(self->_dirDiffData,checksumOffset,
                                      self->_pChecksumMem,self->_pChecksumMem+checksumByteSize*4));
    if (self->_checksumSet.isCheck_diffData) {
        // the diff's own checksum covers every byte of the diff except its own slot
        const dpatch_StreamPos_t skipBegin = checksumOffset + 3 * checksumByteSize;
        if (!_checksum_compare(checksumByteSize, self->_checksumSet.checksumPlugin,
                               self->_pChecksumMem + 3 * checksumByteSize, self->_pChecksumMem + 4 * checksumByteSize,
                               self->_dirDiffData, skipBegin, skipBegin + checksumByteSize))
            self->_isDiffDataChecksumError = 1;
        check(!self->_isDiffDataChecksumError);
    }
    return 1;
}

const char* TDirPatcher_getOldPathByIndex(TDirPatcher* self, size_t oldIndex)
{
    // The path is written after the old root in the shared buffer. If setPath refuses it, the
    // result is 0.
    if (!setPath(self->_oldRootDir_end, self->_oldPathBufEnd, self->oldUtf8PathList[oldIndex]))
        return 0;
    return self->_oldPathBuf;
}

const char* TDirPatcher_getOldRefPathByRefIndex(TDirPatcher* self, size_t refIndex)
{
    // A reference index first maps through oldRefList to an index in the old path list.
    return TDirPatcher_getOldPathByIndex(self, self->oldRefList[refIndex]);
}

const char* TDirPatcher_getOldPathBySameIndex(TDirPatcher* self, size_t sameIndex)
{
    // The old side of an unchanged pair, by its oldIndex.
    return TDirPatcher_getOldPathByIndex(self, self->_newDir.dataSamePairList[sameIndex].oldIndex);
}

const char* TDirPatcher_getOldPathByNewPath(TDirPatcher* self, const char* newPath)
{
    (void)newPath; // the relative part is read from the new path buffer, where newPath was built
    // No new path has been built yet, so there is no relative part to copy.
    if (!self->_newDir._newRootDir_end)
        return 0;
    if (!setPath(self->_oldRootDir_end, self->_oldPathBufEnd, self->_newDir._newRootDir_end))
        return 0;
    return self->_oldPathBuf;
}

static const char* _TDirPatcher_getOldPathByIndex(dpatch_TOldPathListener* oldPathListener, size_t oldIndex)
{
    // The listener's owner is the patcher set in openNewDirStream.
    return TDirPatcher_getOldPathByIndex((TDirPatcher*)oldPathListener->listenerOwner, oldIndex);
}

// Looks at the old reference file refIndex through the held folders, no link followed.
static BOOL _TDirPatcher_statHeldRef(TDirPatcher* self, size_t refIndex, struct stat* out_info)
{
    std::string name;
    // folderOf gives an open directory fd and the entry's name within it. A negative fd means the
    // lookup failed.
    const int dirFd = self->oldFolders->folderOf(self->oldUtf8PathList[self->oldRefList[refIndex]], &name);
    return dirFd >= 0 && fstatat(dirFd, name.c_str(), out_info, AT_SYMLINK_NOFOLLOW) == 0;
}

// Opens the old reference file refIndex: through the held folders, no link followed, where the patcher has
// them, else by its full path.
static BOOL _TDirPatcher_openOldFile(TDirPatcher* self, size_t refIndex, const char* fullPath,
                                     dpatch_TFileStreamInput* file)
{
    // Without held folders, the file is opened by its full path and links are followed.
    if (!self->oldFolders)
        return dpatch_TFileStreamInput_open(file, fullPath);
    std::string name;
    const int dirFd = self->oldFolders->folderOf(self->oldUtf8PathList[self->oldRefList[refIndex]], &name);
    // O_NOFOLLOW refuses a link as the last name, and O_NONBLOCK keeps a FIFO from blocking the
    // open.
    const int fd = dirFd >= 0 ? openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1;
    return fd >= 0 && dpatch_TFileStreamInput_openFd(file, fd);
}

static BOOL _TDirPatcher_openRes(dpatch_TResHandle* res, const dpatch_TStreamInput** out_pStream)
{
    TDirPatcher* self = (TDirPatcher*)res->resOwner;
    // The handle's position in _resList is the reference index, so res must be an element of that
    // list. The same index picks the file slot in _oldFileList.
    const size_t refIndex = (size_t)(res - self->_resList);
    dpatch_TFileStreamInput* file = &self->_oldFileList[refIndex];
    const char* utf8fileName = TDirPatcher_getOldRefPathByRefIndex(self, refIndex);
    check(utf8fileName!=0);
    // Cleared so that a failure that sets no errno is reported as EIO, not with a stale value.
    errno = 0;
    if (!_TDirPatcher_openOldFile(self, refIndex, utf8fileName, file)) {
        dpatch_printOsError("can't open the old file", utf8fileName, 0, errno != 0 ? errno : EIO);
        return 0;
    }
    *out_pStream = &file->base;
    return 1;
}

static BOOL _TDirPatcher_closeRes(dpatch_TResHandle* res, const dpatch_TStreamInput* stream)
{
    (void)stream;
    TDirPatcher* self = (TDirPatcher*)res->resOwner;
    // Closes the file slot at the handle's own index; the stream argument is not needed.
    dpatch_TFileStreamInput* file = &self->_oldFileList[res - self->_resList];
    check(dpatch_TFileStreamInput_close(file));
    return 1;
}

BOOL TDirPatcher_openOldRefStream(TDirPatcher* self, size_t maxOpenFileNumber,
                                  const dpatch_TStreamInput** out_oldRefStream)
{
    const size_t refCount = self->dirDiffHead.oldRefFileCount;
    // the diff file and the current new file stay open besides the old files
    const size_t kMaxOpenFileNumber = (maxOpenFileNumber > 2) ? maxOpenFileNumber - 2 : 1;
    // One zeroed block holds refCount handles followed by refCount file streams, so every slot
    // starts without a file handle. Asking for at least one element keeps the allocation non-null
    // when there are no references.
    self->_pOldRefMem = calloc(refCount ? refCount : 1, sizeof(dpatch_TResHandle) + sizeof(dpatch_TFileStreamInput));
    check(self->_pOldRefMem!=0);
    self->_resList = (dpatch_TResHandle*)self->_pOldRefMem;
    self->_oldFileList = (dpatch_TFileStreamInput*)(self->_resList + refCount);

    dpatch_StreamPos_t sumFSize = 0;
    for (size_t i = 0; i < refCount; ++i) {
        const char* oldRefFileName = TDirPatcher_getOldRefPathByRefIndex(self, i);
        check(oldRefFileName!=0);
        dpatch_TPathType oldPathType = kPathType_notExist;
        dpatch_StreamPos_t fileSize = 0;
        struct stat held;
        errno = 0;
        // With held folders, the entry itself is checked without following a link, and only a
        // regular file counts. Otherwise the full path is used.
        const BOOL isLooked = self->oldFolders ? _TDirPatcher_statHeldRef(self, i, &held)
                                               : dpatch_getPathStat(oldRefFileName, &oldPathType, &fileSize);
        if (self->oldFolders && isLooked) {
            oldPathType = S_ISREG(held.st_mode) ? kPathType_file : kPathType_notExist;
            fileSize = (dpatch_StreamPos_t)held.st_size;
        }
        // errno was cleared above, so a nonzero value here comes from this look.
        if (!isLooked && errno != 0) {
            // a refused permission or an I/O error, which says more than the step that failed
            dpatch_printOsError("can't look at the old file", oldRefFileName, 0, errno);
            return 0;
        }
        // A look that failed without setting errno, such as a missing file, stops here.
        check(isLooked);
        check(oldPathType==kPathType_file);
        dpatch_TResHandle* res = &self->_resList[i];
        res->resOwner = self;
        // The size measured now fixes where this file sits in the joined stream: right after the
        // sizes of all earlier files.
        res->resStreamSize = fileSize;
        res->open = _TDirPatcher_openRes;
        res->close = _TDirPatcher_closeRes;
        sumFSize += fileSize;
    }
    // The sizes must add up to the old data size recorded in the diff. Example: files of 10 and 20
    // bytes need an oldDataSize of 30.
    check(sumFSize==self->dirDiffInfo.cdiffInfo.oldDataSize);
    // The limiter turns the handles into streams and keeps at most kMaxOpenFileNumber files open;
    // the reference stream joins them end to end.
    check(dpatch_TResHandleLimit_open(&self->_resLimit,kMaxOpenFileNumber,self->_resList,refCount));
    check(dpatch_TRefStream_open(&self->_oldRefStream,self->_resLimit.streamList,
                                    self->_resLimit.streamCount,1));
    *out_oldRefStream = self->_oldRefStream.stream;
    return 1;
}

BOOL TDirPatcher_checkOldSameFiles(TDirPatcher* self)
{
    for (size_t i = 0; i < self->dirDiffHead.sameFilePairCount; ++i) {
        const char* oldSameFileName = TDirPatcher_getOldPathBySameIndex(self, i);
        check(oldSameFileName!=0);
        dpatch_TPathType oldPathType = kPathType_notExist;
        const BOOL isLooked = dpatch_getPathStat(oldSameFileName, &oldPathType, 0);
        if (!isLooked && errno != 0) {
            // a refused permission or an I/O error, which says more than its kind
            dpatch_printOsError("can't look at the old side of an unchanged file", oldSameFileName, 0, errno);
            return 0;
        }
        // A look that fails without errno, or that finds a directory, stops the patch.
        if (!isLooked || oldPathType == kPathType_dir) {
            dpatch_fprintf(stderr, "not a regular file, the old side of an unchanged file \"%s\"\n", oldSameFileName);
            return 0;
        }
    }
    return 1;
}

BOOL TDirPatcher_openNewDirStream(TDirPatcher* self, TDirPatchListener* listener,
                                  const dpatch_TStreamOutput** out_newDirStream)
{
    TNewDir* newDir = &self->_newDir;
    const size_t checksumByteSize = (size_t)self->dirDiffInfo.checksumByteSize;
    // These settings and the slot pointers below come from checksum; without that call, the new
    // directory gets the patcher's unset checksum fields.
    newDir->isCheck_newRefData = self->_checksumSet.isCheck_newRefData;
    newDir->isCheck_copyFileData = self->_checksumSet.isCheck_copyFileData;
    newDir->checksumPlugin = self->_checksumSet.checksumPlugin;
    newDir->newDataSize = self->dirDiffInfo.cdiffInfo.newDataSize;
    newDir->newPathCount = self->dirDiffHead.newPathCount;
    newDir->newRefFileCount = self->dirDiffHead.newRefFileCount;
    newDir->newExecuteCount = self->dirDiffHead.newExecuteCount;
    newDir->sameFilePairCount = self->dirDiffHead.sameFilePairCount;
    newDir->checksumByteSize = checksumByteSize;
    // Without checksum memory, the slot pointers are left as they are.
    if (self->_pChecksumMem) {
        newDir->_pStoredChecksums = self->_pChecksumMem + checksumByteSize; // stored checksums 2 and 3
        newDir->_pComputedChecksum = self->_pChecksumMem + 4 * checksumByteSize;
    }
    // Lets the new directory find old paths by index through this patcher's buffer.
    newDir->_oldPathListener.listenerOwner = self;
    newDir->_oldPathListener.getOldPathByIndex = _TDirPatcher_getOldPathByIndex;
    return TNewDir_open(newDir, listener, 1, out_newDirStream);
}

static BOOL _TDirPatcher_closeOldFileHandles(TDirPatcher* self)
{
    BOOL result = 1;
    // Closes only the open file handles; the limiter itself is closed in closeOldRefStream.
    if (self->_resLimit.streamList && !dpatch_TResHandleLimit_closeFileHandles(&self->_resLimit))
        result = 0;
    return result;
}

namespace
{
// The patch's copier: a stretch of old data that goes unchanged into a new file is copied from the old file
// inside the kernel, never through the patch's memory; on a file system that shares blocks it costs no
// writes at all. Once the kernel refuses (another file system, no support), the patch writes everything.
struct OldFileCopier
{
    dpatch_TRangeCopier base;
    TDirPatcher* patcher;
    // Set once the kernel refuses a copy. After that, every call returns at once with nothing
    // copied.
    BOOL refused;
};

// Asked to place length old bytes from oldPos at newPos in the new data. Succeeding with 0 copied
// leaves the caller to write those bytes itself. A copy never crosses into the next old file.
BOOL copyFromOldFile(const dpatch_TRangeCopier* copier, dpatch_StreamPos_t newPos, dpatch_StreamPos_t oldPos,
                     dpatch_StreamPos_t length, dpatch_StreamPos_t* out_copied)
{
    OldFileCopier* self = (OldFileCopier*)copier->owner;
    TDirPatcher* patcher = self->patcher;
    *out_copied = 0;
    const dpatch_TRefStream* ref = &patcher->_oldRefStream;
    if (self->refused || ref->stream == 0 || patcher->_resLimit.streamList == 0 || ref->_rangeCount == 0)
        return 1;
    // the old file holding oldPos: the first range that ends after it
    dpatch_StreamPos_t low = 0;
    dpatch_StreamPos_t high = ref->_rangeCount;
    // _rangeEndList holds each file's end in the joined stream. Example: ends {10, 30, 60} and
    // oldPos 30 give index 2, because 30 is the end of file 1, not inside it.
    while (low < high) {
        const dpatch_StreamPos_t middle = low + (high - low) / 2;
        if (ref->_rangeEndList[middle] > oldPos)
            high = middle;
        else
            low = middle + 1;
    }
    if (low >= ref->_rangeCount)
        return 1;
    const size_t index = (size_t)low;
    // The previous file's end is where this file begins: 30 in the example, so the offset is 0.
    const dpatch_StreamPos_t fileBegin = ref->_rangeEndList[(int64_t)index - 1];
    const dpatch_StreamPos_t fileSize = patcher->_resList[index].resStreamSize;
    // An offset past this file's measured size is left to the caller.
    if (oldPos - fileBegin >= fileSize)
        return 1;
    // Example: fileSize 30, offset 25 and length 100 copy 5 bytes.
    dpatch_StreamPos_t copyLen = fileSize - (oldPos - fileBegin);
    if (copyLen > length)
        copyLen = length;
    // a read of one byte opens the file through the limiter, which keeps its count of open files
    const dpatch_TStreamInput* oldFile = patcher->_resLimit.streamList[index];
    unsigned char first;
    // This read makes the limiter open the file if needed, so the file slot below has a handle.
    if (!oldFile->read(oldFile, oldPos - fileBegin, &first, &first + 1))
        return 0;
    const dpatch_TFileStreamInput* file = &patcher->_oldFileList[index];
    if (file->fileHandle == 0)
        return 1;
    // File stream offsets count from windowStart in the OS file, so the fd position is windowStart
    // plus the offset.
    return _TNewDir_copyFromOldFile(&patcher->_newDir, newPos, fileno(file->fileHandle),
                                    file->windowStart + (oldPos - fileBegin), copyLen, out_copied, &self->refused);
}
} // namespace

BOOL TDirPatcher_patch(TDirPatcher* self, const dpatch_TStreamOutput* out_newData, const dpatch_TStreamInput* oldData,
                       unsigned char* temp_cache, unsigned char* temp_cache_end)
{
    dpatch_TStreamInput oldDataInMem;
    if (self->_checksumSet.isCheck_oldRefData) {
        const size_t checksumByteSize = (size_t)self->dirDiffInfo.checksumByteSize;
        const dpatch_StreamPos_t cacheSize = (dpatch_StreamPos_t)(temp_cache_end - temp_cache);
        // Loading the old data into the cache saves reading the old files twice.
        if (oldData->streamSize <= cacheSize && cacheSize - oldData->streamSize >= kOldDataCacheSpare) {
            // read the old files once for both the checksum and the patch
            const size_t redLen = (size_t)oldData->streamSize;
            check(oldData->read(oldData,0,temp_cache,temp_cache+redLen));
            dpatch_memStreamInput_init(&oldDataInMem, temp_cache, temp_cache + redLen);
            oldData = &oldDataInMem;
            // The decompressor gets only the cache left after the old data.
            temp_cache += redLen;
        }
        // A gap of 0 to 0 checksums all old data against slot 0.
        if (!_checksum_compare(checksumByteSize, self->_checksumSet.checksumPlugin, self->_pChecksumMem,
                               self->_pChecksumMem + 4 * checksumByteSize, oldData, 0, 0))
            self->_isOldRefDataChecksumError = 1;
        check(!self->_isOldRefDataChecksumError);
    }
    TStreamInputClip cdiffData;
    // The compressed diff is the slice of the diff stream starting at cdiffDataOffset,
    // cdiffDataSize bytes long.
    TStreamInputClip_init(&cdiffData, self->_dirDiffData, self->dirDiffHead.cdiffDataOffset,
                          self->dirDiffHead.cdiffDataOffset + self->dirDiffHead.cdiffDataSize);
    // The copier writes into the new files behind the new stream's back, and reads the old files behind the old
    // stream's: only for the two streams this patcher opened, and not where the old data is checked, whose bytes
    // must be the ones used.
    OldFileCopier copier;
    copier.base.owner = &copier;
    copier.base.copy = copyFromOldFile;
    copier.patcher = self;
    copier.refused = 0;
    // With either stream replaced, such as old data held in memory, the copier's file positions
    // would not match, so no copier is passed.
    const BOOL mayCopy = !self->_checksumSet.isCheck_oldRefData && out_newData == self->_newDir._newDirStream.stream &&
                         oldData == self->_oldRefStream.stream;
    const BOOL patched = patch_decompress_with_cache(out_newData, oldData, &cdiffData.base, self->_decompressPlugin,
                                                     temp_cache, temp_cache_end, mayCopy ? &copier.base : 0);
    check_as(patched, "patch_decompress_with_cache(out_newData,oldData,&cdiffData.base, "
                      "self->_decompressPlugin,temp_cache,temp_cache_end)");
    // a patch that succeeds with paths left would leave files short or missing
    check(self->_newDir._newDirStream.isFinish);
    check_as(_TDirPatcher_closeNewFileHandles(&self->_newDir), "_TDirPatcher_closeNewFileHandles(self)");
    check(_TDirPatcher_closeOldFileHandles(self));
    return 1;
}

BOOL TDirPatcher_closeNewDirStream(TDirPatcher* self)
{
    return TNewDir_close(&self->_newDir);
}

// Every field is reset, so this can run again after a partial open or a previous close. The path
// buffer pointers are only cleared, not freed, and the old path getters can't be used afterwards.
BOOL TDirPatcher_closeOldRefStream(TDirPatcher* self)
{
    BOOL result = 1;
    if (self->_resLimit.streamList) {
        if (!dpatch_TResHandleLimit_closeFileHandles(&self->_resLimit))
            result = 0;
        if (!dpatch_TResHandleLimit_close(&self->_resLimit))
            result = 0;
    }
    // Zeroed so that a repeated call skips the limiter.
    memset(&self->_resLimit, 0, sizeof(self->_resLimit));
    if (self->_oldRefStream.stream)
        dpatch_TRefStream_close(&self->_oldRefStream);
    memset(&self->_oldRefStream, 0, sizeof(self->_oldRefStream));
    if (self->_oldFileList) {
        // a file whose stream the limiter refused is still open here
        for (size_t i = 0; i < self->dirDiffHead.oldRefFileCount; ++i) {
            if (!dpatch_TFileStreamInput_close(&self->_oldFileList[i]))
                result = 0;
        }
    }
    self->_resList = 0;
    self->_oldFileList = 0;
    self->_oldPathBuf = 0;
    self->_oldRootDir_end = 0;
    self->_oldPathBufEnd = 0;
    free(self->_pOldRefMem);
    self->_pOldRefMem = 0;
    return result;
}

BOOL TDirPatcher_close(TDirPatcher* self)
{
    // The new directory closes first, then the old files. Each step runs even if an earlier one
    // failed, and any failure makes the result 0.
    BOOL result = TNewDir_close(&self->_newDir);
    if (!TDirPatcher_closeOldRefStream(self))
        result = 0;
    TDirPatcher_finishOldSameRefCount(self);
    free(self->_pChecksumMem);
    self->_pChecksumMem = 0;
    free(self->_pDiffDataMem);
    self->_pDiffDataMem = 0;
    self->oldUtf8PathList = 0;
    self->oldRefList = 0;
    self->oldFolders = 0;
    return result;
}

BOOL TDirPatcher_initOldSameRefCount(TDirPatcher* self)
{
    const size_t oldPathCount = self->dirDiffHead.oldPathCount;
    // At least one element is asked for, even when there are no paths. dataSamePairList must
    // already be loaded.
    self->_pOldSameRefCount = (dpatch_StreamPos_t*)calloc(oldPathCount ? oldPathCount : 1, sizeof(dpatch_StreamPos_t));
    if (!self->_pOldSameRefCount)
        return 0;
    for (size_t i = 0; i < self->dirDiffHead.sameFilePairCount; ++i)
        ++self->_pOldSameRefCount[self->_newDir.dataSamePairList[i].oldIndex];
    return 1;
}

dpatch_StreamPos_t TDirPatcher_oldSameRefCount(TDirPatcher* self, size_t sameIndex)
{
    // Pairs that share an old path share one count.
    return self->_pOldSameRefCount[self->_newDir.dataSamePairList[sameIndex].oldIndex];
}

void TDirPatcher_decOldSameRefCount(TDirPatcher* self, size_t sameIndex)
{
    // In the example, after one of the two pairs on old index 3, both of them read a count of 1.
    --self->_pOldSameRefCount[self->_newDir.dataSamePairList[sameIndex].oldIndex];
}

void TDirPatcher_finishOldSameRefCount(TDirPatcher* self)
{
    free(self->_pOldSameRefCount);
    // Reset so that the close path can call this again.
    self->_pOldSameRefCount = 0;
}
