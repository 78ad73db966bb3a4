/*
 * Applies a compressed diff. It checks the head against the stream sizes, then opens the cover,
 * RLE control, RLE code and new-data sections in that order as clips, each buffered in its own
 * part of the caller's memory. It walks the covers in new-position order: bytes between covers are
 * copied from the new-data section, and a cover's bytes are old bytes plus RLE-decoded differences
 * modulo 256. The RLE sequence spans the whole new data, so its bytes over the gaps are decoded
 * and dropped. Output goes through a write-behind cache, and a copier can take long unchanged
 * stretches of a cover.
 */
#include "patch/core/compressed_patch.h"

#include "patch/core/cached_old_stream.h"
#include "patch/core/memory_planner.h"

#include <cstring>

namespace
{
// The kind of a run is the top two bits of its control byte: zeros, 0xFF bytes, one byte read from
// the code section, or bytes copied from the code section.
enum TRleType
{
    kRleType_zero = 0,
    kRleType_ff = 1,
    kRleType_value = 2,
    kRleType_copy = 3,
};

const size_t kFixedPartSize = 4096;
// Parts are 0 RLE control, 1 RLE code, 2 new data, 3 work buffer and 4 output cache. Part 5 is the
// cover section's clip, needed only when the covers come from the diff itself.
const size_t kPartCountWithCoverClip = 6;
const size_t kPartCountWithoutCoverClip = 5;
// The cover, RLE control, RLE code and new-data sections, one decompresser each.
const size_t kSectionCount = 4;
// A run of zero differences from this length on may begin a stretch for the copier (with the runs after it).
const dpatch_StreamPos_t kZeroStretchWorthALook = 4096;

dpatch_StreamPos_t minPos(dpatch_StreamPos_t a, dpatch_StreamPos_t b)
{
    return a < b ? a : b;
}

// Applies pending runs to the next *n output bytes, advancing *out (when not null) and *n.
BOOL _TRleDecoder_drain(_TRleDecoder* decoder, dpatch_byte** out, dpatch_StreamPos_t* n)
{
    // A set run adds setValue to each output byte; a zero run only moves past them, with or
    // without output.
    if (decoder->setLength > 0) {
        const dpatch_StreamPos_t k = minPos(decoder->setLength, *n);
        if (*out != nullptr) {
            if (decoder->setValue != 0) {
                dpatch_byte* p = *out;
                for (dpatch_StreamPos_t i = 0; i < k; ++i)
                    p[i] = (dpatch_byte)(p[i] + decoder->setValue);
            }
            *out += k;
        }
        decoder->setLength -= k;
        *n -= k;
    }
    while (decoder->copyLength > 0 && *n > 0) {
        // A copy run is taken from the code section in pieces no larger than the clip's cacheEnd
        // allows. A piece of 0 would loop forever, so it fails.
        const dpatch_StreamPos_t k = minPos(minPos(*n, decoder->codeClip.cacheEnd), decoder->copyLength);
        if (k == 0)
            return 0;
        const dpatch_byte* code = _TStreamCacheClip_readData(&decoder->codeClip, (size_t)k);
        if (code == nullptr)
            return 0;
        // With no output the code bytes are still read, which keeps the code section in step with
        // the controls.
        if (*out != nullptr) {
            _addBytes(*out, code, (size_t)k);
            *out += k;
        }
        decoder->copyLength -= k;
        *n -= k;
    }
    return 1;
}

// Moves n bytes of the new-data section to the output.
BOOL copyNewData(TStreamCacheClip* newDataClip, _TOutStreamCache* outCache, dpatch_StreamPos_t n)
{
    while (n > 0) {
        const dpatch_StreamPos_t chunk = minPos(n, newDataClip->cacheEnd);
        // The same guard: a zero-sized chunk means the clip cannot move on.
        if (chunk == 0)
            return 0;
        const dpatch_byte* data = _TStreamCacheClip_readData(newDataClip, (size_t)chunk);
        if (data == nullptr)
            return 0;
        if (!_TOutStreamCache_write(outCache, data, (size_t)chunk))
            return 0;
        n -= chunk;
    }
    return 1;
}

// New bytes between covers come from the new-data section; the RLE sequence still runs over them.
BOOL copyGap(TStreamCacheClip* newDataClip, _TRleDecoder* rleDecoder, _TOutStreamCache* outCache, dpatch_StreamPos_t n)
{
    return copyNewData(newDataClip, outCache, n) && _TRleDecoder_decodeAdd(rleDecoder, nullptr, n);
}
} // namespace

