// Checks on XML texts from page script, made before TinyXML parses them, and the parse itself on a
// stack of known size.
#include "util/xml_input.h"

#include <cctype>
#include <cstring>

#include "util/fixed_stack.h"
#include "util/win32.h"

namespace {

const char kTooDeep[] = "Error elements nested deeper than 64 levels.";

bool IsUtf8(const char* text, size_t length) {
    // The layer's strict decoder: a size query that fails on the first malformed sequence.
    return length == 0 || MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text,
                                              static_cast<int>(length), nullptr, 0) > 0;
}

// TinyXML's character classes, asked of the same C library functions it asks (so a locale
// changes both alike): every byte from 0x7F up counts as a letter.
bool IsSpace(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0 || c == '\n' || c == '\r';
}
bool IsAlpha(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u >= 127 || std::isalpha(u) != 0;
}
bool IsNameChar(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u >= 127 || std::isalnum(u) != 0 || c == '_' || c == '-' || c == '.' || c == ':';
}

bool StartsWith(const char* p, const char* limit, const char* prefix, bool anyCase) {
    const size_t n = std::strlen(prefix);
    if (static_cast<size_t>(limit - p) < n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char a = static_cast<unsigned char>(p[i]);
        const unsigned char b = static_cast<unsigned char>(prefix[i]);
        if (anyCase ? std::tolower(a) != std::tolower(b) : a != b)
            return false;
    }
    return true;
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

// How the count below reads a construct: the place behind it, or one of these.
const char* const kStops = nullptr;  // TinyXML stops with an error here
// TinyXML would read it one way or another depending on the document's encoding.
const char kUnclearMark = 0;
const char* const kUnclear = &kUnclearMark;

// Where TinyXML's reading of a reference at p ('&') ends. A character reference "&#" runs to the
// next ';' however far away, markup and quotes included, when only digits stand between that ';'
// and a '#' before it (hexadecimal digits and an 'x' after "&#x"); with anything else there
// TinyXML stops. Other references hold no markup: one byte.
const char* PastReference(const char* p, const char* limit) {
    if (limit - p < 3 || p[1] != '#')
        return p + 1;
    const bool hex = p[2] == 'x';
    const char* from = p + (hex ? 3 : 2);
    if (from >= limit)
        return kStops;
    const void* found = std::memchr(from, ';', static_cast<size_t>(limit - from));
    if (found == nullptr)
        return kStops;
    const char* semicolon = static_cast<const char*>(found);
    for (const char* q = semicolon - 1; *q != (hex ? 'x' : '#'); --q) {
        if (!(hex ? std::isxdigit(static_cast<unsigned char>(*q))
                  : std::isdigit(static_cast<unsigned char>(*q))))
            return kStops;
    }
    return semicolon + 1;
}

// Where a quoted value that starts at p (its opening quote) ends as TinyXML reads it, references
// and all.
const char* PastQuoted(const char* p, const char* limit) {
    const char quote = *p++;
    while (p < limit && *p != quote) {
        p = *p == '&' ? PastReference(p, limit) : p + 1;
        if (p == kStops)
            return kStops;
    }
    return p < limit ? p + 1 : kStops;
}

// TinyXML skips white space in a UTF-8 document together with the byte order mark and the two
// noncharacters U+FFFE and U+FFFF, in others not; which one a document is can change with its
// first declaration. Where that could matter the count gives up.
bool MarkLike(const char* p, const char* limit) {
    return limit - p >= 3 && static_cast<unsigned char>(p[0]) == 0xEF &&
           ((static_cast<unsigned char>(p[1]) == 0xBB &&
             static_cast<unsigned char>(p[2]) == 0xBF) ||
            (static_cast<unsigned char>(p[1]) == 0xBF && static_cast<unsigned char>(p[2]) >= 0xBE));
}
const char* SkipSpace(const char* p, const char* limit) {
    while (p < limit && IsSpace(*p))
        ++p;
    return MarkLike(p, limit) ? kUnclear : p;
}

// An attribute of a declaration: name, '=', and a value quoted or up to white space, '/' or '>'.
const char* PastAttribute(const char* p, const char* limit) {
    if ((p = SkipSpace(p, limit)) == kUnclear)
        return kUnclear;
    if (p >= limit || !(IsAlpha(*p) || *p == '_'))
        return kStops;
    while (p < limit && IsNameChar(*p))
        ++p;
    if (p >= limit)
        return kStops;
    if ((p = SkipSpace(p, limit)) == kUnclear)
        return kUnclear;
    if (p >= limit || *p != '=')
        return kStops;
    if ((p = SkipSpace(p + 1, limit)) == kUnclear)
        return kUnclear;
    if (p >= limit)
        return kStops;
    if (*p == '"' || *p == '\'')
        return PastQuoted(p, limit);
    for (; p < limit && !IsSpace(*p) && *p != '/' && *p != '>'; ++p) {
        if (*p == '"' || *p == '\'')
            return kStops;
    }
    return p;
}

// A declaration "<?xml ...>" at p, read as TinyXML reads it: its version, encoding and standalone
// attributes may hold '>' in quotes; anything else runs to white space or '>'.
const char* PastDeclaration(const char* p, const char* limit) {
    p += 5;
    while (p < limit) {
        if (*p == '>')
            return p + 1;
        if ((p = SkipSpace(p, limit)) == kUnclear)
            return kUnclear;
        if (p >= limit)
            break;
        if (StartsWith(p, limit, "version", true) || StartsWith(p, limit, "encoding", true) ||
            StartsWith(p, limit, "standalone", true)) {
            p = PastAttribute(p, limit);
            if (p == kStops || p == kUnclear)
                return p;
        } else {
            while (p < limit && *p != '>' && !IsSpace(*p))
                ++p;
        }
    }
    return kStops;
}

// The deepest nesting of elements TinyXML could build from the text, or -1 when that cannot be
// told: the depth of the tree it builds, in which an element counts from its start tag's first
// byte. It follows TinyXML's reading: comments, CDATA, declarations and other "<!"/"<?" nodes
// are skipped as TinyXML skips them, quoted attribute values inside a start tag and character
// references in text and values are stepped over as TinyXML steps over them, a start tag ending
// in "/>" holds nothing, and every "</" closes one level (at the top level TinyXML reads it as
// an unknown node up to '>'). Where the two could read a text differently TinyXML stops with an
// error, so up to there they agree and the count never falls short of TinyXML's depth.
int NestingDepth(const char* p, const char* limit) {
    int depth = 0;
    int deepest = 0;
    while (p < limit) {
        if (*p != '<') {
            p = *p == '&' ? PastReference(p, limit) : p + 1;
            if (p == kStops)
                return deepest;
            continue;
        }
        const size_t left = static_cast<size_t>(limit - p);
        if (left >= 2 && p[1] == '/') {
            if (depth > 0) {
                --depth;
                p += 2;
            } else {
                p = Skip(p + 1, limit, ">");
            }
        } else if (StartsWith(p, limit, "<?xml", true)) {
            p = PastDeclaration(p, limit);
            if (p == kUnclear)
                return -1;
            if (p == kStops)
                return deepest;
        } else if (left >= 4 && std::memcmp(p, "<!--", 4) == 0) {
            p = Skip(p + 4, limit, "-->");
        } else if (left >= 9 && std::memcmp(p, "<![CDATA[", 9) == 0) {
            p = Skip(p + 9, limit, "]]>");
        } else if (left >= 2 && (IsAlpha(p[1]) || p[1] == '_')) {
            // TinyXML keeps the element in its tree from here, even one whose start tag fails
            // or ends in "/>"; only one ending in '>' holds what follows.
            if (depth + 1 > deepest)
                deepest = depth + 1;
            char previous = 0;
            for (++p; p < limit;) {
                if (*p == '"' || *p == '\'') {
                    // TinyXML takes a quote only as a value's; anywhere else it stops.
                    p = PastQuoted(p, limit);
                    if (p == kStops)
                        return deepest;
                    previous = 0;
                    continue;
                }
                if (*p == '>') {
                    if (previous != '/')
                        ++depth;
                    ++p;
                    break;
                }
                previous = *p++;
            }
        } else {
            // "<!DOCTYPE ...>" and anything else TinyXML reads up to the next '>'.
            p = Skip(p + 1, limit, ">");
        }
    }
    return deepest;
}

struct Parse {
    TiXmlDocument* document;
    const char* text;
    const char* failure;
};

void ParseOnThisStack(void* context) {
    auto* job = static_cast<Parse*>(context);
    job->failure = XmlInputRefusal(job->text);
    if (job->failure != nullptr)
        return;
    job->document->Parse(job->text != nullptr ? job->text : "", nullptr, TIXML_ENCODING_UNKNOWN);
    // Whatever the checks above missed stops here, on the stack that holds it.
    if (XmlTreeDepth(job->document) > kMaxXmlDepth) {
        job->document->Clear();
        job->failure = kTooDeep;
        return;
    }
    job->failure = job->document->Error() ? job->document->ErrorDesc() : nullptr;
}

}  // namespace

