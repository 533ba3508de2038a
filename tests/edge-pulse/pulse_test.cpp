// edge-pulse from the outside: the real binary against a real mosquitto.

#include <signal.h>

#include <gtest/gtest.h>

#include "edge-pulse/src/heartbeat.hpp"
#include "tests/support/support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Broker;
using testsupport::CloudClient;
using testsupport::Process;

namespace {

constexpr const char* user = testsupport::deviceUser;
constexpr const char* password = testsupport::devicePassword;

struct Device : testsupport::SandboxDevice {
    std::string log() const { return SandboxDevice::log("edge-pulse"); }
    void installCerts(const testsupport::Pki& pki, const std::string& project) const {
        fs::copy_file(pki.caCert, root / "cert/AmazonRootCA1.pem", fs::copy_options::overwrite_existing);
        fs::copy_file(pki.clientKey, root / "cert" / (project + "-private.pem"), fs::copy_options::overwrite_existing);
        fs::copy_file(pki.clientCert, root / "cert" / (project + "-certificate.pem"),
                      fs::copy_options::overwrite_existing);
    }
    Process run(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) const {
        env.emplace("OVRA_AWS_ENDPOINT", std::nullopt);
        return Process::start(testsupport::binDir() / "edge-pulse", args, agentEnv(std::move(env)));
    }
};

std::string mosqConfig(const Broker& broker, const char* project = "P1", const char* asset = "A1") {
    return fmt::format(R"({{"assetcode":"{}","projectcode":"{}","mqtturl":"127.0.0.1:{}","devicetype":"gw"}})", asset,
                       project, broker.port());
}

std::int64_t timestampOf(const std::string& payload) {
    const std::string prefix = R"({"data":{"heartbeat":"OK"},"timestamp":)";
    EXPECT_EQ(payload.substr(0, prefix.size()), prefix);
    EXPECT_EQ(payload.back(), '}');
    return std::stoll(payload.substr(prefix.size(), payload.size() - prefix.size() - 1));
}

TEST(HeartbeatMessage, ExactShape) {
    std::string text;
    ASSERT_FALSE(json::encode(heartbeat::heartbeatMessage(1700000000), text));
    EXPECT_EQ(text, R"({"data":{"heartbeat":"OK"},"timestamp":1700000000000})");
}

// A password broker, the cloud listening on every topic, and a device configured for the broker.
struct PlainSetup {
    Broker broker{{user, password}};
    CloudClient cloud{broker.url(), user, password};
    Device device;
    PlainSetup() {
        cloud.subscribe("ovracloud/#");
        device.config(mosqConfig(broker));
    }
};

TEST(Pulse, PublishesHeartbeatsOnItsTopic) {
    PlainSetup setup;
    auto& [broker, cloud, device] = setup;

    const auto started = std::chrono::system_clock::now();
    Process pulse = device.run({"-mqtt", "mosq"});
    auto first = cloud.next(5s);
    ASSERT_TRUE(first) << pulse.err() << broker.log();
    EXPECT_EQ(first->topic, "ovracloud/P1/A1/tavik/heartbeat");
    const std::int64_t t1 = timestampOf(first->payload);
    // The timestamp is whole seconds times 1000, as the cloud has always had it (docs/compatibility.md).
    EXPECT_EQ(t1 % 1000, 0);
    EXPECT_LE(std::abs(t1 - std::chrono::duration_cast<std::chrono::milliseconds>(started.time_since_epoch()).count()),
              2000);

    auto second = cloud.next(15s);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->topic, first->topic);
    const std::int64_t t2 = timestampOf(second->payload);
    EXPECT_EQ(t2 % 1000, 0);
    EXPECT_GE(t2 - t1, 10000);
    EXPECT_GE(second->at - first->at, 9900ms);
    EXPECT_TRUE(pulse.running());

    const std::string log = device.log();
    EXPECT_NE(log.find("[INFO] "), std::string::npos);
    // "In connectToMqtt Function " keeps its trailing blank: log tools match it (docs/compatibility.md).
    EXPECT_NE(log.find(": [HEARTBEAT] In connectToMqtt Function \n"), std::string::npos) << log;
    EXPECT_EQ(log.find(password), std::string::npos);
    EXPECT_EQ(pulse.out().find(password), std::string::npos);
    EXPECT_EQ(pulse.err().find(password), std::string::npos);
}

TEST(Pulse, ResumesAfterTheBrokerComesBack) {
    PlainSetup setup;
    auto& [broker, cloud, device] = setup;
    Process pulse = device.run({"-mqtt", "mosq"});
    ASSERT_TRUE(cloud.next(5s)) << pulse.err();

    broker.stop();
    std::this_thread::sleep_for(1s);
    broker.start();
    ASSERT_TRUE(cloud.waitReady(10s));
    cloud.clear();
    // The next heartbeat after the reconnection arrives within a heartbeat period or two.
    auto msg = cloud.nextOn("ovracloud/P1/A1/tavik/heartbeat", 25s);
    ASSERT_TRUE(msg) << device.log() << broker.log();
    EXPECT_TRUE(pulse.running());
}

