#include "json.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

#include <nlohmann/json.hpp>

namespace json {

namespace {

// Deep enough for any message or file of the suite, shallow enough that building, writing and
// destroying a value (all recursive) stay far from the end of a thread's stack.
constexpr std::size_t maxDepth = 1000;

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the byte there starts none.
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
        error = ex.what();
        // nlohmann prefixes its messages with "[json.exception.parse_error.101] "; keep the rest.
        if (auto pos = error.find("] "); pos != std::string::npos) error.erase(0, pos + 2);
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

void writeString(std::string_view s, std::string& out) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                default:  // other controls and the HTML characters < > &
                    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
                        out += "\\u00";
                        out += hex[c >> 4];
                        out += hex[c & 0xF];
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        const std::size_t n = utf8Length(s, i);
        if (n == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        // U+2028 and U+2029 (E2 80 A8/A9) break JavaScript string literals.
        if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
            out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        } else {
            out.append(s, i, n);
        }
        i += n;
    }
    out += '"';
}

class Encoder {
public:
    Encoder(std::string& out, Style style) : out_(out), indented_(style == Style::Indented) {}

    Error write(const Value& v, std::size_t depth = 0) {
        if (depth > maxDepth) return Error("json: unsupported value: nesting too deep");
        return std::visit([&](const auto& x) { return writeOne(x, depth); }, v.v);
    }

private:
    std::string& out_;
    bool indented_;

    void newline(std::size_t depth) {
        if (!indented_) return;
        out_ += '\n';
        out_.append(depth, '\t');
    }

    Error writeOne(std::nullptr_t, std::size_t) {
        out_ += "null";
        return {};
    }
    Error writeOne(bool b, std::size_t) {
        out_ += b ? "true" : "false";
        return {};
    }
    Error writeOne(std::int64_t n, std::size_t) {
        out_ += std::to_string(n);
        return {};
    }
    Error writeOne(double d, std::size_t) {
        std::string text;
        if (Error e = formatFloat(d, text)) return e;
        out_ += text;
        return {};
    }
    Error writeOne(const Number& n, std::size_t) {
        out_ += n.text;
        return {};
    }
    Error writeOne(const std::string& s, std::size_t) {
        writeString(s, out_);
        return {};
    }
    Error writeOne(const Array& a, std::size_t depth) {
        if (a.empty()) {
            out_ += "[]";
            return {};
        }
        out_ += '[';
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (i) out_ += ',';
            newline(depth + 1);
            if (Error e = write(a[i], depth + 1)) return e;
        }
        newline(depth);
        out_ += ']';
        return {};
    }
    template <class Members>
    Error writeMembers(const Members& members, std::size_t depth) {
        if (members.empty()) {
            out_ += "{}";
            return {};
        }
        out_ += '{';
        bool first = true;
        for (const auto& [key, value] : members) {
            if (!first) out_ += ',';
            first = false;
            newline(depth + 1);
            writeString(key, out_);
            out_ += indented_ ? ": " : ":";
            if (Error e = write(value, depth + 1)) return e;
        }
        newline(depth);
        out_ += '}';
        return {};
    }
    Error writeOne(const Object& o, std::size_t depth) { return writeMembers(o, depth); }
    Error writeOne(const Record& r, std::size_t depth) { return writeMembers(r, depth); }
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

// Stores v into the field's target; false when its kind does not fit the target.
bool assign(const Field& f, const Value& v) {
    return std::visit(
        [&](auto* target) -> bool {
            using T = std::remove_pointer_t<decltype(target)>;
            if constexpr (std::is_same_v<T, Value>) {
                *target = v;
                return true;
            } else if constexpr (std::is_same_v<T, std::string>) {
                if (!v.str()) return false;
                *target = *v.str();
                return true;
            } else if constexpr (std::is_same_v<T, bool>) {
                if (!std::holds_alternative<bool>(v.v)) return false;
                *target = std::get<bool>(v.v);
                return true;
            } else {
                // int64 or double: the whole number text must read as that type.
                if (!v.isNumber()) return false;
                const std::string text = numberText(v);
                T n{};
                auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
                if (ec != std::errc() || end != text.data() + text.size()) return false;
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

Error parseWith(std::string_view text, Builder& builder) {
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return Error("unexpected end of JSON input");
    bool ok = false;
    if (validUtf8(text)) {
        ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
    } else {
        const std::string clean = replaceInvalidUtf8(text);
        ok = nlohmann::json::sax_parse(clean.begin(), clean.end(), &builder);
    }
    if (!ok) return Error(builder.error.empty() ? "invalid JSON" : builder.error);
    return {};
}

// Stores one member into the field its key names; the first mismatch of type is kept in first.
void decodeMember(const std::string& key, const Value& value, std::initializer_list<Field> fields, Error& first) {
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

Error encode(const Value& v, std::string& out, Style style) {
    std::string text;
    Encoder enc(text, style);
    if (Error e = enc.write(v)) return e;
    out = std::move(text);
    return {};
}

Error formatFloat(double d, std::string& out) {
    if (std::isnan(d) || std::isinf(d)) return Error(fmt::format("json: unsupported value: {}", d));
    // The shortest digits that read back as d, with their decimal exponent.
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    if (ec != std::errc()) return Error("json: cannot format number");
    const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    const std::size_t e = sci.find('e');
    const bool negative = sci.front() == '-';
    std::string digits;
    for (char c : sci.substr(negative ? 1 : 0, e - (negative ? 1 : 0)))
        if (c != '.') digits += c;
    const int exp10 = std::stoi(std::string(sci.substr(e + 1)));

    const double a = std::fabs(d);
    std::string text = negative ? "-" : "";
    if (a != 0 && (a < 1e-6 || a >= 1e21)) {
        // 1e-7, 1.5e+22: no leading zero in the exponent.
        text += digits.substr(0, 1);
        if (digits.size() > 1) text += "." + digits.substr(1);
        text += fmt::format("e{}{}", exp10 < 0 ? '-' : '+', std::abs(exp10));
    } else if (exp10 < 0) {
        text += "0." + std::string(static_cast<std::size_t>(-exp10 - 1), '0') + digits;
    } else if (static_cast<std::size_t>(exp10) + 1 >= digits.size()) {
        // Beyond the shortest digits the places are zeros, not the binary value's expansion.
        text += digits + std::string(static_cast<std::size_t>(exp10) + 1 - digits.size(), '0');
    } else {
        text += digits.substr(0, static_cast<std::size_t>(exp10) + 1) + "." +
                digits.substr(static_cast<std::size_t>(exp10) + 1);
    }
    out = std::move(text);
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
