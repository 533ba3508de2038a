// JSON documents: a parsed text as one slot of 8 bytes per value or key, and the nodes that
// read it as the Value it would be.

#include <cstring>

#include "json_internal.hpp"

namespace json {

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
    for (std::uint32_t k : NodeAccess::memberKeys(*this)) f(NodeAccess::text(*doc_, k), NodeAccess::at(*this, k + 1));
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
            forEachMember(
                [&](std::string_view key, Node value) { members.emplace_hint(members.end(), key, value.toValue()); });
            return members;
        }
    }
}

}  // namespace json
