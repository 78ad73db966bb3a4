#include "jobs/PathIndex.h"

#include "jobs/ParallelSlices.h"

PathIndex::PathIndex(const std::vector<QStringView>& keys, Repeats repeats) : keys(keys)
{
    // At most half full, so that probes stay short.
    size_t capacity = 16;
    while (capacity < 2 * keys.size())
        capacity *= 2;
    mask = capacity - 1;
    table.resize(capacity);

    // Hashing reads every text: done on several threads; the inserts only compare hashes, and texts
    // where two hashes are equal.
    std::vector<size_t> hashes(keys.size());
    forEachSlice(qsizetype(keys.size()), [&](qsizetype from, qsizetype to) {
        for (qsizetype i = from; i < to; ++i)
            hashes[size_t(i)] = hashOf(keys[size_t(i)]);
    });
    for (size_t i = 0; i < keys.size(); ++i) {
        for (size_t at = hashes[i] & mask;; at = (at + 1) & mask) {
            Slot& slot = table[at];
            if (slot.position < 0) {
                slot = Slot{quint32(hashes[i]), qint32(i)};
                break;
            }
            if (slot.hash == quint32(hashes[i]) && keys[size_t(slot.position)] == keys[i]) {
                repeated = true;
                if (repeats == LastWins)
                    slot.position = qint32(i);
                break;
            }
        }
    }
}

qsizetype PathIndex::find(QStringView key) const
{
    const size_t hash = hashOf(key);
    for (size_t at = hash & mask;; at = (at + 1) & mask) {
        const Slot& slot = table[at];
        if (slot.position < 0)
            return -1;
        if (slot.hash == quint32(hash) && keys[size_t(slot.position)] == key)
            return slot.position;
    }
}
