#include <signal.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/session.hpp"
#include "foundation/settings.hpp"
#include "foundation/signals.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace std::chrono_literals;

using Env = std::map<std::string, std::optional<std::string>>;

// Sets environment variables (nullopt: removed) for its lifetime, then restores them.
class EnvScope {
public:
    explicit EnvScope(const Env& values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name.c_str());
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            apply(name, value);
        }
    }
    ~EnvScope() {
        for (const auto& [name, value] : saved_) apply(name, value);
    }
    EnvScope(const EnvScope&) = delete;
    EnvScope& operator=(const EnvScope&) = delete;

private:
    static void apply(const std::string& name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(SecondsSetting, WholeSecondsWithinTheRangeOrAnErrorNamingTheSetting) {
    const SecondsRange range{1s, 3600s, 2s};
    const struct {
        std::optional<std::string> text;
        std::optional<std::chrono::seconds> value;  // none: refused
    } cases[] = {
        {std::nullopt, 2s}, {"", 2s},       {"1", 1s},       {"3600", 3600s}, {"0600", 600s},
        {"0", {}},          {"3601", {}},   {"-1", {}},      {"+5", {}},      {" 5", {}},
        {"5 ", {}},         {"5s", {}},     {"1.5", {}},     {"abc", {}},     {"99999999999999999999", {}},
    };
    for (const auto& c : cases) {
        const EnvScope env(Env{{"OVRA_TEST_PERIOD", c.text}});
        std::chrono::seconds value = 77s;
        const Error e = secondsSetting("OVRA_TEST_PERIOD", range, value);
        const std::string shown = c.text.value_or("(unset)");
        if (c.value) {
            EXPECT_FALSE(e) << shown << ": " << e.msg;
            EXPECT_EQ(value, *c.value) << shown;
        } else {
            EXPECT_EQ(e.msg, fmt::format("setting OVRA_TEST_PERIOD {:?}: expected a whole number of seconds from 1 "
                                         "to 3600",
                                         *c.text));
            EXPECT_EQ(value, 77s) << shown;
        }
    }
}

TEST(SwitchSetting, ZeroOneOrTheFallback) {
    const struct {
        std::optional<std::string> text;
        bool fallback;
        std::optional<bool> on;
    } cases[] = {
        {std::nullopt, false, false}, {std::nullopt, true, true}, {"", true, true}, {"0", true, false},
        {"1", false, true},           {"yes", false, {}},         {"2", false, {}}, {"1 ", false, {}},
    };
    for (const auto& c : cases) {
        const EnvScope env(Env{{settingReportOnChange, c.text}});
        bool on = false;
        const Error e = switchSetting(settingReportOnChange, c.fallback, on);
        if (c.on) {
            EXPECT_FALSE(e) << e.msg;
            EXPECT_EQ(on, *c.on) << c.text.value_or("(unset)");
        } else {
            EXPECT_EQ(e.msg, fmt::format("setting OVRA_REPORT_ON_CHANGE {:?}: expected 0 or 1", *c.text));
        }
    }
}

// The metered profile changes the defaults; a setting given on its own wins over it.
TEST(ReportCadence, ProfileDefaultsAndSingleSettingsOverThem) {
    const Env clear = {{settingProfile, std::nullopt},
                       {settingHeartbeatPeriod, std::nullopt},
                       {settingHealthPeriod, std::nullopt},
                       {settingReportOnChange, std::nullopt},
                       {settingReportMaxSilence, std::nullopt},
                       {settingMqttKeepAlive, std::nullopt}};
    const EnvScope cleared(clear);
    const struct {
        Env env;
        ReportCadence heartbeat, health;
        std::chrono::seconds keepAlive;
    } cases[] = {
        {{}, {10s, false, 600s}, {2s, false, 600s}, 30s},
        {{{settingProfile, "metered"}}, {60s, false, 600s}, {300s, true, 600s}, 300s},
        {{{settingProfile, "metered"},
          {settingHeartbeatPeriod, "15"},
          {settingReportOnChange, "0"},
          {settingMqttKeepAlive, "45"}},
         {15s, false, 600s},
         {300s, false, 600s},
         45s},
        {{{settingProfile, "metered"}, {settingHealthPeriod, "2"}}, {60s, false, 600s}, {2s, true, 600s}, 300s},
        {{{settingReportOnChange, "1"}, {settingReportMaxSilence, "4"}}, {10s, false, 600s}, {2s, true, 4s}, 30s},
        {{{settingMqttKeepAlive, "5"}}, {10s, false, 600s}, {2s, false, 600s}, 5s},
    };
    for (const auto& c : cases) {
        const EnvScope env(c.env);
        ReportCadence heartbeat, health;
        std::chrono::seconds keepAlive{};
        ASSERT_FALSE(reportCadence(settingHeartbeatPeriod, 10s, metered::heartbeatPeriod, false, heartbeat));
        ASSERT_FALSE(reportCadence(settingHealthPeriod, 2s, metered::healthPeriod, true, health));
        ASSERT_FALSE(keepAliveSetting(keepAlive));
        EXPECT_EQ(heartbeat.period, c.heartbeat.period);
        EXPECT_EQ(heartbeat.onChange, c.heartbeat.onChange);
        EXPECT_EQ(health.period, c.health.period);
        EXPECT_EQ(health.onChange, c.health.onChange);
        EXPECT_EQ(health.maxSilence, c.health.maxSilence);
        EXPECT_EQ(keepAlive, c.keepAlive);
    }
}

TEST(ReportCadence, RefusedValuesNameTheirSetting) {
    const struct {
        const char* name;
        const char* text;
        const char* error;
    } cases[] = {
        {settingProfile, "Metered", "setting OVRA_PROFILE \"Metered\": expected metered or nothing"},
        {settingHealthPeriod, "0", "setting OVRA_HEALTH_PERIOD \"0\": expected a whole number of seconds from 1 to 3600"},
        {settingReportMaxSilence, "86401",
         "setting OVRA_REPORT_MAX_SILENCE \"86401\": expected a whole number of seconds from 1 to 86400"},
        {settingReportOnChange, "true", "setting OVRA_REPORT_ON_CHANGE \"true\": expected 0 or 1"},
    };
    for (const auto& c : cases) {
        const EnvScope env(Env{{c.name, c.text}});
        ReportCadence cadence;
        EXPECT_EQ(reportCadence(settingHealthPeriod, 2s, 2s, true, cadence).msg, c.error);
    }
    for (const char* text : {"4", "3601", "30s"}) {
        const EnvScope env(Env{{settingMqttKeepAlive, text}});
        std::chrono::seconds keepAlive{};
        EXPECT_EQ(keepAliveSetting(keepAlive).msg,
                  fmt::format("setting OVRA_MQTT_KEEPALIVE \"{}\": expected a whole number of seconds from 5 to 3600",
                              text));
    }
    const EnvScope env(Env{{settingProfile, "cellular"}});
    std::chrono::seconds keepAlive{};
    EXPECT_EQ(keepAliveSetting(keepAlive).msg, "setting OVRA_PROFILE \"cellular\": expected metered or nothing");
}

// AWS IoT Core takes keep-alives from 30 s to 1200 s: outside them a quiet agent is dropped.
TEST(ReportCadence, AwsKeepAliveWithinTheBrokersBounds) {
    const struct {
        const char* text;
        std::chrono::seconds mosq;  // 0: refused
        std::chrono::seconds aws;
    } cases[] = {{"", 30s, 30s}, {"5", 5s, 0s}, {"29", 29s, 0s}, {"30", 30s, 30s},
                 {"1200", 1200s, 1200s}, {"1201", 1201s, 0s}, {"3600", 3600s, 0s}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const EnvScope env(Env{{settingMqttKeepAlive, c.text}});
        std::chrono::seconds keepAlive{};
        EXPECT_FALSE(keepAliveSetting(keepAlive, false));
        EXPECT_EQ(keepAlive, c.mosq);
        const Error aws = keepAliveSetting(keepAlive, true);
        if (c.aws.count() == 0) {
            EXPECT_EQ(aws.msg, fmt::format("setting OVRA_MQTT_KEEPALIVE \"{}\": expected a whole number of seconds "
                                           "from 30 to 1200",
                                           c.text));
        } else {
            EXPECT_FALSE(aws);
            EXPECT_EQ(keepAlive, c.aws);
        }
    }
    // The metered profile's keep-alive is within them.
    const EnvScope env(Env{{settingProfile, "metered"}});
    std::chrono::seconds keepAlive{};
    EXPECT_FALSE(keepAliveSetting(keepAlive, true));
    EXPECT_EQ(keepAlive, 300s);
}

TEST(PayloadLimit, SettingInKibWithAwsIoTCoresBoundByDefault) {
    const struct {
        const char* text;
        std::size_t bytes;  // 0: refused
    } cases[] = {{"", 128u << 10}, {"1", 1024}, {"16384", 16u << 20}, {"0", 0}, {"16385", 0}, {"128k", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const EnvScope env(Env{{settingMqttMaxPayloadKib, c.text}});
        std::size_t bytes = 0;
        const Error e = payloadLimitSetting(bytes);
        if (c.bytes == 0) {
            EXPECT_EQ(e.msg, fmt::format("setting OVRA_MQTT_MAX_PAYLOAD_KIB \"{}\": expected a whole number of KiB "
                                         "from 1 to 16384",
                                         c.text));
        } else {
            EXPECT_FALSE(e);
            EXPECT_EQ(bytes, c.bytes);
        }
    }
}

// At most 100 messages and 512 KB of payload in any second: past either, a message waits until
// enough of the oldest have left the window.
TEST(PublishPace, NoSecondHoldsMoreThanTheBrokersRate) {
    using Clock = PublishPace::Clock;
    const Clock::time_point t0{};
    {
        PublishPace pace;
        for (int i = 0; i < 100; ++i) {
            const auto at = t0 + std::chrono::milliseconds(i);
            ASSERT_EQ(pace.delay(100, at).count(), 0) << i;
            pace.sent(100, at);
        }
        // The 101st waits for the first to be a second old; then for the second, and so on.
        EXPECT_EQ(pace.delay(100, t0 + 100ms), std::chrono::nanoseconds(900ms));
        pace.sent(100, t0 + 1000ms);
        EXPECT_EQ(pace.delay(100, t0 + 1000ms), std::chrono::nanoseconds(1ms));
    }
    {
        PublishPace pace;
        pace.sent(300'000, t0);
        pace.sent(200'000, t0 + 10ms);
        EXPECT_EQ(pace.delay(12'000, t0 + 20ms).count(), 0);
        // 13 KB more would pass 512 KB: it waits for the first message to leave the window.
        EXPECT_EQ(pace.delay(13'000, t0 + 20ms), std::chrono::nanoseconds(980ms));
        // Leaving both is needed for 400 KB more.
        EXPECT_EQ(pace.delay(400'000, t0 + 20ms), std::chrono::nanoseconds(990ms));
    }
    {
        // A message larger than the budget alone goes once the window is empty.
        PublishPace pace;
        EXPECT_EQ(pace.delay(600'000, t0).count(), 0);
        pace.sent(600'000, t0);
        EXPECT_EQ(pace.delay(1, t0 + 500ms), std::chrono::nanoseconds(500ms));
        EXPECT_EQ(pace.delay(1, t0 + 1s).count(), 0);
    }
}

TEST(ReportGate, WhenAReportGoesOut) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point t0 = Clock::now();
    ReportGate everyCycle;
    everyCycle.cadence = {2s, false, 600s};
    reportSent(everyCycle, 0, t0);
    EXPECT_TRUE(reportDue(everyCycle, false, 0, t0 + 1s));

    ReportGate gate;
    gate.cadence = {2s, true, 10s};
    EXPECT_TRUE(reportDue(gate, false, 0, t0)) << "the first after start";
    reportSent(gate, 0, t0);
    const struct {
        const char* what;
        bool changed;
        unsigned reconnections;
        Clock::duration after;
        bool due;
    } cases[] = {
        {"nothing changed", false, 0, 2s, false},
        {"just before the longest silence", false, 0, 9999ms, false},
        {"the longest silence passed", false, 0, 10s, true},
        {"a figure changed", true, 0, 2s, true},
        {"the session was made again", false, 1, 2s, true},
    };
    for (const auto& c : cases) EXPECT_EQ(reportDue(gate, c.changed, c.reconnections, t0 + c.after), c.due) << c.what;
    reportSent(gate, 1, t0 + 4s);
    EXPECT_FALSE(reportDue(gate, false, 1, t0 + 13s)) << "silence counts from the last report sent";
    EXPECT_TRUE(reportDue(gate, false, 1, t0 + 14s));
}

TEST(Topics, Builder) {
    EXPECT_EQ(topic("P1", "A1", "heartbeat"), "ovracloud/P1/A1/tavik/heartbeat");
    EXPECT_EQ(topic("P1", "A1", "control/request"), "ovracloud/P1/A1/tavik/control/request");
    EXPECT_EQ(topic("", "", "heartbeat"), "ovracloud///tavik/heartbeat");
}

TEST(BrokerAddress, SchemeAndLocalHost) {
    EXPECT_EQ(brokerUri("broker.local:1883"), "tcp://broker.local:1883");
    EXPECT_EQ(brokerUri(":1883"), "tcp://127.0.0.1:1883");
    EXPECT_EQ(brokerUri("tcp://h:1"), "tcp://h:1");
    EXPECT_EQ(brokerUri("ssl://h:8883"), "ssl://h:8883");
    EXPECT_EQ(brokerUri("tls://h:8883"), "ssl://h:8883");

    EXPECT_EQ(awsUri("abc-ats.iot.eu-west-1.amazonaws.com"), "ssl://abc-ats.iot.eu-west-1.amazonaws.com:8883");
    EXPECT_EQ(awsUri("localhost:18883"), "ssl://localhost:18883");
}

class AwsChecks : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new testsupport::TempDir;
        pki_ = new testsupport::Pki(testsupport::makePki(dir_->path));
    }
    static void TearDownTestSuite() {
        delete pki_;
        delete dir_;
    }
    static CertPaths good() { return {pki_->caCert.string(), pki_->clientKey.string(), pki_->clientCert.string()}; }
    static inline testsupport::TempDir* dir_ = nullptr;
    static inline testsupport::Pki* pki_ = nullptr;
};

TEST_F(AwsChecks, EachStepNamesItsFailure) {
    using Step = AwsCheck::Step;
    EXPECT_EQ(checkAwsCertificates(good()).failed, Step::None);

    const std::string missing = (dir_->path / "missing.pem").string();
    const std::string garbage = (dir_->path / "garbage.pem").string();
    testsupport::writeFile(garbage, "not a pem file\n");
    const std::string badDer = (dir_->path / "bad-der.pem").string();
    testsupport::writeFile(badDer, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");

    struct Case {
        const char* name;
        CertPaths paths;
        Step step;
    };
    const Case cases[] = {
        {"CA file missing", {missing, good().privateKey, good().certificate}, Step::CaFile},
        {"certificate missing", {good().rootCa, good().privateKey, missing}, Step::KeyPair},
        {"certificate not PEM", {good().rootCa, good().privateKey, garbage}, Step::KeyPair},
        {"key missing", {good().rootCa, missing, good().certificate}, Step::KeyPair},
        {"key not PEM", {good().rootCa, garbage, good().certificate}, Step::KeyPair},
        {"key of another certificate", {good().rootCa, pki_->serverKey.string(), good().certificate}, Step::KeyPair},
        {"leaf not DER", {good().rootCa, good().privateKey, badDer}, Step::Leaf},
        // A CA file without a certificate passes here; the connection then fails verification.
        {"CA file without certificates", {garbage, good().privateKey, good().certificate}, Step::None},
    };
    for (const Case& c : cases) {
        const AwsCheck check = checkAwsCertificates(c.paths);
        EXPECT_EQ(check.failed, c.step) << c.name << ": " << check.error.msg;
        EXPECT_EQ(static_cast<bool>(check.error), c.step != Step::None) << c.name;
    }
    // "open PATH: no such file or directory" is the error form answers and logs carry (docs/compatibility.md).
    EXPECT_EQ(checkAwsCertificates({missing, "", ""}).error.msg, "open " + missing + ": no such file or directory");
}

TEST(InterruptWait, ReturnsOnSigint) {
    blockInterrupt();
    std::thread sender([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::kill(::getpid(), SIGINT);
    });
    waitInterrupt();
    sender.join();
}

}  // namespace
