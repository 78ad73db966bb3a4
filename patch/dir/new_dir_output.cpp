/*
 * Turns the single stream of new data a patch writes into the files of a new tree.
 * dpatch_TNewStream walks the new paths in index order. Each path is a reference file that takes
 * bytes, a same-file pair copied from the old tree, or a folder or empty file made at once. Each
 * nonempty reference file owns a slot of the stream, its size rounded up to kAlignSize, and
 * _curWriteToPosEnd marks where the current slot ends. When that end is written, the file is
 * closed and the walk goes on. TNewDir is the listener that turns these steps into
 * TDirPatchListener calls through one reused dpatch_TFileStreamOutput record, and it keeps the
 * optional checksums of new and copied data that are compared at the end.
 */
#include "patch/dir/new_dir_output.h"

#include "patch/dir/dir_patch_check.h"
#include "patch/dir/file_copy.h"

#include <stdlib.h>
#include <string.h>

namespace
{
// Rounds size up to a multiple of kAlignSize: size 5 with alignment 4 gives (5+3)/4*4 = 8, and
// size 0 gives 0.
dpatch_StreamPos_t alignUp(dpatch_StreamPos_t size, dpatch_StreamPos_t kAlignSize)
{
    return (size + (kAlignSize - 1)) / kAlignSize * kAlignSize;
}

// Without a ref list, reference file i is path i.
size_t refPathIndex(const dpatch_TNewStream* self, size_t newRefIndex)
{
    return self->_newRefList ? self->_newRefList[newRefIndex] : newRefIndex;
}
} // namespace

// Runs once every path is handled. isFinish is set before writedFinish, so any later write fails
// its check.
static BOOL _file_entry_end(dpatch_TNewStream* self)
{
    check(!self->isFinish);
    check(self->_curPathIndex==self->_pathCount);
    check(self->_curSamePairIndex==self->_samePairCount);
    self->isFinish = 1;
    check(self->_listener->writedFinish(self->_listener));
    return 1;
}

// Handles paths in order until one waits for data (a new reference file that takes bytes).
static BOOL _file_append_ready(dpatch_TNewStream* self)
{
    while (self->_curPathIndex < self->_pathCount) {
        // Reference files are tried first, then same-file pairs, against the current path index.
        // Both lists are taken to be in ascending path order, since only their next entry is
        // compared.
        if (self->_curNewRefIndex < self->_newRefCount &&
            refPathIndex(self, self->_curNewRefIndex) == self->_curPathIndex) {
            check(self->_listener->openNewFile(self->_listener,self->_curNewRefIndex,&self->_curNewFile));
            ++self->_curNewRefIndex;
            // An empty reference file is made by openNewFile and gives no stream, so the walk goes
            // on. A nonempty one reserves its aligned slot and waits for bytes: with end 8, size 5
            // and alignment 4, the end becomes 16.
            if (self->_curNewFile) {
                self->_curWriteToPosEnd += alignUp(self->_curNewFile->streamSize, self->kAlignSize);
                return 1;
            }
            ++self->_curPathIndex;
        } else if (self->_curSamePairIndex < self->_samePairCount &&
                   self->_samePairList[self->_curSamePairIndex].newIndex == self->_curPathIndex) {
            const dpatch_TSameFilePair* pair = &self->_samePairList[self->_curSamePairIndex];
            check(self->_listener->copySameFile(self->_listener,pair->newIndex,pair->oldIndex));
            ++self->_curSamePairIndex;
            ++self->_curPathIndex;
        } else {
            check(self->_listener->makeNewDirOrEmptyFile(self->_listener,self->_curPathIndex));
            ++self->_curPathIndex;
        }
    }
    // The walk reaching the last path finishes the stream, even inside dpatch_TNewStream_open when
    // no path takes bytes.
    check(_file_entry_end(self));
    return 1;
}

