// The checks made on page XML before TinyXML parses it: UTF-8 only, a size limit and a nesting
// limit that no arrangement of markup slips past, and TinyXML's own errors passed on.
#include "util/xml_input.h"

#include "util/fixed_stack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

std::string Repeat(const std::string& part, size_t times) {
    std::string out;
    out.reserve(part.size() * times);
    for (size_t i = 0; i < times; ++i)
        out += part;
    return out;
}

// A copy in a heap block of exactly its size, so a read past the terminator is seen by ASan.
std::unique_ptr<char[]> Exact(const std::string& text) {
    // The extra byte takes the terminator along, which c_str() guarantees to be there.
    std::unique_ptr<char[]> copy(new char[text.size() + 1]);
    std::memcpy(copy.get(), text.c_str(), text.size() + 1);
    return copy;
}

// These texts are compared character by character with what the checks return, so a change of
// wording or of either limit has to be made here as well.
const char kNotUtf8[] = "Error document not UTF-8.";
const char kTooLarge[] = "Error document larger than 65536 bytes.";
const char kTooDeep[] = "Error elements nested deeper than 64 levels.";

// All the opening tags come before all the closing ones, so depth is also the deepest level
// reached: Nested("<a>", 2, "</a>") gives <a><a></a></a>.
std::string Nested(const std::string& open, size_t depth, const std::string& close) {
    return Repeat(open, depth) + Repeat(close, depth);
}

TEST(XmlInput, RefusesWhatTinyXmlCannotReadSafely) {
    const struct {
        const char* what;
        std::string text;
        const char* refusal;  // nullptr: handed to TinyXML
    } cases[] = {
        {"a text ending inside a multi-byte sequence", "<?xml><R e=\"\x9F\xE0", kNotUtf8},
        {"a lone lead byte at the end", "<providers>\xE4", kNotUtf8},
        {"an overlong '/'",
         "<providers name=\"A\xC0\xAF"
         "B\"/>",
         kNotUtf8},
        {"an encoded surrogate", "<a>\xED\xA0\x80</a>", kNotUtf8},
        {"GBK bytes", "<providers><provider name=\"\xD5\xC5\"/></providers>", kNotUtf8},
        {"UTF-8 names", "<providers><provider name=\"\xE5\xBC\xA0\xE4\xBC\x9F\"/></providers>",
         nullptr},
        {"a UTF-8 byte order mark", "\xEF\xBB\xBF<providers/>", nullptr},
        {"the largest text", "<a>" + std::string(kMaxXmlInputBytes - 7, 'x') + "</a>", nullptr},
        {"one byte more", "<a>" + std::string(kMaxXmlInputBytes - 6, 'x') + "</a>", kTooLarge},
        {"64 levels", Nested("<a>", 64, "</a>"), nullptr},
        {"65 levels", Nested("<a>", 65, "</a>"), kTooDeep},
        {"40000 levels", "<providers>" + Repeat("<a>", 40000), kTooLarge},
        {"20000 levels", "<providers>" + Repeat("<a>", 20000), kTooDeep},
        {"many siblings are not depth", "<p>" + Repeat("<a></a><b/>", 3000) + "</p>", nullptr},
        {"elements with attributes", Nested("<a x=\"1\" y='2'>", 65, "</a>"), kTooDeep},
        {"an empty element inside 64 levels", Nested("<a>", 64, "</a>").insert(192, "<b/>"),
         kTooDeep},
        {"an element that fails in its start tag inside 64 levels", Repeat("<a>", 64) + "<b<?",
         kTooDeep},
        {"empty elements open nothing", "<p>" + Repeat("<a x=\"1\"/>", 100) + "</p>", nullptr},
        // markup that hides '>', "/>" or "</" from a careless count
        {"'/>' inside a quoted value", Repeat("<a x=\"/>\">", 65), kTooDeep},
        {"'>' inside a quoted value", Repeat("<a x='>'>", 65), kTooDeep},
        {"closing tags at the top level", Repeat("</x>", 100) + Repeat("<a>", 65), kTooDeep},
        {"'</' inside a comment", Repeat("<a><!-- </a> -->", 65), kTooDeep},
        {"'</' inside CDATA", Repeat("<a><![CDATA[</a>]]>", 65), kTooDeep},
        {"names that start beyond ASCII", Repeat("<\xC3\xA9>", 65), kTooDeep},
        {"underscores", Repeat("<_>", 65), kTooDeep},
        {"elements inside a comment", "<!--" + Repeat("<a>", 100) + "-->", nullptr},
        {"a declaration and a doctype", "<?xml version=\"1.0\"?><!DOCTYPE p><p/>", nullptr},
        // character references, which TinyXML reads up to the next ';' however far away
        {"references in text and values",
         Nested("<a x=\"&#x41;&#65;&amp;\">&#x3c;&lt;&#60;", 64, "</a>"), nullptr},
        {"a hexadecimal reference that hides '<' and a quote",
         "<vendors>&#x<x;'" + Repeat("<a>", 100), kTooDeep},
        {"a decimal reference that hides a start tag", "<vendors>&#<a b='#1;" + Repeat("<a>", 100),
         kTooDeep},
        {"an empty decimal reference", "<v>&#;" + Repeat("<a>", 65), kTooDeep},
        {"a reference that hides a value's closing quote",
         "<r><a b=\"&#x\"x;\">" + Repeat("<a>", 100) + "\"", kTooDeep},
        {"a reference inside a closing tag at the top level", "</&#x>" + Repeat("<a>", 100) + "x;",
         kTooDeep},
        // declarations, whose quoted attributes may hold '>'
        {"a declaration whose version holds '>' and '</'",
         "<r>" + Repeat("<a><?xml version='>></a>'?>", 100), kTooDeep},
        {"a declaration that hides nothing", Repeat("<a><?xml version='1' ?>", 64), nullptr},
        {"a byte order mark inside a declaration", "<r><?xml\xEF\xBB\xBFversion='>'?></r>",
         "Error byte order mark inside a declaration."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const char* refusal = XmlInputRefusal(c.text.c_str());
        if (c.refusal == nullptr)
            EXPECT_EQ(refusal, nullptr) << refusal;
        else
            EXPECT_STREQ(refusal, c.refusal);
    }
}

TEST(XmlInput, ParsesOnlyWhatPassesAndPassesOnTinyXmlsErrors) {
    TiXmlDocument ok;
    // A null result means that the text was parsed, so the document can be searched at once.
    EXPECT_EQ(ParseXmlInput(&ok, "<providers><provider name=\"x\"/></providers>"), nullptr);
    ASSERT_NE(ok.FirstChildElement("providers"), nullptr);

    // Before the check, TinyXML read one byte past the end of this text.
    auto truncated = Exact("<?xml><R e=\"\x9F\xE0");
    TiXmlDocument refused;
    EXPECT_STREQ(ParseXmlInput(&refused, truncated.get()), kNotUtf8);
    // The refused document has no child, which shows that the text was turned away before TinyXML
    // built anything from it.
    EXPECT_EQ(refused.FirstChild(), nullptr);

    // Before the checks, these depths overflowed the stack.
    auto large = Exact("<providers>" + Repeat("<a>", 40000));
    TiXmlDocument tooLarge;
    EXPECT_STREQ(ParseXmlInput(&tooLarge, large.get()), kTooLarge);
    auto deep = Exact("<providers>" + Repeat("<a>", 20000));
    TiXmlDocument tooDeep;
    EXPECT_STREQ(ParseXmlInput(&tooDeep, deep.get()), kTooDeep);

    TiXmlDocument broken;
    // Short, shallow and valid UTF-8, so it passes the checks, and the mismatched end tag is left
    // for TinyXML to report.
    const char* error = ParseXmlInput(&broken, "<providers><provider></providers>");
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error, broken.ErrorDesc());

    TiXmlDocument empty;
    // A null text has to be reported as an error, not read.
    EXPECT_NE(ParseXmlInput(&empty, nullptr), nullptr);
}

