#pragma once

#include <QHashFunctions>
#include <QStringView>
#include <vector>

// Positions of texts (the paths of a large install), looked up by text. Built once on the calling
// thread and several others, then only read, from any number of threads at once: the per-file
// loops of the hash job and the install check look up 100,000 paths, where a QHash's inserts, each
// hashing and reading its text, take as long as the rest of the loop.
//
//     std::vector<QStringView> keys = ...;             // must outlive the index
//     const PathIndex index(keys, PathIndex::FirstWins);
//     const qsizetype at = index.find(path);           // -1 when absent
class PathIndex
{
public:
    enum Repeats
    {
        FirstWins, // a text given twice maps to its first position
        LastWins,  // ... to its last
    };

    PathIndex(const std::vector<QStringView>& keys, Repeats repeats);

    qsizetype find(QStringView key) const;
    // Whether some text was given more than once: without, the key at a position is found there.
    bool hasRepeats() const { return repeated; }

    static size_t hashOf(QStringView key) { return qHash(key, size_t(0)); }

private:
    // Eight bytes a slot: the table of a large install's index is a few MiB at the run's height. Half
    // the hash tells most keys apart before their texts are compared. Positions fit in 31 bits: the
    // documents whose paths are indexed are read within memory limits far below 2^31 records.
    struct Slot
    {
        quint32 hash = 0;
        qint32 position = -1; // -1: empty
    };

    const std::vector<QStringView>& keys;
    std::vector<Slot> table;
    size_t mask = 0;
    bool repeated = false;
};
