// The JSON codec: parsing anything, encoding what parsed, and the round trip. Numbers keep
// their text, so encode(parse(x)) must parse back to an equal value and encode to the same
// text, compact and indented alike. Record decoding through a field table, and the float
// text of every number that reads as a finite double, are exercised on the same value.

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.hpp"
#include "json.hpp"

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

void decodeRecord(const json::Value& v) {
    std::string s;
    std::int64_t i = 0;
    bool b = false;
    double d = 0;
    json::Value any;
    (void)json::decodeObject(v, {{"name", &s}, {"count", &i}, {"on", &b}, {"ratio", &d}, {"rest", &any}});
    check(std::isfinite(d), "a decoded double is not finite");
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
    if (json::parse(text, v)) return 0;

    const std::string compact = encodedOrFail(v, json::Style::Compact);
    json::Value again;
    check(!json::parse(compact, again), "the encoding does not parse", compact);
    check(again == v, "the value changed in a round trip", compact);
    check(encodedOrFail(again, json::Style::Compact) == compact, "a second encoding differs", compact);

    const std::string indented = encodedOrFail(v, json::Style::Indented);
    json::Value fromIndented;
    check(!json::parse(indented, fromIndented) && fromIndented == v, "the indented encoding reads differently",
          indented);

    decodeRecord(v);
    walkNumbers(v, 64);
    return 0;
}