size_t _patch_partSize(size_t memSize, size_t partCount)
{
    // Example: 24576 bytes in 6 parts give 4096 each. The cap only applies once six parts exceed
    // 12 MiB.
    const size_t partSize = memSize / partCount;
    return partSize < dpatch_kMaxPatchPartSize ? partSize : dpatch_kMaxPatchPartSize;
}

void _addBytes(dpatch_byte* dst, const dpatch_byte* src, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        dst[i] = (dpatch_byte)(dst[i] + src[i]);
}

namespace
{
// Reads the next control of the sequence into the decoder's pending run.
BOOL _TRleDecoder_next(_TRleDecoder* decoder)
{
    const dpatch_byte* ctrl = _TStreamCacheClip_accessData(&decoder->ctrlClip, 1);
    if (ctrl == nullptr)
        return 0;
    // The top two bits give the type; unpackUIntWithTag reads the stored length with those two
    // bits as its tag.
    const unsigned int type = *ctrl >> 6;
    dpatch_StreamPos_t value = 0;
    if (!_TStreamCacheClip_unpackUIntWithTag(&decoder->ctrlClip, &value, 2))
        return 0;
    // A run of 2^64 bytes cannot belong to any new data; its length would wrap to 0.
    if (value == ~(dpatch_StreamPos_t)0)
        return 0;
    // Lengths are stored minus one, so a stored 0 is a run of 1 byte.
    const dpatch_StreamPos_t run = value + 1;
    switch (type) {
    case kRleType_value: {
        // The value byte lies in the code section, between the bytes of copy runs, in the order
        // their controls come.
        const dpatch_byte* setValue = _TStreamCacheClip_readData(&decoder->codeClip, 1);
        if (setValue == nullptr)
            return 0;
        decoder->setValue = *setValue;
        decoder->setLength = run;
        break;
    }
    case kRleType_copy:
        decoder->copyLength = run;
        break;
    case kRleType_ff:
        decoder->setValue = 0xFF;
        decoder->setLength = run;
        break;
    // Only kRleType_zero reaches here, as a two-bit type has no other values.
    default:
        decoder->setValue = 0;
        decoder->setLength = run;
        break;
    }
    return 1;
}
} // namespace

BOOL _TRleDecoder_decodeAdd(_TRleDecoder* decoder, dpatch_byte* out, dpatch_StreamPos_t n)
{
    // The run left pending by the previous call is finished before any new control is read.
    if (!_TRleDecoder_drain(decoder, &out, &n))
        return 0;
    while (n > 0) {
        // Controls ending while bytes are still owed means a truncated or corrupt sequence.
        if (_TStreamCacheClip_isFinish(&decoder->ctrlClip))
            return 0;
        if (!_TRleDecoder_next(decoder))
            return 0;
        if (!_TRleDecoder_drain(decoder, &out, &n))
            return 0;
    }
    return 1;
}

BOOL _TRleDecoder_decodeAddBeforeZeros(_TRleDecoder* decoder, dpatch_byte* out, dpatch_StreamPos_t n,
                                       dpatch_StreamPos_t minZeros, dpatch_StreamPos_t* out_done)
{
    dpatch_StreamPos_t done = 0;
    while (done < n) {
        // A run is fetched only when none is pending, so a half-used run from an earlier call is
        // kept.
        if (decoder->setLength == 0 && decoder->copyLength == 0) {
            if (_TStreamCacheClip_isFinish(&decoder->ctrlClip) || !_TRleDecoder_next(decoder))
                return 0;
        }
        // The done > 0 test makes a range that begins with a long zero run decode it rather than
        // return 0 bytes. Example: n 8192 over a copy run of 100 and then 5000 zeros, with
        // minZeros 4096, gives *out_done 100.
        if (done > 0 && decoder->copyLength == 0 && decoder->setValue == 0 && decoder->setLength >= minZeros)
            break;
        // one pending run at a time, so that the next one is looked at before it is applied
        dpatch_StreamPos_t step = decoder->setLength > 0 ? decoder->setLength : decoder->copyLength;
        if (step > n - done)
            step = n - done;
        dpatch_byte* at = out + done;
        dpatch_StreamPos_t rest = step;
        // step never exceeds the pending run, so a drain that succeeds leaves rest at 0.
        if (!_TRleDecoder_drain(decoder, &at, &rest) || rest != 0)
            return 0;
        done += step;
    }
    *out_done = done;
    return 1;
}

