#pragma once
// The readers of the agents' settings, and the settings of how often the agents report and
// keep their connection alive, read from the environment at start (every setting is a row of
// settingsTable, settings_table.hpp, which reads them through these). Each has a default;
// OVRA_PROFILE=metered changes some of those defaults for devices on metered links, and a
// setting given on its own always wins over the profile.

#include <chrono>
#include <cstdint>
#include <limits>
#include <string_view>

#include "error.hpp"

inline constexpr const char* settingProfile = "OVRA_PROFILE";
inline constexpr const char* settingHealthPeriod = "OVRA_HEALTH_PERIOD";
inline constexpr const char* settingAppsPeriod = "OVRA_APPS_PERIOD";
inline constexpr const char* settingHeartbeatPeriod = "OVRA_HEARTBEAT_PERIOD";
inline constexpr const char* settingMqttKeepAlive = "OVRA_MQTT_KEEPALIVE";
inline constexpr const char* settingReportOnChange = "OVRA_REPORT_ON_CHANGE";
inline constexpr const char* settingReportMaxSilence = "OVRA_REPORT_MAX_SILENCE";

// The bounds of a whole-number setting, its value when unset (or empty), and the unit its
// error names ("seconds", "KiB", or none). Where the upper bound only guards against overflow,
// the error leaves it out and reads "above 0".
struct WholeRange {
    std::uint64_t least = 1;
    std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t fallback = 0;
    std::string_view unit = {};
    bool mostInText = true;
};

// The one reader of whole-number settings: decimal digits and nothing else, within range; an
// error naming the setting otherwise, as
//   setting NAME "TEXT": expected a whole number of UNIT from A to B
//   setting NAME "TEXT": expected a whole number of UNIT above 0   (no upper bound in the text)
Error wholeSetting(const char* name, const WholeRange& range, std::uint64_t& value);

// The bounds of a setting in whole seconds, and its value when unset (or empty).
struct SecondsRange {
    std::chrono::seconds least, most, fallback;
};

// wholeSetting in seconds: setting NAME "TEXT": expected a whole number of seconds from A to B.
Error secondsSetting(const char* name, SecondsRange range, std::chrono::seconds& value);
// "1" on, "0" off, unset (or empty) fallback; an error naming the setting otherwise.
Error switchSetting(const char* name, bool fallback, bool& on);

// OVRA_PROFILE: unset (or empty) for the defaults, "metered" for the defaults below; any other
// word is an error naming the setting.
Error meteredProfile(bool& metered);

// What OVRA_PROFILE=metered sets. Reports go out on change, and the health and application
// cycles are five minutes: the machine's CPU share on a busy device moves by more than its
// threshold from one 2 s cycle to the next, which would report nearly every cycle.
namespace metered {
inline constexpr std::chrono::seconds healthPeriod{300};
inline constexpr std::chrono::seconds appsPeriod{300};
inline constexpr std::chrono::seconds heartbeatPeriod{60};
inline constexpr std::chrono::seconds keepAlive{300};
inline constexpr bool reportOnChange = true;
}  // namespace metered

// The longest time without a report when reports go out on change only.
inline constexpr SecondsRange maxSilenceRange{std::chrono::seconds(1), std::chrono::seconds(86400),
                                              std::chrono::seconds(600)};
// Report periods: 1 s to an hour.
inline constexpr std::chrono::seconds periodLeast{1};
inline constexpr std::chrono::seconds periodMost{3600};
// The MQTT keep-alive: libmosquitto takes nothing below 5 s.
inline constexpr std::chrono::seconds keepAliveLeast{5};
inline constexpr std::chrono::seconds keepAliveDefault{30};
// AWS IoT Core takes keep-alives from 30 s to 1200 s only: outside them it uses its own bound,
// and a device silent for longer than 1.5 times that is dropped.
inline constexpr std::chrono::seconds awsKeepAliveLeast{30};
inline constexpr std::chrono::seconds awsKeepAliveMost{1200};

// How a publishing agent reports: each period, or, with onChange, only when its figures changed
// beyond their thresholds or when maxSilence has passed since the last report.
struct ReportCadence {
    std::chrono::seconds period{};
    bool onChange = false;
    std::chrono::seconds maxSilence = maxSilenceRange.fallback;
};
// Reads the profile and the agent's period setting (periodName, between periodLeast and
// periodMost, standardPeriod by default and meteredPeriod under the metered profile); where the
// agent reports on change (changes), OVRA_REPORT_ON_CHANGE and OVRA_REPORT_MAX_SILENCE too.
Error reportCadence(const char* periodName, std::chrono::seconds standardPeriod, std::chrono::seconds meteredPeriod,
                    bool changes, ReportCadence& cadence);

// OVRA_MQTT_KEEPALIVE, with the profile's default: 30 s, or 300 s when metered; 5 s to 3600 s, or
// 30 s to 1200 s for AWS IoT Core (aws).
Error keepAliveSetting(std::chrono::seconds& keepAlive, bool aws = false);

// Whether the report of a cycle goes out under a cadence. Without onChange every cycle's report
// does; with it the first after start, one whose figures changed beyond their thresholds since
// the last report sent, one once maxSilence has passed since that report, and the first after
// the session was made again (what was sent while away is lost).
struct ReportGate {
    ReportCadence cadence;
    bool sent = false;  // a report went out since start
    std::chrono::steady_clock::time_point sentAt{};
    unsigned reconnections = 0;  // the session's count of reconnections at that report
};
bool reportDue(const ReportGate& gate, bool changed, unsigned reconnections, std::chrono::steady_clock::time_point now);
// Records a report handed to the connection.
void reportSent(ReportGate& gate, unsigned reconnections, std::chrono::steady_clock::time_point now);
