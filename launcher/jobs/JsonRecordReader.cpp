#include "jobs/JsonRecordReader.h"

#include <cstdint>
#include <cstring>
#include <limits>

namespace
{
namespace ondemand = simdjson::ondemand;

// What the records may take besides the body's length, whatever their number.
constexpr qint64 recordAllowance = qint64(64) << 20;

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

std::optional<int> whole(const ondemand::number& number)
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
} // namespace

JsonRecordReader::JsonRecordReader(const QByteArray& body)
    : ascii(allAscii(body)), parseLimit(JsonParseBound::bound(body.size())),
      recordLimit(qint64(body.size()) + recordAllowance)
{}

qsizetype JsonRecordReader::paddingBytes()
{
    return qsizetype(simdjson::SIMDJSON_PADDING);
}

bool JsonRecordReader::holdRecord(qint64 bytes)
{
    recordBytes += bytes;
    return recordBytes <= recordLimit;
}

bool JsonRecordReader::visit(ondemand::value value, int depth)
{
    Value ignored;
    return read(value, depth, ignored);
}

bool JsonRecordReader::read(ondemand::value value, int depth, Value& out)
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

void JsonRecordReader::count(std::string_view raw)
{
    tally.text(qint64(raw.size()), !ascii && beyondAscii(raw));
}

// A text without escapes is its bytes as written: the parser has checked them for UTF-8 and control
// bytes. One with escapes is unescaped, which checks them too. Either way the value is taken, not only
// looked at: the parser skips a value nobody took by counting brackets, and so would step over whatever
// stands between it and the next field or element (a colon where a comma belongs, a stray bracket)
// without a word, where the framework refuses the document.
bool JsonRecordReader::text(ondemand::value& value, std::string_view& out)
{
    const std::string_view token = value.raw_json_token(); // the quotes, and any spaces after
    const std::string_view raw = token.substr(1, token.rfind('"') - 1);
    count(raw);
    if (raw.find('\\') == std::string_view::npos) {
        ondemand::raw_json_string taken;
        out = raw;
        return value.get_raw_json_string().get(taken) == simdjson::SUCCESS;
    }
    return value.get_string().get(out) == simdjson::SUCCESS;
}

bool JsonRecordReader::key(ondemand::field& field, std::string_view& out)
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
