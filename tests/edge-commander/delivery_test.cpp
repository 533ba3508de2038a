// edge-commander's delivery with a persistent session, from the outside: requests the broker
// handed over survive every stop of the agent, each request id is carried out at most once and
// answered at least once, and an answer sent again is the same bytes.

#include <signal.h>

#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Broker;
using testsupport::CloudClient;
using testsupport::Process;
using testsupport::readFile;

namespace {

const std::string requestTopic = "ovracloud/P/A1/tavik/control/request";
const std::string responseTopic = "ovracloud/P/A1/tavik/control/response";

// A device with asset A1 in project P whose agent keeps a persistent session, its broker and the
// cloud, which publishes its requests at QoS 1.
struct Device : testsupport::SandboxDevice {
    Broker broker{{testsupport::deviceUser, testsupport::devicePassword}};
    CloudClient cloud{broker.url(), testsupport::deviceUser, testsupport::devicePassword};
    fs::path runs = dir.path / "runs";
    std::optional<Process> agent;
    int subscriptions = 0;

    Device() {
        config(fmt::format(R"({{"assetcode": "A1", "projectcode": "P", "mqtturl": "127.0.0.1:{}", "devicetype": "edge"}})",
                           broker.port()));
        cloud.subscribe(responseTopic);
    }
    ~Device() {
        if (agent) agent->signal(SIGKILL);
    }

    void start() {
        agent = Process::start(testsupport::binDir() / "edge-commander", {"-mqtt", "mosq", "-arch", "arm"},
                               agentEnv({{"OVRA_MQTT_PERSISTENT", "1"},
                                         {"DOCKER_HOST", "unix://" + (dir.path / "no-engine.sock").string()}}));
        ASSERT_TRUE(broker.waitSubscribed(requestTopic, ++subscriptions, 10s, 1)) << agent->err() << log();
    }
    // Ends the agent with sig and waits for it.
    void end(int sig) {
        agent->signal(sig);
        const auto status = agent->waitExit(5s);
        ASSERT_TRUE(status) << "still running after signal " << sig;
        ASSERT_EQ(*status, sig == SIGINT ? 0 : 128 + sig) << agent->err();
        agent.reset();
    }

    // A shell command recorded in runs when it is carried out, which prints its id.
    std::string command(const std::string& id, const std::string& cmd = "") const {
        const std::string text = cmd.empty() ? fmt::format("echo {} >> {}; echo {}", id, runs.string(), id) : cmd;
        return fmt::format(R"({{"cmdType":"bash","cmdInfo":{{"cmd":"{}"}},"requestId":"{}","assetCode":"A1"}})", text,
                           id);
    }
    void send(const std::string& payload) { cloud.publish(requestTopic, payload, 1); }
    std::string answer(std::chrono::milliseconds limit = 10s) {
        auto msg = cloud.nextOn(responseTopic, limit);
        return msg ? msg->payload : "";
    }
    // The answers that arrive until none has come for quiet, by request id, in order of arrival.
    std::map<std::string, std::vector<std::string>> answersUntilQuiet(std::chrono::milliseconds quiet) {
        std::map<std::string, std::vector<std::string>> byId;
        for (std::string a; !(a = answer(quiet)).empty();) byId[idOf(a)].push_back(a);
        return byId;
    }
    static std::string idOf(const std::string& answer) {
        const std::string key = R"("requestId":")";
        const auto at = answer.find(key);
        if (at == std::string::npos) return "";
        const auto from = at + key.size();
        return answer.substr(from, answer.find('"', from) - from);
    }
    std::string log() const { return SandboxDevice::log("edge-commander"); }
    fs::path journal() const { return root / "device.config/edge-commander.journal"; }
};

// How often each id shows in the runs file.
std::map<std::string, int> runCounts(const fs::path& runs) {
    std::map<std::string, int> counts;
    std::istringstream lines(readFile(runs));
    for (std::string id; std::getline(lines, id);) ++counts[id];
    return counts;
}

}  // namespace

