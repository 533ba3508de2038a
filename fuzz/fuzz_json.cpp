// The JSON codec: parsing anything, encoding what parsed, and the round trip. Numbers keep
// their text, so encode(parse(x)) must parse back to an equal value and encode to the same
// text, compact and indented alike. Record decoding through a field table, and the float
// text of every number that reads as a finite double, are exercised on the same value. A
// document parsed from the same text must read as that value: the same error, value, encoding
// and record.

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.hpp"
#include "foundation/json.hpp"

using fuzzsupport::check;

namespace {

std::string encodedOrFail(const json::Value& v, json::Style style) {
    std::string text;
    check(!json::encode(v, text, style), "a parsed value does not encode");
    return text;
}

// The shortest float text must read back as the same double.
void checkFloat(double d) {
    std::string text;
    const Error e = json::formatFloat(d, text);
    if (!std::isfinite(d)) {
        check(static_cast<bool>(e), "a NaN or infinity was formatted", text);
        return;
    }
    check(!e, "a finite double was refused", e.msg);
    const double back = std::strtod(text.c_str(), nullptr);
    check(back == d && std::signbit(back) == std::signbit(d), "a float text does not read back", text);
    json::Value parsed;
    check(!json::parse(text, parsed) && parsed.isNumber(), "a float text is not a JSON number", text);
}

void walkNumbers(const json::Value& v, int budget) {
    if (const auto* n = std::get_if<json::Number>(&v.v)) {
        const double d = std::strtod(n->text.c_str(), nullptr);
        if (std::isfinite(d)) checkFloat(d);
    } else if (const json::Array* a = v.array()) {
        for (const json::Value& item : *a)
            if (budget-- > 0) walkNumbers(item, budget);
    } else if (const json::Object* o = v.object()) {
        for (const auto& [key, item] : *o)
            if (budget-- > 0) walkNumbers(item, budget);
    }
}

struct Record {
    std::string s;
    std::int64_t i = 0;
    bool b = false;
    double d = 0;
    json::Value any;
    Error error;
    bool operator==(const Record& o) const {
        return s == o.s && i == o.i && b == o.b && d == o.d &&
               any == o.any && error.msg == o.error.msg;
    }
};

template <class V>
Record decodeRecord(const V& v) {
    Record r;
    r.error = json::decodeObject(v, {{"name", &r.s}, {"count", &r.i}, {"on", &r.b}, {"ratio", &r.d}, {"rest", &r.any}});
    check(std::isfinite(r.d), "a decoded double is not finite");
    return r;
}

// The document of the same text reads as v (or fails as parse did, with the same error).
void checkDocument(std::string_view text, const Error& parsed, const json::Value& v, const std::string& compact) {
    json::Document doc;
    const Error e = json::parse(text, doc);
    check(e.msg == parsed.msg && static_cast<bool>(e) == static_cast<bool>(parsed),
          "a document parses differently", e.msg);
    if (e) return;
    check(doc.root().toValue() == v, "a document reads as another value", compact);
    std::string encoded;
    check(!json::encode(doc.root(), encoded) && encoded == compact, "a document encodes differently", encoded);
    check(decodeRecord(doc.root()) == decodeRecord(v), "a document decodes to another record", compact);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size >= sizeof(double)) {
        double d;
        std::memcpy(&d, data, sizeof d);
        checkFloat(d);
    }
    const std::string_view text = fuzzsupport::asText(data, size);
    json::Value v;
    if (Error e = json::parse(text, v)) {
        checkDocument(text, e, v, "");
        return 0;
    }

    const std::string compact = encodedOrFail(v, json::Style::Compact);
    checkDocument(text, {}, v, compact);
    json::Value again;
    check(!json::parse(compact, again), "the encoding does not parse", compact);
    check(again == v, "the value changed in a round trip", compact);
    check(encodedOrFail(again, json::Style::Compact) == compact, "a second encoding differs", compact);

    const std::string indented = encodedOrFail(v, json::Style::Indented);
    json::Value fromIndented;
    check(!json::parse(indented, fromIndented) && fromIndented == v, "the indented encoding reads differently",
          indented);

    walkNumbers(v, 64);
    return 0;
}