BOOL _TRleDecoder_zeroRunAhead(_TRleDecoder* decoder, dpatch_StreamPos_t* out_length)
{
    *out_length = 0;
    if (decoder->setLength == 0 && decoder->copyLength == 0) {
        // An ended sequence is not an error here; it reports no zeros.
        if (_TStreamCacheClip_isFinish(&decoder->ctrlClip))
            return 1;
        if (!_TRleDecoder_next(decoder))
            return 0;
    }
    // A value run whose byte is 0 counts as well, since it also adds nothing.
    if (decoder->copyLength == 0 && decoder->setValue == 0)
        *out_length = decoder->setLength;
    return 1;
}

BOOL _TOutStreamCache_write(_TOutStreamCache* cache, const dpatch_byte* data, size_t n)
{
    while (n > 0) {
        // With the cache empty, a write at least as large as the cache goes straight to the stream
        // without a copy.
        if (cache->cacheUsed == 0 && n >= cache->cacheCapacity) {
            if (!cache->dstStream->write(cache->dstStream, cache->writeToPos, data, data + n))
                return 0;
            cache->writeToPos += n;
            return 1;
        }
        size_t k = cache->cacheCapacity - cache->cacheUsed;
        if (k > n)
            k = n;
        std::memcpy(cache->cacheBuf + cache->cacheUsed, data, k);
        cache->cacheUsed += k;
        data += k;
        n -= k;
        // A full cache is written out at once, so cacheUsed stays below capacity between calls.
        if (cache->cacheUsed == cache->cacheCapacity) {
            if (!cache->dstStream->write(cache->dstStream, cache->writeToPos, cache->cacheBuf,
                                         cache->cacheBuf + cache->cacheCapacity))
                return 0;
            cache->writeToPos += cache->cacheCapacity;
            cache->cacheUsed = 0;
        }
    }
    return 1;
}

BOOL _TOutStreamCache_flush(_TOutStreamCache* cache)
{
    if (cache->cacheUsed == 0)
        return 1;
    if (!cache->dstStream->write(cache->dstStream, cache->writeToPos, cache->cacheBuf,
                                 cache->cacheBuf + cache->cacheUsed))
        return 0;
    cache->writeToPos += cache->cacheUsed;
    cache->cacheUsed = 0;
    return 1;
}

