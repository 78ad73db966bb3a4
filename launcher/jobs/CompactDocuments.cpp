/*
 * Parses two JSON documents with simdjson's on-demand API, through JsonRecordReader, into compact
 * records: a hash receipt into ReceiptRecords (a path and a CachedFileInfo per file) and a branch
 * manifest into ManifestFileRecords (one block of path text, 32-byte digests held inline, other
 * digests in a side list). Both readers open the heap first, then walk the root through key
 * callbacks in which a repeated key resets what an earlier one gave. Each record's heap share goes
 * to reader.holdRecord, and a false result from it fails the read. A failed parse or
 * std::bad_alloc yields std::nullopt, and body is moved into the result only on success.
 */
#include "jobs/CompactDocuments.h"

#include "jobs/JsonRecordReader.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <simdjson.h>
#include <string_view>
#include <vector>

namespace
{
namespace ondemand = simdjson::ondemand;
using Reader = JsonRecordReader;
using Value = JsonRecordReader::Value;

// readEntry sets namesTemporary when a manifest path contains this text anywhere, not just as a
// prefix.
const char temporaryMark[] = ".pelwinter-launcher-";

QString toQString(std::string_view text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// The heap memory behind a text or bytes, with the allocator's own share.
qint64 heldBytes(const QString& text)
{
    // Capacity counts UTF-16 units, so bytes are twice that, plus 40 for the allocator's share.
    // Capacity 10 gives 60. A text with no capacity holds no heap and counts 0.
    return text.capacity() > 0 ? 2 * qint64(text.capacity()) + 40 : 0;
}

qint64 heldBytes(const QByteArray& bytes)
{
    // Capacity in bytes plus the same 40 for the allocator; 0 when nothing is allocated.
    return bytes.capacity() > 0 ? qint64(bytes.capacity()) + 40 : 0;
}

// The heap of a thread other than the main one grows a page at a time, each page asked of the kernel by
// a call of its own (mprotect) that holds up every other thread's page faults meanwhile, and the records
// of a large document are hundreds of thousands of small allocations. Their room is asked for first, in
// a few hundred allocations just under the size the allocator would map on its own, and given back: the
// heap stays open that far, and the records take its pages without those calls. A thread's heap holds
// 64 MiB at most; beyond that the opening would be let go again.
void openHeap(qint64 bytes)
{
    // Blocks are 120 KiB and the room is capped at 48 MiB; a body under 1 MiB opens nothing. A 10
    // MiB body gives 10485760 / 122880 = 85.3, so 86 blocks, which the reserve just covers.
    constexpr qint64 step = qint64(120) << 10;
    const qint64 room = std::min(bytes, qint64(48) << 20);
    if (room < (qint64(1) << 20))
        return;
    std::vector<void*> blocks;
    blocks.reserve(size_t(room / step + 1));
    for (qint64 held = 0; held < room; held += step) {
        void* block = std::malloc(size_t(step));
        // On a failed allocation the opening stops short, and the blocks already taken are still
        // freed below.
        if (!block)
            break;
        blocks.push_back(block);
    }
    // In order, so that they join into one free block before the last reaches the heap's end.
    for (void* block : blocks)
        std::free(block);
}

// Keeps whether the value was a JSON string next to its text, so a caller can tell "1" from 1.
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
    // Nineteen digits are the most a qint64 can need. Nineteen nines still fit in quint64 without
    // wrapping, so the loop below cannot overflow. "-0", "007" and "" are refused.
    if (digits.empty() || digits.size() > 19 || (digits.size() > 1 && digits[0] == '0') || (negative && digits == "0"))
        return false;
    quint64 magnitude = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return false;
        magnitude = magnitude * 10 + quint64(c - '0');
    }
    // A negative value may reach one past the positive maximum. "-9223372036854775808" passes, and
    // 0 - magnitude becomes the qint64 minimum on the cast.
    if (magnitude > quint64(std::numeric_limits<qint64>::max()) + (negative ? 1 : 0))
        return false;
    value = negative ? qint64(0 - magnitude) : qint64(magnitude);
    return true;
}

