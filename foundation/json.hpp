#pragma once
// The suite's JSON codec: parsing with nlohmann's SAX reader into a value that keeps number
// text, or into a compact document for large input read once (a request), one encoder that
// writes every JSON text of the suite, and decoding of objects into records through a table of
// fields.

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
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

class Document;

// One value of a Document, read as the Value that parse would give: numbers keep their text,
// and an object shows its members as Object holds them (ascending byte order of the keys, of
// repeated keys the last). A default Node is null. Valid while its document lives.
class Node {
public:
    Node() = default;

    bool isNull() const;
    bool isObject() const;
    // The JSON kind in words, as Value::kind gives it.
    std::string_view kind() const;
    // The text of a string; none for another kind.
    std::optional<std::string_view> str() const;
    // Each item of an array, in order.
    void forEachItem(const std::function<void(Node)>& f) const;
    // Each member of an object, in the order Object keeps them.
    void forEachMember(const std::function<void(std::string_view key, Node value)>& f) const;
    // The same value with its numbers read as double-precision values (an integer past 2^53
    // rounds, 1.0 reads as 1), as a decoder into doubles reads them; none when a number is too
    // large for one.
    std::optional<Node> asDoubles() const;
    // The value built in full.
    Value toValue() const;

private:
    friend class Document;
    friend struct NodeAccess;
    Node(const Document* doc, std::uint32_t at, bool doubles) : doc_(doc), at_(at), doubles_(doubles) {}
    const Document* doc_ = nullptr;
    std::uint32_t at_ = 0;
    bool doubles_ = false;
};

// A parsed JSON text held compactly: 8 bytes for each value and key (a Value takes 56 and
// more), texts of up to 4 bytes inside them, longer ones in one buffer. Nodes point into it:
// it is neither copied nor moved.
class Document {
public:
    Document() = default;
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    Node root() const { return Node(slots_.empty() ? nullptr : this, 0, false); }

private:
    friend struct NodeAccess;
    friend class Node;
    friend class TapeBuilder;
    friend Error parse(std::string_view text, Document& out);
    // One value or key: its kind in the low 3 bits of tag and a text's length in the rest; at is
    // a text's offset in chars_ (its bytes themselves when it has 4 or fewer), or for an array or
    // object the index of the slot after its last item.
    struct Slot {
        std::uint32_t tag = 0;
        std::uint32_t at = 0;
    };
    std::vector<Slot> slots_;  // values in the order of the text, each container before its items
    std::string chars_;
};

// Parses one JSON text. Numbers keep their text; bytes that are not valid UTF-8 inside strings
// read as U+FFFD. Nesting deeper than 1000 levels is refused.
Error parse(std::string_view text, Value& out);
// The same into a document, with the same errors. out is emptied first.
Error parse(std::string_view text, Document& out);

enum class Style { Compact, Indented };
// Writes v as JSON: compact for messages, tab-indented with ": " for files. Fails, writing
// nothing, on a NaN or an infinite number.
Error encode(const Value& v, std::string& out, Style style = Style::Compact);
// Members whose values are not to be shown: an object member whose key hides accepts and whose
// value is an object is written with the values of that object's members as placeholder.
struct Redaction {
    std::function<bool(std::string_view key)> hides;
    std::string_view placeholder;
};
// Writes a document's value as compact JSON, as encode writes the Value it reads as.
Error encode(Node v, std::string& out, const Redaction& redaction = {});

// Record decoding. Each field names its key and where its value goes; keys match without
// regard to letter case, unknown keys are ignored, null leaves a field as it was, and a value
// of the wrong type leaves its field as it was while the other fields are still filled and
// the first such mismatch is returned as the error.
struct Field {
    std::string_view name;
    // A Node target takes the member as it is, from a Node only; from a Value it is a mismatch.
    std::variant<std::string*, std::int64_t*, bool*, double*, Value*, Node*> target;
};
Error decodeObject(const Value& v, std::initializer_list<Field> fields);
Error decodeObject(Node v, std::initializer_list<Field> fields);
// Decodes a JSON text's members in the order they are written: of keys that differ only in
// letter case (or repeat), the last one in the text wins.
Error decode(std::string_view text, std::initializer_list<Field> fields);

// Shortest text that reads back as d, in the suite's float form (1e-7, 0.5, 1e+21).
Error formatFloat(double d, std::string& out);
// The double a JSON number's text reads as: a magnitude too small to hold reads as zero or a
// subnormal; none for one too large to hold or a text that is not a number.
std::optional<double> readDouble(std::string_view text);

}  // namespace json