static BOOL _file_append_part(dpatch_TNewStream* self, dpatch_StreamPos_t writeToPos, const unsigned char* data,
                              const unsigned char* data_end)
{
    const dpatch_StreamPos_t fileSize = self->_curNewFile->streamSize;
    // The current slot's start is its end less the aligned size: end 16, size 5 and alignment 4
    // give begin 8.
    const dpatch_StreamPos_t fileBegin = self->_curWriteToPosEnd - alignUp(fileSize, self->kAlignSize);
    if (writeToPos < fileBegin)
        return 0; // bytes of a file already closed: dropping them would lose data unnoticed
    const dpatch_StreamPos_t filePos = writeToPos - fileBegin;
    if (filePos >= fileSize)
        return 1; // alignment gap: written nowhere
    // A piece running into the gap is cut at the file's end: at file position 3 of a 5-byte file,
    // 4 bytes given write 2.
    dpatch_StreamPos_t len = (dpatch_StreamPos_t)(data_end - data);
    if (len > fileSize - filePos)
        len = fileSize - filePos;
    return self->_curNewFile->write(self->_curNewFile, filePos, data, data + len);
}

static BOOL _file_append_end(dpatch_TNewStream* self)
{
    const dpatch_TStreamOutput* file = self->_curNewFile;
    // The stream lets go of the file before the listener's close, so a failed close is not retried
    // by dpatch_TNewStream_closeFileHandles.
    self->_curNewFile = 0;
    if (!self->_listener->closeNewFile(self->_listener, file))
        return 0;
    // The path advances only after a successful close.
    ++self->_curPathIndex;
    return 1;
}

static void _TNewDir_onNewFileWriteFailed(dpatch_TNewStreamListener* listener, const dpatch_TStreamOutput* curNewFile);

static BOOL _TNewStream_write(const dpatch_TStreamOutput* stream, dpatch_StreamPos_t writeToPos,
                              const unsigned char* data, const unsigned char* data_end)
{
    dpatch_TNewStream* self = (dpatch_TNewStream*)stream->streamOwner;
    // Every byte handed in, gap bytes included, reaches the checksum and the progress before it is
    // placed, even when placing it then fails.
    self->_listener->onNewDataWrite(self->_listener, data, data_end);
    while (data < data_end) {
        check(!self->isFinish);
        check(writeToPos<self->_curWriteToPosEnd);
        // Each round takes at most the rest of the current slot, so one write spanning several
        // files is split at slot ends.
        dpatch_StreamPos_t writeLen = (dpatch_StreamPos_t)(data_end - data);
        if (writeLen > self->_curWriteToPosEnd - writeToPos)
            writeLen = self->_curWriteToPosEnd - writeToPos;
        check(self->_curPathIndex<self->_pathCount);
        if (!_file_append_part(self, writeToPos, data, data + writeLen)) {
            dpatch_fprintf(stderr, "check %s error!\n", "_file_append_part(self,writeToPos,data,data+writeLen)");
            // The file with the failed write is left open; the final close closes it.
            if (self->_listener->onNewFileWriteFailed)
                self->_listener->onNewFileWriteFailed(self->_listener, self->_curNewFile);
            return 0;
        }
        writeToPos += writeLen;
        data += writeLen;
        // A filled slot closes its file and moves the walk to the next reference file, which sets
        // the next slot end, or to the stream's finish.
        if (writeToPos == self->_curWriteToPosEnd) {
            check(_file_append_end(self));
            check(_file_append_ready(self));
        }
    }
    return 1;
}

