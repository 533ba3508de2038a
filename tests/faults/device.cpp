#include "device.hpp"

#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace faults {

std::string envelope(const std::string& cmdType, const std::string& cmdInfo, const std::string& requestId,
                     const std::string& subCmdType) {
    return fmt::format(R"({{"cmdType":"{}","cmdInfo":{},"subCmdType":"{}","requestId":"{}","assetCode":"A1"}})",
                       cmdType, cmdInfo, subCmdType, requestId);
}

std::string configFix(const std::string& parameters, const std::string& requestId) {
    return envelope(
        "config",
        fmt::format(R"({{"appName":"cam","appId":"7","filename":"settings.json","parameter":{}}})", parameters),
        requestId, "configFix");
}

unsigned testSeed() {
    unsigned seed = std::random_device{}();
    if (const char* given = std::getenv("FAULTS_SEED")) seed = static_cast<unsigned>(std::strtoul(given, nullptr, 10));
    std::cout << "seed " << seed << " (FAULTS_SEED=" << seed << " repeats this run)\n";
    ::testing::Test::RecordProperty("seed", std::to_string(seed));
    return seed;
}

Device::Device() {
    fs::create_directories(apps);
    writeConfig();
    writeAppFile();
    cloud.subscribe(answerTopic);
}

Device::~Device() {
    if (commander) commander->signal(SIGINT);
}

void Device::writeConfig(const std::string& reboot, const std::string& requestId) const {
    config(
        fmt::format(R"({{"assetcode": "A1", "projectcode": "P", "mqtturl": "127.0.0.1:{}", )"
                    R"("devicetype": "edge", "serial": 123456789012345678901234, "reboot": "{}", "requestid": "{}"}})",
                    broker.port(), reboot, requestId));
}

void Device::writeAppFile() const {
    testsupport::writeFile(appFile, R"({"rate": 1.5, "count": 3, "name": "cam", "nested": {"k": [1, 2.50]}})");
}

Env Device::env() const {
    Env e = standins.env();
    e["OVRA_APP_DIR"] = apps.string();
    e["OVRA_INSPECTOR_DIR"] = (dir.path / "inspector").string();
    e["OVRA_API_URL"] = std::nullopt;
    // No engine listens here: container commands fail the way an absent engine makes them.
    e["DOCKER_HOST"] = "unix://" + (dir.path / "no-engine.sock").string();
    return agentEnv(std::move(e));
}

testsupport::Process Device::startAgent(const std::string& program, const Env& extra) const {
    Env e = env();
    for (const auto& [name, value] : extra) e[name] = value;
    return testsupport::Process::start(testsupport::binDir() / program, {"-mqtt", "mosq", "-arch", "arm"}, e);
}

int Device::subscriptions(const std::string& topic) const {
    const std::string log = broker.log(), entry = "\t" + topic + " (QoS 0)";
    int n = 0;
    for (auto at = log.find(entry); at != std::string::npos; at = log.find(entry, at + 1)) ++n;
    return n;
}

void Device::startCommander() {
    // A start may subscribe twice (the first connection can count as a reconnection), so the
    // count is taken afresh.
    const int before = subscriptions(commandTopic);
    commander = startAgent("edge-commander");
    ASSERT_TRUE(broker.waitSubscribed(commandTopic, before + 1, 10s)) << commander->err() << commanderLog();
}

void Device::send(const std::string& text) {
    cloud.publish(commandTopic, text);
}

std::optional<nlohmann::json> Device::answer(std::chrono::milliseconds limit) {
    auto msg = cloud.nextOn(answerTopic, limit);
    if (!msg) return std::nullopt;
    return nlohmann::json::parse(msg->payload, nullptr, false);
}

std::optional<nlohmann::json> Device::answerTo(const std::string& requestId, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return std::nullopt;
        auto a = answer(left);
        if (!a || (a->is_object() && a->value("requestId", "") == requestId)) return a;
    }
}

}  // namespace faults
