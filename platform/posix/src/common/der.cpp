// Bounded DER reading and writing; see der.h.
#include "der.h"

#include <cstdio>
#include <cstdlib>

namespace quill::posix::der {

bool Reader::Next(Element* out) {
    return NextAt(0, out);
}

// m_p and out are written only on the success paths, so a failed read leaves the reader where it
// was.
bool Reader::NextAt(int depth, Element* out) {
    const uint8_t* p = m_p;
    size_t left = static_cast<size_t>(m_end - p);
    if (left < 2)
        return false;
    uint8_t tag = p[0];
    if ((tag & 0x1F) == 0x1F)
        return false;  // multi-byte tags appear nowhere we read
    if (p[1] == 0x80) {
        // Indefinite length: the content runs to the end-of-contents octets 00 00 at this level.
        if (!(tag & 0x20) || depth >= kMaxIndefiniteDepth)
            return false;
        // The end of the content is not known yet, so the inner reader spans all the bytes that
        // remain.
        Reader inner(p + 2, left - 2);
        Element child;
        // Children are parsed rather than searched for 00 00, since a child's own value may hold
        // two zero bytes. For 30 80 05 00 00 00 the content is 05 00 and the whole is six bytes.
        // Running out of bytes before the marker makes NextAt fail, which ends the loop.
        while (!(inner.m_end - inner.m_p >= 2 && inner.m_p[0] == 0 && inner.m_p[1] == 0))
            if (!inner.NextAt(depth + 1, &child))
                return false;
        out->tag = tag;
        out->content = {p + 2, static_cast<size_t>(inner.m_p - (p + 2))};
        out->whole = {p, static_cast<size_t>(inner.m_p + 2 - p)};
        m_p = inner.m_p + 2;
        return true;
    }
    size_t length = p[1];
    size_t header = 2;
    // Long form: the low seven bits count the length bytes that follow. 82 01 00 gives count 2,
    // length 256 and header 4.
    if (length & 0x80) {
        size_t count = length & 0x7F;
        if (count > 4 || left < 2 + count)
            return false;
        length = 0;
        for (size_t i = 0; i < count; ++i)
            length = (length << 8) | p[2 + i];
        header += count;
    }
    // header never exceeds left here, so the subtraction cannot wrap, while adding header to a
    // huge length could on a 32-bit size_t.
    if (length > left - header)
        return false;
    out->tag = tag;
    out->content = {p + header, length};
    out->whole = {p, header + length};
    m_p = p + header + length;
    return true;
}

namespace {

// Appends to value and recurses into constructed pieces, so nested fragments join in order. A
// failure can leave earlier pieces in value.
bool OctetStringAt(const Element& e, int depth, std::vector<uint8_t>* value) {
    if (e.tag == kOctetString) {
        value->insert(value->end(), e.content.data, e.content.data + e.content.size);
        return true;
    }
    if (e.tag != (kOctetString | 0x20) || depth >= kMaxIndefiniteDepth)
        return false;
    Reader pieces(e.content);
    Element piece;
    while (!pieces.empty())
        if (!pieces.Next(&piece) || !OctetStringAt(piece, depth + 1, value))
            return false;
    return true;
}

}  // namespace

bool OctetStringValue(const Element& e, std::vector<uint8_t>* value) {
    value->clear();
    return OctetStringAt(e, 0, value);
}

bool Reader::Expect(uint8_t tag, Element* out) {
    // Next moves past an element whose tag turns out wrong, so the position is restored. out still
    // holds that element then.
    Reader saved = *this;
    if (!Next(out) || out->tag != tag) {
        *this = saved;
        return false;
    }
    return true;
}

// An absent element, or the end of the input, is a success with present false. Only a matching tag
// with a malformed element returns false.
bool Reader::Optional(uint8_t tag, Element* out, bool* present) {
    *present = false;
    if (empty() || PeekTag() != tag)
        return true;
    if (!Next(out))
        return false;
    *present = true;
    return true;
}

namespace {

// Decimal digits without printf: OIDs are rendered for every certificate a store loads.
void AppendNumber(uint64_t v, std::string* text) {
    // The largest uint64_t has 20 decimal digits. They are produced lowest first and appended in
    // reverse.
    char digits[20];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0)
        text->push_back(digits[--n]);
}

}  // namespace

// Each arc is base 128, high group first, with the top bit set on all bytes but its last. 2A 86 48
// gives 42, written as 1.2, then 6 * 128 + 72 = 840, so 1.2.840.
bool OidToText(Span content, std::string* text) {
    if (content.size == 0)
        return false;
    text->clear();
    uint64_t value = 0;
    bool first = true;
    size_t digits = 0;
    for (size_t i = 0; i < content.size; ++i) {
        uint8_t b = content.data[i];
        if (digits == 0 && b == 0x80)
            return false;  // non-minimal arc
        // Nine groups of seven bits fill 63 bits, so the shift below never loses any.
        if (++digits > 9)
            return false;  // arcs beyond 63 bits
        value = (value << 7) | (b & 0x7F);
        if (b & 0x80)
            continue;
        if (first) {
            // The first number packs two arcs as 40 * top + second. Only top 2 allows a second arc
            // of 40 or more: 1079 becomes 2.999.
            unsigned top = value < 40 ? 0 : value < 80 ? 1 : 2;
            AppendNumber(top, text);
            text->push_back('.');
            AppendNumber(value - 40 * top, text);
            first = false;
        } else {
            text->push_back('.');
            AppendNumber(value, text);
        }
        value = 0;
        digits = 0;
    }
    // A nonzero count means that the last byte still promised a continuation.
    return digits == 0;
}