// Lets bytes of an old file go into the current new file through copy_file_range instead of a
// write. Whenever this cannot be used, it returns 1 with *out_copied 0, and the caller writes the
// bytes itself.
BOOL _TNewDir_copyFromOldFile(TNewDir* self, dpatch_StreamPos_t writeToPos, int oldFd, dpatch_StreamPos_t oldPos,
                              dpatch_StreamPos_t length, dpatch_StreamPos_t* out_copied, BOOL* out_refused)
{
    *out_copied = 0;
    *out_refused = 0;
    dpatch_TNewStream* stream = &self->_newDirStream;
    // a checksum of the new data needs its bytes; and only the one file record is known to be a file
    if (self->isCheck_newRefData || stream->isFinish || stream->_curNewFile == 0 || self->_curNewFile == 0 ||
        stream->_curNewFile != &self->_curNewFile->base)
        return 1;
    // The same slot arithmetic as _file_append_part.
    const dpatch_StreamPos_t fileSize = stream->_curNewFile->streamSize;
    const dpatch_StreamPos_t fileBegin = stream->_curWriteToPosEnd - alignUp(fileSize, stream->kAlignSize);
    // Positions before the current file or inside its alignment gap are left to the normal write.
    if (writeToPos < fileBegin || writeToPos - fileBegin >= fileSize)
        return 1;
    // The copy stops at the file's end: a 100-byte file written from its offset 40 with length 200
    // copies at most 60.
    dpatch_StreamPos_t copyLen = fileSize - (writeToPos - fileBegin);
    if (copyLen > length)
        copyLen = length;
    dpatch_StreamPos_t copied = 0;
    if (!dpatch_TFileStreamOutput_copyFromFile(self->_curNewFile, writeToPos - fileBegin, oldFd, oldPos, copyLen,
                                               &copied, out_refused)) {
        // the bytes' write into the file, made by the kernel, failed: the same words as a failed write
        dpatch_fprintf(stderr, "check %s error!\n", "_file_append_part(self,writeToPos,data,data+writeLen)");
        // Reports through the same hook as a failed write, using the lastErrno that copyFromFile
        // set on the record.
        _TNewDir_onNewFileWriteFailed(&self->_newDirStreamListener, stream->_curNewFile);
        return 0;
    }
    *out_copied = copied;
    // Refused at once: nothing moved, and the caller writes everything.
    if (copied == 0)
        return 1;
    // These bytes skip onNewDataWrite, so their progress is counted here. For the same reason a
    // new-data checksum cannot be kept, and the first test declines then.
    if (self->_listener->addProgress)
        self->_listener->addProgress(self->_listener, copied);
    // Only a file whose size needs no padding ends its slot with its last copied byte. Otherwise
    // the slot ends when the gap bytes come through the stream's write.
    if (writeToPos + copied == stream->_curWriteToPosEnd) {
        check_as(_file_append_end(stream), "_file_append_end(self)");
        check_as(_file_append_ready(stream), "_file_append_ready(self)");
    }
    return 1;
}

BOOL dpatch_TNewStream_open(dpatch_TNewStream* self, dpatch_TNewStreamListener* listener,
                            dpatch_StreamPos_t newDataSize, size_t newPathCount, const size_t* newRefList,
                            size_t newRefCount, const dpatch_TSameFilePair* samePairList, size_t samePairCount,
                            size_t kAlignSize)
{
    self->stream = &self->_stream;
    self->isFinish = 0;
    // An alignment of 0 is taken as 1: no padding, and alignUp never divides by zero.
    self->kAlignSize = kAlignSize ? kAlignSize : 1;
    self->_pathCount = newPathCount;
    self->_newRefList = newRefList;
    self->_newRefCount = newRefCount;
    self->_samePairList = samePairList;
    self->_samePairCount = samePairCount;
    self->_stream.streamOwner = self;
    self->_stream.streamSize = newDataSize;
    self->_stream.readBack = 0;
    self->_stream.write = _TNewStream_write;
    self->_curPathIndex = 0;
    self->_curNewRefIndex = 0;
    self->_curSamePairIndex = 0;
    self->_curWriteToPosEnd = 0;
    self->_curNewFile = 0;
    self->_listener = listener;
    // Opening already handles the leading paths that take no bytes, and finishes the stream at
    // once when none do.
    return _file_append_ready(self);
}

// Closes a file whose slot was never filled, and does nothing when none is open. Clearing the
// pointer first keeps a second call from closing the file again.
BOOL dpatch_TNewStream_closeFileHandles(dpatch_TNewStream* self)
{
    const dpatch_TStreamOutput* file = self->_curNewFile;
    if (!file)
        return 1;
    self->_curNewFile = 0;
    return self->_listener->closeNewFile(self->_listener, file);
}

BOOL dpatch_TNewStream_close(dpatch_TNewStream* self)
{
    return dpatch_TNewStream_closeFileHandles(self);
}

const char* TNewDir_getNewPathRoot(TNewDir* self)
{
    // The path is built in the one _newPathBuf buffer, after the root's part, so each of these
    // calls overwrites the path the last one returned.
    if (!setPath(self->_newRootDir_end, self->_newPathBufEnd, ""))
        return 0;
    return self->_newPathBuf;
}

