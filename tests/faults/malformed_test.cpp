// Malformed commands of every kind reach the real edge-commander and edge-steward through a real
// broker: each is answered or refused, and the agent answers a good command right after it.

#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "device.hpp"

using namespace std::chrono_literals;
using faults::envelope;
using nlohmann::json;

namespace {

constexpr std::size_t bigText = 200 * 1024;
// Also the agents' default request size limit: a "1 MB payload" keeps within it.
constexpr std::size_t megabyte = 1024 * 1024;

std::string nested(std::size_t depth, const std::string& open, const std::string& inner, const std::string& close) {
    std::string text;
    text.reserve(depth * (open.size() + close.size()) + inner.size());
    for (std::size_t i = 0; i < depth; ++i) text += open;
    text += inner;
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
}

std::string garbage(std::size_t size) {
    std::mt19937 rng(7);  // fixed: the same bytes every run
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(rng() & 0xFF);
    return bytes;
}

// What must happen to one input.
enum class Outcome {
    Refused,    // no answer, and the payload's decoding error in the log
    FormError,  // the form-error record
    Answered,   // an answer with the status code given
};

struct Case {
    std::string what, payload;
    Outcome outcome;
    int statusCode = 0;  // for Answered
};

std::vector<Case> commanderCases() {
    const std::string big(bigText, 'x');
    const std::string deep = nested(10'000, "[", "1", "]");
    // Deep, but inside what a message may hold. Tab-indented, 990 levels take about 1 MB, past what
    // an application's JSON file may hold, so that change is refused; 150 levels (about 23 KB)
    // still fit beside the huge value written before and are read back.
    const std::string deepAllowed = nested(990, "[", "1", "]");
    const std::string deepWritten = nested(150, "[", "1", "]");
    return {
        {"not JSON", "hello", Outcome::Refused},
        {"empty payload", "", Outcome::Refused},
        {"binary garbage", garbage(4096), Outcome::Refused},
        {"JSON array", "[1,2]", Outcome::Refused},
        {"JSON text", R"("bash")", Outcome::Refused},
        {"trailing bytes", envelope("bash", R"({"cmd":"true"})", "t1") + "xyz", Outcome::Refused},
        {"raw line feed in a string", "{\"cmdType\":\"ba\nsh\"}", Outcome::Refused},
        // Envelope fields of the wrong type.
        {"cmdType a number", R"({"cmdType":5,"cmdInfo":{"cmd":"true"},"requestId":"w1"})", Outcome::Refused},
        {"requestId a number", R"({"cmdType":"bash","cmdInfo":{"cmd":"true"},"requestId":7})", Outcome::Refused},
        {"assetCode an object", R"({"cmdType":"bash","cmdInfo":{"cmd":"true"},"assetCode":{}})", Outcome::Refused},
        {"subCmdType a list", R"({"cmdType":"config","cmdInfo":{},"subCmdType":["configFix"]})", Outcome::Refused},
        {"cmdInfo a text", R"({"cmdType":"bash","cmdInfo":"echo hi","requestId":"w2"})", Outcome::FormError},
        {"cmdInfo a list", R"({"cmdType":"systemd","cmdInfo":["restart","cam"],"requestId":"w3"})", Outcome::FormError},
        {"cmdInfo a number", R"({"cmdType":"deploy","cmdInfo":1e308,"subCmdType":"appStart"})", Outcome::FormError},
        // Payload fields of the wrong type.
        {"bash cmd a number", envelope("bash", R"({"cmd":42})", "p1"), Outcome::FormError},
        {"bash cmd an object", envelope("bash", R"({"cmd":{"a":"ls"}})", "p2"), Outcome::FormError},
        {"pid appName a list", envelope("pid", R"({"appName":["cam"]})", "p3"), Outcome::Answered, 400},
        {"config filename a number",
         envelope("config", R"({"appName":"cam","appId":"7","filename":1})", "p4", "configFix"), Outcome::Answered,
         400},
        {"config parameter a text", faults::configFix(R"("rate=2")", "p5"), Outcome::Answered, 200},
        {"config appId a number",
         envelope("config", R"({"appName":"cam","appId":7,"filename":"settings.json","parameter":{}})", "p6",
                  "configFix"),
         Outcome::Answered, 400},
        {"deploy appName a boolean", envelope("deploy", R"({"appName":true,"appId":"7"})", "p7", "appStart"),
         Outcome::FormError},
        {"docker options a list", envelope("docker", R"({"cmd":"run","image":"i","name":"n","options":[1]})", "p8"),
         Outcome::FormError},
        {"systemd service a number", envelope("systemd", R"({"cmd":"restart","service":1})", "p9"), Outcome::FormError},
        // Huge texts.
        {"huge cmdType", envelope(big, "{}", "h1"), Outcome::Answered, 404},
        {"huge requestId", envelope("bash", R"({"cmd":"true"})", big), Outcome::Answered, 200},
        // One argument beyond what the kernel passes to a program.
        {"huge shell command", envelope("bash", R"({"cmd":"echo )" + big + "\"}", "h2"), Outcome::Answered, 400},
        {"huge parameter value", faults::configFix(R"({"name":")" + big + "\"}", "h3"), Outcome::Answered, 200},
        // Deep nesting.
        {"cmdInfo nested 10000 deep", envelope("bash", deep, "n1"), Outcome::Refused},
        {"unknown member nested 10000 deep",
         R"({"cmdType":"bash","cmdInfo":{"cmd":"true"},"x":)" + nested(10'000, R"({"a":)", "1", "}") + "}",
         Outcome::Refused},
        {"nested 990 deep in cmdInfo", envelope("bash", R"({"x":)" + deepAllowed + "}", "n2"), Outcome::FormError},
        {"parameter nested 990 deep", faults::configFix(R"({"nested":)" + deepAllowed + "}", "n3"), Outcome::Answered,
         400},
        {"parameter nested 150 deep", faults::configFix(R"({"nested":)" + deepWritten + "}", "n4"), Outcome::Answered,
         200},
        {"1 MB of brackets", std::string(megabyte, '['), Outcome::Refused},
        // Bytes and escapes that are no text.
        {"invalid UTF-8 in the command", envelope("bash", "{\"cmd\":\"echo \xff\xfe\xc0\xaf\"}", "u1"),
         Outcome::Answered, 200},
        {"invalid UTF-8 in requestId", envelope("bash", R"({"cmd":"true"})", "u\xed\xa0\x80"), Outcome::Answered, 200},
        {"invalid UTF-8 in a key", "{\"cmd\xffType\":\"bash\",\"cmdInfo\":{}}", Outcome::Answered, 404},
        {"lone surrogate escape", envelope("bash", R"({"cmd":"echo \ud800"})", "u2"), Outcome::Refused},
        {"NUL escape in the command", envelope("bash", R"({"cmd":"echo a\u0000b"})", "u3"), Outcome::Answered, 200},
        // Numbers no double holds.
        {"number beyond double", envelope("bash", R"({"cmd":"true","n":1e400})", "d1"), Outcome::Refused},
        {"number of 10000 digits", envelope("bash", R"({"cmd":"true","n":)" + std::string(10'000, '9') + "}", "d2"),
         Outcome::Refused},
        // Large payloads.
        {"1 MB payload",
         envelope("bash", R"({"cmd":"echo big","pad":")" + std::string(megabyte - 1024, 'p') + "\"}", "l1"),
         Outcome::Answered, 200},
    };
}

// The answers that arrive before the answer to the good command sent after the case.
std::vector<json> answersBefore(faults::Device& d, const std::string& goodId) {
    std::vector<json> before;
    for (;;) {
        const auto a = d.answer(30s);
        if (!a) {
            ADD_FAILURE() << "no answer to the good command " << goodId;
            return before;
        }
        if (a->is_object() && a->value("requestId", "") == goodId) return before;
        before.push_back(*a);
    }
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The end of a log, for failure messages.
std::string tail(const std::string& log) {
    return log.size() > 3000 ? log.substr(log.size() - 3000) : log;
}

void expectOutcome(const Case& c, const std::vector<json>& answers, std::size_t newRefusals, const std::string& log) {
    switch (c.outcome) {
        case Outcome::Refused:
            EXPECT_TRUE(answers.empty()) << answers.front().dump().substr(0, 500);
            EXPECT_EQ(newRefusals, 1u) << "no decoding error logged\n" << tail(log);
            break;
        case Outcome::FormError:
            ASSERT_EQ(answers.size(), 1u) << tail(log);
            EXPECT_EQ(answers[0]["status"]["statusCode"], 400) << answers[0].dump().substr(0, 500);
            // "This is not the correct form." is the cloud's text: kept byte for byte (docs/compatibility.md).
            EXPECT_EQ(answers[0]["status"]["errMsg"], "This is not the correct form.");
            break;
        case Outcome::Answered:
            ASSERT_GE(answers.size(), 1u) << tail(log);
            EXPECT_EQ(answers[0]["status"]["statusCode"], c.statusCode) << answers[0].dump().substr(0, 500);
            EXPECT_EQ(answers[0]["status"]["succeed"], c.statusCode == 200 ? 1 : 0);
            EXPECT_EQ(answers[0]["assetCode"], "A1");
            break;
    }
}

}  // namespace

TEST(Malformed, CommanderAnswersOrRefusesEachAndGoesOn) {
    faults::Device d;
    d.startCommander();
    const std::string refusal = "[MQTT] Unmarshal Error: ";
    int good = 0;
    for (const Case& c : commanderCases()) {
        SCOPED_TRACE(c.what);
        const std::size_t refusalsBefore = count(d.commanderLog(), refusal);
        d.send(c.payload);
        const std::string goodId = fmt::format("good-{}", ++good);
        d.send(envelope("bash", R"({"cmd":"echo alive"})", goodId));
        const std::vector<json> answers = answersBefore(d, goodId);
        const std::string log = d.commanderLog();
        expectOutcome(c, answers, count(log, refusal) - refusalsBefore, log);
        ASSERT_TRUE(d.commander->running()) << d.commander->err() << d.commanderLog().substr(0, 4000);
        // Whatever the input did to it, the application's file is still one JSON object.
        EXPECT_TRUE(json::accept(testsupport::readFile(d.appFile))) << "settings.json no longer parses";
    }
    EXPECT_EQ(d.commander->err(), "");
    EXPECT_EQ(count(d.commanderLog(), "Message handler failed"), 0u);
}

TEST(Malformed, StewardAnswersOrRefusesEachAndGoesOn) {
    faults::Device d;
    testsupport::Process steward = d.startAgent("edge-steward");
    const std::string requestTopic = "ovracloud/P/A1/tavik/register-project/request";
    const std::string responseTopic = "ovracloud/P/A1/tavik/register-project/response";
    d.cloud.subscribe(responseTopic);
    ASSERT_TRUE(d.broker.waitSubscribed(requestTopic, 1, 10s)) << steward.err();
    const std::string config = testsupport::readFile(d.configFile);

    // Requests that name key and certificate addresses where nothing listens: each is answered
    // with the download's error and changes nothing.
    const std::string nowhere = R"("privateKey":"http://127.0.0.1:1/k.pem","cert":"http://127.0.0.1:1/c.pem")";
    const std::vector<Case> cases{
        {"not JSON", "hello", Outcome::Refused},
        {"empty payload", "", Outcome::Refused},
        {"binary garbage", garbage(4096), Outcome::Refused},
        {"projectCode a number", R"({"projectCode":5})", Outcome::Refused},
        {"privateKey an object", R"({"projectCode":"Q","privateKey":{}})", Outcome::Refused},
        {"nested 10000 deep", R"({"projectCode":"Q","x":)" + nested(10'000, "[", "1", "]") + "}", Outcome::Refused},
        {"1 MB of brackets", std::string(megabyte, '['), Outcome::Refused},
        {"project code with a slash", R"({"projectCode":"../etc",)" + nowhere + "}", Outcome::Answered},
        {"project code with a wildcard", R"({"projectCode":"#",)" + nowhere + "}", Outcome::Answered},
        {"huge project code", R"({"projectCode":")" + std::string(bigText, 'q') + "\"," + nowhere + "}",
         Outcome::Answered},
        {"invalid UTF-8 project code", "{\"projectCode\":\"Q\xff\"," + nowhere + "}", Outcome::Answered},
        {"1 MB payload", R"({"projectCode":"Q","pad":")" + std::string(megabyte - 1024, 'p') + "\"," + nowhere + "}",
         Outcome::Answered},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        d.cloud.publish(requestTopic, c.payload);
        // The probe fails like the answered cases and shows the agent took the request.
        d.cloud.publish(requestTopic, R"({"projectCode":"P","probe":1,)" + nowhere + "}");
        std::vector<json> answers;
        for (int i = 0; i < (c.outcome == Outcome::Refused ? 1 : 2); ++i) {
            const auto msg = d.cloud.nextOn(responseTopic, 30s);
            ASSERT_TRUE(msg) << "no answer\n" << d.log("edge-steward").substr(0, 4000);
            answers.push_back(json::parse(msg->payload));
        }
        for (const json& a : answers) {
            EXPECT_EQ(a["status"]["succeed"], 0) << a.dump().substr(0, 500);
            EXPECT_NE(a["status"]["errMsg"], "") << a.dump().substr(0, 500);
        }
        EXPECT_FALSE(d.cloud.nextOn(responseTopic, 200ms)) << "an answer too many";
        ASSERT_TRUE(steward.running()) << steward.err() << steward.out();
        EXPECT_EQ(testsupport::readFile(d.configFile), config);
    }
    EXPECT_EQ(d.standins.calls(), std::vector<std::string>{}) << "no agent is restarted by a refused change";
}