// A slow command and three behind it, all handed over by the broker, then the agent stopped in
// every way a device stops it: the next start answers the slow one as cut off and carries out
// the three, in order, each once.
TEST(CommanderDelivery, RequestsHandedOverSurviveEveryStop) {
    const std::string cutOff = "The command was cut off by a restart of the agent; its outcome is unknown.";
    for (const int sig : {SIGINT, SIGTERM, SIGKILL}) {
        SCOPED_TRACE(fmt::format("signal {}", sig));
        Device d;
        d.start();
        d.send(d.command("slow", fmt::format("echo slow >> {}; sleep 4", d.runs.string())));
        for (const std::string id : {"e1", "e2", "e3"}) d.send(d.command(id));
        // The slow command has begun, and the broker has handed over the three behind it.
        ASSERT_TRUE(testsupport::waitFor(
            [&] { return readFile(d.runs) == "slow\n" && readFile(d.journal()).find("e3 >>") != std::string::npos; },
            10s))
            << d.log();
        d.end(sig);
        EXPECT_EQ(d.answer(200ms), "");

        d.start();
        std::vector<std::string> order;
        const auto byId = d.answersUntilQuiet(2s);
        for (const std::string id : {"slow", "e1", "e2", "e3"}) {
            const auto it = byId.find(id);
            ASSERT_NE(it, byId.end()) << id << " not answered\n" << d.log();
            EXPECT_EQ(it->second.size(), 1u) << id << " answered more than once";
        }
        EXPECT_NE(byId.at("slow").front().find(cutOff), std::string::npos) << byId.at("slow").front();
        EXPECT_NE(byId.at("e2").front().find(R"("message":"e2\n")"), std::string::npos) << byId.at("e2").front();
        EXPECT_EQ(readFile(d.runs), "slow\ne1\ne2\ne3\n");
    }
}

// The agent killed again and again while requests arrive and are carried out, at random moments
// and just as an answer arrives: no request id is carried out twice or answered with two
// different texts, and every one is answered.
TEST(CommanderDelivery, KillsAnywhereNeverGiveARequestTwoOutcomes) {
    struct Case {
        const char* name;
        bool onAnswer;  // kill as soon as an answer arrives, else after a random pause
    };
    for (const Case c : {Case{"at random moments", false}, Case{"as an answer arrives", true}}) {
        SCOPED_TRACE(c.name);
        Device d;
        std::mt19937 random(std::random_device{}());
        std::map<std::string, std::set<std::string>> answers;
        std::set<std::string> sent;
        int next = 0;
        for (int round = 0; round < 8; ++round) {
            d.start();
            for (int i = 0; i < 5; ++i) {
                const std::string id = fmt::format("r{}", next++);
                d.send(d.command(id));
                sent.insert(id);
            }
            if (c.onAnswer) {
                const std::string a = d.answer(5s);
                if (!a.empty()) answers[Device::idOf(a)].insert(a);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(random() % 150));
            }
            d.end(SIGKILL);
            for (const auto& [id, texts] : d.answersUntilQuiet(100ms)) answers[id].insert(texts.begin(), texts.end());
        }
        d.start();
        for (const auto& [id, texts] : d.answersUntilQuiet(3s)) answers[id].insert(texts.begin(), texts.end());
        for (const std::string& id : sent) {
            ASSERT_TRUE(answers.contains(id)) << id << " never answered\n" << d.log();
            EXPECT_EQ(answers[id].size(), 1u) << id << " answered with different texts";
        }
        for (const auto& [id, count] : runCounts(d.runs)) EXPECT_EQ(count, 1) << id << " carried out " << count << " times";
    }
}

// A request id names one command: the same id with another payload is refused and not carried out.
TEST(CommanderDelivery, ARequestIdUsedForAnotherCommandIsRefused) {
    Device d;
    d.start();
    d.send(d.command("same"));
    const std::string first = d.answer();
    ASSERT_NE(first.find(R"("message":"same\n")"), std::string::npos) << first << d.log();
    d.send(d.command("same", "echo other >> " + d.runs.string()));
    const std::string refused = d.answer();
    const std::string text = "request id same was used for another command";
    EXPECT_NE(refused.find(R"("errMsg":")" + text + "\""), std::string::npos) << refused;
    EXPECT_NE(refused.find(R"("statusCode":400)"), std::string::npos) << refused;
    EXPECT_EQ(readFile(d.runs), "same\n");
    // The first command's answer is still the one the id stands for.
    d.send(d.command("same"));
    EXPECT_EQ(d.answer(), first);
}

// The answers kept for requests delivered again outlive the agent: a request sent again after a
// restart, however the agent ended, is answered with the same bytes and not carried out again.
TEST(CommanderDelivery, ARequestSentAgainAfterARestartIsAnsweredFromTheKeptAnswers) {
    for (const int sig : {SIGINT, SIGKILL}) {
        SCOPED_TRACE(fmt::format("signal {}", sig));
        Device d;
        d.start();
        d.send(d.command("once"));
        const std::string first = d.answer();
        ASSERT_FALSE(first.empty()) << d.log();
        d.end(sig);
        d.start();
        d.send(d.command("once"));
        // A kill just after the answer went out makes the start send it again too: the same bytes.
        const auto byId = d.answersUntilQuiet(1s);
        ASSERT_TRUE(byId.contains("once")) << d.log();
        for (const std::string& again : byId.at("once")) EXPECT_EQ(again, first);
        EXPECT_EQ(readFile(d.runs), "once\n");
        EXPECT_NE(d.log().find("[MAIN] Request once was carried out already: its answer is sent again"),
                  std::string::npos)
            << d.log();
    }
}
