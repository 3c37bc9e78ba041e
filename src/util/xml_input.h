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
// TinyXML is run on a thread with a stack this large: enough for the deepest tree a text of
// kMaxXmlInputBytes can make (one "<a>" per level), so that a text the nesting check misjudged
// still cannot overflow it, and is then refused by its tree's depth.
constexpr size_t kXmlParseStackBytes = 64u << 20;

// Parses text (a null text counts as empty) into *document with TIXML_ENCODING_UNKNOWN when it
// passes the checks above, on a stack of kXmlParseStackBytes. Returns nullptr when the document
// parsed, else the description that follows "XML parse failed, ": TinyXML's own, or one of the
// same form for a refused text (the document is then left empty if TinyXML had read it).
const char* ParseXmlInput(TiXmlDocument* document, const char* text);

// The description of why text may not be parsed, or nullptr when it may.
const char* XmlInputRefusal(const char* text);

// The depth in elements of the tree under root (root not counted), walked without recursion.
int XmlTreeDepth(const TiXmlNode* root);
