// Checks on XML texts from page script, made before TinyXML parses them.
#include "util/xml_input.h"

#include <cstring>

#include "util/win32.h"

namespace {

bool IsUtf8(const char* text, size_t length) {
    // The layer's strict decoder: a size query that fails on the first malformed sequence.
    return length == 0 || MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text,
                                              static_cast<int>(length), nullptr, 0) > 0;
}

// Where `end` next occurs at or after p, or the end of the text.
const char* Skip(const char* p, const char* limit, const char* end) {
    const size_t n = std::strlen(end);
    for (; p + n <= limit; ++p) {
        if (std::memcmp(p, end, n) == 0)
            return p + n;
    }
    return limit;
}

// What TinyXML takes for the start of an element after '<': a letter, '_', or any byte from
// 0x7F up (its IsAlpha treats all of those as letters).
bool StartsElement(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x7F;
}

// The deepest nesting of elements TinyXML could build from the text. It follows TinyXML's
// reading: comments, CDATA, declarations and other "<!"/"<?" nodes are skipped as TinyXML skips
// them, quoted attribute values inside a start tag are skipped, a start tag ending in "/>" opens
// nothing, and every "</" closes one level (at the top level TinyXML skips it). Where the two
// could read a text differently TinyXML stops with an error, so the count never falls short.
int NestingDepth(const char* p, const char* limit) {
    int depth = 0;
    int deepest = 0;
    while (p < limit) {
        if (*p != '<') {
            ++p;
            continue;
        }
        const size_t left = static_cast<size_t>(limit - p);
        if (left >= 2 && p[1] == '/') {
            if (depth > 0)
                --depth;
            p += 2;
        } else if (left >= 4 && std::memcmp(p, "<!--", 4) == 0) {
            p = Skip(p + 4, limit, "-->");
        } else if (left >= 9 && std::memcmp(p, "<![CDATA[", 9) == 0) {
            p = Skip(p + 9, limit, "]]>");
        } else if (left >= 2 && StartsElement(static_cast<unsigned char>(p[1]))) {
            char quote = 0;
            char previous = 0;
            for (++p; p < limit; ++p) {
                if (quote != 0) {
                    if (*p == quote)
                        quote = 0;
                    continue;
                }
                if (*p == '"' || *p == '\'') {
                    quote = *p;
                } else if (*p == '>') {
                    if (previous != '/' && ++depth > deepest)
                        deepest = depth;
                    ++p;
                    break;
                }
                previous = *p;
            }
        } else {
            // "<?xml ...>", "<!DOCTYPE ...>" and anything else TinyXML reads up to the next '>'
            // (a declaration may hold a quoted '>', which only makes this count higher).
            p = Skip(p + 1, limit, ">");
        }
    }
    return deepest;
}

}  // namespace

const char* XmlInputRefusal(const char* text) {
    if (text == nullptr)
        return nullptr;
    const size_t length = strnlen(text, kMaxXmlInputBytes + 1);
    if (length > kMaxXmlInputBytes)
        return "Error document larger than 65536 bytes.";
    if (!IsUtf8(text, length))
        return "Error document not UTF-8.";
    if (NestingDepth(text, text + length) > kMaxXmlDepth)
        return "Error elements nested deeper than 64 levels.";
    return nullptr;
}

const char* ParseXmlInput(TiXmlDocument* document, const char* text) {
    const char* refusal = XmlInputRefusal(text);
    if (refusal != nullptr)
        return refusal;
    document->Parse(text != nullptr ? text : "", nullptr, TIXML_ENCODING_UNKNOWN);
    return document->Error() ? document->ErrorDesc() : nullptr;
}
