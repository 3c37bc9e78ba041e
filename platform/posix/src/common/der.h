// A small bounded DER reader and writer for the certificate, name and message code. The reader
// never looks past the span it was given: every element it hands out lies inside its parent, and
// every malformed length, tag or truncation turns into a failed read, never an over-read. Like
// CryptoAPI's decoders it also takes BER's indefinite lengths of constructed elements (streamed
// messages use them), nested at most kMaxIndefiniteDepth deep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quill::posix::der {

enum Tag : uint8_t {
    kBoolean = 0x01,
    kInteger = 0x02,
    kBitString = 0x03,
    kOctetString = 0x04,
    kNull = 0x05,
    kOid = 0x06,
    kUtf8String = 0x0C,
    kPrintableString = 0x13,
    kT61String = 0x14,
    kIa5String = 0x16,
    kUtcTime = 0x17,
    kGeneralizedTime = 0x18,
    kBmpString = 0x1E,
    kSequence = 0x30,
    kSet = 0x31,
};

inline constexpr uint8_t ContextTag(unsigned n, bool constructed) {
    return static_cast<uint8_t>(0x80 | (constructed ? 0x20 : 0) | n);
}

struct Span {
    const uint8_t* data = nullptr;
    size_t size = 0;
};

// One element: its tag, its content and the whole encoding (header included).
struct Element {
    uint8_t tag = 0;
    Span content;
    Span whole;
};

inline constexpr int kMaxIndefiniteDepth = 32;

class Reader {
  public:
    Reader() = default;
    Reader(const uint8_t* data, size_t size) : m_p(data), m_end(data + size) {}
    explicit Reader(Span s) : Reader(s.data, s.size) {}

    bool empty() const { return m_p == m_end; }
    // Next element of any tag; false at the end or on a malformed header.
    bool Next(Element* out);
    // Next element, which must carry the given tag.
    bool Expect(uint8_t tag, Element* out);
    // Next element if it carries the given tag; leaves the reader unchanged otherwise.
    bool Optional(uint8_t tag, Element* out, bool* present);
    uint8_t PeekTag() const { return empty() ? 0 : *m_p; }

  private:
    bool NextAt(int depth, Element* out);

    const uint8_t* m_p = nullptr;
    const uint8_t* m_end = nullptr;
};

// The value of an OCTET STRING, primitive or (BER) constructed of pieces; false when malformed.
bool OctetStringValue(const Element& e, std::vector<uint8_t>* value);

// Dotted text of an OBJECT IDENTIFIER's content; false when it is malformed.
bool OidToText(Span content, std::string* text);
// Content bytes of an OBJECT IDENTIFIER in dotted text; false when the text is not one.
bool OidFromText(const char* text, std::vector<uint8_t>* content);

// Seconds since 1970 of a UTCTime or GeneralizedTime in Z form; false when malformed.
bool TimeToUnix(const Element& e, int64_t* seconds);

class Writer {
  public:
    // Appends tag, length and content.
    void Add(uint8_t tag, const uint8_t* data, size_t size);
    void Add(uint8_t tag, const std::vector<uint8_t>& content) {
        Add(tag, content.data(), content.size());
    }
    void Add(uint8_t tag, const Writer& inner) { Add(tag, inner.bytes()); }
    // Appends bytes that are already DER.
    void Raw(const uint8_t* data, size_t size) { m_out.insert(m_out.end(), data, data + size); }
    void Raw(Span s) { Raw(s.data, s.size); }
    // An unsigned big-endian integer, minimal, with a leading zero where the top bit is set.
    void UnsignedInteger(const uint8_t* bigEndian, size_t size);
    void SmallInteger(unsigned value);
    bool Oid(const char* text);
    void Null() { Add(kNull, nullptr, 0); }

    const std::vector<uint8_t>& bytes() const { return m_out; }
    std::vector<uint8_t>& bytes() { return m_out; }

  private:
    std::vector<uint8_t> m_out;
};

}  // namespace quill::posix::der