bool OidFromText(const char* text, std::vector<uint8_t>* content) {
    if (text == nullptr)
        return false;
    std::vector<uint64_t> arcs;
    const char* p = text;
    while (true) {
        // strtoull would skip spaces and take a sign, so each arc must begin with a digit. This
        // also rejects empty arcs and a trailing dot.
        if (*p < '0' || *p > '9')
            return false;
        char* end = nullptr;
        unsigned long long v = strtoull(p, &end, 10);
        // Eighteen digits always fit in 64 bits, so a value that strtoull clamped on overflow is
        // never used.
        if (end - p > 18)
            return false;
        arcs.push_back(v);
        p = end;
        if (*p == 0)
            break;
        if (*p != '.')
            return false;
        ++p;
    }
    if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40))
        return false;
    content->clear();
    auto put = [content](uint64_t v) {
        uint8_t tmp[10];
        size_t n = 0;
        do {
            tmp[n++] = static_cast<uint8_t>(v & 0x7F);
            v >>= 7;
        } while (v != 0);
        // Groups were stored low first. Every byte but the last gets the continuation bit, so 840
        // becomes 86 48.
        while (n > 0) {
            --n;
            content->push_back(static_cast<uint8_t>(tmp[n] | (n ? 0x80 : 0)));
        }
    };
    put(arcs[0] * 40 + arcs[1]);
    for (size_t i = 2; i < arcs.size(); ++i)
        put(arcs[i]);
    return true;
}

namespace {

bool Digits(const uint8_t* p, size_t n, int* out) {
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9')
            return false;
        v = v * 10 + (p[i] - '0');
    }
    *out = v;
    return true;
}

// Days from 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day at the end. January and February
    // belong to the year before.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years have 146097 days, and 719468 is the day number of 1970-01-01 counted from
    // 0000-03-01, so that date yields 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

bool TimeToUnix(const Element& e, int64_t* seconds) {
    const uint8_t* p = e.content.data;
    size_t n = e.content.size;
    int year = 0, month, day, hour, minute, second = 0;
    size_t pos;
    if (e.tag == kUtcTime) {
        // Two-digit years, with seconds (13 characters) or without (11), both counting the final
        // Z.
        if (n != 13 && n != 11)
            return false;
        if (!Digits(p, 2, &year))
            return false;
        // 49 means 2049 and 50 means 1950.
        year += year < 50 ? 2000 : 1900;
        pos = 2;
    } else if (e.tag == kGeneralizedTime) {
        if (n != 15)
            return false;
        if (!Digits(p, 4, &year))
            return false;
        pos = 4;
    } else {
        return false;
    }
    if (!Digits(p + pos, 2, &month) || !Digits(p + pos + 2, 2, &day) ||
        !Digits(p + pos + 4, 2, &hour) || !Digits(p + pos + 6, 2, &minute))
        return false;
    pos += 8;
    // Three characters left are the seconds and the Z; with only the Z left, second stays 0.
    if (n - pos == 3 && !Digits(p + pos, 2, &second))
        return false;
    if (p[n - 1] != 'Z')
        return false;
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return false;
    *seconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    return true;
}

void Writer::Add(uint8_t tag, const uint8_t* data, size_t size) {
    m_out.push_back(tag);
    if (size < 0x80) {
        m_out.push_back(static_cast<uint8_t>(size));
    } else {
        uint8_t len[4];
        size_t n = 0;
        for (size_t v = size; v != 0; v >>= 8)
            len[n++] = static_cast<uint8_t>(v & 0xFF);
        m_out.push_back(static_cast<uint8_t>(0x80 | n));
        while (n > 0)
            m_out.push_back(len[--n]);
    }
    // Null() passes a null pointer with size 0, so nothing is copied for empty content.
    if (size != 0)
        m_out.insert(m_out.end(), data, data + size);
}

void Writer::UnsignedInteger(const uint8_t* bigEndian, size_t size) {
    // Stops at one byte so that zero keeps a digit. 00 00 80 shrinks to 80, then gets one 00 back
    // below, as a set top bit would read as negative.
    while (size > 1 && bigEndian[0] == 0) {
        ++bigEndian;
        --size;
    }
    std::vector<uint8_t> content;
    if (size == 0 || (bigEndian[0] & 0x80))
        content.push_back(0);
    content.insert(content.end(), bigEndian, bigEndian + size);
    Add(kInteger, content);
}

void Writer::SmallInteger(unsigned value) {
    uint8_t be[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                     static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    UnsignedInteger(be, sizeof be);
}

// Malformed text returns false before anything is appended to the output.
bool Writer::Oid(const char* text) {
    std::vector<uint8_t> content;
    if (!OidFromText(text, &content))
        return false;
    Add(kOid, content);
    return true;
}

}  // namespace quill::posix::der