// A short period publishes at that cadence; the keep-alive goes to the broker; a single setting
// wins over the profile.
TEST(Pulse, PeriodAndKeepAliveSettings) {
    const struct {
        std::map<std::string, std::optional<std::string>> env;
        const char* keepAlive;  // as the broker logs the connection
    } cases[] = {
        {{{"OVRA_HEARTBEAT_PERIOD", "1"}, {"OVRA_MQTT_KEEPALIVE", "7"}}, "k7,"},
        {{{"OVRA_PROFILE", "metered"}, {"OVRA_HEARTBEAT_PERIOD", "1"}}, "k300,"},
    };
    for (const auto& c : cases) {
        PlainSetup setup;
        auto& [broker, cloud, device] = setup;
        Process pulse = device.run({"-mqtt", "mosq"}, c.env);
        auto previous = cloud.next(10s);
        ASSERT_TRUE(previous) << pulse.err() << device.log();
        for (int i = 0; i < 3; ++i) {
            auto msg = cloud.next(10s);
            ASSERT_TRUE(msg) << device.log();
            // A period of 1 s, not the default 10 s. The lower bound is the device's own clock: a
            // late arrival of one heartbeat under emulation brings the next one's arrival closer.
            EXPECT_GE(timestampOf(msg->payload) - timestampOf(previous->payload), 1000);
            EXPECT_LE(msg->at - previous->at, 5s);
            previous = msg;
        }
        EXPECT_NE(broker.log().find(c.keepAlive), std::string::npos) << broker.log();
    }
}

TEST(Pulse, BadReportSettingsStopTheStart) {
    const struct {
        const char* name;
        const char* value;
        const char* expected;
    } cases[] = {
        {"OVRA_HEARTBEAT_PERIOD", "0", "expected a whole number of seconds from 1 to 3600"},
        {"OVRA_HEARTBEAT_PERIOD", "3601", "expected a whole number of seconds from 1 to 3600"},
        {"OVRA_HEARTBEAT_PERIOD", "10s", "expected a whole number of seconds from 1 to 3600"},
        {"OVRA_HEARTBEAT_PERIOD", "ten", "expected a whole number of seconds from 1 to 3600"},
        {"OVRA_MQTT_KEEPALIVE", "4", "expected a whole number of seconds from 5 to 3600"},
        {"OVRA_MQTT_KEEPALIVE", "-30", "expected a whole number of seconds from 5 to 3600"},
        {"OVRA_PROFILE", "cellular", "expected metered or nothing"},
    };
    Broker broker({user, password});
    Device device;
    device.config(mosqConfig(broker));
    for (const auto& c : cases) {
        Process pulse = device.run({"-mqtt", "mosq"}, {{c.name, c.value}});
        EXPECT_EQ(pulse.waitExit(10s), 2) << c.name << "=" << c.value;
        const std::string line = fmt::format("setting {} \"{}\": {}", c.name, c.value, c.expected);
        // "panic: " before the reason is what journal watchers look for: kept (docs/compatibility.md).
        EXPECT_EQ(pulse.err(), "panic: " + line + "\n") << c.name << "=" << c.value;
        EXPECT_NE(device.log().find(line), std::string::npos) << device.log();
    }
}

TEST(Pulse, StartupRefusals) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        const char* stderrText;
    };
    const Case cases[] = {
        // "panic: Please input mqtt variable." and the option texts below are read as they are (docs/compatibility.md).
        {"unknown mqtt variant", {"-mqtt", "exmq"}, 2, "panic: Please input mqtt variable.\n"},
        {"variant in other letters", {"-mqtt", "MOSQ"}, 2, "panic: Please input mqtt variable.\n"},
        {"empty variant", {"-mqtt="}, 2, "panic: Please input mqtt variable.\n"},
        {"no variant at all", {}, 2, "panic: Please input mqtt variable.\n"},
        {"unknown option", {"-mqtt", "mosq", "-verbose"}, 2, "flag provided but not defined: -verbose\n"},
        {"option without value", {"-mqtt"}, 2, "flag needs an argument: -mqtt\n"},
        {"help", {"-h"}, 0, "Usage of "},
    };
    Device device;
    device.config(R"({"assetcode":"A1","projectcode":"P1","mqtturl":"127.0.0.1:1"})");
    for (const Case& c : cases) {
        Process p = device.run(c.args);
        EXPECT_EQ(p.waitExit(5s), c.status) << c.name;
        EXPECT_EQ(p.err().substr(0, std::string_view(c.stderrText).size()), c.stderrText) << c.name << ": " << p.err();
    }
    EXPECT_NE(device.log().find("[ERROR] "), std::string::npos);
    EXPECT_NE(device.log().find(": Please input mqtt variable.\n"), std::string::npos);
}

