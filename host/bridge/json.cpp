// The bridge's JSON reader and writer.
#include "bridge/json.h"

#include "browser/utf8_append.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <unordered_set>

namespace quill::bridge::json {

// Turns JSON text into a tree of Value objects and back, and checks or repairs UTF-8. Parse runs a
// Reader over the text: a single cursor moves forward while one method per kind of value fills the
// tree by recursion, and the first failure ends the run with a message and a byte position. Write
// walks a tree the other way and appends to a string. Both directions pass long plain runs eight
// bytes at a time through the same word tests, and fall back to single bytes near an escape or the
// end.
Value Value::Bool(bool b) {
    Value v;
    v.type_ = Type::Bool;
    v.bool_ = b;
    return v;
}

Value Value::Number(double n) {
    Value v;
    v.type_ = Type::Number;
    v.number_ = n;
    return v;
}

Value Value::String(std::string s) {
    Value v;
    v.type_ = Type::String;
    v.string_ = std::move(s);
    return v;
}

Value Value::Array() {
    Value v;
    v.type_ = Type::Array;
    return v;
}

Value Value::Object() {
    Value v;
    v.type_ = Type::Object;
    return v;
}

// Walks the members in order, so a lookup costs time in proportion to their number. The pointer
// aims into this value's own storage and holds only until its members change or the value goes
// away.
const Value* Value::Find(std::string_view key) const {
    if (type_ != Type::Object)
        return nullptr;
    for (const auto& m : members_) {
        if (m.first == key)
            return &m.second;
    }
    return nullptr;
}

// Does not look at the type: Write reads items_ for arrays only, so an item pushed on another kind
// of value would never be written.
Value& Value::Push(Value v) {
    items_.push_back(std::move(v));
    return *this;
}

// Keeps names unique by replacing the value in place, so a member set twice stays at its first
// position. The scan makes building an object quadratic in its size; ParseObject uses a hash set
// instead.
Value& Value::Set(std::string key, Value v) {
    for (auto& m : members_) {
        if (m.first == key) {
            m.second = std::move(v);
            return *this;
        }
    }
    members_.emplace_back(std::move(key), std::move(v));
    return *this;
}

// UTF-8 -------------------------------------------------------------------------------------------

namespace {

// Length of the well-formed sequence at s[i], or 0.
size_t Utf8Sequence(std::string_view s, size_t i) {
    // Bytes are compared as unsigned, since a plain char may be signed and would then put 0x80 and
    // above below zero.
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80)
        return 1;
    size_t n;
    // The range allowed for the second byte, which four lead bytes narrow. After E0 it starts at
    // A0 and after F0 at 90, as lower values would spell a character that fits a shorter sequence;
    // after F4 it ends at 8F, because U+10FFFF is the last code point. So ED A0 80, which would be
    // U+D800, gives 0.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0)
            lo = 0xA0;
        if (c == 0xED)
            hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0)
            lo = 0x90;
        if (c == 0xF4)
            hi = 0x8F;
    } else {
        // Continuation bytes (80 to BF), C0 and C1 (which could only begin overlong forms) and F5
        // and above cannot start a sequence.
        return 0;
    }
    // A sequence cut off by the end of the text counts as ill-formed; this check must come before
    // the reads of the later bytes.
    if (i + n > s.size())
        return 0;
    if (b(i + 1) < lo || b(i + 1) > hi)
        return 0;
    for (size_t k = 2; k < n; ++k) {
        if (b(i + k) < 0x80 || b(i + k) > 0xBF)
            return 0;
    }
    return n;
}

// Whether the 8 bytes at p are all ASCII: long texts are mostly, and pass 8 bytes a step.
bool Ascii8(const char* p) {
    // Copied with memcpy because p can have any alignment. Byte order does not matter, as the mask
    // is the same for all eight bytes.
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return (word & 0x8080808080808080ull) == 0;
}

// Whether none of the 8 bytes at p needs a string's escape in JSON (a quote, a backslash, a control
// character): such runs are copied 8 bytes a step, in and out.
bool Plain8(const char* p) {
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    // Tells whether some byte of v is zero: subtracting 1 from a zero byte borrows and sets its
    // high bit, and ~v leaves out bytes whose high bit was set before. A borrow can mark the byte
    // above a zero one wrongly, but then the answer is already yes.
    auto zeroIn = [&](uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
    // The same test with 0x20 in place of 1: 0x1F - 0x20 gives 0xFF and is caught, while 0x20
    // gives 0 and passes. Bytes from 0x80 up are masked out by ~word, so non-ASCII text counts as
    // plain.
    bool control = ((word - 0x20 * kOnes) & ~word & kHigh) != 0;
    // The XOR turns each byte equal to the wanted character into zero, which zeroIn then finds.
    return !control && !zeroIn(word ^ ('"' * kOnes)) && !zeroIn(word ^ ('\\' * kOnes));
}

}  // namespace

