#include "jobs/CompactDocuments.h"

#include <QStringView>
#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <new>
#include <simdjson.h>
#include <string_view>

namespace
{
using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

// Real receipts and manifests are five levels deep; anything much deeper is left to the framework,
// whose own limit then decides.
constexpr size_t maxDepth = 64;

const char temporaryMark[] = ".pelwinter-launcher-";

// The last value of key in the object, as the framework keeps it; nullopt when the key is absent.
std::optional<element> lastValue(const object& from, std::string_view key)
{
    std::optional<element> found;
    for (const auto field : from) {
        if (field.key == key)
            found = field.value;
    }
    return found;
}

bool isString(const std::optional<element>& value)
{
    return value && value->type() == element_type::STRING;
}

std::string_view textOf(const std::optional<element>& value)
{
    return isString(value) ? std::string_view(*value) : std::string_view();
}

QString toQString(std::string_view text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

JsonText readText(const std::optional<element>& value)
{
    return JsonText{isString(value), toQString(textOf(value))};
}

// As QJsonValue::toInt reads a number: a whole value in the signed 32-bit range, else nothing.
std::optional<int> readInt(const std::optional<element>& value)
{
    if (!value)
        return std::nullopt;
    switch (value->type()) {
    case element_type::INT64: {
        const int64_t n = int64_t(*value);
        if (n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max())
            return int(n);
        return std::nullopt;
    }
    case element_type::DOUBLE: {
        const double d = double(*value);
        if (d >= double(std::numeric_limits<int>::min()) && d <= double(std::numeric_limits<int>::max()) &&
            d == double(int(d)))
            return int(d);
        return std::nullopt;
    }
    default:
        // Numbers beyond the signed 64-bit range are far outside 32 bits too.
        return std::nullopt;
    }
}

// Text as QString::number writes a 64-bit value: an optional minus, then digits without a leading
// zero (or "0" alone), within range.
bool parseCanonicalNumber(std::string_view text, qint64& value)
{
    const bool negative = !text.empty() && text[0] == '-';
    const std::string_view digits = negative ? text.substr(1) : text;
    if (digits.empty() || digits.size() > 19 || (digits.size() > 1 && digits[0] == '0') || (negative && digits == "0"))
        return false;
    quint64 magnitude = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return false;
        magnitude = magnitude * 10 + quint64(c - '0');
    }
    if (magnitude > quint64(std::numeric_limits<qint64>::max()) + (negative ? 1 : 0))
        return false;
    value = negative ? qint64(0 - magnitude) : qint64(magnitude);
    return true;
}

qint64 readNumber(const std::optional<element>& value, bool& canonical)
{
    qint64 number = 0;
    if (isString(value) && parseCanonicalNumber(textOf(value), number))
        return number;
    canonical = false;
    return toQString(textOf(value)).toLongLong();
}

// The value of each lower-case hex digit, -1 for every other byte.
constexpr std::array<int8_t, 256> hexDigits = [] {
    std::array<int8_t, 256> digits{};
    for (int c = 0; c < 256; ++c)
        digits[size_t(c)] = c >= '0' && c <= '9' ? int8_t(c - '0') : c >= 'a' && c <= 'f' ? int8_t(c - 'a' + 10) : -1;
    return digits;
}();

// 64 lower-case hex digits decoded; null otherwise.
QByteArray decodeCanonicalHash(std::string_view text)
{
    if (text.size() != 64)
        return QByteArray();
    QByteArray bytes(32, Qt::Uninitialized);
    char* out = bytes.data();
    int invalid = 0;
    for (size_t i = 0; i < 32; ++i) {
        const int high = hexDigits[static_cast<unsigned char>(text[2 * i])];
        const int low = hexDigits[static_cast<unsigned char>(text[2 * i + 1])];
        invalid |= high | low;
        out[i] = char(high << 4 | low);
    }
    return invalid < 0 ? QByteArray() : bytes;
}

// GameFileInfo::cachedFileInfo of one record.
CachedFileInfo readRecord(const element& record, QString& path)
{
    CachedFileInfo info;
    std::optional<element> pathValue;
    std::optional<element> size;
    std::optional<element> lastModified;
    std::optional<element> hash;
    qsizetype distinctKeys = 0;
    if (record.type() == element_type::OBJECT) {
        // Keys given twice count once, by their last value.
        std::string_view keys[8];
        bool manyKeys = false;
        for (const auto field : object(record)) {
            if (field.key == "path")
                pathValue = field.value;
            else if (field.key == "size")
                size = field.value;
            else if (field.key == "lastModified")
                lastModified = field.value;
            else if (field.key == "hash")
                hash = field.value;
            if (manyKeys)
                continue;
            if (std::find(keys, keys + distinctKeys, field.key) == keys + distinctKeys) {
                if (distinctKeys == 8)
                    manyKeys = true;
                else
                    keys[distinctKeys++] = field.key;
            }
        }
        if (manyKeys)
            distinctKeys = 9;
    }
    info.canonical = distinctKeys == 4 && isString(pathValue);
    info.size = readNumber(size, info.canonical);
    info.lastModified = readNumber(lastModified, info.canonical);
    if (isString(hash))
        info.hash = decodeCanonicalHash(textOf(hash));
    if (info.hash.isNull()) {
        info.canonical = false;
        info.hash = QByteArray::fromHex(toQString(textOf(hash)).toLatin1());
    }
    path = toQString(textOf(pathValue));
    return info;
}

// Reads one entry of a game manifest's "files" into file; true when its path holds the mark of the
// launcher's temporaries.
bool readEntry(const element& entry, ManifestFileRecord& file)
{
    std::optional<element> path;
    std::optional<element> hash;
    if (entry.type() == element_type::OBJECT) {
        path = lastValue(object(entry), "path");
        hash = lastValue(object(entry), "validation_hash");
    }
    const std::string_view pathText = textOf(path);
    const std::string_view hashText = textOf(hash);
    // As GameFileInfo::decodeHash reads the text.
    file.digest = decodeCanonicalHash(hashText);
    if (file.digest.isNull())
        file.digest = QByteArray::fromHex(QByteArray(hashText.data(), qsizetype(hashText.size())));
    file.path = toQString(pathText);
    return pathText.find(temporaryMark) != std::string_view::npos;
}

// Whether a number of the document is a fraction or exponent that reads as zero. The framework
// refuses a number that underflows (1e-400) where the parser reads 0: such a document, and to keep
// the test simple any with a zero written so ("0.0"), is left to the framework.
bool holdsZeroFraction(const element& value)
{
    switch (value.type()) {
    case element_type::ARRAY:
        for (const element child : simdjson::dom::array(value)) {
            if (holdsZeroFraction(child))
                return true;
        }
        return false;
    case element_type::OBJECT:
        for (const auto field : object(value)) {
            if (holdsZeroFraction(field.value))
                return true;
        }
        return false;
    case element_type::DOUBLE:
        return double(value) == 0.0;
    default:
        return false;
    }
}

// Parses body into parser's document; the root object, or nothing.
std::optional<object> parseRoot(simdjson::dom::parser& parser, QByteArray& body)
{
    // The parser refuses control bytes in texts and bytes that are not UTF-8, as it should.
    if (body.isEmpty())
        return std::nullopt;
    CompactDocuments::reservePadding(body);
    if (parser.allocate(size_t(body.size()), maxDepth) != simdjson::SUCCESS)
        return std::nullopt;
    element root;
    if (parser.parse(reinterpret_cast<const uint8_t*>(body.constData()), size_t(body.size()), false).get(root) !=
            simdjson::SUCCESS ||
        root.type() != element_type::OBJECT || holdsZeroFraction(root))
        return std::nullopt;
    return object(root);
}
} // namespace

