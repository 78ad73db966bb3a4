/*
 * Builds the path index over a receipt's records once, and lists the records as full install paths
 * with their digests in record order.
 */
#include "jobs/IndexedRecords.h"

// The keys are read through this->records because the parameter has already been moved from; they
// view that shared record data.
IndexedRecords::IndexedRecords(std::shared_ptr<const ReceiptRecords> records)
    : records(std::move(records)), keys(this->records->paths.begin(), this->records->paths.end()),
      index(keys, PathIndex::LastWins)
{}

void IndexedRecords::listInto(const QString& installDir, QStringList& files, QByteArrayList& hashes) const
{
    const QString prefix = installDir + QLatin1Char('/');
    const qsizetype count = qsizetype(records->paths.size());
    files.clear();
    hashes.clear();
    files.reserve(count);
    hashes.reserve(count);
    for (qsizetype i = 0; i < count; ++i) {
        files.append(prefix + records->paths[size_t(i)]);
        hashes.append(records->infos[size_t(i)].hash.toByteArray());
    }
}
