/*
 * Holds bytes appended in order in fixed-size anonymous memory mappings, so growing never copies
 * what is already stored. append fills the last block and maps a new one whenever the filled bytes
 * reach the mapped size; drain hands the blocks in order to a consumer and releases them; clear
 * and the destructor release them unread. A move hands the blocks over and leaves the source
 * empty.
 */
#include "ByteBlocks.h"

#include <cstring>
#include <new>
#include <sys/mman.h>
#include <utility>

// A block size below 1 is raised to 1, which keeps the rounding in mappingFor from dividing by
// zero.
ByteBlocks::ByteBlocks(qint64 blockSize) : blockSize(qMax<qint64>(1, blockSize)) {}

ByteBlocks::~ByteBlocks()
{
    clear();
}

ByteBlocks::ByteBlocks(ByteBlocks&& other) noexcept
    : blockSize(other.blockSize), blocks(std::exchange(other.blocks, {})), bytes(std::exchange(other.bytes, 0))
{}

ByteBlocks& ByteBlocks::operator=(ByteBlocks&& other) noexcept
{
    if (this != &other) {
        // The target's own blocks are released first, or they would be lost when overwritten.
        clear();
        blockSize = other.blockSize;
        blocks = std::exchange(other.blocks, {});
        bytes = std::exchange(other.bytes, 0);
    }
    return *this;
}

qint64 ByteBlocks::mappingFor(qint64 count) const
{
    const qint64 room = mapped() - bytes;
    if (count <= room)
        return 0;
    // The shortfall rounded up to whole blocks: with 4096-byte blocks, 100 bytes of room and 5000
    // asked, (4900 + 4095) / 4096 = 2 blocks, 8192 bytes.
    return (count - room + blockSize - 1) / blockSize * blockSize;
}

bool ByteBlocks::append(const char* data, qint64 count)
{
    const size_t blocksBefore = blocks.size();
    const qint64 bytesBefore = bytes;
    // Without the memory, nothing of this call is kept: the blocks it mapped go, and what it copied is forgotten.
    const auto undo = [&] {
        while (blocks.size() > blocksBefore) {
            ::munmap(blocks.back(), size_t(blockSize));
            blocks.pop_back();
        }
        bytes = bytesBefore;
        return false;
    };
    while (count > 0) {
        if (bytes == mapped()) {
            void* block =
                ::mmap(nullptr, size_t(blockSize), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (block == MAP_FAILED)
                return undo();
            // The list of blocks grows now and then, and that takes memory too.
            try {
                blocks.push_back(static_cast<char*>(block));
            } catch (const std::bad_alloc&) {
                ::munmap(block, size_t(blockSize));
                return undo();
            }
        }
        // Offset within the last block: with 4096-byte blocks, 2 blocks and 4100 bytes, writing
        // starts at 4.
        const qint64 at = bytes - qint64(blocks.size() - 1) * blockSize;
        const qint64 piece = qMin(count, blockSize - at);
        std::memcpy(blocks.back() + at, data, size_t(piece));
        data += piece;
        count -= piece;
        bytes += piece;
    }
    return true;
}

bool ByteBlocks::drain(const std::function<bool(const char* data, qint64 count)>& take)
{
    bool taken = true;
    qint64 left = bytes;
    for (char* block : blocks) {
        const qint64 count = qMin(left, blockSize);
        // Once take refuses, later blocks are no longer offered but are still unmapped, and the
        // call returns false.
        taken = taken && take(block, count);
        left -= count;
        ::munmap(block, size_t(blockSize));
    }
    blocks.clear();
    bytes = 0;
    return taken;
}

void ByteBlocks::clear()
{
    for (char* block : blocks)
        ::munmap(block, size_t(blockSize));
    blocks.clear();
    bytes = 0;
}
