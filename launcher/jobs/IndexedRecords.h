#pragma once

#include "jobs/CompactDocuments.h"
#include "jobs/PathIndex.h"

#include <QByteArrayList>
#include <QStringList>
#include <memory>
#include <vector>

// A receipt's records of game files with an index of their paths, built once: the hash job matches
// the walked files against it, and when every file is found exactly as recorded (see
// GameFilesHashJob::finishedUnchanged) the install check looks the manifest's paths up in the same
// index, with no list of full paths built for 100,000 files. A later record with the same path
// wins, as the receipt is read. Made in place and never moved: the index views the keys.
//
//     auto indexed = std::make_shared<const IndexedRecords>(receipt->records);
//     const qsizetype at = indexed->index.find(relativePath); // -1 when absent
struct IndexedRecords
{
    explicit IndexedRecords(std::shared_ptr<const ReceiptRecords> records);
    IndexedRecords(const IndexedRecords&) = delete;
    IndexedRecords& operator=(const IndexedRecords&) = delete;

    // The full paths (installDir, a separator and each record's path) and the digests, in record order:
    // what the hash job lists for an install found as recorded.
    void listInto(const QString& installDir, QStringList& files, QByteArrayList& hashes) const;

    const std::shared_ptr<const ReceiptRecords> records;
    const std::vector<QStringView> keys;
    const PathIndex index;
};