bool IsUtf8(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        // i stands at the start of a character here, and an all-ASCII step ends at one too, so a
        // jump of eight never splits a sequence.
        if (i + 8 <= bytes.size() && Ascii8(bytes.data() + i)) {
            i += 8;
            continue;
        }
        size_t n = Utf8Sequence(bytes, i);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

std::string ToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        if (i + 8 <= bytes.size() && Ascii8(bytes.data() + i)) {
            out.append(bytes.data() + i, 8);
            i += 8;
            continue;
        }
        size_t n = Utf8Sequence(bytes, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // Steps over one byte only, so that the next one gets its own chance to start a
            // character: C3 followed by 'A' gives U+FFFD and then 'A', and a final E2 82 gives two
            // U+FFFD.
            ++i;
        } else {
            out.append(bytes.data() + i, n);
            i += n;
        }
    }
    return out;
}

// Reader ------------------------------------------------------------------------------------------

// Nesting deeper than this is refused: frames are flat, and recursion must stay bounded.
constexpr int kMaxDepth = 32;

// Recursive descent over one text. Each value method starts with pos_ on the first byte of its
// value and, on success, leaves it just past the last; on failure error_ holds the reason and the
// callers pass false straight up. It is a friend of Value so that it can fill strings and members
// in place.
class Reader {
  public:
    explicit Reader(std::string_view text) : s_(text) {}

    // On failure *out may already hold part of the tree, so callers should use it only after true.
    // The position in the message is where the cursor stood when reading stopped.
    bool Document(Value* out, std::string* error) {
        Space();
        if (!Parse(out, 0)) {
            *error = error_ + " at byte " + std::to_string(pos_);
            return false;
        }
        Space();
        // One text is one value: something like "1 2" parses its first number and is refused here.
        if (pos_ != s_.size()) {
            *error = "text after the JSON value at byte " + std::to_string(pos_);
            return false;
        }
        return true;
    }

