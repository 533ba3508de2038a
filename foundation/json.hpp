#pragma once
// The suite's JSON codec: parsing with nlohmann's SAX reader into a value that keeps number
// text, one encoder that writes every JSON text of the suite, and decoding of objects into
// records through a table of fields.

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error.hpp"

namespace json {

struct Value;
using Array = std::vector<Value>;
// Object members are kept in ascending byte order of their keys.
using Object = std::map<std::string, Value, std::less<>>;
// Members in a fixed order: a record written with its field names as keys.
using Record = std::vector<std::pair<std::string, Value>>;

// A number kept as its JSON text, so that a value read from a file is written back as it was.
struct Number {
    std::string text;
};

struct Value {
    std::variant<std::nullptr_t, bool, std::int64_t, double, Number, std::string, Array, Object, Record> v;

    Value() : v(nullptr) {}
    Value(std::nullptr_t) : v(nullptr) {}
    Value(bool b) : v(b) {}
    template <std::integral T>
    requires(!std::same_as<T, bool>) Value(T n) {
        if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
            if (n > static_cast<std::uint64_t>(INT64_MAX)) {
                v = Number{std::to_string(n)};
                return;
            }
        }
        v = static_cast<std::int64_t>(n);
    }
    Value(double d) : v(d) {}
    Value(Number n) : v(std::move(n)) {}
    Value(const char* s) : v(std::string(s)) {}
    Value(std::string s) : v(std::move(s)) {}
    Value(std::string_view s) : v(std::string(s)) {}
    Value(Array a) : v(std::move(a)) {}
    Value(Object o) : v(std::move(o)) {}
    Value(Record r) : v(std::move(r)) {}

    bool isNull() const { return std::holds_alternative<std::nullptr_t>(v); }
    const std::string* str() const { return std::get_if<std::string>(&v); }
    const Object* object() const { return std::get_if<Object>(&v); }
    Object* object() { return std::get_if<Object>(&v); }
    const Array* array() const { return std::get_if<Array>(&v); }
    bool isNumber() const {
        return std::holds_alternative<std::int64_t>(v) || std::holds_alternative<double>(v) ||
               std::holds_alternative<Number>(v);
    }
    // The JSON kind in words ("string", "number", "object", ...), for error texts.
    std::string_view kind() const;

    friend bool operator==(const Value&, const Value&);
};
inline bool operator==(const Number& a, const Number& b) {
    return a.text == b.text;
}

// Parses one JSON text. Numbers keep their text; bytes that are not valid UTF-8 inside strings
// read as U+FFFD. Nesting deeper than 1000 levels is refused.
Error parse(std::string_view text, Value& out);

enum class Style { Compact, Indented };
// Writes v as JSON: compact for messages, tab-indented with ": " for files. Fails, writing
// nothing, on a NaN or an infinite number.
Error encode(const Value& v, std::string& out, Style style = Style::Compact);

// Record decoding. Each field names its key and where its value goes; keys match without
// regard to letter case, unknown keys are ignored, null leaves a field as it was, and a value
// of the wrong type leaves its field as it was while the other fields are still filled and
// the first such mismatch is returned as the error.
struct Field {
    std::string_view name;
    std::variant<std::string*, std::int64_t*, bool*, double*, Value*> target;
};
Error decodeObject(const Value& v, std::initializer_list<Field> fields);
// Decodes a JSON text's members in the order they are written: of keys that differ only in
// letter case (or repeat), the last one in the text wins.
Error decode(std::string_view text, std::initializer_list<Field> fields);

// Shortest text that reads back as d, in the suite's float form (1e-7, 0.5, 1e+21).
Error formatFloat(double d, std::string& out);

}  // namespace json
