// The provider and vendor XML texts come from page script. Before TinyXML sees one it must be
// UTF-8 throughout (TinyXML steps over a multi-byte sequence by its lead byte's length, so a text
// that ends inside one makes it read past the terminator), at most kMaxXmlInputBytes long, and
// nest elements at most kMaxXmlDepth deep (TinyXML parses nested elements by recursion, and in
// time quadratic in the depth).
#pragma once

#include <tinyxml.h>

#include <cstddef>

constexpr size_t kMaxXmlInputBytes = 64 * 1024;
constexpr int kMaxXmlDepth = 64;

// Parses text (a null text counts as empty) into *document with TIXML_ENCODING_UNKNOWN when it
// passes the checks above. Returns nullptr when the document parsed, else the description that
// follows "XML parse failed, ": TinyXML's own, or one of the same form for a refused text.
const char* ParseXmlInput(TiXmlDocument* document, const char* text);

// The description of why text may not be parsed, or nullptr when it may.
const char* XmlInputRefusal(const char* text);