  private:
    bool Fail(const char* why) {
        error_ = why;
        return false;
    }
    void Space() {
        while (pos_ < s_.size() &&
               (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
            ++pos_;
        }
    }
    bool Literal(std::string_view word) {
        // substr shortens itself at the end of the text, so a cut-off "tru" simply compares
        // unequal. Whatever follows the word is left to the caller: "truex" fails there on the x.
        if (s_.substr(pos_, word.size()) != word)
            return Fail("unknown literal");
        pos_ += word.size();
        return true;
    }

    // depth is the number of containers already open around this value. The outermost array or
    // object is at 0, so 32 nested ones pass and the next, at depth 32, is refused.
    bool Parse(Value* out, int depth) {
        if (pos_ >= s_.size())
            return Fail("unexpected end");
        char c = s_[pos_];
        switch (c) {
            case '{':
                return ParseObject(out, depth);
            case '[':
                return ParseArray(out, depth);
            case '"':
                // The text is read straight into the value's own string, which saves a temporary.
                out->type_ = Value::Type::String;
                return ParseString(&out->string_);
            case 't':
                *out = Value::Bool(true);
                return Literal("true");
            case 'f':
                *out = Value::Bool(false);
                return Literal("false");
            case 'n':
                *out = Value();
                return Literal("null");
            default:
                return ParseNumber(out);
        }
    }

    bool ParseObject(Value* out, int depth) {
        if (depth >= kMaxDepth)
            return Fail("nested too deeply");
        *out = Value::Object();
        ++pos_;
        Space();
        // The empty object is settled before the loop, because inside it a name must follow: that
        // is what refuses a comma before the closing brace.
        if (pos_ < s_.size() && s_[pos_] == '}') {
            ++pos_;
            return true;
        }
        // The members by name, so that a repeated one replaces the earlier value (the last one
        // counts, as in JavaScript) without a walk over all members for every new one. The set
        // holds their places; hashing and comparing look the names up in the object.
        auto& members = out->members_;
        auto name = [&members](size_t i) { return std::string_view(members[i].first); };
        auto hash = [&name](size_t i) { return std::hash<std::string_view>()(name(i)); };
        auto same = [&name](size_t a, size_t b) { return name(a) == name(b); };
        std::unordered_set<size_t, decltype(hash), decltype(same)> names(16, hash, same);
        for (;;) {
            Space();
            if (pos_ >= s_.size() || s_[pos_] != '"')
                return Fail("expected a member name");
            std::string key;
            if (!ParseString(&key))
                return false;
            Space();
            if (pos_ >= s_.size() || s_[pos_] != ':')
                return Fail("expected ':'");
            ++pos_;
            Space();
            Value v;
            if (!Parse(&v, depth + 1))
                return false;
            // The member goes into the vector before its index goes into the set, because hashing
            // the index reads the name from there.
            members.emplace_back(std::move(key), std::move(v));
            auto named = names.insert(members.size() - 1);
            // For {"a":1,"b":2,"a":3} the third member lands at index 2 and the set answers with
            // index 0: member 0 takes the value 3 and the last entry is dropped. The set never
            // kept index 2, so its indices all stay valid.
            if (!named.second) {
                members[*named.first].second = std::move(members.back().second);
                members.pop_back();
            }
            Space();
            if (pos_ < s_.size() && s_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (pos_ < s_.size() && s_[pos_] == '}') {
                ++pos_;
                return true;
            }
            return Fail("expected ',' or '}'");
        }
    }

    bool ParseArray(Value* out, int depth) {
        if (depth >= kMaxDepth)
            return Fail("nested too deeply");
        *out = Value::Array();
        ++pos_;
        Space();
        // As with objects, only here may the bracket close without a value before it. After a
        // comma Parse meets the ']' and fails.
        if (pos_ < s_.size() && s_[pos_] == ']') {
            ++pos_;
            return true;
        }
        for (;;) {
            Space();
            Value v;
            if (!Parse(&v, depth + 1))
                return false;
            out->Push(std::move(v));
            Space();
            if (pos_ < s_.size() && s_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (pos_ < s_.size() && s_[pos_] == ']') {
                ++pos_;
                return true;
            }
            return Fail("expected ',' or ']'");
        }
    }

    // Reads exactly four digits in either case, shifting four bits for each: 20AC grows through
    // 0x2, 0x20 and 0x20A to 0x20AC. The length is checked first, so the loop needs no bounds
    // test.
    bool Hex4(uint32_t* out) {
        if (pos_ + 4 > s_.size())
            return Fail("short \\u escape");
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            char c = s_[pos_++];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= static_cast<uint32_t>(c - 'A' + 10);
            else
                return Fail("bad \\u escape");
        }
        *out = v;
        return true;
    }

    // Called with pos_ on the opening quote; decodes into *out, whose old content is dropped. Text
    // between escapes is copied as whole runs rather than byte by byte.
    bool ParseString(std::string* out) {
        ++pos_;  // the opening quote
        out->clear();
        for (;;) {
            size_t run = pos_;
            // The word step stops at the first group of eight that holds a special byte, or when
            // fewer than eight remain; the byte loop then finds the exact place.
            while (pos_ + 8 <= s_.size() && Plain8(s_.data() + pos_))
                pos_ += 8;
            while (pos_ < s_.size() && s_[pos_] != '"' && s_[pos_] != '\\' &&
                   static_cast<unsigned char>(s_[pos_]) >= 0x20) {
                ++pos_;
            }
            out->append(s_.data() + run, pos_ - run);
            if (pos_ >= s_.size())
                return Fail("unterminated string");
            // The run ended on a quote, a backslash or a control character, so these three cases
            // cover every byte that can arrive here.
            char c = s_[pos_++];
            if (c == '"')
                break;
            if (c != '\\')
                return Fail("control character in a string");
            if (pos_ >= s_.size())
                return Fail("unterminated string");
            char e = s_[pos_++];
            switch (e) {
                case '"':
                    out->push_back('"');
                    break;
                case '\\':
                    out->push_back('\\');
                    break;
                case '/':
                    out->push_back('/');
                    break;
                case 'b':
                    out->push_back('\b');
                    break;
                case 'f':
                    out->push_back('\f');
                    break;
                case 'n':
                    out->push_back('\n');
                    break;
                case 'r':
                    out->push_back('\r');
                    break;
                case 't':
                    out->push_back('\t');
                    break;
                case 'u': {
                    uint32_t cp;
                    if (!Hex4(&cp))
                        return false;
                    // A lone surrogate (a script string can hold one) becomes U+FFFD, as browsers
                    // convert it for a plug-in.
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        uint32_t low = 0;
                        size_t back = pos_;
                        if (pos_ + 6 <= s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
                            pos_ += 2;
                            if (!Hex4(&low))
                                return false;
                        }
                        if (low >= 0xDC00 && low <= 0xDFFF) {
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        } else {
                            // Goes back to just after the first escape, so that the second is
                            // decoded in its own right: D800 followed by 0041 gives U+FFFD and
                            // then 'A'.
                            pos_ = back;
                            cp = 0xFFFD;
                        }
                    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        cp = 0xFFFD;
                    }
                    quill::host::AppendUtf8(cp, out);
                    break;
                }
                default:
                    return Fail("bad escape");
            }
        }
        // The run copy lets every byte from 0x80 up through unchecked, so the encoding is tested
        // once here, on the finished string.
        if (!IsUtf8(*out))
            return Fail("string is not UTF-8");
        return true;
    }

    // Walks the JSON grammar first and converts afterwards, because strtod alone would also take
    // forms JSON forbids, such as hex, "inf" or a leading '+'.
    bool ParseNumber(Value* out) {
        size_t start = pos_;
        auto digits = [&] {
            size_t d = pos_;
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9')
                ++pos_;
            return pos_ - d;
        };
        if (pos_ < s_.size() && s_[pos_] == '-')
            ++pos_;
        // A leading zero stands alone. For "012" the number ends after the 0 and the caller then
        // fails on the 1.
        if (pos_ < s_.size() && s_[pos_] == '0') {
            ++pos_;
        } else if (digits() == 0) {
            // Parse sends every character that starts no other value here, hence the general
            // message.
            return Fail("unexpected character");
        }
        if (pos_ < s_.size() && s_[pos_] == '.') {
            ++pos_;
            if (digits() == 0)
                return Fail("bad number");
        }
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-'))
                ++pos_;
            if (digits() == 0)
                return Fail("bad number");
        }
        // Copied because strtod needs a terminating zero, which a view does not promise. A number
        // too large for a double, such as 1e999, comes back as infinity, and Write would give null
        // for it.
        std::string text(s_.substr(start, pos_ - start));
        *out = Value::Number(std::strtod(text.c_str(), nullptr));
        return true;
    }

