#include "json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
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

// nlohmann prefixes its messages with "[json.exception.parse_error.101] "; the rest is the error.
std::string parseErrorText(const nlohmann::detail::exception& ex) {
    std::string error = ex.what();
    if (auto pos = error.find("] "); pos != std::string::npos) error.erase(0, pos + 2);
    return error;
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

}  // namespace

// The reading of a Document's slots, for Node and the encoder and decoder here.
struct NodeAccess {
    using Slot = Document::Slot;
    enum Kind : std::uint32_t { Null, False, True, Number, String, Array, Object };
    static constexpr std::uint32_t kindBits = 3;
    static constexpr std::size_t inlineText = sizeof(Slot::at);

    static const Slot& slot(const Document& d, std::uint32_t i) { return d.slots_[i]; }
    static Kind kind(const Document& d, std::uint32_t i) {
        return static_cast<Kind>(slot(d, i).tag & ((1u << kindBits) - 1));
    }
    static Kind kind(Node n) { return n.doc_ ? kind(*n.doc_, n.at_) : Null; }
    static std::string_view text(const Document& d, std::uint32_t i) {
        const Slot& s = slot(d, i);
        const std::size_t length = s.tag >> kindBits;
        if (length <= inlineText) return {reinterpret_cast<const char*>(&s.at), length};
        return {d.chars_.data() + s.at, length};
    }
    static std::string_view text(Node n) { return text(*n.doc_, n.at_); }
    static bool doubles(Node n) { return n.doubles_; }
    // The slot after the value at i and all that is inside it.
    static std::uint32_t after(const Document& d, std::uint32_t i) {
        const Kind k = kind(d, i);
        return k == Array || k == Object ? slot(d, i).at : i + 1;
    }
    static Node at(Node parent, std::uint32_t i) { return Node(parent.doc_, i, parent.doubles_); }
    static Node withDoubles(Node n) { return Node(n.doc_, n.at_, true); }

    // The slots of an object's keys in the order Object keeps its members: ascending byte order,
    // of repeated keys the last in the text. Each value is in the slot after its key.
    static std::vector<std::uint32_t> memberKeys(Node n) {
        const Document& d = *n.doc_;
        std::vector<std::uint32_t> keys;
        for (std::uint32_t k = n.at_ + 1; k < slot(d, n.at_).at; k = after(d, k + 1)) keys.push_back(k);
        std::stable_sort(keys.begin(), keys.end(),
                         [&](std::uint32_t a, std::uint32_t b) { return text(d, a) < text(d, b); });
        std::size_t kept = 0;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (i + 1 < keys.size() && text(d, keys[i]) == text(d, keys[i + 1])) continue;
            keys[kept++] = keys[i];
        }
        keys.resize(kept);
        return keys;
    }

    // True when every number inside n, as Object keeps the members, reads as a double.
    static bool numbersFitDoubles(Node n) {
        switch (kind(n)) {
            case Number:
                return readDouble(text(n)).has_value();
            case Array: {
                bool fit = true;
                n.forEachItem([&](Node item) { fit = fit && numbersFitDoubles(item); });
                return fit;
            }
            case Object: {
                bool fit = true;
                n.forEachMember([&](std::string_view, Node item) { fit = fit && numbersFitDoubles(item); });
                return fit;
            }
            default:
                return true;
        }
    }

    // About the length of n encoded: exact for texts without escapes and numbers as written, so
    // that the encoder's buffer is not grown (and copied) on the way.
    static std::size_t encodedSizeHint(Node n) {
        if (!n.doc_) return 4;
        const Document& d = *n.doc_;
        std::size_t size = 0;
        const std::uint32_t end = after(d, n.at_);
        for (std::uint32_t i = n.at_; i < end; ++i) {
            const Kind k = kind(d, i);
            // A comma or colon after each; quotes around texts, brackets around containers.
            size += 1 + (k == String || k == Array || k == Object ? 2 : 0) + (k == Null || k == True ? 4 : 0) +
                    (k == False ? 5 : 0) + (k == Number || k == String ? slot(d, i).tag >> kindBits : 0);
        }
        return size;
    }

    // The text of a number as a Value holding it gives it: a double in the suite's float form.
    static std::string numberText(Node n) {
        const std::string_view written = text(n);
        std::string out;
        const std::optional<double> d = n.doubles_ ? readDouble(written) : std::nullopt;
        if (!d || formatFloat(*d, out)) out = written;
        return out;
    }
};

