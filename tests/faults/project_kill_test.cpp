// edge-steward killed with SIGKILL at random moments of project changes: after every kill the
// configuration parses and names a project whose key and certificate are both in place and
// whole, so that the agents can start, and a started edge-steward takes the next change.

#include <signal.h>

#include <gtest/gtest.h>

#include <iostream>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "device.hpp"
#include "tests/support/http_server.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::readFile;

namespace {

constexpr int changes = 60;
constexpr double killChance = 0.7;

std::string requestTopic(const std::string& project) {
    return fmt::format("ovracloud/{}/A1/tavik/register-project/request", project);
}

struct ProjectDevice : testsupport::SandboxDevice {
    testsupport::Broker broker{{testsupport::deviceUser, testsupport::devicePassword}};
    testsupport::CloudClient cloud{broker.url(), testsupport::deviceUser, testsupport::devicePassword};
    testsupport::StandIns standins;
    testsupport::HttpServer store;
    testsupport::Pki pki = testsupport::makePki(dir.path / "pki");
    std::string key = readFile(pki.clientKey), cert = readFile(pki.clientCert);
    std::optional<testsupport::Process> steward;

    ProjectDevice() {
        testsupport::writeFile(
            configFile,
            fmt::format(R"({{"assetcode":"A1","projectcode":"P0","mqtturl":"127.0.0.1:{}"}})", broker.port()));
        testsupport::writeFile(root / "cert/P0-private.pem", key);
        testsupport::writeFile(root / "cert/P0-certificate.pem", cert);
        cloud.subscribe("ovracloud/+/A1/tavik/register-project/response");
    }

    std::string project() const {
        const auto doc = nlohmann::json::parse(readFile(configFile), nullptr, false);
        EXPECT_FALSE(doc.is_discarded()) << readFile(configFile);
        return doc.is_discarded() ? "" : doc.value("projectcode", "");
    }
    // Subscriptions to topic the broker has registered so far, those of killed agents included.
    int subscriptions(const std::string& topic) const {
        const std::string log = broker.log(), entry = "\t" + topic + " (QoS 0)";
        int n = 0;
        for (auto at = log.find(entry); at != std::string::npos; at = log.find(entry, at + 1)) ++n;
        return n;
    }
    void start() {
        const std::string topic = requestTopic(project());
        const int before = subscriptions(topic);
        steward = testsupport::Process::start(testsupport::binDir() / "edge-steward", {"-mqtt", "mosq"},
                                              agentEnv(standins.env()));
        ASSERT_TRUE(broker.waitSubscribed(topic, before + 1, 10s)) << log("edge-steward");
    }
    // A change to next, whose pair the store then serves.
    std::string change(const std::string& next) {
        store.serve("/keys/" + next + "-private.pem", key);
        store.serve("/keys/" + next + "-certificate.pem", cert);
        return fmt::format(R"({{"projectCode":"{}","privateKey":"{}","cert":"{}"}})", next,
                           store.url("/keys/" + next + "-private.pem"),
                           store.url("/keys/" + next + "-certificate.pem"));
    }
    // The configuration names a project whose pair is in place and whole.
    void expectConsistent(const std::string& before, const std::string& next) {
        const std::string now = project();
        ASSERT_TRUE(now == before || now == next) << now;
        EXPECT_EQ(readFile(root / fmt::format("cert/{}-private.pem", now)), key) << now;
        EXPECT_EQ(readFile(root / fmt::format("cert/{}-certificate.pem", now)), cert) << now;
    }
};

// Temporary files left in the certificate directory by writes that a kill cut short.
int strayTemporaries(const fs::path& dir) {
    int n = 0;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().find(".tmp") != std::string::npos) ++n;
    return n;
}

}  // namespace

TEST(KilledDuringProjectChanges, ConfigurationAlwaysNamesAnInstalledPair) {
    ProjectDevice d;
    std::mt19937 rng(faults::testSeed());
    ASSERT_NO_FATAL_FAILURE(d.start());

    // The time a whole change takes here; kills land within one and a half of it.
    const auto begin = std::chrono::steady_clock::now();
    d.cloud.publish(requestTopic("P0"), d.change("P1"));
    ASSERT_TRUE(d.cloud.next(10s)) << d.log("edge-steward");
    const auto window = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begin);
    ASSERT_TRUE(d.broker.waitSubscribed(requestTopic("P1"), 1, 10s));

    int kills = 0, moved = 0;
    for (int i = 2; i < changes; ++i) {
        const std::string before = d.project(), next = fmt::format("P{}", i);
        d.cloud.publish(requestTopic(before), d.change(next));
        if (std::bernoulli_distribution(killChance)(rng)) {
            std::this_thread::sleep_for(std::uniform_int_distribution<std::int64_t>(0, window.count() * 3 / 2)(rng) *
                                        1us);
            ++kills;
        } else {
            ASSERT_TRUE(d.cloud.next(10s)) << "no answer to the change to " << next << "\n" << d.log("edge-steward");
        }
        d.steward->signal(SIGKILL);
        d.steward.reset();
        ASSERT_NO_FATAL_FAILURE(d.expectConsistent(before, next)) << "change " << i;
        moved += d.project() == next ? 1 : 0;
        d.cloud.clear();
        ASSERT_NO_FATAL_FAILURE(d.start()) << "change " << i;
    }
    std::cout << fmt::format(
        "{} changes, {} kills (window {} us); the device moved {} times; temporary files left behind: {}\n",
        changes - 1, kills, window.count(), moved, strayTemporaries(d.root / "cert"));
    EXPECT_GE(kills, changes / 3);

    // The agent there is now takes a change at once.
    const std::string before = d.project();
    d.cloud.publish(requestTopic(before), d.change("Last"));
    const auto answer = d.cloud.next(10s);
    ASSERT_TRUE(answer) << d.log("edge-steward");
    EXPECT_NE(answer->payload.find(R"("succeed":1)"), std::string::npos) << answer->payload;
    EXPECT_EQ(d.project(), "Last");
}
