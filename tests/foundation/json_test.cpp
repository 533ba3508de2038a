#include <cmath>
#include <limits>
#include <optional>
#include <tuple>

#include <gtest/gtest.h>

#include "foundation/json.hpp"

using json::Array;
using json::Object;
using json::Record;
using json::Value;

namespace {

std::string compact(const Value& v) {
    std::string out;
    Error e = json::encode(v, out);
    EXPECT_FALSE(e) << e.msg;
    return out;
}

struct EncodeCase {
    const char* name;
    Value value;
    const char* want;
};

TEST(JsonEncode, WritingRules) {
    const EncodeCase cases[] = {
        {"map keys in byte order", Object{{"status", 1}, {"assetCode", "a"}, {"requestId", "r"}, {"result", "x"}},
         R"({"assetCode":"a","requestId":"r","result":"x","status":1})"},
        {"upper case sorts before lower", Object{{"b", 1}, {"B", 2}, {"a", 3}}, R"({"B":2,"a":3,"b":1})"},
        {"record keeps field order", Record{{"z", 1}, {"a", 2}}, R"({"z":1,"a":2})"},
        {"html characters escaped", "a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
        {"line and paragraph separators", "x\u2028y\u2029z", R"("x\u2028y\u2029z")"},
        {"quotes, backslash, controls", std::string("\"\\\n\r\t\x01\x1f", 7), R"("\"\\\n\r\t\u0001\u001f")"},
        {"invalid UTF-8 byte by byte",
         std::string("a\xff\xfe"
                     "b"),
         R"("a\ufffd\ufffdb")"},
        {"truncated sequence", std::string("\xe2\x82"), R"("\ufffd\ufffd")"},
        {"surrogate half", std::string("\xed\xa0\x80"), R"("\ufffd\ufffd\ufffd")"},
        {"valid multibyte kept", "한글 €", R"("한글 €")"},
        {"integers", Array{0, -7, std::int64_t{9007199254740993}, std::uint64_t{18446744073709551615u}},
         "[0,-7,9007199254740993,18446744073709551615]"},
        {"floats shortest", Array{0.5, 1.5, 0.1, 100.0, 1e20, 123456.789, 0.0, -0.25, 0.30000000000000004},
         "[0.5,1.5,0.1,100,100000000000000000000,123456.789,0,-0.25,0.30000000000000004]"},
        // Past 2^53 the digits after the shortest ones are zeros, as the cloud's decoder writes them.
        {"large floats shortest", Array{12345678901234567890.0, 9007199254740993.0, -1.5e20},
         "[12345678901234567000,9007199254740992,-150000000000000000000]"},
        {"small floats in exponent form", Array{1e-7, 1.5e-7, 0.000001, -2e-9}, "[1e-7,1.5e-7,0.000001,-2e-9]"},
        {"large floats in exponent form", Array{1e21, 1.25e22}, "[1e+21,1.25e+22]"},
        {"number text kept", Array{json::Number{"1.50"}, json::Number{"1e5"}}, "[1.50,1e5]"},
        {"null vs empty", Object{{"a", nullptr}, {"b", Array{}}, {"c", Object{}}, {"d", Record{}}},
         R"({"a":null,"b":[],"c":{},"d":{}})"},
        {"booleans", Array{true, false}, "[true,false]"},
        {"heartbeat", Object{{"timestamp", std::int64_t{1700000000000}}, {"data", Object{{"heartbeat", "OK"}}}},
         R"({"data":{"heartbeat":"OK"},"timestamp":1700000000000})"},
    };
    for (const auto& c : cases) EXPECT_EQ(compact(c.value), c.want) << c.name;
}

TEST(JsonEncode, RefusesNanAndInfinity) {
    for (double bad :
         {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        std::string out = "untouched";
        Error e = json::encode(Object{{"ok", 1}, {"v", Array{bad}}}, out);
        EXPECT_TRUE(e);
        EXPECT_EQ(out, "untouched");
    }
}

TEST(JsonEncode, IndentedFileForm) {
    std::string out;
    ASSERT_FALSE(json::encode(Object{{"b", Array{1, 2}}, {"a", "x"}, {"c", Object{}}, {"d", Object{{"e", true}}}}, out,
                              json::Style::Indented));
    EXPECT_EQ(out,
              "{\n\t\"a\": \"x\",\n\t\"b\": [\n\t\t1,\n\t\t2\n\t],\n\t\"c\": {},\n\t\"d\": {\n\t\t\"e\": true\n\t}\n}");
}

TEST(JsonParse, KeepsNumberTextAndRoundTrips) {
    const std::string text = R"({"big":123456789012345678901234,"f":1.50,"e":1E5,"i":-42,"s":"a\u003cb","n":null})";
    Value v;
    ASSERT_FALSE(json::parse(text, v));
    EXPECT_EQ(compact(v), R"({"big":123456789012345678901234,"e":1E5,"f":1.50,"i":-42,"n":null,"s":"a\u003cb"})");
}

TEST(JsonParse, Errors) {
    const char* bad[] = {"", "   ", "{", "{\"a\":}", "[1,]", "nul", "{\"a\":1} x", "\xff"};
    for (const char* text : bad) {
        Value v;
        EXPECT_TRUE(json::parse(text, v)) << text;
    }
    Value v;
    EXPECT_EQ(json::parse("", v).msg, "unexpected end of JSON input");
    // The parser's text names the token it stopped at, which may be part of a secret; the
    // shorter text that lines showing an answer use leaves it out.
    const Error e = json::parse(R"({"s3cret": x})", v);
    EXPECT_NE(e.msg.find("s3cret"), std::string::npos) << e.msg;
    EXPECT_EQ(e.causeText().find("s3cret"), std::string::npos) << e.causeText();
    EXPECT_NE(e.causeText().find("syntax error"), std::string::npos) << e.causeText();
}

TEST(JsonParse, InvalidUtf8InsideStringsReadsAsReplacement) {
    Value v;
    ASSERT_FALSE(
        json::parse("\"a\xff"
                    "b\"",
                    v));
    ASSERT_TRUE(v.str());
    EXPECT_EQ(*v.str(),
              "a\xEF\xBF\xBD"
              "b");
}

TEST(JsonParse, RefusesExtremeNesting) {
    Value v;
    EXPECT_TRUE(json::parse(std::string(1001, '[') + std::string(1001, ']'), v));
    EXPECT_FALSE(json::parse(std::string(1000, '[') + std::string(1000, ']'), v));
}

TEST(JsonDecode, ReadingRules) {
    struct Rec {
        std::string name = "keep";
        std::int64_t count = -1;
        bool flag = false;
        double ratio = 0;
        Value any;
    };
    auto decode = [](std::string_view text, Rec& r) {
        return json::decode(
            text, {{"name", &r.name}, {"count", &r.count}, {"flag", &r.flag}, {"ratio", &r.ratio}, {"any", &r.any}});
    };

    Rec r;
    EXPECT_FALSE(decode(R"({"NAME":"x","Count":3,"fLaG":true,"ratio":0.25,"ANY":[1],"other":{}})", r));
    EXPECT_EQ(r.name, "x");
    EXPECT_EQ(r.count, 3);
    EXPECT_TRUE(r.flag);
    EXPECT_EQ(r.ratio, 0.25);
    EXPECT_EQ(r.any, Value(Array{Value(json::Number{"1"})}));

    Rec nulls;
    EXPECT_FALSE(decode(R"({"name":null,"count":null})", nulls));
    EXPECT_EQ(nulls.name, "keep");
    EXPECT_EQ(nulls.count, -1);

    // A wrong type leaves its field alone; the fields around it are still filled.
    Rec wrong;
    Error e = decode(R"({"count":"3","flag":true,"name":5,"ratio":2})", wrong);
    // "json: cannot unmarshal … of type int64" is what answers and logs carry: kept (docs/compatibility.md).
    EXPECT_EQ(e.msg, "json: cannot unmarshal string into field count of type int64");
    EXPECT_EQ(wrong.count, -1);
    EXPECT_EQ(wrong.name, "keep");
    EXPECT_TRUE(wrong.flag);
    EXPECT_EQ(wrong.ratio, 2);

    Rec fractional;
    EXPECT_TRUE(decode(R"({"count":1.5})", fractional));
    EXPECT_EQ(fractional.count, -1);

    Rec notObject;
    EXPECT_TRUE(decode("[1,2]", notObject));
    EXPECT_FALSE(decode("null", notObject));
}

TEST(JsonDecode, OfKeysDifferingInCaseTheLastInTheTextWins) {
    const struct {
        std::string_view text;
        std::string name;
    } cases[] = {
        {R"({"name":"lower","NAME":"upper"})", "upper"},
        {R"({"NAME":"upper","name":"lower"})", "lower"},
        {R"({"Name":"a","other":1,"nAmE":"b","NAME":"c"})", "c"},
        {R"({"name":"a","name":"b"})", "b"},
        {R"({"NAME":"kept","name":null})", "kept"},
    };
    for (const auto& c : cases) {
        std::string name;
        EXPECT_FALSE(json::decode(c.text, {{"name", &name}})) << c.text;
        EXPECT_EQ(name, c.name) << c.text;
    }
    // The first mismatch in the text is the one reported.
    std::int64_t count = 0;
    // "json: cannot unmarshal … of type int64" is what answers and logs carry: kept (docs/compatibility.md).
    EXPECT_EQ(json::decode(R"({"z":1,"count":"x","COUNT":true})", {{"count", &count}}).msg,
              "json: cannot unmarshal string into field count of type int64");
}

// v with its numbers as double-precision values.
Value asDoubles(const Value& v) {
    if (const auto* n = std::get_if<json::Number>(&v.v)) return *json::readDouble(n->text);
    if (const Array* a = v.array()) {
        Array items;
        for (const Value& item : *a) items.push_back(asDoubles(item));
        return items;
    }
    if (const Object* o = v.object()) {
        Object members;
        for (const auto& [key, item] : *o) members.emplace(key, asDoubles(item));
        return members;
    }
    return v;
}

// A record of every kind of field: name, count, flag, ratio and the rest.
using Fields = std::tuple<std::string, std::int64_t, bool, double, Value>;

Error decodeFields(const auto& v, Fields& f) {
    return json::decodeObject(v, {{"name", &std::get<0>(f)},
                                  {"count", &std::get<1>(f)},
                                  {"flag", &std::get<2>(f)},
                                  {"ratio", &std::get<3>(f)},
                                  {"rest", &std::get<4>(f)}});
}

// A document reads as the Value that parse gives: the same errors, values, encoding and
// records, whatever the shape (texts held in their slot or apart, repeated keys, nesting).
TEST(JsonDocument, ReadsAsTheValueParseGives) {
    const std::string texts[] = {
        "null", "true", "false", "0", "-0", "1.50", "1E5", "-9223372036854775808", "18446744073709551615",
        "123456789012345678901234", "1e-400", R"("")", R"("abcd")", R"("abcde")", R"("a\u003cb\n")",
        "\"a\xff\xfe" "b\"", "[]", "{}", R"([0,[1,[2,[]]],{},"",{"":null}])",
        R"({"name":"x","NAME":"y","count":3,"flag":true,"ratio":0.25,"rest":[1,{"a":2}]})",
        R"({"b":1,"a":{"x":1},"a":[2,{"z":3}],"B":3,"abcde":"long key","abcd":"short"})",
        R"({"k":{"deep":{"deeper":[1]}},"k":{"j":2.50},"count":"3"})", R"({"count":1.5,"ratio":"r"})",
        std::string(1000, '[') + std::string(1000, ']'),
        // Errors.
        "", "  ", "{", R"({"a":})", "[1,]", "nul", R"({"a":1} x)", "\xff", "1e400",
        std::string(1001, '[') + std::string(1001, ']'),
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 80));
        Value v;
        json::Document doc;
        const Error want = json::parse(text, v);
        const Error got = json::parse(text, doc);
        EXPECT_EQ(got.msg, want.msg);
        EXPECT_EQ(static_cast<bool>(got), static_cast<bool>(want));
        if (want) {
            EXPECT_TRUE(doc.root().isNull());
            continue;
        }
        const json::Node root = doc.root();
        EXPECT_EQ(root.toValue(), v);
        EXPECT_EQ(root.kind(), v.kind());
        std::string encoded;
        EXPECT_FALSE(json::encode(root, encoded));
        EXPECT_EQ(encoded, compact(v));

        // Numbers as doubles (the parser refuses those too large for one).
        const std::optional<json::Node> doubles = root.asDoubles();
        ASSERT_TRUE(doubles);
        EXPECT_EQ(doubles->toValue(), asDoubles(v));
        std::string doubled;
        EXPECT_FALSE(json::encode(*doubles, doubled));
        EXPECT_EQ(doubled, compact(asDoubles(v)));

        Fields fromValue{"keep", -1, false, 0, {}}, fromNode = fromValue;
        EXPECT_EQ(decodeFields(root, fromNode).msg, decodeFields(v, fromValue).msg);
        EXPECT_EQ(fromNode, fromValue);
    }
}

TEST(JsonDocument, ARedactionHidesTheValuesOfTheObjectsItNames) {
    json::Document doc;
    ASSERT_FALSE(json::parse(R"({"env":{"b":1,"a":{"x":2}},"ENV":[{"env":{"t":"s"}}],"e":{"Env":"x"},"n":5})", doc));
    const json::Redaction redaction{[](std::string_view key) { return key == "env" || key == "ENV" || key == "Env"; },
                                    "(hidden)"};
    std::string out;
    ASSERT_FALSE(json::encode(doc.root(), out, redaction));
    // Only objects are hidden, and within a value that is not one the search goes on.
    EXPECT_EQ(out, R"x({"ENV":[{"env":{"t":"(hidden)"}}],"e":{"Env":"x"},"env":{"a":"(hidden)","b":"(hidden)"},"n":5})x");
}

}  // namespace