// Builds a Document from nlohmann's SAX events.
class TapeBuilder {
public:
    using json_t = nlohmann::json;
    using Kind = NodeAccess::Kind;

    explicit TapeBuilder(Document& doc) : doc_(doc) {}
    std::string error;

    bool null() { return push({Kind::Null, 0}); }
    bool boolean(bool b) { return push({b ? Kind::True : Kind::False, 0}); }
    bool number_integer(json_t::number_integer_t n) { return text(Kind::Number, std::to_string(n)); }
    bool number_unsigned(json_t::number_unsigned_t n) { return text(Kind::Number, std::to_string(n)); }
    bool number_float(json_t::number_float_t, const std::string& t) { return text(Kind::Number, t); }
    bool string(std::string& s) { return text(Kind::String, s); }
    bool binary(json_t::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(Kind::Object); }
    bool key(std::string& k) { return text(Kind::String, k); }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Kind::Array); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        error = parseErrorText(ex);
        return false;
    }

private:
    Document& doc_;
    std::vector<std::uint32_t> open_;  // slots of the open containers, innermost last

    bool tooLarge() {
        error = "json: text too large to hold";
        return false;
    }
    bool push(Document::Slot s) {
        if (doc_.slots_.size() >= UINT32_MAX) return tooLarge();
        doc_.slots_.push_back(s);
        return true;
    }
    bool text(Kind kind, std::string_view t) {
        if (t.size() >> (32 - NodeAccess::kindBits) || doc_.chars_.size() + t.size() > UINT32_MAX) return tooLarge();
        Document::Slot s{kind | static_cast<std::uint32_t>(t.size() << NodeAccess::kindBits), 0};
        if (t.size() <= NodeAccess::inlineText) {
            std::memcpy(&s.at, t.data(), t.size());
        } else {
            s.at = static_cast<std::uint32_t>(doc_.chars_.size());
            doc_.chars_.append(t);
        }
        return push(s);
    }
    bool open(Kind kind) {
        if (open_.size() >= maxDepth) {
            error = "exceeded max depth";
            return false;
        }
        open_.push_back(static_cast<std::uint32_t>(doc_.slots_.size()));
        return push({kind, 0});
    }
    bool close() {
        doc_.slots_[open_.back()].at = static_cast<std::uint32_t>(doc_.slots_.size());
        open_.pop_back();
        return true;
    }
};

namespace {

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

    // A document's value, compact, as write writes the Value it reads as.
    Error write(Node n, const Redaction& redaction) {
        using A = NodeAccess;
        switch (A::kind(n)) {
            case A::Null:
                out_ += "null";
                return {};
            case A::False:
                out_ += "false";
                return {};
            case A::True:
                out_ += "true";
                return {};
            case A::Number:
                out_ += A::numberText(n);
                return {};
            case A::String:
                writeString(A::text(n), out_);
                return {};
            case A::Array: {
                out_ += '[';
                bool first = true;
                n.forEachItem([&](Node item) {
                    if (!first) out_ += ',';
                    first = false;
                    (void)write(item, redaction);
                });
                out_ += ']';
                return {};
            }
            case A::Object: {
                out_ += '{';
                bool first = true;
                n.forEachMember([&](std::string_view key, Node value) {
                    if (!first) out_ += ',';
                    first = false;
                    writeString(key, out_);
                    out_ += ':';
                    if (redaction.hides && value.isObject() && redaction.hides(key)) {
                        writeHidden(value, redaction.placeholder);
                    } else {
                        (void)write(value, redaction);
                    }
                });
                out_ += '}';
                return {};
            }
        }
        return {};
    }

private:
    std::string& out_;
    bool indented_;