namespace
{
// Takes, into *inout_zeros, the decoded bytes ahead that add nothing, up to limit: consecutive runs of zeros,
// however the diff cut them. Their part of the sequence is used up; the bytes are old bytes as they are.
BOOL takeZeroRuns(_TRleDecoder* rleDecoder, dpatch_StreamPos_t* inout_zeros, dpatch_StreamPos_t limit)
{
    // Example: zero runs of 3000 and 2000 that the diff cut apart, followed by a copy run, with a
    // limit of 10000, leave *inout_zeros at 5000.
    while (*inout_zeros < limit) {
        dpatch_StreamPos_t run = 0;
        if (!_TRleDecoder_zeroRunAhead(rleDecoder, &run))
            return 0;
        if (run == 0)
            return 1;
        const dpatch_StreamPos_t take = minPos(run, limit - *inout_zeros);
        // These zeros are consumed from the sequence here, so the caller must treat those bytes as
        // old bytes unchanged.
        if (!_TRleDecoder_decodeAdd(rleDecoder, nullptr, take))
            return 0;
        *inout_zeros += take;
    }
    return 1;
}

// Offers the copier the first zeros bytes of the cover's rest, old bytes as they are, when there are enough to be
// worth it; *out_copied is what it took (0 when nothing was offered).
BOOL offerToCopier(const dpatch_TRangeCopier* copier, _TOutStreamCache* outCache, dpatch_StreamPos_t oldPos,
                   dpatch_StreamPos_t zeros, dpatch_StreamPos_t* out_copied)
{
    *out_copied = 0;
    // Below dpatch_kMinCopierLength the copier is never called.
    if (zeros < dpatch_kMinCopierLength)
        return 1;
    // the copier writes at the output's position, behind what the cache still holds
    if (!_TOutStreamCache_flush(outCache))
        return 0;
    // A copier that claims more than it was offered fails the patch.
    if (!copier->copy(copier, outCache->writeToPos, oldPos, zeros, out_copied) || *out_copied > zeros)
        return 0;
    // The copier wrote beyond what the cache holds, so the position of the next cached byte moves
    // with it.
    outCache->writeToPos += *out_copied;
    return 1;
}
// One cover, where a copier takes the long stretches of old bytes that the diff adds nothing to. The other bytes
// take the usual way, in pieces that end where such a stretch may begin: the differences of a piece are decoded
// first (onto zeros, in the second half of buf) and only then are its old bytes read.
BOOL applyCoverWithCopier(const dpatch_TRangeCopier* copier, const dpatch_TStreamInput* oldData,
                          const dpatch_TCover& cover, _TRleDecoder* rleDecoder, _TOutStreamCache* outCache,
                          dpatch_byte* buf, size_t partSize)
{
    // buf[0, half) holds old bytes and buf[half, partSize) the differences. The output cache
    // starts at buf + partSize, so neither overlaps it.
    const size_t half = partSize / 2;
    dpatch_byte* const differences = buf + half;
    dpatch_StreamPos_t oldPos = cover.oldPos;
    dpatch_StreamPos_t left = cover.length;
    // bytes ahead that the diff adds nothing to, whose part of the sequence is used up
    dpatch_StreamPos_t zeros = 0;
    while (left > 0) {
        dpatch_StreamPos_t copied = 0;
        // zeros carries over between passes: bytes already taken as zero runs but not copied are
        // still owed as old bytes unchanged.
        if (!takeZeroRuns(rleDecoder, &zeros, left) || !offerToCopier(copier, outCache, oldPos, zeros, &copied))
            return 0;
        // the planner's cache of old bytes walks the covers as the patch reads them
        if (copied > 0 && oldData->read == _cachedOld_read && !_cachedOld_skip(oldData, oldPos, copied))
            return 0;
        // The copied bytes are done, so the position, the bytes left and the owed zeros all drop
        // by the same count.
        oldPos += copied;
        left -= copied;
        zeros -= copied;
        // After a copy the loop looks for zeros again, since the copier may take fewer bytes than
        // offered.
        if (copied > 0)
            continue;
        dpatch_StreamPos_t chunk = minPos(left, half);
        // Bytes already taken as zeros need no decoding: they are old bytes as they are, at most
        // half at a time.
        const bool asTheyAre = zeros > 0;
        if (asTheyAre) {
            chunk = minPos(chunk, zeros);
            zeros -= chunk;
        } else {
            // The differences are added onto this zeroed area, so afterwards it holds them alone.
            std::memset(differences, 0, (size_t)chunk);
            // chunk shrinks to what was decoded, stopping before a zero run of
            // kZeroStretchWorthALook bytes so the next pass can collect that run for the copier.
            // The old bytes are read only afterwards, because their count is known only now.
            if (!_TRleDecoder_decodeAddBeforeZeros(rleDecoder, differences, chunk, kZeroStretchWorthALook, &chunk))
                return 0;
        }
        if (!oldData->read(oldData, oldPos, buf, buf + chunk))
            return 0;
        if (!asTheyAre)
            _addBytes(buf, differences, (size_t)chunk);
        if (!_TOutStreamCache_write(outCache, buf, (size_t)chunk))
            return 0;
        oldPos += chunk;
        left -= chunk;
    }
    return 1;
}
} // namespace

