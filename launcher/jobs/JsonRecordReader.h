#pragma once

#include "jobs/JsonParseBound.h"

#include <QByteArray>
#include <algorithm>
#include <optional>
#include <simdjson.h>
#include <string_view>
#include <vector>

// One pass over a JSON document for the records read from it (see CompactDocuments): every value is
// visited once, in order, and refused (false) where the framework's reader would not take the body as
// this reader reads it; texts are taken as written where they have no escapes. As it goes it adds up
// what the framework's parse of the body would take (JsonParseBound's estimate, the same as a scan of the
// body gives), and it stops once that goes past JsonParseBound's bound, or once the records it is told
// of take more than the body's length and 64 MiB.
//
// Besides the body, the reader holds an index of its structure (four bytes for each bracket, comma,
// colon and value) and the texts with escapes that it is asked for.
//
//     JsonRecordReader reader(body);
//     reader.readRoot(body, [&](std::string_view key, simdjson::ondemand::value value) {
//         return key == "version" ? reader.read(value, 1, version) : reader.visit(value, 1);
//     });
//
// A value's depth is that of the array or object that holds it, the root object's being 1.
class JsonRecordReader
{
public:
    // A value as the framework's objects show it: a text, a number or something else.
    struct Value
    {
        bool present = false;
        bool isString = false;
        std::string_view text; // a text's characters, unescaped; valid as long as the reader and the body
        // A number as QJsonValue::toInt reads it: a whole value in the signed 32-bit range, else nothing.
        std::optional<int> whole;
    };

    explicit JsonRecordReader(const QByteArray& body);

    // The room past a body's end that the parser reads.
    static qsizetype paddingBytes();

    // Reads body's root object field by field with onField (as fields() does), and checks that
    // nothing follows it. Gives body the room past its end that the parser needs.
    template <typename OnField> bool readRoot(QByteArray& body, OnField&& onField);

    qint64 parseEstimate() const { return tally.bytes(); }

    // Counts bytes of the records' texts and arrays against the body's length; false past it.
    bool holdRecord(qint64 bytes);
    // Room in records for one more, when what growing them takes fits beside what the records hold.
    template <typename Record> bool makeRoom(std::vector<Record>& records);

    // Any value, checked and counted.
    bool visit(simdjson::ondemand::value value, int depth);
    // A value, checked and counted, and read into out.
    bool read(simdjson::ondemand::value value, int depth, Value& out);
    // Each field of an object at depth, in order, its value read or visited by onField(key, value).
    template <typename OnField> bool fields(simdjson::ondemand::object object, int depth, OnField&& onField);
    // Each element of an array at depth, in order, read or visited by onElement(value).
    template <typename OnElement> bool elements(simdjson::ondemand::array array, int depth, OnElement&& onElement);

private:
    bool withinBounds() const { return tally.bytes() <= parseLimit && recordBytes <= recordLimit; }
    void count(std::string_view raw);
    bool text(simdjson::ondemand::value& value, std::string_view& out);
    bool key(simdjson::ondemand::field& field, std::string_view& out);

    // Real receipts and manifests are five levels deep; anything much deeper is left to the framework,
    // whose own limit then decides.
    static constexpr int maxDepth = 64;

    simdjson::ondemand::parser parser;
    simdjson::ondemand::document document;
    JsonParseBound::Tally tally;
    const bool ascii;
    const qint64 parseLimit;
    const qint64 recordLimit;
    qint64 recordBytes = 0;
};

template <typename OnField> bool JsonRecordReader::readRoot(QByteArray& body, OnField&& onField)
{
    // The parser refuses control bytes in texts and bytes that are not UTF-8, as it should.
    if (body.isEmpty())
        return false;
    body.reserve(body.size() + paddingBytes());
    simdjson::ondemand::object root;
    if (parser.iterate(body.constData(), size_t(body.size()), size_t(body.size() + paddingBytes())).get(document) !=
            simdjson::SUCCESS ||
        document.get_object().get(root) != simdjson::SUCCESS)
        return false;
    // Past the root's end there is nothing to point at, unless something follows it.
    const char* following = nullptr;
    return fields(root, 1, onField) && document.current_location().get(following) != simdjson::SUCCESS;
}

template <typename Record> bool JsonRecordReader::makeRoom(std::vector<Record>& records)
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

template <typename OnField>
bool JsonRecordReader::fields(simdjson::ondemand::object object, int depth, OnField&& onField)
{
    if (depth > maxDepth)
        return false;
    bool holdsSomething = false;
    for (auto result : object) {
        simdjson::ondemand::field field;
        std::string_view name;
        if (std::move(result).get(field) != simdjson::SUCCESS || !key(field, name) || !onField(name, field.value()) ||
            !withinBounds())
            return false;
        holdsSomething = true;
    }
    tally.container(holdsSomething);
    return true;
}

template <typename OnElement>
bool JsonRecordReader::elements(simdjson::ondemand::array array, int depth, OnElement&& onElement)
{
    if (depth > maxDepth)
        return false;
    bool holdsSomething = false;
    for (auto result : array) {
        simdjson::ondemand::value element;
        if (std::move(result).get(element) != simdjson::SUCCESS || !onElement(element) || !withinBounds())
            return false;
        holdsSomething = true;
    }
    tally.container(holdsSomething);
    return true;
}
