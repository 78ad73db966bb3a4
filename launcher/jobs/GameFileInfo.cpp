/*
 * Reads and writes the receipt's per-file records, and decodes their hex digests. Reading takes a
 * fast, exact path for text laid out the way toJson writes it. Anything else falls back to the
 * framework's lenient conversions, and the record's canonical flag is cleared. RecordDigest keeps
 * 32-byte digests inline and deep-copies any other length.
 */
#include "jobs/GameFileInfo.h"

#include <cstring>

namespace
{

// Text as QString::number writes a 64-bit value: an optional minus, then digits without a leading
// zero (or "0" alone), within range. Those are parsed here directly; anything else is left to the
// framework's lenient reading.
bool parseCanonicalNumber(QStringView text, qint64& value)
{
    const bool negative = text.startsWith(u'-');
    const QStringView digits = negative ? text.mid(1) : text;
    // At most 19 digits cannot overflow quint64, because 10^19 - 1 is below 2^64; "-0" and leading
    // zeros are rejected because QString::number never writes them.
    if (digits.isEmpty() || digits.size() > 19 || (digits.size() > 1 && digits[0] == u'0') ||
        (negative && digits == u"0"))
        return false;
    quint64 magnitude = 0;
    for (QChar c : digits) {
        if (c < u'0' || c > u'9')
            return false;
        magnitude = magnitude * 10 + quint64(c.unicode() - u'0');
    }
    // The negative side may reach one past the maximum: "-9223372036854775808" gives magnitude
    // 2^63, which is allowed.
    if (magnitude > quint64(std::numeric_limits<qint64>::max()) + (negative ? 1 : 0))
        return false;
    // The negation is done on the unsigned value, so 2^63 wraps to the minimum of qint64 without
    // signed overflow.
    value = negative ? qint64(0 - magnitude) : qint64(magnitude);
    return true;
}

qint64 readNumber(const QJsonValue& value, bool& canonical)
{
    const QString text = value.toString();
    qint64 number = 0;
    if (value.isString() && parseCanonicalNumber(text, number))
        return number;
    // Only canonical text leaves the flag as the caller set it, so each field read can clear it
    // but never set it.
    canonical = false;
    // toLongLong gives 0 for text that is not a number, as wanted.
    return text.toLongLong();
}

int hexDigit(char16_t c)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    // Upper-case digits are refused here, since toJson writes lower case; such text still decodes
    // through fromHex, but the record is not canonical.
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    return -1;
}

// 64 lower-case hex digits, as toJson writes them, decoded directly; null otherwise.
QByteArray decodeCanonicalHash(const QString& text)
{
    if (text.size() != 64)
        return QByteArray();
    QByteArray bytes(32, Qt::Uninitialized);
    const QChar* in = text.constData();
    char* out = bytes.data();
    for (int i = 0; i < 32; ++i) {
        const int high = hexDigit(in[2 * i].unicode());
        const int low = hexDigit(in[2 * i + 1].unicode());
        if (high < 0 || low < 0)
            return QByteArray();
        out[i] = char(high << 4 | low);
    }
    return bytes;
}

QByteArray readHash(const QJsonValue& value, bool& canonical)
{
    const QString text = value.toString();
    if (value.isString()) {
        if (QByteArray bytes = decodeCanonicalHash(text); !bytes.isNull())
            return bytes;
    }
    canonical = false;
    return QByteArray::fromHex(text.toLatin1());
}

} // namespace

RecordDigest::RecordDigest(const QByteArray& bytes)
{
    // A null array stores nothing, so toByteArray gives null again; an empty but non-null array is
    // held.
    if (bytes.size() == 32) {
        std::memcpy(inPlace, bytes.constData(), 32);
        isInPlace = true;
    } else if (!bytes.isNull()) {
        held = std::make_unique<QByteArray>(bytes);
    }
}

RecordDigest::RecordDigest(const RecordDigest& other)
{
    *this = other;
}

RecordDigest& RecordDigest::operator=(const RecordDigest& other)
{
    // Assigning a digest to itself would hand memcpy the same block as source and destination.
    if (this == &other)
        return *this;
    std::memcpy(inPlace, other.inPlace, 32);
    isInPlace = other.isInPlace;
    held = other.held ? std::make_unique<QByteArray>(*other.held) : nullptr;
    return *this;
}

QByteArray RecordDigest::toByteArray() const
{
    return isInPlace ? QByteArray(inPlace, 32) : held ? *held : QByteArray();
}

QByteArrayView RecordDigest::view() const
{
    return isInPlace ? QByteArrayView(inPlace, 32) : held ? QByteArrayView(*held) : QByteArrayView();
}

QJsonObject GameFileInfo::toJson(const QString& relativePath, qint64 size, qint64 lastModified, const QByteArray& hash)
{
    return QJsonObject{
        {"path", relativePath},
        {"size", QString::number(size)},
        {"lastModified", QString::number(lastModified)},
        {"hash", QString::fromLatin1(hash.toHex())},
    };
}

CachedFileInfo GameFileInfo::cachedFileInfo(const QJsonValue& record, QString* path)
{
    const QJsonObject object = record.toObject();
    const QJsonValue pathValue = object.value(QLatin1String("path"));
    CachedFileInfo info;
    // Canonical needs exactly the four keys and a text path; the three reads below may clear it
    // further.
    info.canonical = object.size() == 4 && pathValue.isString();
    info.size = readNumber(object.value(QLatin1String("size")), info.canonical);
    info.lastModified = readNumber(object.value(QLatin1String("lastModified")), info.canonical);
    info.hash = readHash(object.value(QLatin1String("hash")), info.canonical);
    if (path)
        *path = pathValue.toString();
    return info;
}

QByteArray GameFileInfo::decodeHash(const QString& text)
{
    QByteArray bytes = decodeCanonicalHash(text);
    // The fallback reads the UTF-8 form, so non-ASCII characters become bytes that fromHex skips.
    return bytes.isNull() ? QByteArray::fromHex(text.toUtf8()) : bytes;
}