    std::string_view s_;
    size_t pos_ = 0;
    std::string error_;
};

bool Parse(std::string_view text, Value* out, std::string* error) {
    Reader reader(text);
    return reader.Document(out, error);
}

// Writer ------------------------------------------------------------------------------------------

void WriteString(std::string_view text, std::string* out) {
    static const char kHex[] = "0123456789abcdef";
    out->push_back('"');
    // Start of the text not yet copied. Plain bytes only move i on; they are appended in one piece
    // when an escape or the end is reached.
    size_t run = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        while (i + 8 <= text.size() && Plain8(text.data() + i))
            i += 8;
        // The word steps can land exactly on the end, where there is no byte left to read.
        if (i == text.size())
            break;
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        out->append(text.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"':
                *out += "\\\"";
                break;
            case '\\':
                *out += "\\\\";
                break;
            case '\n':
                *out += "\\n";
                break;
            case '\r':
                *out += "\\r";
                break;
            case '\t':
                *out += "\\t";
                break;
            default:
                *out += "\\u00";
                out->push_back(kHex[c >> 4]);
                out->push_back(kHex[c & 15]);
        }
    }
    out->append(text.data() + run, text.size() - run);
    out->push_back('"');
}

// Appends without clearing *out, which lets the recursion build the whole text in one buffer.
// Members come out in stored order.
void Write(const Value& v, std::string* out) {
    switch (v.type()) {
        case Value::Type::Null:
            *out += "null";
            break;
        case Value::Type::Bool:
            *out += v.boolean() ? "true" : "false";
            break;
        case Value::Type::Number: {
            double n = v.number();
            if (!std::isfinite(n)) {
                *out += "null";
                break;
            }
            char buffer[32];
            // Whole numbers below 1e15 have at most 15 digits and print without exponent or
            // fraction, so 3 is "3". The rest get 17 significant digits, enough to read back the
            // same double, though 0.1 then shows as 0.10000000000000001. Both forms fit the 32
            // bytes.
            if (n == std::trunc(n) && std::fabs(n) < 1e15) {
                std::snprintf(buffer, sizeof buffer, "%.0f", n);
            } else {
                std::snprintf(buffer, sizeof buffer, "%.17g", n);
            }
            *out += buffer;
            break;
        }
        case Value::Type::String:
            WriteString(v.str(), out);
            break;
        case Value::Type::Array: {
            out->push_back('[');
            bool first = true;
            for (const auto& item : v.items()) {
                if (!first)
                    out->push_back(',');
                first = false;
                Write(item, out);
            }
            out->push_back(']');
            break;
        }
        case Value::Type::Object: {
            out->push_back('{');
            bool first = true;
            for (const auto& m : v.members()) {
                if (!first)
                    out->push_back(',');
                first = false;
                WriteString(m.first, out);
                out->push_back(':');
                Write(m.second, out);
            }
            out->push_back('}');
            break;
        }
    }
}

std::string Write(const Value& v) {
    std::string out;
    Write(v, &out);
    return out;
}

}  // namespace quill::bridge::json
