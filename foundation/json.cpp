// JSON values: parsing into a Value, and decoding into records.

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "json_internal.hpp"

namespace json {

std::size_t utf8Length(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char c = b(0);
    const std::size_t left = s.size() - i;
    if (c < 0x80) return 1;
    auto cont = [&](std::size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
        if (c == 0xED && b(1) > 0x9F) return 0;  // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
        if (c == 0xF4 && b(1) > 0x8F) return 0;  // above U+10FFFF
        return 4;
    }
    return 0;
}

bool validUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = utf8Length(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string replaceInvalidUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 8);
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = utf8Length(s, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s, i, n);
            i += n;
        }
    }
    return out;
}

std::string parseErrorText(const nlohmann::detail::exception& ex) {
    std::string error = ex.what();
    if (auto pos = error.find("] "); pos != std::string::npos) error.erase(0, pos + 2);
    return error;
}

namespace {

// Builds a Value from nlohmann's SAX events.
class Builder {
public:
    using json_t = nlohmann::json;

    Value root;
    std::string error;
    // Keys of the root object in the order of the text, repeats included.
    std::vector<std::string> rootKeys;

    bool null() { return put(nullptr); }
    bool boolean(bool b) { return put(b); }
    bool number_integer(json_t::number_integer_t n) { return put(Number{std::to_string(n)}); }
    bool number_unsigned(json_t::number_unsigned_t n) { return put(Number{std::to_string(n)}); }
    bool number_float(json_t::number_float_t, const std::string& text) { return put(Number{text}); }
    bool string(std::string& s) { return put(std::move(s)); }
    bool binary(json_t::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(Object{}); }
    bool key(std::string& k) {
        if (stack_.size() == 1) rootKeys.push_back(k);
        keys_.back() = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Array{}); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        error = parseErrorText(ex);
        return false;
    }

private:
    std::vector<Value*> stack_;  // open containers, innermost last
    std::vector<std::string> keys_;

    Value* slot() {
        if (stack_.empty()) return &root;
        Value& top = *stack_.back();
        if (auto* a = std::get_if<Array>(&top.v)) return &a->emplace_back();
        // Repeated keys: the last one wins.
        return &std::get<Object>(top.v)[keys_.back()];
    }
    bool put(Value v) {
        *slot() = std::move(v);
        return true;
    }
    bool open(Value container) {
        if (stack_.size() >= maxDepth) {
            error = "exceeded max depth";
            return false;
        }
        Value* s = slot();
        *s = std::move(container);
        stack_.push_back(s);
        keys_.emplace_back();
        return true;
    }
    bool close() {
        stack_.pop_back();
        keys_.pop_back();
        return true;
    }
};

bool equalFoldAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

const Field* findField(std::initializer_list<Field> fields, std::string_view key) {
    for (const Field& f : fields)
        if (f.name == key) return &f;
    for (const Field& f : fields)
        if (equalFoldAscii(f.name, key)) return &f;
    return nullptr;
}

// The text of a number value, whichever way it is held.
std::string numberText(const Value& v) {
    if (auto* n = std::get_if<Number>(&v.v)) return n->text;
    if (auto* i = std::get_if<std::int64_t>(&v.v)) return std::to_string(*i);
    std::string s;
    (void)formatFloat(std::get<double>(v.v), s);
    return s;
}

// What a field reads of a Value or of a Node.
std::optional<std::string_view> textOf(const Value& v) {
    if (const std::string* s = v.str()) return *s;
    return std::nullopt;
}
std::optional<std::string_view> textOf(Node n) {
    return n.str();
}
const bool* boolOf(const Value& v) {
    return std::get_if<bool>(&v.v);
}
const bool* boolOf(Node n) {
    static constexpr bool values[] = {false, true};
    const auto kind = NodeAccess::kind(n);
    if (kind != NodeAccess::False && kind != NodeAccess::True) return nullptr;
    return &values[kind == NodeAccess::True];
}
std::optional<std::string> numberTextOf(const Value& v) {
    if (!v.isNumber()) return std::nullopt;
    return numberText(v);
}
std::optional<std::string> numberTextOf(Node n) {
    if (NodeAccess::kind(n) != NodeAccess::Number) return std::nullopt;
    return NodeAccess::numberText(n);
}
Value valueOf(const Value& v) {
    return v;
}
Value valueOf(Node n) {
    return n.toValue();
}

