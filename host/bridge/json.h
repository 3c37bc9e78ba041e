// A small JSON reader and writer for the bridge's frames: objects, arrays, strings, numbers, true,
// false and null. Reading is strict (RFC 8259), bounded in depth, and keeps strings as UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quill::bridge::json {

class Value {
  public:
    enum class Type { Null, Bool, Number, String, Array, Object };

    Value() = default;
    static Value Bool(bool b);
    static Value Number(double n);
    static Value String(std::string s);
    static Value Array();
    static Value Object();

    Type type() const { return type_; }
    bool isNull() const { return type_ == Type::Null; }
    bool isBool() const { return type_ == Type::Bool; }
    bool isNumber() const { return type_ == Type::Number; }
    bool isString() const { return type_ == Type::String; }
    bool isArray() const { return type_ == Type::Array; }
    bool isObject() const { return type_ == Type::Object; }

    bool boolean() const { return bool_; }
    double number() const { return number_; }
    const std::string& str() const { return string_; }
    const std::vector<Value>& items() const { return items_; }
    const std::vector<std::pair<std::string, Value>>& members() const { return members_; }

    // The member's value, or none when this is no object or has no such member.
    const Value* Find(std::string_view key) const;
    // Builders (arrays and objects only).
    Value& Push(Value v);
    Value& Set(std::string key, Value v);
    // Moves the members out of an object, which is left with none.
    std::vector<std::pair<std::string, Value>> TakeMembers() {
        std::vector<std::pair<std::string, Value>> out = std::move(members_);
        members_.clear();
        return out;
    }

  private:
    friend class Reader;
    Type type_ = Type::Null;
    bool bool_ = false;
    double number_ = 0;
    std::string string_;
    std::vector<Value> items_;
    std::vector<std::pair<std::string, Value>> members_;
};

// Parses one JSON text; false with *error set when it is not one.
bool Parse(std::string_view text, Value* out, std::string* error);

// Writes a value; strings are written as they are (callers keep them UTF-8), numbers that are
// not finite as null.
void Write(const Value& v, std::string* out);
std::string Write(const Value& v);
// Appends text as a JSON string literal.
void WriteString(std::string_view text, std::string* out);

// True when bytes are well-formed UTF-8 (no surrogates, no overlong forms).
bool IsUtf8(std::string_view bytes);
// The bytes with every ill-formed sequence replaced by U+FFFD.
std::string ToUtf8(std::string_view bytes);

}  // namespace quill::bridge::json