    void writeHidden(Node object, std::string_view placeholder) {
        out_ += '{';
        bool first = true;
        object.forEachMember([&](std::string_view key, Node) {
            if (!first) out_ += ',';
            first = false;
            writeString(key, out_);
            out_ += ':';
            writeString(placeholder, out_);
        });
        out_ += '}';
    }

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
                if constexpr (!std::is_same_v<V, Node>) return false;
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

template <class Handler>
Error parseWith(std::string_view text, Handler& builder) {
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return Error("unexpected end of JSON input");
    bool ok = false;
    if (validUtf8(text)) {
        ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
    } else {
        const std::string clean = replaceInvalidUtf8(text);
        ok = nlohmann::json::sax_parse(clean.begin(), clean.end(), &builder);
    }
    if (!ok) {
        if (builder.error.empty()) return Error("invalid JSON");
        // The parser's text ends with the token it stopped at ("; last read: '…'"), which may be a
        // part of a secret: the error's cause leaves it out, for the lines that show the text.
        const auto token = builder.error.find("; last read");
        return Error::coded(Error::Code::Other, builder.error,
                            token == std::string::npos ? std::string() : builder.error.substr(0, token));
    }
    return {};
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

Error parse(std::string_view text, Document& out) {
    out.slots_ = {};
    out.chars_ = {};
    // A value takes a byte of the text at least and a comma or bracket beside it: the slots
    // reserved are never all used, and those not used are never touched.
    out.slots_.reserve(text.size() / 2 + 2);
    out.chars_.reserve(text.size());
    TapeBuilder builder(out);
    if (Error e = parseWith(text, builder)) {
        out.slots_ = {};
        out.chars_ = {};
        return e;
    }
    return {};
}

bool Node::isNull() const {
    return NodeAccess::kind(*this) == NodeAccess::Null;
}

bool Node::isObject() const {
    return NodeAccess::kind(*this) == NodeAccess::Object;
}

std::string_view Node::kind() const {
    switch (NodeAccess::kind(*this)) {
        case NodeAccess::Null:
            return "null";
        case NodeAccess::False:
        case NodeAccess::True:
            return "bool";
        case NodeAccess::Number:
            return "number";
        case NodeAccess::String:
            return "string";
        case NodeAccess::Array:
            return "array";
        default:
            return "object";
    }
}

std::optional<std::string_view> Node::str() const {
    if (NodeAccess::kind(*this) != NodeAccess::String) return std::nullopt;
    return NodeAccess::text(*this);
}

void Node::forEachItem(const std::function<void(Node)>& f) const {
    if (NodeAccess::kind(*this) != NodeAccess::Array) return;
    const std::uint32_t end = NodeAccess::slot(*doc_, at_).at;
    for (std::uint32_t i = at_ + 1; i < end; i = NodeAccess::after(*doc_, i)) f(NodeAccess::at(*this, i));
}

void Node::forEachMember(const std::function<void(std::string_view, Node)>& f) const {
    if (NodeAccess::kind(*this) != NodeAccess::Object) return;
    for (std::uint32_t k : NodeAccess::memberKeys(*this))
        f(NodeAccess::text(*doc_, k), NodeAccess::at(*this, k + 1));
}

std::optional<Node> Node::asDoubles() const {
    if (!NodeAccess::numbersFitDoubles(*this)) return std::nullopt;
    return NodeAccess::withDoubles(*this);
}

Value Node::toValue() const {
    switch (NodeAccess::kind(*this)) {
        case NodeAccess::Null:
            return nullptr;
        case NodeAccess::False:
            return false;
        case NodeAccess::True:
            return true;
        case NodeAccess::Number: {
            const std::string_view text = NodeAccess::text(*this);
            if (const std::optional<double> d = doubles_ ? readDouble(text) : std::nullopt) return *d;
            return Number{std::string(text)};
        }
        case NodeAccess::String:
            return std::string(NodeAccess::text(*this));
        case NodeAccess::Array: {
            Array items;
            forEachItem([&](Node item) { items.push_back(item.toValue()); });
            return items;
        }
        default: {
            Object members;
            forEachMember([&](std::string_view key, Node value) { members.emplace_hint(members.end(), key, value.toValue()); });
            return members;
        }
    }
}

Error encode(const Value& v, std::string& out, Style style) {
    std::string text;
    Encoder enc(text, style);
    if (Error e = enc.write(v)) return e;
    out = std::move(text);
    return {};
}

Error encode(Node v, std::string& out, const Redaction& redaction) {
    std::string text;
    text.reserve(NodeAccess::encodedSizeHint(v));
    Encoder enc(text, Style::Compact);
    if (Error e = enc.write(v, redaction)) return e;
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