qint64 readNumber(const Value& value, bool& canonical)
{
    qint64 number = 0;
    // canonical is only ever cleared here, never set, so the caller presets it and one bad number
    // spoils the record.
    if (value.isString && parseCanonicalNumber(value.text, number))
        return number;
    canonical = false;
    // A JSON number such as 12, or a string such as "012", still yields 12 but marks the record
    // not canonical. Text that toLongLong cannot read yields 0.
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
        // Valid digits are 0 to 15, so the OR goes negative only when some byte mapped to -1. One
        // check after the loop replaces a branch per digit.
        invalid |= high | low;
        out[i] = char(high << 4 | low);
    }
    // The bytes were written even for a bad pair, so they are dropped whole rather than returned
    // partly garbage.
    return invalid < 0 ? QByteArray() : bytes;
}

// GameFileInfo::cachedFileInfo of one record, which is at depth.
bool readRecord(Reader& reader, ondemand::value record, int depth, CachedFileInfo& info, QString& path)
{
    Value pathValue;
    Value size;
    Value lastModified;
    Value hash;
    // Counts distinct keys, up to 8 remembered. More than that is forced to 9 so that canonical,
    // which needs exactly 4, fails.
    qsizetype distinctKeys = 0;
    ondemand::json_type type;
    if (record.type().get(type) != simdjson::SUCCESS)
        return false;
    if (type != ondemand::json_type::object) {
        // A record that is not an object is skipped over and read as a record with no fields,
        // which can never be canonical.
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
    // Exactly four distinct keys and a string path. readNumber and the hash decode below can then
    // only clear it.
    info.canonical = distinctKeys == 4 && pathValue.isString;
    info.size = readNumber(size, info.canonical);
    info.lastModified = readNumber(lastModified, info.canonical);
    QByteArray digest;
    if (hash.isString)
        digest = decodeCanonicalHash(hash.text);
    if (digest.isNull()) {
        info.canonical = false;
        // A hash that is missing, upper-case or of another length still gets a digest by fromHex.
        // The record is then marked not canonical.
        digest = QByteArray::fromHex(toQString(hash.text).toLatin1());
    }
    info.hash = digest;
    path = toQString(pathValue.text);
    // A 32-byte digest is charged nothing beyond the record; any other length adds its heap and a
    // QByteArray header. The path's heap is always added.
    return reader.holdRecord((digest.size() == 32 ? 0 : heldBytes(digest) + qint64(sizeof(QByteArray))) +
                             heldBytes(path));
}

// One entry of a game manifest's "files", which is at depth, added to files; filesNameTemporaries is set
// when its path holds the mark of the launcher's temporaries.
bool readEntry(Reader& reader, ondemand::value entry, int depth, ManifestFileRecords& files, bool& namesTemporary)
{
    Value path;
    Value hash;
    ondemand::json_type type;
    if (entry.type().get(type) != simdjson::SUCCESS)
        return false;
    // A non-object entry is skipped and still appended, with an empty path and digest.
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
    // A path or hash that is not a JSON string counts as empty. An empty hash falls through to
    // fromHex and is stored as an empty digest in the side list.
    const std::string_view pathText = path.isString ? path.text : std::string_view();
    const std::string_view hashText = hash.isString ? hash.text : std::string_view();
    // As GameFileInfo::decodeHash reads the text.
    QByteArray digest = decodeCanonicalHash(hashText);
    if (digest.isNull())
        digest = QByteArray::fromHex(QByteArray(hashText.data(), qsizetype(hashText.size())));
    // Only ever set here. readBranchManifest resets it whenever the files it belongs to are reset.
    if (pathText.find(temporaryMark) != std::string_view::npos)
        namesTemporary = true;
    // The block of paths doubles as it grows: what it takes then is counted.
    const size_t pathsBefore = files.paths.capacity();
    files.append(pathText, digest);
    // Only the growth of the path block's capacity is charged, so each doubling is counted once,
    // when it happens.
    return reader.holdRecord(qint64(files.paths.capacity() - pathsBefore) +
                             (digest.size() == 32 ? 0 : heldBytes(digest) + qint64(sizeof(QByteArray))));
}
} // namespace

void ManifestFileRecords::append(std::string_view pathText, const QByteArray& digest)
{
    Entry entry;
    // Paths are stored end to end without separators; the offset and length are all that find an
    // entry's text again.
    entry.pathAt = paths.size();
    entry.pathLength = quint32(pathText.size());
    paths.append(pathText);
    // A 32-byte digest is copied inline. Any other length is indexed into otherDigests through
    // other, which digest() and digestIs() read as a side-list index only when non-negative.
    if (digest.size() == 32) {
        std::memcpy(entry.digest, digest.constData(), 32);
    } else {
        entry.other = qint32(otherDigests.size());
        otherDigests.push_back(digest);
    }
    entries.push_back(entry);
}

