#pragma once
// What the JSON sources share, for them only: json.cpp (values, parsing and decoding),
// json_document.cpp (documents and their nodes) and json_encode.cpp (the encoder). The bound of
// nesting, the UTF-8 checks, the parse driver over nlohmann's SAX events, and the reading of a
// Document's slots.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json.hpp"

namespace json {

// Deep enough for any message or file of the suite, shallow enough that building, writing and
// destroying a value (all recursive) stay far from the end of a thread's stack.
inline constexpr std::size_t maxDepth = 1000;

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the byte there starts none.
std::size_t utf8Length(std::string_view s, std::size_t i);
bool validUtf8(std::string_view s);
// s with each byte that starts no valid sequence replaced by U+FFFD.
std::string replaceInvalidUtf8(std::string_view s);
// nlohmann prefixes its messages with "[json.exception.parse_error.101] "; the rest is the error.
std::string parseErrorText(const nlohmann::detail::exception& ex);

// Parses text into a SAX handler (a Value's Builder or a Document's TapeBuilder) that keeps its
// own error text.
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

}  // namespace json