const char* TNewDir_getNewPathByIndex(TNewDir* self, size_t newPathIndex)
{
    if (!setPath(self->_newRootDir_end, self->_newPathBufEnd, self->newUtf8PathList[newPathIndex]))
        return 0;
    return self->_newPathBuf;
}

const char* TNewDir_getNewPathByRefIndex(TNewDir* self, size_t newRefIndex)
{
    return TNewDir_getNewPathByIndex(self, self->newRefList[newRefIndex]);
}

const char* TNewDir_getNewExecutePath(TNewDir* self, size_t executeIndex)
{
    return TNewDir_getNewPathByIndex(self, self->newExecuteList[executeIndex]);
}

const char* TNewDir_getNewPathBySameIndex(TNewDir* self, size_t sameIndex)
{
    return TNewDir_getNewPathByIndex(self, self->dataSamePairList[sameIndex].newIndex);
}

const char* TNewDir_getOldPathBySameIndex(TNewDir* self, size_t sameIndex)
{
    // 0 when no source of old paths was set.
    if (!self->_oldPathListener.getOldPathByIndex)
        return 0;
    return self->_oldPathListener.getOldPathByIndex(&self->_oldPathListener,
                                                    self->dataSamePairList[sameIndex].oldIndex);
}

static BOOL _makeNewDirOrEmptyFile(dpatch_TNewStreamListener* listener, size_t pathIndex)
{
    TNewDir* self = (TNewDir*)listener->listenerOwner;
    const char* pathName = TNewDir_getNewPathByIndex(self, pathIndex);
    check(pathName!=0);
    const size_t len = strlen(pathName);
    // A trailing '/' marks a folder.
    if (len > 0 && pathName[len - 1] == '/') {
        check(self->_listener->makeNewDir(self->_listener,pathName));
        return 1;
    }
    // An empty file is opened with size 0 and closed at once through the shared record. The record
    // is then zeroed for the next file.
    check(self->_listener->openNewFile(self->_listener,self->_curNewFile,pathName,0));
    check(!self->_curNewFile->fileError);
    check(self->_listener->closeNewFile(self->_listener,self->_curNewFile));
    memset(self->_curNewFile, 0, sizeof(*self->_curNewFile));
    return 1;
}

static BOOL _TNewDir_copySameFile(dpatch_TNewStreamListener* listener, size_t newIndex, size_t oldIndex)
{
    TNewDir* self = (TNewDir*)listener->listenerOwner;
    const char* newFileName = TNewDir_getNewPathByIndex(self, newIndex);
    check(newFileName!=0);
    check(self->_oldPathListener.getOldPathByIndex!=0);
    // built in the old path buffer, so both names stay valid together
    const char* oldFileName = self->_oldPathListener.getOldPathByIndex(&self->_oldPathListener, oldIndex);
    check(oldFileName!=0);
    // The copy listener is passed only when copied data is checksummed.
    check(self->_listener->copySameFile(self->_listener,oldFileName,newFileName,
                                           self->isCheck_copyFileData?(&self->_sameFileCopyListener):0));
    return 1;
}

static BOOL _TNewDir_openNewFile(dpatch_TNewStreamListener* listener, size_t newRefIndex,
                                 const dpatch_TStreamOutput** out_curNewFile)
{
    TNewDir* self = (TNewDir*)listener->listenerOwner;
    const dpatch_StreamPos_t fileSize = self->newRefSizeList[newRefIndex];
    const size_t newPathIndex = self->newRefList[newRefIndex];
    // A reference file of size 0 is made as an empty file and reports no stream, which
    // _file_append_ready relies on to skip its slot.
    if (fileSize == 0) {
        check(_makeNewDirOrEmptyFile(listener,newPathIndex));
        *out_curNewFile = 0;
        return 1;
    }
    const char* utf8fileName = TNewDir_getNewPathByIndex(self, newPathIndex);
    check(utf8fileName!=0);
    check(self->_listener->openNewFile(self->_listener,self->_curNewFile,
                                          utf8fileName,fileSize));
    *out_curNewFile = &self->_curNewFile->base;
    return 1;
}