int XmlTreeDepth(const TiXmlNode* root) {
    int deepest = 0;
    int depth = 0;
    const TiXmlNode* node = root->FirstChild();
    while (node != nullptr) {
        const int here = depth + (node->ToElement() != nullptr ? 1 : 0);
        if (here > deepest)
            deepest = here;
        if (node->FirstChild() != nullptr) {
            depth = here;
            node = node->FirstChild();
            continue;
        }
        while (node != root && node->NextSibling() == nullptr) {
            node = node->Parent();
            if (node != root && node->ToElement() != nullptr)
                --depth;
        }
        node = node != root ? node->NextSibling() : nullptr;
    }
    return deepest;
}

const char* XmlInputRefusal(const char* text) {
    if (text == nullptr)
        return nullptr;
    const size_t length = strnlen(text, kMaxXmlInputBytes + 1);
    if (length > kMaxXmlInputBytes)
        return "Error document larger than 65536 bytes.";
    if (!IsUtf8(text, length))
        return "Error document not UTF-8.";
    const int depth = NestingDepth(text, text + length);
    if (depth < 0)
        return "Error byte order mark inside a declaration.";
    if (depth > kMaxXmlDepth)
        return kTooDeep;
    return nullptr;
}

const char* ParseXmlInput(TiXmlDocument* document, const char* text) {
    Parse job{document, text, nullptr};
    if (!RunOnFixedStack(kXmlParseStackBytes, ParseOnThisStack, &job))
        return "Error no thread to parse on.";
    return job.failure;
}
