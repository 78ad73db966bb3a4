/*
 * Stands in for the old data while the patch applies covers. Each read must start exactly where
 * the walk over the covers stands and stay within one cover. A cover no longer than
 * maxCachedLength is served from the cache, where the bytes of such covers lie one after another
 * in turn. The other covers are read from the real old stream at the same position. Skips walk the
 * same way without bytes, so the cache pointer stays in step with the covers.
 */
#include "patch/core/cached_old_stream.h"

#include <cstring>

void _cachedOldStream_init(_TCachedOldStream* self, dpatch_TStreamInput* stream, const _TArrayCovers* arrayCovers,
                           dpatch_StreamPos_t maxCachedLength, const dpatch_byte* cache, const dpatch_byte* cacheEnd,
                           const dpatch_TStreamInput* oldData)
{
    _arrayCovers_init(&self->arrayCovers, arrayCovers->items, arrayCovers->coverCount, arrayCovers->is32);
    self->isInCache = 0;
    self->maxCachedLength = maxCachedLength;
    // Equal readFromPos and readFromPosEnd make the first read fetch the first cover.
    self->readFromPos = 0;
    self->readFromPosEnd = 0;
    self->cacheNext = cache;
    self->cacheEnd = cacheEnd;
    self->oldData = oldData;
    stream->streamOwner = self;
    // The same size as the old data, so checks against streamSize give the same answers.
    stream->streamSize = oldData->streamSize;
    stream->read = _cachedOld_read;
}

namespace
{
// Moves the walk over the next length old bytes, which must start at readFromPos; *out_cached is where they lie in
// the cache, or none when they are to be read from the old data.
BOOL passOver(_TCachedOldStream* self, dpatch_StreamPos_t readFromPos, dpatch_StreamPos_t length,
              const dpatch_byte** out_cached)
{
    *out_cached = nullptr;
    if (self->readFromPos == self->readFromPosEnd) {
        // The patch reads no old bytes for zero-length covers, so they are passed over here too.
        dpatch_TCover cover;
        do {
            if (!self->arrayCovers.base.readCover(&self->arrayCovers.base, &cover))
                return 0;
        } while (cover.length == 0);
        // Example: a cover with oldPos 100 and length 10, under a maxCachedLength of 16, opens
        // [100, 110) as cached. Reads of 4 bytes at 100 and 6 bytes at 104 take 10 cache bytes,
        // and the next read fetches the next cover.
        self->readFromPos = cover.oldPos;
        self->readFromPosEnd = cover.oldPos + cover.length;
        self->isInCache = cover.length <= self->maxCachedLength;
    }
    // A read must start where the last one ended and stay inside the current cover; a read that
    // crosses into the next cover fails.
    if (length > self->readFromPosEnd - self->readFromPos || readFromPos != self->readFromPos)
        return 0;
    self->readFromPos += length;
    if (!self->isInCache)
        return 1;
    // Cached bytes are handed out strictly in turn; asking for more than remain before cacheEnd
    // fails.
    if (length > (dpatch_StreamPos_t)(self->cacheEnd - self->cacheNext))
        return 0;
    *out_cached = self->cacheNext;
    self->cacheNext += length;
    return 1;
}
} // namespace

BOOL _cachedOld_read(const dpatch_TStreamInput* stream, dpatch_StreamPos_t readFromPos, dpatch_byte* out_data,
                     dpatch_byte* out_data_end)
{
    _TCachedOldStream* self = (_TCachedOldStream*)stream->streamOwner;
    if (out_data_end < out_data)
        return 0;
    const dpatch_StreamPos_t length = (dpatch_StreamPos_t)(out_data_end - out_data);
    // An empty read returns before the walk, which would otherwise fetch a cover for nothing.
    if (length == 0)
        return 1;
    const dpatch_byte* cached = nullptr;
    if (!passOver(self, readFromPos, length, &cached))
        return 0;
    if (cached == nullptr)
        return self->oldData->read(self->oldData, readFromPos, out_data, out_data_end);
    std::memcpy(out_data, cached, (size_t)length);
    return 1;
}

BOOL _cachedOld_skip(const dpatch_TStreamInput* stream, dpatch_StreamPos_t readFromPos, dpatch_StreamPos_t length)
{
    // A skip over cached bytes still moves cacheNext past them, so later cached covers find their
    // own bytes.
    if (length == 0)
        return 1;
    const dpatch_byte* cached = nullptr;
    return passOver((_TCachedOldStream*)stream->streamOwner, readFromPos, length, &cached);
}