// Stores v into the field's target; false when its kind does not fit the target.
template <class V>
bool assign(const Field& f, const V& v) {
    return std::visit(
        [&](auto* target) -> bool {
            using T = std::remove_pointer_t<decltype(target)>;
            if constexpr (std::is_same_v<T, Value>) {
                *target = valueOf(v);
                return true;
            } else if constexpr (std::is_same_v<T, Node>) {
                if constexpr (!std::is_same_v<V, Node>)
                    return false;
                else {
                    *target = v;
                    return true;
                }
            } else if constexpr (std::is_same_v<T, std::string>) {
                const std::optional<std::string_view> text = textOf(v);
                if (!text) return false;
                *target = *text;
                return true;
            } else if constexpr (std::is_same_v<T, bool>) {
                const bool* b = boolOf(v);
                if (!b) return false;
                *target = *b;
                return true;
            } else {
                // int64 or double: the whole number text must read as that type.
                const std::optional<std::string> text = numberTextOf(v);
                if (!text) return false;
                T n{};
                auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
                if (ec != std::errc() || end != text->data() + text->size()) return false;
                *target = n;
                return true;
            }
        },
        f.target);
}

std::string_view targetType(const Field& f) {
    switch (f.target.index()) {
        case 0:
            return "string";
        case 1:
            return "int64";
        case 2:
            return "bool";
        case 3:
            return "float64";
        default:
            return "value";
    }
}

// Stores one member into the field its key names; the first mismatch of type is kept in first.
template <class V>
void decodeMember(std::string_view key, const V& value, std::initializer_list<Field> fields, Error& first) {
    const Field* f = findField(fields, key);
    if (!f || value.isNull()) return;
    if (!assign(*f, value) && !first)
        first =
            Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", value.kind(), key, targetType(*f)));
}

}  // namespace

std::string_view Value::kind() const {
    switch (v.index()) {
        case 0:
            return "null";
        case 1:
            return "bool";
        case 2:
        case 3:
        case 4:
            return "number";
        case 5:
            return "string";
        case 6:
            return "array";
        default:
            return "object";
    }
}

bool operator==(const Value& a, const Value& b) {
    return a.v == b.v;
}

Error parse(std::string_view text, Value& out) {
    Builder builder;
    if (Error e = parseWith(text, builder)) return e;
    out = std::move(builder.root);
    return {};
}

Error decodeObject(const Value& v, std::initializer_list<Field> fields) {
    if (v.isNull()) return {};
    const Object* obj = v.object();
    if (!obj) return Error(fmt::format("json: cannot unmarshal {} into a record", v.kind()));
    Error first;
    for (const auto& [key, value] : *obj) decodeMember(key, value, fields, first);
    return first;
}

Error decodeObject(Node v, std::initializer_list<Field> fields) {
    if (v.isNull()) return {};
    if (!v.isObject()) return Error(fmt::format("json: cannot unmarshal {} into a record", v.kind()));
    Error first;
    v.forEachMember([&](std::string_view key, Node value) { decodeMember(key, value, fields, first); });
    return first;
}

std::optional<double> readDouble(std::string_view text) {
    double d = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, d);
    if (ec == std::errc::result_out_of_range && ptr == end) {
        // from_chars refuses underflow too; a magnitude too small to hold reads as zero or a
        // subnormal, only one too large to hold is out of range.
        d = std::strtod(std::string(text).c_str(), nullptr);
        if (std::isinf(d)) return std::nullopt;
        return d;
    }
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return d;
}

Error decode(std::string_view text, std::initializer_list<Field> fields) {
    Builder builder;
    if (Error e = parseWith(text, builder)) return e;
    const Object* obj = builder.root.object();
    if (!obj) return decodeObject(builder.root, fields);
    // In the order of the text, so that of keys differing only in letter case the last one wins.
    Error first;
    for (const std::string& key : builder.rootKeys) decodeMember(key, obj->find(key)->second, fields, first);
    return first;
}

}  // namespace json
