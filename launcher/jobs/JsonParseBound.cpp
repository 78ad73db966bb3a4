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

bool endsToken(unsigned char c)
{
    return isSpace(c) || c == ',' || c == ':' || c == ']' || c == '}' || c == '"' || c == '[' || c == '{';
}
} // namespace

qint64 JsonParseBound::estimate(const QByteArray& body)
{
    qint64 containers = 0;
    qint64 values = 0;
    qint64 texts = 0;
    qint64 textStorage = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(body.constData());
    const auto* const end = p + body.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c == '"') {
            // Most of a manifest is texts: they are crossed a quote or an escape at a time.
            const unsigned char* const start = ++p;
            bool wide = false;
            while (p < end) {
                const void* quote = std::memchr(p, '"', size_t(end - p));
                const auto* const stop = quote ? static_cast<const unsigned char*>(quote) : end;
                const void* escape = std::memchr(p, '\\', size_t(stop - p));
                for (const unsigned char* q = p; q < stop && !wide; ++q)
                    wide = *q >= 0x80;
                if (!escape) {
                    p = stop;
                    break;
                }
                p = static_cast<const unsigned char*>(escape) + 2;
            }
            p = std::min(p, end);
            // Text beyond Latin-1 is kept in UTF-16: twice its bytes at most.
            const qint64 length = qint64(p - start);
            textStorage += wide ? 2 * length : length;
            ++texts;
            ++values;
            ++p;
        } else if (c == '[' || c == '{') {
            ++values;
            ++p;
            while (p < end && isSpace(*p))
                ++p;
            if (p < end && *p != ']' && *p != '}')
                ++containers;
        } else if (isSpace(c) || c == ',' || c == ':' || c == ']' || c == '}') {
            ++p;
        } else {
            ++values;
            while (p < end && !endsToken(*p))
                ++p;
        }
    }
    return containers * containerBytes + values * valueBytes + texts * textBytes + textStorage;
}

qint64 JsonParseBound::bound(qint64 bodySize)
{
    return 5 * bodySize + (qint64(64) << 20);
}