void ManifestFileRecords::clear()
{
    // All three containers go together, since entries index into both of the others.
    paths.clear();
    entries.clear();
    otherDigests.clear();
}

QString ManifestFileRecords::path(size_t i) const
{
    return toQString(pathText(i));
}

QByteArray ManifestFileRecords::digest(size_t i) const
{
    const Entry& entry = entries[i];
    // An inline digest is copied out into a new 32-byte QByteArray.
    return entry.other >= 0 ? otherDigests[size_t(entry.other)] : QByteArray(entry.digest, 32);
}

bool ManifestFileRecords::digestIs(size_t i, QByteArrayView bytes) const
{
    const Entry& entry = entries[i];
    // Views the stored digest in place, so comparing builds no QByteArray. An empty stored digest
    // equals only an empty one.
    const QByteArrayView digest =
        entry.other >= 0 ? QByteArrayView(otherDigests[size_t(entry.other)]) : QByteArrayView(entry.digest, 32);
    return digest.size() == bytes.size() &&
           (digest.isEmpty() || std::memcmp(digest.data(), bytes.data(), size_t(digest.size())) == 0);
}

namespace CompactDocuments
{
qsizetype paddingBytes()
{
    // simdjson reads past the end of its input, and this is how far.
    return JsonRecordReader::paddingBytes();
}

void reservePadding(QByteArray& body)
{
    // Makes the body's capacity cover the padding, so room for it need not be found elsewhere.
    body.reserve(body.size() + paddingBytes());
}

std::optional<CompactReceipt> readReceipt(QByteArray& body)
{
    try {
        CompactReceipt receipt;
        auto records = std::make_shared<ReceiptRecords>();
        // Sized from the body, since the number of records grows with the document.
        openHeap(body.size());
        Reader reader(body);
        const auto field = [&](std::string_view key, ondemand::value value) {
            Value read;
            // Read at depth 1, the root's members. jsonText keeps whether each was a string.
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
                       // Room is made in both vectors before each emplace, so paths and infos stay
                       // the same length.
                       if (!reader.makeRoom(records->paths) || !reader.makeRoom(records->infos))
                           return false;
                       records->paths.emplace_back();
                       records->infos.emplace_back();
                       return readRecord(reader, record, 3, records->infos.back(), records->paths.back());
                   });
        };
        if (!reader.readRoot(body, field))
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
        openHeap(body.size());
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
            // A second "files" inside the same manifest object starts over, and so does the
            // temporaries flag.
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
                       // Entries lie at depth 3 within the array. Each one's fields are read at
                       // depth 4.
                       return reader.makeRoom(files->entries) &&
                              readEntry(reader, entry, 4, *files, manifest.filesNameTemporaries);
                   });
        };
        const auto nodeField = [&](std::string_view key, ondemand::value value, Value& version) {
            // Only each node's "version" is read; other keys are skipped.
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
                // Every field the manifest object fills is reset first. A non-object leaves them
                // empty with currentIsObject false.
                manifest.currentIsObject = isObject;
                manifest.currentVersion = JsonText();
                files->clear();
                manifest.filesNameTemporaries = false;
                if (!isObject)
                    return reader.visit(value, 1);
                return value.get_object().get(object) == simdjson::SUCCESS && reader.fields(object, 2, currentField);
            }
            if (key == "patch_tree_nodes") {
                // Non-object nodes are skipped. A node adds a version only when its last "version"
                // is a string, so nodeVersions can be shorter than the array.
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
                // Both launcher versions are reset first, so a later non-object value leaves
                // neither set.
                manifest.launcherVersionIsObject = isObject;
                manifest.requiredLauncher.reset();
                manifest.latestLauncher.reset();
                if (!isObject)
                    return reader.visit(value, 1);
                return value.get_object().get(object) == simdjson::SUCCESS && reader.fields(object, 2, launcherField);
            }
            // Unknown root keys are skipped, not refused.
            return reader.visit(value, 1);
        };
        if (!reader.readRoot(body, field))
            return std::nullopt;
        manifest.files = std::move(files);
        // The estimate is taken only after the whole document has been read.
        manifest.parseEstimate = reader.parseEstimate();
        manifest.body = std::move(body);
        return manifest;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}
} // namespace CompactDocuments
