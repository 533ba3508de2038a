// The one JSON encoder of the agents: compact (or indented with tabs), map keys in ascending
// byte order, HTML characters escaped, numbers in the suite's float form.

#include <charconv>
#include <cmath>
#include <system_error>

#include "json_internal.hpp"

namespace json {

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

}  // namespace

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

}  // namespace json