namespace CompactDocuments
{
void reservePadding(QByteArray& body)
{
    // The parser reads a little past the end of what it is given.
    body.reserve(body.size() + qsizetype(simdjson::SIMDJSON_PADDING));
}

std::optional<CompactReceipt> readReceipt(QByteArray& body)
{
    try {
        simdjson::dom::parser parser;
        const std::optional<object> root = parseRoot(parser, body);
        if (!root)
            return std::nullopt;
        CompactReceipt receipt;
        receipt.version = readText(lastValue(*root, "version"));
        receipt.branch = readText(lastValue(*root, "branch"));
        auto records = std::make_shared<ReceiptRecords>();
        if (const std::optional<element> gameFiles = lastValue(*root, "gameFiles");
            gameFiles && gameFiles->type() == element_type::ARRAY) {
            const simdjson::dom::array array(*gameFiles);
            records->infos.reserve(array.size());
            records->paths.reserve(array.size());
            for (const element record : array) {
                records->paths.emplace_back();
                records->infos.push_back(readRecord(record, records->paths.back()));
            }
        }
        receipt.records = std::move(records);
        receipt.body = std::move(body);
        return receipt;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

std::optional<CompactBranchManifest> readBranchManifest(QByteArray& body)
{
    try {
        simdjson::dom::parser parser;
        const std::optional<object> root = parseRoot(parser, body);
        if (!root)
            return std::nullopt;
        CompactBranchManifest manifest;
        auto files = std::make_shared<ManifestFileRecords>();
        if (const std::optional<element> current = lastValue(*root, "current_game_manifest");
            current && current->type() == element_type::OBJECT) {
            manifest.currentIsObject = true;
            const object currentObject(*current);
            manifest.currentVersion = readText(lastValue(currentObject, "version"));
            if (const std::optional<element> list = lastValue(currentObject, "files");
                list && list->type() == element_type::ARRAY) {
                const simdjson::dom::array entries(*list);
                // A reservation only: the parser's count stops at 2^24 - 1.
                files->reserve(entries.size());
                for (const element entry : entries) {
                    files->emplace_back();
                    if (readEntry(entry, files->back()))
                        manifest.filesNameTemporaries = true;
                }
            }
        }
        manifest.files = std::move(files);
        if (const std::optional<element> nodes = lastValue(*root, "patch_tree_nodes");
            nodes && nodes->type() == element_type::ARRAY) {
            for (const element node : simdjson::dom::array(*nodes)) {
                if (node.type() != element_type::OBJECT)
                    continue;
                const std::optional<element> version = lastValue(object(node), "version");
                if (isString(version))
                    manifest.nodeVersions.append(toQString(textOf(version)));
            }
        }
        if (const std::optional<element> launcher = lastValue(*root, "launcher_version");
            launcher && launcher->type() == element_type::OBJECT) {
            manifest.launcherVersionIsObject = true;
            manifest.requiredLauncher = readInt(lastValue(object(*launcher), "required"));
            manifest.latestLauncher = readInt(lastValue(object(*launcher), "latest"));
        }
        manifest.body = std::move(body);
        return manifest;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}
} // namespace CompactDocuments
