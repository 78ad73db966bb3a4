#include "jobs/JsonParseBound.h"

#include <algorithm>
#include <cstring>

namespace
{
// The reader's costs, measured on Qt 6.4 with a little to spare: a container that holds something,
// any value (keys included), and a text besides its characters.
constexpr qint64 containerBytes = 160;
constexpr qint64 valueBytes = 20;
constexpr qint64 textBytes = 24;

bool isSpace(unsigned char c)
{
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// Whether the eight bytes at p hold a quote, a backslash or a byte beyond ASCII.
bool holdsSpecialByte(const unsigned char* p)
{
    constexpr quint64 ones = 0x0101010101010101ULL;
    constexpr quint64 highs = 0x8080808080808080ULL;
    quint64 word;
    std::memcpy(&word, p, 8);
    const auto hasZero = [](quint64 v) { return (v - ones) & ~v & highs; };
    return ((word & highs) | hasZero(word ^ (ones * '"')) | hasZero(word ^ (ones * '\\'))) != 0;
}

bool endsToken(unsigned char c)
{
    return isSpace(c) || c == ',' || c == ':' || c == ']' || c == '}' || c == '"' || c == '[' || c == '{';
}
} // namespace

void JsonParseBound::Tally::container(bool holdsSomething)
{
    total += valueBytes + (holdsSomething ? containerBytes : 0);
}

void JsonParseBound::Tally::scalar()
{
    total += valueBytes;
}

void JsonParseBound::Tally::text(qint64 rawBytes, bool wide)
{
    // Text beyond Latin-1 is kept in UTF-16: twice its bytes at most.
    total += valueBytes + textBytes + (wide ? 2 * rawBytes : rawBytes);
}

qint64 JsonParseBound::estimate(const QByteArray& body)
{
    Tally tally;
    const auto* p = reinterpret_cast<const unsigned char*>(body.constData());
    const auto* const end = p + body.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c == '"') {
            // Most of a manifest is texts: they are crossed eight bytes at a time up to a quote, an escape
            // or a byte beyond ASCII.
            const unsigned char* const start = ++p;
            bool wide = false;
            while (p < end) {
                while (end - p >= 8 && !holdsSpecialByte(p))
                    p += 8;
                if (p >= end)
                    break;
                const unsigned char b = *p;
                if (b == '"')
                    break;
                if (b == '\\') {
                    p += 2;
                    continue;
                }
                wide = wide || b >= 0x80;
                ++p;
            }
            p = std::min(p, end);
            tally.text(qint64(p - start), wide);
            ++p;
        } else if (c == '[' || c == '{') {
            ++p;
            while (p < end && isSpace(*p))
                ++p;
            tally.container(p < end && *p != ']' && *p != '}');
        } else if (isSpace(c) || c == ',' || c == ':' || c == ']' || c == '}') {
            ++p;
        } else {
            tally.scalar();
            while (p < end && !endsToken(*p))
                ++p;
        }
    }
    return tally.bytes();
}

qint64 JsonParseBound::bound(qint64 bodySize)
{
    return 5 * bodySize + (qint64(64) << 20);
}