BOOL _patch_apply_covers(const dpatch_TStreamOutput* out_newData, const dpatch_TStreamInput* oldData,
                         dpatch_TCovers* covers, TStreamCacheClip* newDataClip, _TRleDecoder* rleDecoder,
                         dpatch_byte* buf, size_t partSize, const dpatch_TRangeCopier* copier)
{
    const dpatch_StreamPos_t newSize = out_newData->streamSize;
    const dpatch_StreamPos_t oldSize = oldData->streamSize;
    // The count is taken once, before any cover is read.
    const dpatch_StreamPos_t coverCount = covers->leaveCoverCount(covers);
    _TOutStreamCache outCache;
    outCache.writeToPos = 0;
    outCache.dstStream = out_newData;
    outCache.cacheBuf = buf + partSize;
    outCache.cacheUsed = 0;
    outCache.cacheCapacity = partSize;
    dpatch_StreamPos_t newPosBack = 0;
    for (dpatch_StreamPos_t i = 0; i < coverCount; ++i) {
        dpatch_TCover cover;
        if (!covers->readCover(covers, &cover))
            return 0;
        // The bounds are checked by subtraction, so newPos + length cannot overflow.
        if (cover.newPos > newSize || cover.length > newSize - cover.newPos)
            return 0;
        if (cover.oldPos > oldSize || cover.length > oldSize - cover.oldPos)
            return 0;
        // Covers must come in new-position order without overlapping: each starts at or after the
        // end of the one before.
        if (cover.newPos < newPosBack)
            return 0;
        // Example: newSize 100 with one cover at newPos 10 of length 50 gives a gap of 10 new-data
        // bytes, then the cover's 50 bytes, then a trailing gap of 40.
        if (cover.newPos > newPosBack && !copyGap(newDataClip, rleDecoder, &outCache, cover.newPos - newPosBack))
            return 0;
        if (copier != nullptr) {
            if (!applyCoverWithCopier(copier, oldData, cover, rleDecoder, &outCache, buf, partSize))
                return 0;
            newPosBack = cover.newPos + cover.length;
            continue;
        }
        dpatch_StreamPos_t oldPos = cover.oldPos;
        dpatch_StreamPos_t left = cover.length;
        while (left > 0) {
            // Without a copier each chunk can fill the whole buf. The old bytes are read first and
            // the differences are added onto them in place.
            const size_t chunk = (size_t)minPos(left, partSize);
            if (!oldData->read(oldData, oldPos, buf, buf + chunk))
                return 0;
            if (!_TRleDecoder_decodeAdd(rleDecoder, buf, chunk))
                return 0;
            if (!_TOutStreamCache_write(&outCache, buf, chunk))
                return 0;
            oldPos += chunk;
            left -= chunk;
        }
        newPosBack = cover.newPos + cover.length;
    }
    if (newPosBack < newSize && !copyGap(newDataClip, rleDecoder, &outCache, newSize - newPosBack))
        return 0;
    if (!_TOutStreamCache_flush(&outCache))
        return 0;
    // Every source must be used up exactly and the output must be exactly newSize bytes long;
    // anything left over in any section fails.
    return rleDecoder->setLength == 0 && rleDecoder->copyLength == 0 &&
           _TStreamCacheClip_isFinish(&rleDecoder->codeClip) && _TStreamCacheClip_isFinish(&rleDecoder->ctrlClip) &&
           covers->isFinished(covers) && outCache.writeToPos == newSize && _TStreamCacheClip_isFinish(newDataClip);
}