TEST(XmlInput, TreeDepthCountsElementsOnly) {
    const struct {
        const char* text;
        int depth;
    } cases[] = {
        {"<a/>", 1},
        {"<a><b/><c><d/></c><e/></a><f/>", 3},
        {"<?xml version='1.0'?><!-- c --><a>t<!--c--><b>x<![CDATA[y]]></b>z</a>", 2},
        {"<a><b><c/></b></a><d><e><f><g/></f></e></d>", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TiXmlDocument document;
        ASSERT_EQ(ParseXmlInput(&document, c.text), nullptr);
        EXPECT_EQ(XmlTreeDepth(&document), c.depth);
    }
}

// The safety net under the nesting check: the stack TinyXML runs on holds the deepest tree a text
// within the size limit can make, in every build (sanitizers make frames larger), and destroying
// that tree fits it too.
TEST(XmlInput, ParseStackHoldsTheDeepestTreeTheSizeLimitAllows) {
    const std::string text = Repeat("<a>", kMaxXmlInputBytes / 3);
    struct Job {
        const std::string* text;
        bool error = false;
        bool deep = false;
    } job{&text};
    ASSERT_TRUE(RunOnFixedStack(
        kXmlParseStackBytes,
        [](void* context) {
            auto* j = static_cast<Job*>(context);
            TiXmlDocument document;
            document.Parse(j->text->c_str(), nullptr, TIXML_ENCODING_UNKNOWN);
            j->error = document.Error();
            const TiXmlNode* node = &document;
            int depth = 0;
            while ((node = node->FirstChild()) != nullptr)
                ++depth;
            j->deep = depth == static_cast<int>(kMaxXmlInputBytes / 3);
        },
        &job));
    EXPECT_TRUE(job.error);  // no closing tags
    EXPECT_TRUE(job.deep);
}

}  // namespace