static BOOL _TNewDir_closeNewFile(dpatch_TNewStreamListener* listener, const dpatch_TStreamOutput* curNewFile)
{
    (void)curNewFile; // always the one record in _curNewFile
    TNewDir* self = (TNewDir*)listener->listenerOwner;
    // a file with a failed write stays open here and is closed by the final close
    check(!self->_curNewFile->fileError);
    check(self->_listener->closeNewFile(self->_listener,self->_curNewFile));
    // Zeroing leaves the record ready for the next file.
    memset(self->_curNewFile, 0, sizeof(*self->_curNewFile));
    return 1;
}

static void _TNewDir_onNewDataWrite(dpatch_TNewStreamListener* listener, const unsigned char* data,
                                    const unsigned char* data_end)
{
    TNewDir* self = (TNewDir*)listener->listenerOwner;
    // The new-data checksum covers every byte of the stream in order, alignment gaps included.
    if (self->isCheck_newRefData)
        self->checksumPlugin->append(self->_newRefChecksumHandle, data, data_end);
    if (self->_listener->addProgress)
        self->_listener->addProgress(self->_listener, (dpatch_StreamPos_t)(data_end - data));
}

static void _TNewDir_onCopyData(dpatch_TCopyListener* listener, const unsigned char* data,
                                const unsigned char* data_end)
{
    TNewDir* self = (TNewDir*)listener->listenerOwner;
    if (self->isCheck_copyFileData)
        self->checksumPlugin->append(self->_sameFileChecksumHandle, data, data_end);
}

static void _TNewDir_onNewFileWriteFailed(dpatch_TNewStreamListener* listener, const dpatch_TStreamOutput* curNewFile)
{
    (void)curNewFile; // always the one record in _curNewFile
    TNewDir* self = (TNewDir*)listener->listenerOwner;
    // Prints only when there is an errno. A write refused without one, such as bytes for a file
    // already closed, leaves only the check line.
    if (self->_curNewFile->lastErrno != 0)
        dpatch_printOsError("can't write", self->_curNewFile->pathName, 0, self->_curNewFile->lastErrno);
}

static BOOL _endChecksum(TNewDir* self, dpatch_TChecksumHandle* pHandle, const unsigned char* stored)
{
    // The handle is cleared first, so TNewDir_close does not close it a second time.
    dpatch_TChecksumHandle handle = *pHandle;
    *pHandle = 0;
    self->checksumPlugin->end(handle, self->_pComputedChecksum, self->_pComputedChecksum + self->checksumByteSize);
    self->checksumPlugin->close(self->checksumPlugin, handle);
    return 0 == memcmp(self->_pComputedChecksum, stored, self->checksumByteSize);
}

static BOOL _TNewDir_writedFinish(dpatch_TNewStreamListener* listener)
{
    TNewDir* self = (TNewDir*)listener->listenerOwner;
    // The stored checksums hold the new data's first, then the copied data's, each
    // checksumByteSize bytes long. Both are ended before either check, so both error flags are
    // set.
    if (self->isCheck_newRefData && !_endChecksum(self, &self->_newRefChecksumHandle, self->_pStoredChecksums))
        self->_isNewRefDataChecksumError = 1;
    if (self->isCheck_copyFileData &&
        !_endChecksum(self, &self->_sameFileChecksumHandle, self->_pStoredChecksums + self->checksumByteSize))
        self->_isCopyDataChecksumError = 1;
    check(!self->_isNewRefDataChecksumError);
    check(!self->_isCopyDataChecksumError);
    return 1;
}