TEST(Pulse, MissingLogDirectoryStopsBeforeAnything) {
    Device device;
    fs::remove_all(device.root / "device.logs");
    Process p = device.run({"-mqtt", "mosq"});
    EXPECT_EQ(p.waitExit(5s), 2);
    // "panic: open PATH: no such file or directory" is the form journal watchers know (docs/compatibility.md).
    EXPECT_EQ(p.err(),
              "panic: open " + (device.root / "device.logs/edge-pulse.log").string() + ": no such file or directory\n");
    EXPECT_FALSE(fs::exists(device.root / "device.logs"));
}

TEST(Pulse, FirstConnectionFailureEndsWithStatusOne) {
    Broker broker({user, password});
    Device device;

    device.config(mosqConfig(broker));
    Process wrongPassword = device.run({"-mqtt", "mosq"}, {{"OVRA_MQTT_PASSWORD", "wrong"}});
    EXPECT_EQ(wrongPassword.waitExit(35s), 1);

    device.config(
        fmt::format(R"({{"assetcode":"A1","projectcode":"P1","mqtturl":"127.0.0.1:{}"}})", testsupport::freePort()));
    Process refused = device.run({"-mqtt", "mosq"});
    EXPECT_EQ(refused.waitExit(35s), 1);

    const std::string log = device.log();
    std::size_t errors = 0;
    for (std::size_t at = log.find(": [MQTT] Error: "); at != std::string::npos;
         at = log.find(": [MQTT] Error: ", at + 1))
        ++errors;
    EXPECT_EQ(errors, 2u) << log;
    EXPECT_EQ(log.find("wrong"), std::string::npos);
}

class PulseAws : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pkiDir_ = new testsupport::TempDir;
        pki_ = new testsupport::Pki(testsupport::makePki(pkiDir_->path));
        broker_ = new Broker({.tls = *pki_});
    }
    static void TearDownTestSuite() {
        delete broker_;
        delete pki_;
        delete pkiDir_;
    }
    static std::string endpoint() { return fmt::format("localhost:{}", broker_->port()); }

    static inline testsupport::TempDir* pkiDir_ = nullptr;
    static inline testsupport::Pki* pki_ = nullptr;
    static inline Broker* broker_ = nullptr;
};

TEST_F(PulseAws, MissingConfigurationGoesOnWithEmptyCodes) {
    CloudClient cloud(broker_->url(), "", "", pki_);
    cloud.subscribe("ovracloud/#");
    Device device;                   // no configuration file
    device.installCerts(*pki_, "");  // named for the empty project code

    Process pulse = device.run({"-mqtt", "aws"}, {{"OVRA_AWS_ENDPOINT", endpoint()}});
    auto msg = cloud.next(5s);
    ASSERT_TRUE(msg) << pulse.err() << device.log();
    EXPECT_EQ(msg->topic, "ovracloud///tavik/heartbeat");
    timestampOf(msg->payload);

    const std::string log = device.log();
    const std::string path = (device.root / "device.config/config.json").string();
    // "open PATH: no such file or directory" is the error form log tools know: kept (docs/compatibility.md).
    EXPECT_NE(log.find(": [HEARTBEAT] Not found file Error: open " + path + ": no such file or directory\n"),
              std::string::npos)
        << log;
    // "unexpected end of JSON input" is the decode error log tools know: kept (docs/compatibility.md).
    EXPECT_NE(log.find(": [HEARTBEAT] Unmarshal Error: unexpected end of JSON input\n"), std::string::npos) << log;
}

TEST_F(PulseAws, WrongTypedConfigurationKeepsTheGoodFields) {
    CloudClient cloud(broker_->url(), "", "", pki_);
    cloud.subscribe("ovracloud/#");
    Device device;
    device.config(R"({"AssetCode":"A9","projectcode":"P9","mqtturl":1883})");
    device.installCerts(*pki_, "P9");
    Process pulse = device.run({"-mqtt", "aws"}, {{"OVRA_AWS_ENDPOINT", endpoint()}});
    auto msg = cloud.next(5s);
    ASSERT_TRUE(msg) << pulse.err() << device.log();
    EXPECT_EQ(msg->topic, "ovracloud/P9/A9/tavik/heartbeat");
    // "fenwright-client-heartbeat-ASSET" is the identifier AWS IoT policies allow (docs/compatibility.md).
    EXPECT_NE(broker_->log().find("as fenwright-client-heartbeat-A9"), std::string::npos) << broker_->log();
    // "json: cannot unmarshal …" is the decode error log tools know: kept (docs/compatibility.md).
    EXPECT_NE(device.log().find(": [HEARTBEAT] Unmarshal Error: json: cannot unmarshal number into field mqtturl"),
              std::string::npos);
}