BOOL _patch_decompress_clips(const dpatch_TStreamOutput* out_newData, const dpatch_TStreamInput* oldData,
                             const dpatch_TStreamInput* compressedDiff,
                             const dpatch_TDecompressPlugin* decompressPlugin, dpatch_TCovers* covers,
                             dpatch_byte* temp_cache, dpatch_byte* temp_cache_end, const dpatch_TRangeCopier* copier)
{
    if (temp_cache_end < temp_cache)
        return 0;
    // The covers come from the diff unless they are given, and only then is a sixth part needed
    // for their clip.
    const size_t partCount = covers != nullptr ? kPartCountWithoutCoverClip : kPartCountWithCoverClip;
    const size_t partSize = _patch_partSize((size_t)(temp_cache_end - temp_cache), partCount);
    // Example: 24576 bytes over 6 parts give 4096, which is enough. Below 1560 bytes for six parts
    // the patch refuses.
    if (partSize < dpatch_kMinPatchPartSize)
        return 0;
    dpatch_TCompressedDiffInfo info;
    _TCompressedDiffHead head;
    if (!_read_compressed_diff_head(&info, &head, compressedDiff))
        return 0;
    // A diff made for other data sizes is refused before anything is written.
    if (info.oldDataSize != oldData->streamSize || info.newDataSize != out_newData->streamSize)
        return 0;
    // A plugin is needed only when some section is compressed.
    if (info.compressedSectionCount != 0 &&
        (decompressPlugin == nullptr || !decompressPlugin->canOpen(info.compressType)))
        return 0;

    _TDecompressInputStream decompressers[kSectionCount];
    for (size_t i = 0; i < kSectionCount; ++i) {
        decompressers[i].decompressPlugin = decompressPlugin;
        // Null handles mark the decompressers not yet opened, so the cleanup below closes only the
        // ones that were opened.
        decompressers[i].decompressHandle = nullptr;
    }
    _TRleDecoder rleDecoder;
    std::memset(&rleDecoder, 0, sizeof(rleDecoder));
    TStreamCacheClip coverClip;
    TStreamCacheClip newDataClip;
    _TStreamCovers streamCovers;
    BOOL result = 1;
    // The sections follow the head in this order, with pos moving past each in turn.
    dpatch_StreamPos_t pos = head.headEndPos;
    dpatch_byte* const part = temp_cache;
    if (covers == nullptr) {
        result = getStreamClip(&coverClip, &decompressers[0], head.coverBufSize, head.compressedCoverBufSize,
                               compressedDiff, &pos, decompressPlugin, part + 5 * partSize, partSize);
    } else {
        // With covers given, the cover section gets no clip or memory. It still lies in the diff
        // ahead of the RLE sections, so getStreamClip is called for pos alone.
        result = getStreamClip(nullptr, nullptr, head.coverBufSize, head.compressedCoverBufSize, compressedDiff, &pos,
                               decompressPlugin, nullptr, 0);
    }
    result = result &&
             getStreamClip(&rleDecoder.ctrlClip, &decompressers[1], head.rleCtrlBufSize, head.compressedRleCtrlBufSize,
                           compressedDiff, &pos, decompressPlugin, part + 0 * partSize, partSize);
    result = result &&
             getStreamClip(&rleDecoder.codeClip, &decompressers[2], head.rleCodeBufSize, head.compressedRleCodeBufSize,
                           compressedDiff, &pos, decompressPlugin, part + 1 * partSize, partSize);
    result =
        result && getStreamClip(&newDataClip, &decompressers[3], head.newDataDiffSize, head.compressedNewDataDiffSize,
                                compressedDiff, &pos, decompressPlugin, part + 2 * partSize, partSize);
    // The diff must end right after the new-data section; trailing bytes fail.
    result = result && pos == compressedDiff->streamSize;
    if (result && covers == nullptr) {
        // Each cover takes at least three bytes; a larger count can only be a corrupt head.
        result = head.coverCount <= head.coverBufSize / 3;
        _TStreamCovers_init(&streamCovers, head.coverCount, &coverClip, &coverClip, &coverClip, 1);
        covers = &streamCovers.base;
    }
    // The work buffer is part 3, and the output cache is part 4 right after it.
    if (result)
        result = _patch_apply_covers(out_newData, oldData, covers, &newDataClip, &rleDecoder, part + 3 * partSize,
                                     partSize, copier);
    // Every opened decompresser is closed whatever the result so far, and a failed close fails the
    // whole patch.
    for (size_t i = 0; i < kSectionCount; ++i) {
        dpatch_TDecompressHandle handle = decompressers[i].decompressHandle;
        if (handle == nullptr)
            continue;
        decompressers[i].decompressHandle = nullptr;
        if (!decompressPlugin->close(decompressPlugin, handle))
            result = 0;
    }
    return result;
}

BOOL patch_decompress_with_cache(const dpatch_TStreamOutput* out_newData, const dpatch_TStreamInput* oldData,
                                 const dpatch_TStreamInput* compressedDiff,
                                 const dpatch_TDecompressPlugin* decompressPlugin, dpatch_byte* temp_cache,
                                 dpatch_byte* temp_cache_end, const dpatch_TRangeCopier* copier)
{
    dpatch_TCovers* covers = nullptr;
    int isReadError = 0;
    // The planner may replace covers, oldData and the memory range, and it is given the six-part
    // count.
    _patch_prepare_cache(&covers, &oldData, out_newData->streamSize, compressedDiff, 1, decompressPlugin,
                         kPartCountWithCoverClip, &temp_cache, &temp_cache_end, &isReadError);
    BOOL result = 0;
    // A read error in the planner skips patching, and result stays 0.
    if (!isReadError)
        result = _patch_decompress_clips(out_newData, oldData, compressedDiff, decompressPlugin, covers, temp_cache,
                                         temp_cache_end, copier);
    // The covers may hold a decompressor handle; it is released on every way out.
    if (covers != nullptr && !covers->close(covers))
        result = 0;
    return result;
}

BOOL patch_decompress(const dpatch_TStreamOutput* out_newData, const dpatch_TStreamInput* oldData,
                      const dpatch_TStreamInput* compressedDiff, const dpatch_TDecompressPlugin* decompressPlugin)
{
    // With covers null, all six parts are used, the last one holding the cover clip.
    dpatch_byte mem[kPartCountWithCoverClip * kFixedPartSize];
    return _patch_decompress_clips(out_newData, oldData, compressedDiff, decompressPlugin, nullptr, mem,
                                   mem + sizeof(mem));
}
