#include "jobs/CompactDocuments.h"

#include "jobs/JsonParseBound.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <simdjson.h>
#include <string_view>
#include <vector>

namespace
{
namespace ondemand = simdjson::ondemand;

// Real receipts and manifests are five levels deep; anything much deeper is left to the framework,
// whose own limit then decides.
constexpr int maxDepth = 64;

// What the records may take besides the body's length, whatever their number.
constexpr qint64 recordAllowance = qint64(64) << 20;

const char temporaryMark[] = ".pelwinter-launcher-";

QString toQString(std::string_view text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// The heap memory behind a text or bytes, with the allocator's own share.
qint64 heldBytes(const QString& text)
{
    return text.capacity() > 0 ? 2 * qint64(text.capacity()) + 40 : 0;
}

qint64 heldBytes(const QByteArray& bytes)
{
    return bytes.capacity() > 0 ? qint64(bytes.capacity()) + 40 : 0;
}

bool beyondAscii(std::string_view text)
{
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

bool allAscii(const QByteArray& body)
{
    // A word at a time, which the compiler turns into wider steps; real documents are ASCII throughout.
    const char* p = body.constData();
    const size_t size = size_t(body.size());
    uint64_t seen = 0;
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t word;
        std::memcpy(&word, p + i, 8);
        seen |= word;
    }
    for (; i < size; ++i)
        seen |= static_cast<unsigned char>(p[i]);
    return (seen & 0x8080808080808080ULL) == 0;
}

// A value the reader looks at, as the framework's objects would show the last one given under its key:
// absent, a text, a number or something else.
struct Value
{
    bool present = false;
    bool isString = false;
    std::string_view text; // a text's characters, unescaped
    // A number as QJsonValue::toInt reads it: a whole value in the signed 32-bit range, else nothing.
    std::optional<int> whole;
};

// Visits every value of a document once, refusing (false) what the framework would not parse as the
// reader reads it, and adding up what its parse would take.
class Reader
{
public:
    explicit Reader(const QByteArray& body)
        : ascii(allAscii(body)), parseLimit(JsonParseBound::bound(body.size())),
          recordLimit(qint64(body.size()) + recordAllowance)
    {}

    qint64 parseEstimate() const { return tally.bytes(); }

    // Memory of the records' texts and bytes, which counts against the body's length.
    bool holdRecord(qint64 bytes)
    {
        recordBytes += bytes;
        return recordBytes <= recordLimit;
    }

    // Room in records for one more, when what it takes to grow them fits beside what the records hold.
    template <typename Record> bool makeRoom(std::vector<Record>& records)
    {
        if (records.size() < records.capacity())
            return true;
        const size_t grown = std::max<size_t>(64, 2 * records.capacity());
        // While the records move, both arrays are held.
        if (recordBytes + qint64((records.capacity() + grown) * sizeof(Record)) > recordLimit)
            return false;
        recordBytes += qint64((grown - records.capacity()) * sizeof(Record));
        records.reserve(grown);
        return true;
    }

    // Any value: validated and counted.
    bool visit(ondemand::value value, int depth)
    {
        Value ignored;
        return read(value, depth, ignored);
    }

    // A value: validated and counted, and read into out when it is a text or a number.
    bool read(ondemand::value value, int depth, Value& out)
    {
        out = Value();
        out.present = true;
        ondemand::json_type type;
        if (value.type().get(type) != simdjson::SUCCESS)
            return false;
        switch (type) {
        case ondemand::json_type::object: {
            ondemand::object object;
            return value.get_object().get(object) == simdjson::SUCCESS &&
                   fields(object, depth + 1,
                          [this, depth](std::string_view, ondemand::value child) { return visit(child, depth + 1); });
        }
        case ondemand::json_type::array: {
            ondemand::array array;
            return value.get_array().get(array) == simdjson::SUCCESS &&
                   elements(array, depth + 1, [this, depth](ondemand::value child) { return visit(child, depth + 1); });
        }
        case ondemand::json_type::string:
            out.isString = true;
            return text(value, out.text);
        case ondemand::json_type::number: {
            ondemand::number number;
            if (value.get_number().get(number) != simdjson::SUCCESS)
                return false;
            tally.scalar();
            out.whole = whole(number);
            // The framework refuses a number that underflows (1e-400) where this reader reads 0: such a
            // document, and to keep the test simple any with a zero written so ("0.0"), is left to it.
            return !(number.is_double() && number.get_double() == 0.0);
        }
        case ondemand::json_type::boolean: {
            bool flag = false;
            tally.scalar();
            return value.get_bool().get(flag) == simdjson::SUCCESS;
        }
        case ondemand::json_type::null: {
            bool null = false;
            tally.scalar();
            return value.is_null().get(null) == simdjson::SUCCESS && null;
        }
        }
        return false;
    }

    // Each field of an object at depth, in order: onField(key, value) reads or visits the value.
    template <typename OnField> bool fields(ondemand::object object, int depth, OnField&& onField)
    {
        if (depth > maxDepth)
            return false;
        bool holdsSomething = false;
        for (auto result : object) {
            ondemand::field field;
            std::string_view name;
            if (std::move(result).get(field) != simdjson::SUCCESS || !key(field, name) ||
                !onField(name, field.value()) || !withinBounds())
                return false;
            holdsSomething = true;
        }
        tally.container(holdsSomething);
        return true;
    }

    // Each element of an array at depth, in order.
    template <typename OnElement> bool elements(ondemand::array array, int depth, OnElement&& onElement)
    {
        if (depth > maxDepth)
            return false;
        bool holdsSomething = false;
        for (auto result : array) {
            ondemand::value element;
            if (std::move(result).get(element) != simdjson::SUCCESS || !onElement(element) || !withinBounds())
                return false;
            holdsSomething = true;
        }
        tally.container(holdsSomething);
        return true;
    }

private:
    bool withinBounds() const { return tally.bytes() <= parseLimit && recordBytes <= recordLimit; }

    void count(std::string_view raw) { tally.text(qint64(raw.size()), !ascii && beyondAscii(raw)); }

    // A text without escapes is its bytes as written: the parser has checked them for UTF-8 and control
    // bytes. One with escapes is unescaped, which checks them too.
    bool text(ondemand::value& value, std::string_view& out)
    {
        const std::string_view token = value.raw_json_token(); // the quotes, and any spaces after
        const std::string_view raw = token.substr(1, token.rfind('"') - 1);
        count(raw);
        if (raw.find('\\') == std::string_view::npos) {
            out = raw;
            return true;
        }
        return value.get_string().get(out) == simdjson::SUCCESS;
    }

    bool key(ondemand::field& field, std::string_view& out)
    {
        // The parser has matched every quote, escaped ones apart.
        const char* const start = field.key().raw();
        const char* end = start;
        bool escaped = false;
        while (*end != '"') {
            escaped = escaped || *end == '\\';
            end += *end == '\\' ? 2 : 1;
        }
        const std::string_view raw(start, size_t(end - start));
        count(raw);
        if (!escaped) {
            out = raw;
            return true;
        }
        return field.unescaped_key().get(out) == simdjson::SUCCESS;
    }

    static std::optional<int> whole(const ondemand::number& number)
    {
        switch (number.get_number_type()) {
        case ondemand::number_type::signed_integer: {
            const int64_t n = number.get_int64();
            if (n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max())
                return int(n);
            return std::nullopt;
        }
        case ondemand::number_type::floating_point_number: {
            const double d = number.get_double();
            if (d >= double(std::numeric_limits<int>::min()) && d <= double(std::numeric_limits<int>::max()) &&
                d == double(int(d)))
                return int(d);
            return std::nullopt;
        }
        default:
            // Numbers at or beyond 2^63 are far outside 32 bits too.
            return std::nullopt;
        }
    }

    JsonParseBound::Tally tally;
    const bool ascii;
    const qint64 parseLimit;
    const qint64 recordLimit;
    qint64 recordBytes = 0;
};

// Reads body's root object with onField (see Reader::fields), and checks that nothing follows it.
template <typename OnField> bool readDocument(QByteArray& body, Reader& reader, OnField&& onField)
{
    // The parser refuses control bytes in texts and bytes that are not UTF-8, as it should.
    if (body.isEmpty())
        return false;
    CompactDocuments::reservePadding(body);
    ondemand::parser parser;
    ondemand::document document;
    ondemand::object root;
    if (parser.iterate(body.constData(), size_t(body.size()), size_t(body.size()) + simdjson::SIMDJSON_PADDING)
                .get(document) != simdjson::SUCCESS ||
        document.get_object().get(root) != simdjson::SUCCESS)
        return false;
    // Past the root's end there is nothing to point at, unless something follows it.
    const char* following = nullptr;
    return reader.fields(root, 1, onField) && document.current_location().get(following) != simdjson::SUCCESS;
}

JsonText jsonText(const Value& value)
{
    return JsonText{value.isString, toQString(value.text)};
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

qint64 readNumber(const Value& value, bool& canonical)
{
    qint64 number = 0;
    if (value.isString && parseCanonicalNumber(value.text, number))
        return number;
    canonical = false;
    return toQString(value.text).toLongLong();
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

// GameFileInfo::cachedFileInfo of one record, which is at depth.
bool readRecord(Reader& reader, ondemand::value record, int depth, CachedFileInfo& info, QString& path)
{
    Value pathValue;
    Value size;
    Value lastModified;
    Value hash;
    qsizetype distinctKeys = 0;
    ondemand::json_type type;
    if (record.type().get(type) != simdjson::SUCCESS)
        return false;
    if (type != ondemand::json_type::object) {
        if (!reader.visit(record, depth - 1))
            return false;
    } else {
        ondemand::object object;
        // Keys given twice count once, by their last value.
        std::string_view keys[8];
        bool manyKeys = false;
        const auto field = [&](std::string_view key, ondemand::value value) {
            bool read = true;
            if (key == "path")
                read = reader.read(value, depth, pathValue);
            else if (key == "size")
                read = reader.read(value, depth, size);
            else if (key == "lastModified")
                read = reader.read(value, depth, lastModified);
            else if (key == "hash")
                read = reader.read(value, depth, hash);
            else
                read = reader.visit(value, depth);
            if (!manyKeys && std::find(keys, keys + distinctKeys, key) == keys + distinctKeys) {
                if (distinctKeys == 8)
                    manyKeys = true;
                else
                    keys[distinctKeys++] = key;
            }
            return read;
        };
        if (record.get_object().get(object) != simdjson::SUCCESS || !reader.fields(object, depth, field))
            return false;
        if (manyKeys)
            distinctKeys = 9;
    }
    info.canonical = distinctKeys == 4 && pathValue.isString;
    info.size = readNumber(size, info.canonical);
    info.lastModified = readNumber(lastModified, info.canonical);
    if (hash.isString)
        info.hash = decodeCanonicalHash(hash.text);
    if (info.hash.isNull()) {
        info.canonical = false;
        info.hash = QByteArray::fromHex(toQString(hash.text).toLatin1());
    }
    path = toQString(pathValue.text);
    return reader.holdRecord(heldBytes(info.hash) + heldBytes(path));
}

// One entry of a game manifest's "files", which is at depth; filesNameTemporaries is set when its path
// holds the mark of the launcher's temporaries.
bool readEntry(Reader& reader, ondemand::value entry, int depth, ManifestFileRecord& file, bool& namesTemporary)
{
    Value path;
    Value hash;
    ondemand::json_type type;
    if (entry.type().get(type) != simdjson::SUCCESS)
        return false;
    if (type != ondemand::json_type::object) {
        if (!reader.visit(entry, depth - 1))
            return false;
    } else {
        ondemand::object object;
        const auto field = [&](std::string_view key, ondemand::value value) {
            if (key == "path")
                return reader.read(value, depth, path);
            if (key == "validation_hash")
                return reader.read(value, depth, hash);
            return reader.visit(value, depth);
        };
        if (entry.get_object().get(object) != simdjson::SUCCESS || !reader.fields(object, depth, field))
            return false;
    }
    const std::string_view pathText = path.isString ? path.text : std::string_view();
    const std::string_view hashText = hash.isString ? hash.text : std::string_view();
    // As GameFileInfo::decodeHash reads the text.
    file.digest = decodeCanonicalHash(hashText);
    if (file.digest.isNull())
        file.digest = QByteArray::fromHex(QByteArray(hashText.data(), qsizetype(hashText.size())));
    file.path = toQString(pathText);
    if (pathText.find(temporaryMark) != std::string_view::npos)
        namesTemporary = true;
    return reader.holdRecord(heldBytes(file.digest) + heldBytes(file.path));
}
} // namespace

namespace CompactDocuments
{
qsizetype paddingBytes()
{
    // The parser reads a little past the end of what it is given.
    return qsizetype(simdjson::SIMDJSON_PADDING);
}

void reservePadding(QByteArray& body)
{
    body.reserve(body.size() + paddingBytes());
}

std::optional<CompactReceipt> readReceipt(QByteArray& body)
{
    try {
        CompactReceipt receipt;
        auto records = std::make_shared<ReceiptRecords>();
        Reader reader(body);
        const auto field = [&](std::string_view key, ondemand::value value) {
            Value read;
            if (key == "version" || key == "branch") {
                if (!reader.read(value, 1, read))
                    return false;
                (key == "version" ? receipt.version : receipt.branch) = jsonText(read);
                return true;
            }
            if (key != "gameFiles")
                return reader.visit(value, 1);
            // Given twice, the last counts.
            records->infos.clear();
            records->paths.clear();
            ondemand::json_type type;
            ondemand::array array;
            if (value.type().get(type) != simdjson::SUCCESS)
                return false;
            if (type != ondemand::json_type::array)
                return reader.visit(value, 1);
            return value.get_array().get(array) == simdjson::SUCCESS &&
                   reader.elements(array, 2, [&](ondemand::value record) {
                       if (!reader.makeRoom(records->paths) || !reader.makeRoom(records->infos))
                           return false;
                       records->paths.emplace_back();
                       records->infos.emplace_back();
                       return readRecord(reader, record, 3, records->infos.back(), records->paths.back());
                   });
        };
        if (!readDocument(body, reader, field))
            return std::nullopt;
        receipt.records = std::move(records);
        receipt.parseEstimate = reader.parseEstimate();
        receipt.body = std::move(body);
        return receipt;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

std::optional<CompactBranchManifest> readBranchManifest(QByteArray& body)
{
    try {
        CompactBranchManifest manifest;
        auto files = std::make_shared<ManifestFileRecords>();
        Reader reader(body);
        const auto currentField = [&](std::string_view key, ondemand::value value) {
            if (key == "version") {
                Value version;
                if (!reader.read(value, 2, version))
                    return false;
                manifest.currentVersion = jsonText(version);
                return true;
            }
            if (key != "files")
                return reader.visit(value, 2);
            files->clear();
            manifest.filesNameTemporaries = false;
            ondemand::json_type type;
            ondemand::array array;
            if (value.type().get(type) != simdjson::SUCCESS)
                return false;
            if (type != ondemand::json_type::array)
                return reader.visit(value, 2);
            return value.get_array().get(array) == simdjson::SUCCESS &&
                   reader.elements(array, 3, [&](ondemand::value entry) {
                       if (!reader.makeRoom(*files))
                           return false;
                       files->emplace_back();
                       return readEntry(reader, entry, 4, files->back(), manifest.filesNameTemporaries);
                   });
        };
        const auto nodeField = [&](std::string_view key, ondemand::value value, Value& version) {
            return key == "version" ? reader.read(value, 3, version) : reader.visit(value, 3);
        };
        const auto launcherField = [&](std::string_view key, ondemand::value value) {
            Value read;
            if (key != "required" && key != "latest")
                return reader.visit(value, 2);
            if (!reader.read(value, 2, read))
                return false;
            (key == "required" ? manifest.requiredLauncher : manifest.latestLauncher) = read.whole;
            return true;
        };
        // Each key of the root, given twice, counts by its last value: what an earlier one gave is reset.
        const auto field = [&](std::string_view key, ondemand::value value) {
            ondemand::json_type type;
            if (value.type().get(type) != simdjson::SUCCESS)
                return false;
            const bool isObject = type == ondemand::json_type::object;
            ondemand::object object;
            ondemand::array array;
            if (key == "current_game_manifest") {
                manifest.currentIsObject = isObject;
                manifest.currentVersion = JsonText();
                files->clear();
                manifest.filesNameTemporaries = false;
                if (!isObject)
                    return reader.visit(value, 1);
                return value.get_object().get(object) == simdjson::SUCCESS && reader.fields(object, 2, currentField);
            }
            if (key == "patch_tree_nodes") {
                manifest.nodeVersions.clear();
                if (type != ondemand::json_type::array)
                    return reader.visit(value, 1);
                return value.get_array().get(array) == simdjson::SUCCESS &&
                       reader.elements(array, 2, [&](ondemand::value node) {
                           ondemand::json_type nodeType;
                           ondemand::object nodeObject;
                           if (node.type().get(nodeType) != simdjson::SUCCESS)
                               return false;
                           if (nodeType != ondemand::json_type::object)
                               return reader.visit(node, 2);
                           Value version;
                           if (node.get_object().get(nodeObject) != simdjson::SUCCESS ||
                               !reader.fields(nodeObject, 3, [&](std::string_view nodeKey, ondemand::value nodeValue) {
                                   return nodeField(nodeKey, nodeValue, version);
                               }))
                               return false;
                           if (version.isString)
                               manifest.nodeVersions.append(toQString(version.text));
                           return true;
                       });
            }
            if (key == "launcher_version") {
                manifest.launcherVersionIsObject = isObject;
                manifest.requiredLauncher.reset();
                manifest.latestLauncher.reset();
                if (!isObject)
                    return reader.visit(value, 1);
                return value.get_object().get(object) == simdjson::SUCCESS && reader.fields(object, 2, launcherField);
            }
            return reader.visit(value, 1);
        };
        if (!readDocument(body, reader, field))
            return std::nullopt;
        manifest.files = std::move(files);
        manifest.parseEstimate = reader.parseEstimate();
        manifest.body = std::move(body);
        return manifest;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}
} // namespace CompactDocuments