TEST_F(PulseAws, RefusedConnectionsAndCertificates) {
    testsupport::TempDir otherDir;
    const testsupport::Pki other = testsupport::makePki(otherDir.path);

    struct Case {
        const char* name;
        std::function<void(const Device&)> prepare;
        std::optional<std::string> endpoint;
        int status;
        const char* stderrText;
    };
    // These start-up texts and their "open PATH" errors are what journal watchers know (docs/compatibility.md).
    const Case cases[] = {
        {"CA file holds no certificate",
         [](const Device& d) { testsupport::writeFile(d.root / "cert/AmazonRootCA1.pem", "no certificate here\n"); },
         endpoint(), 1, "Failed to connect to MQTT broker: "},
        {"host name does not match the broker's certificate", [](const Device&) {},
         fmt::format("127.0.0.1:{}", broker_->port()), 1, "Failed to connect to MQTT broker: "},
        {"broker's CA is not trusted",
         [&](const Device& d) {
             fs::copy_file(other.caCert, d.root / "cert/AmazonRootCA1.pem", fs::copy_options::overwrite_existing);
         },
         endpoint(), 1, "Failed to connect to MQTT broker: "},
        {"CA file missing", [](const Device& d) { fs::remove(d.root / "cert/AmazonRootCA1.pem"); }, endpoint(), 1,
         "Error reading CA certificate file: open "},
        {"private key missing", [](const Device& d) { fs::remove(d.root / "cert/P1-private.pem"); }, endpoint(), 1,
         "Error reading client key file: open "},
        {"endpoint not set", [](const Device&) {}, std::nullopt, 2, "panic: OVRA_AWS_ENDPOINT is not set"},
    };
    for (const Case& c : cases) {
        Device device;
        device.config(R"({"assetcode":"A1","projectcode":"P1"})");
        device.installCerts(*pki_, "P1");
        c.prepare(device);
        std::map<std::string, std::optional<std::string>> env;
        if (c.endpoint) env["OVRA_AWS_ENDPOINT"] = *c.endpoint;
        Process pulse = device.run({"-mqtt", "aws"}, env);
        EXPECT_EQ(pulse.waitExit(35s), c.status) << c.name;
        // Standard error lines carry the local date and time first.
        const std::string err = pulse.err();
        const std::size_t at = err.find(c.stderrText);
        EXPECT_NE(at, std::string::npos) << c.name << ": " << err;
        if (c.status == 1) {
            EXPECT_EQ(at, 20u) << c.name << ": " << err;
        }
    }
}

// What AWS IoT Core would refuse or drop stops the start with exit status 2, before connecting.
TEST_F(PulseAws, AwsIoTCoreBoundsAreCheckedAtStart) {
    const struct {
        const char* name;
        std::string config;
        std::map<std::string, std::optional<std::string>> env;
        std::string stderrText;
    } cases[] = {
        {"a keep-alive the broker does not take", R"({"assetcode":"A1","projectcode":"P1"})",
         {{"OVRA_MQTT_KEEPALIVE", "1800"}},
         "panic: setting OVRA_MQTT_KEEPALIVE \"1800\": expected a whole number of seconds from 30 to 1200"},
        {"an asset code too long for a client id",
         fmt::format(R"({{"assetcode":"{}","projectcode":"P1"}})", std::string(100, 'a')),
         {},
         "panic: invalid asset code of 100 bytes: too long, the agents' client ids would be 129 bytes"},
        {"a project code too long for a topic",
         fmt::format(R"({{"assetcode":"A1","projectcode":"{}"}})", std::string(220, 'p')),
         {},
         "panic: invalid project code of 220 bytes: too long, its topics would be 265 bytes, above AWS IoT Core's "
         "limit of 256"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Device device;
        device.config(c.config);
        device.installCerts(*pki_, "P1");
        auto env = c.env;
        env["OVRA_AWS_ENDPOINT"] = endpoint();
        Process pulse = device.run({"-mqtt", "aws"}, env);
        EXPECT_EQ(pulse.waitExit(10s), 2);
        EXPECT_NE(pulse.err().find(c.stderrText), std::string::npos) << pulse.err();
    }
    // The keep-alive that AWS IoT Core does not take is another broker's to judge.
    PlainSetup plain;
    Process pulse = plain.device.run({"-mqtt", "mosq"}, {{"OVRA_MQTT_KEEPALIVE", "1800"}});
    EXPECT_TRUE(plain.cloud.next(5s)) << pulse.err() << plain.device.log();
}

}  // namespace