BOOL TNewDir_open(TNewDir* self, TDirPatchListener* listener, size_t kAlignSize,
                  const dpatch_TStreamOutput** out_newDirStream)
{
    const size_t refCount = self->newRefFileCount;
    self->_listener = listener;
    // One zeroed record serves every new file in turn, so at most one new file is open at a time.
    self->_pmem = calloc(1, sizeof(dpatch_TFileStreamOutput));
    check(self->_pmem!=0);
    self->_curNewFile = (dpatch_TFileStreamOutput*)self->_pmem;

    self->_newDirStreamListener.listenerOwner = self;
    self->_newDirStreamListener.makeNewDirOrEmptyFile = _makeNewDirOrEmptyFile;
    self->_newDirStreamListener.copySameFile = _TNewDir_copySameFile;
    self->_newDirStreamListener.openNewFile = _TNewDir_openNewFile;
    self->_newDirStreamListener.closeNewFile = _TNewDir_closeNewFile;
    self->_newDirStreamListener.onNewDataWrite = _TNewDir_onNewDataWrite;
    self->_newDirStreamListener.writedFinish = _TNewDir_writedFinish;
    self->_newDirStreamListener.onNewFileWriteFailed = _TNewDir_onNewFileWriteFailed;

    // The checksums must be begun before dpatch_TNewStream_open, which may already write and copy
    // files into them.
    if (self->isCheck_newRefData) {
        self->_newRefChecksumHandle = self->checksumPlugin->open(self->checksumPlugin);
        check(self->_newRefChecksumHandle!=0);
        self->checksumPlugin->begin(self->_newRefChecksumHandle);
    }
    if (self->isCheck_copyFileData) {
        self->_sameFileChecksumHandle = self->checksumPlugin->open(self->checksumPlugin);
        check(self->_sameFileChecksumHandle!=0);
        self->checksumPlugin->begin(self->_sameFileChecksumHandle);
        self->_sameFileCopyListener.listenerOwner = self;
        self->_sameFileCopyListener.onCopyData = _TNewDir_onCopyData;
    }
    check(dpatch_TNewStream_open(&self->_newDirStream,&self->_newDirStreamListener,
                                    self->newDataSize,self->newPathCount,
                                    self->newRefList,refCount,self->dataSamePairList,
                                    self->sameFilePairCount,kAlignSize));
    *out_newDirStream = self->_newDirStream.stream;
    return 1;
}

BOOL _TDirPatcher_closeNewFileHandles(TNewDir* self)
{
    BOOL result = 1;
    // The stream is closed only if it was opened, which _listener shows. After that the shared
    // record is closed directly.
    if (self->_newDirStream._listener && !dpatch_TNewStream_closeFileHandles(&self->_newDirStream))
        result = 0;
    if (self->_curNewFile) {
        // closes a file whose listener close was refused or never came
        if (!dpatch_TFileStreamOutput_close(self->_curNewFile))
            result = 0;
        memset(self->_curNewFile, 0, sizeof(*self->_curNewFile));
    }
    return result;
}

BOOL TNewDir_close(TNewDir* self)
{
    BOOL result = _TDirPatcher_closeNewFileHandles(self);
    if (self->_newDirStream._listener && !dpatch_TNewStream_close(&self->_newDirStream))
        result = 0;
    // The path buffer pointers are only cleared here, not freed.
    self->_newPathBuf = 0;
    self->_newRootDir_end = 0;
    self->_newPathBufEnd = 0;
    self->_curNewFile = 0;
    // Handles still open, after a failure before writedFinish, are closed here.
    if (self->_newRefChecksumHandle) {
        self->checksumPlugin->close(self->checksumPlugin, self->_newRefChecksumHandle);
        self->_newRefChecksumHandle = 0;
    }
    if (self->_sameFileChecksumHandle) {
        self->checksumPlugin->close(self->checksumPlugin, self->_sameFileChecksumHandle);
        self->_sameFileChecksumHandle = 0;
    }
    free(self->_pmem);
    self->_pmem = 0;
    return result;
}

BOOL dpatch_copyFile(const char* oldFileName, const char* newFileName, dpatch_TCopyListener* copyListener)
{
    const char* newFileName_utf8 = newFileName;
    // A null new name fails here, so dpatch_copyFile always makes a file. Reading alone goes
    // through dpatch_readFileToListener.
    check(newFileName_utf8!=0);
    return dpatch_copyFileByFastestWay(oldFileName, newFileName_utf8, copyListener, 0);
}

BOOL dpatch_readFileToListener(const char* oldFileName, dpatch_TCopyListener* copyListener)
{
    return dpatch_copyFileByFastestWay(oldFileName, 0, copyListener, 0);
}
