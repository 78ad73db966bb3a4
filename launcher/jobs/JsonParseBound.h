#pragma once

#include <QByteArray>
#include <QtGlobal>

// What the framework's JSON reader (QJsonDocument::fromJson) would take in memory to parse a body, told
// from the body's shape before it is parsed. The reader's cost follows the document's structure, not
// its length: every array or object with something in it costs about 150 bytes, every value about 16,
// every text its characters and about 20 more. A manifest lists files of a few hundred bytes each and
// takes about 4 times its length; six bytes of "[[0]]," take 330, and a 1 GiB body of them would take
// 60 GiB, which the system would answer by killing the launcher without a line.
//
//     if (!fitsJsonParseBound(body))
//         ... the body is refused with a line naming jsonParseEstimate(body) and jsonParseBound(body.size())
//
// The estimate errs on the high side; the bound leaves every real manifest and receipt well inside it.
// A reader that visits every value of a document anyway (CompactDocuments) adds them up in a Tally
// as it goes, and gets the very estimate that a scan of the body gives, without the scan.
namespace JsonParseBound
{
class Tally
{
public:
    // An array or object (with something in it, or empty).
    void container(bool holdsSomething);
    // A number, true, false or null.
    void scalar();
    // A text or a key, of rawBytes between its quotes as written (escapes counted as written); wide when
    // one of them is beyond ASCII.
    void text(qint64 rawBytes, bool wide);
    qint64 bytes() const { return total; }

private:
    qint64 total = 0;
};

// Bytes the reader would hold, at its peak, besides the body itself.
qint64 estimate(const QByteArray& body);
// The most a body of this length may take: five times its length and 64 MiB.
qint64 bound(qint64 bodySize);
} // namespace JsonParseBound
