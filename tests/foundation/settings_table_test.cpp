// The table of settings against what operators read: the operator's guide's table of settings and
// the packaged agent.env; and the record each program reads at start.

#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "foundation/settings_table.hpp"
#include "tests/support/support.hpp"

namespace {

using Env = std::map<std::string, std::optional<std::string>>;

// The rows of the guide's "## Settings" table: the OVRA_* names of each row's first cell, with the
// row's description.
std::map<std::string, std::string> guideSettings() {
    const std::string guide = testsupport::readFile(std::string(EDGE_SOURCE_DIR) + "/docs/operating.md");
    const std::size_t start = guide.find("\n## Settings\n");
    const std::size_t end = guide.find("\n## ", start + 1);
    EXPECT_NE(start, std::string::npos);
    std::map<std::string, std::string> rows;
    const std::regex name("`(OVRA_[A-Z0-9_]+)`");
    std::size_t at = start;
    while ((at = guide.find("\n| `", at)) != std::string::npos && at < end) {
        const std::size_t lineEnd = guide.find('\n', at + 1);
        const std::string line = guide.substr(at + 1, lineEnd - at - 1);
        const std::size_t cellEnd = line.find(" | ");
        const std::string cell = line.substr(0, cellEnd), text = line.substr(cellEnd + 3);
        for (std::sregex_iterator m(cell.begin(), cell.end(), name), none; m != none; ++m) rows[(*m)[1]] = text;
        at = lineEnd;
    }
    return rows;
}

TEST(SettingsTable, EverySettingIsInTheGuideAndNothingElseIs) {
    const std::map<std::string, std::string> guide = guideSettings();
    std::set<std::string> table;
    for (const SettingRow& row : settingsTable) {
        EXPECT_TRUE(table.insert(std::string(row.name)).second) << row.name << " twice";
        EXPECT_TRUE(guide.contains(std::string(row.name))) << row.name << " is not in the operator's guide";
        EXPECT_NE(row.programs, 0u) << row.name;
        EXPECT_FALSE(row.guide.empty()) << row.name;
    }
    for (const auto& [name, text] : guide) EXPECT_TRUE(table.contains(name)) << name << " is in the guide only";

    // "(DEFAULT" or "(DEFAULT, metered METERED" where the line states them.
    const std::regex stated(R"(\((\d+)(?:, metered (\d+))?[;,)])");
    int checked = 0;
    for (const SettingRow& row : settingsTable) {
        const auto line = guide.find(std::string(row.name));
        if (line == guide.end()) continue;
        std::smatch m;
        if (!std::regex_search(line->second, m, stated)) continue;
        ++checked;
        EXPECT_EQ(m[1].str(), std::to_string(row.fallback)) << row.name;
        if (m[2].matched) {
            EXPECT_EQ(m[2].str(), std::to_string(row.metered)) << row.name;
        } else {
            EXPECT_EQ(row.metered, noMeteredDefault) << row.name << ": the guide states no metered default";
        }
    }
    EXPECT_GE(checked, 10);
}

// agent.env lists settings with their defaults, commented out; each is one of the table, and a
// number shown is the table's default.
TEST(SettingsTable, AgentEnvHoldsOnlyTableSettingsWithTheirDefaults) {
    const std::string env = testsupport::readFile(std::string(EDGE_SOURCE_DIR) + "/packaging/agent.env.in");
    const std::regex line(R"((?:^|\n)#?(OVRA_[A-Z0-9_]+)=([^\n]*))");
    int seen = 0;
    for (std::sregex_iterator m(env.begin(), env.end(), line), none; m != none; ++m, ++seen) {
        const std::string name = (*m)[1], value = (*m)[2];
        const SettingRow* row = nullptr;
        for (const SettingRow& r : settingsTable) {
            if (r.name == name) row = &r;
        }
        ASSERT_NE(row, nullptr) << name << " is in agent.env but not in the table";
        if (row->kind == SettingKind::Whole || row->kind == SettingKind::Seconds || row->kind == SettingKind::Switch) {
            EXPECT_EQ(value, std::to_string(row->fallback)) << name;
        }
    }
    EXPECT_GE(seen, 10);
}

// Each program reads and checks only its own settings, the profile's defaults included; the first
// bad one is the error, named as the guide shows it.
TEST(SettingsTable, EachProgramReadsItsSettingsOnce) {
    struct Case {
        Env env;
        unsigned programs;
        bool aws;
        std::string error;
    };
    const Case cases[] = {
        {{{"OVRA_HEALTH_PERIOD", "90s"}}, program::vitals, false,
         R"(setting OVRA_HEALTH_PERIOD "90s": expected a whole number of seconds from 1 to 3600)"},
        {{{"OVRA_HEALTH_PERIOD", "90s"}}, program::pulse, false, ""},  // not edge-pulse's
        {{{"OVRA_LOG_REQUEST_BUDGET_KIB", "0"}}, program::steward, false,
         R"(setting OVRA_LOG_REQUEST_BUDGET_KIB "0": expected a whole number of KiB above 0)"},
        {{{"OVRA_DEPLOY_MAX_MIB", "x"}}, program::steward, false, ""},
        {{{"OVRA_CERT_TIMEOUT", "0"}}, program::enroll, false,
         R"(setting OVRA_CERT_TIMEOUT "0": expected a whole number of seconds above 0)"},
        {{{"OVRA_MQTT_KEEPALIVE", "1800"}}, program::pulse, false, ""},
        {{{"OVRA_MQTT_KEEPALIVE", "1800"}}, program::pulse, true,
         R"(setting OVRA_MQTT_KEEPALIVE "1800": expected a whole number of seconds from 30 to 1200)"},
        {{{"OVRA_PROFILE", "cellular"}, {"OVRA_HEARTBEAT_PERIOD", "0"}}, program::pulse, false,
         R"(setting OVRA_PROFILE "cellular": expected metered or nothing)"},
        {{{"OVRA_MQTT_PERSISTENT", "yes"}}, program::commander, false,
         R"(setting OVRA_MQTT_PERSISTENT "yes": expected 0 or 1)"},
        {{{"OVRA_MQTT_PERSISTENT", "yes"}}, program::vitals, false, ""},
    };
    for (const Case& c : cases) {
        const testsupport::ScopedSettings env(c.env);
        const Result<Settings> read = readSettings(c.programs, c.aws);
        EXPECT_EQ(read ? std::string() : read.error().msg, c.error) << c.env.begin()->first;
    }

    {
        const testsupport::ScopedSettings env(testsupport::SettingsEnv{{"OVRA_PROFILE", "metered"}, {"OVRA_HEARTBEAT_PERIOD", "30"}});
        const Result<Settings> read = readSettings(program::services);
        ASSERT_TRUE(read);
        EXPECT_TRUE(read->metered);
        EXPECT_EQ(read->heartbeatPeriod, std::chrono::seconds(30));  // set on its own: wins
        EXPECT_EQ(read->healthPeriod, std::chrono::seconds(300));
        EXPECT_EQ(read->keepAlive, std::chrono::seconds(300));
        EXPECT_TRUE(read->reportOnChange);
        EXPECT_EQ(read->cadence(settingAppsPeriod, true).onChange, true);
        EXPECT_EQ(read->cadence(settingHeartbeatPeriod, false).onChange, false);
    }
    // Unset, the record holds the table's defaults.
    const testsupport::ScopedSettings none(testsupport::SettingsEnv{});
    const Settings& s = processSettings();
    EXPECT_EQ(s.requestMaxBytes, 1024u << 10);
    EXPECT_EQ(s.maxPayloadBytes, 128u << 10);
    EXPECT_EQ(s.heartbeatPeriod, std::chrono::seconds(10));
    EXPECT_EQ(s.configLockTimeout, std::chrono::seconds(10));
    EXPECT_EQ(s.deployTimeout, std::chrono::seconds(1800));
    EXPECT_TRUE(settingRow(settingMqttPassword).secret);
}

}  // namespace
