#pragma once
// Every OVRA_* setting of the suite, declared once: its name, kind, range, default, the default
// under OVRA_PROFILE=metered where the profile changes it, the programs that read it, and its
// line in the operator's guide. Each program reads and checks the settings it reads once, at
// start, into one record (Settings); the code that uses a setting reads the record, never the
// environment. A bad value of any of them ends the program at start (exit status 2) with an error
// naming the setting.
//
// A new setting: one row below, one member of Settings (filled in settings_table.cpp), and its
// line in the operator's guide's table of settings (and, if operators set it, commented out in
// packaging/agent.env.in).

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "error.hpp"
#include "http.hpp"
#include "paths.hpp"
#include "settings.hpp"
#include "config.hpp"
#include "startup.hpp"

enum class SettingKind {
    Whole,    // a whole number within least..most, in unit
    Seconds,  // a whole number of seconds within least..most
    Switch,   // "1" or "0"
    Word,     // one of a few words
    Text,     // free text
    Path,     // a directory
};

// The programs, as bits of SettingRow::programs.
namespace program {
inline constexpr unsigned enroll = 1u << 0;
inline constexpr unsigned commander = 1u << 1;
inline constexpr unsigned vitals = 1u << 2;
inline constexpr unsigned watch = 1u << 3;
inline constexpr unsigned pulse = 1u << 4;
inline constexpr unsigned steward = 1u << 5;
inline constexpr unsigned services = commander | vitals | watch | pulse | steward;
inline constexpr unsigned requests = commander | steward;  // the agents that take requests
inline constexpr unsigned all = services | enroll;
// The bit of a program by its name ("edge-pulse"); 0 for another name.
unsigned named(std::string_view name);
}  // namespace program

// Largest value of the settings that libcurl takes as a long (32 bits on the device).
inline constexpr std::uint64_t settingLongMost = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
// Without a metered default.
inline constexpr std::uint64_t noMeteredDefault = std::numeric_limits<std::uint64_t>::max();

struct SettingRow {
    std::string_view name;
    SettingKind kind;
    std::uint64_t least = 0, most = 0;  // Whole and Seconds
    std::uint64_t fallback = 0;         // Whole, Seconds and Switch: the value when unset (or empty)
    std::uint64_t metered = noMeteredDefault;  // the value when unset under the metered profile
    std::string_view unit = {};         // the unit the error names ("seconds", "KiB", or none)
    bool mostInText = true;             // the error names the upper bound (else "above 0")
    unsigned programs = 0;
    bool secret = false;                // never logged nor printed
    std::string_view guide = {};        // the operator's guide's description, in short
};

inline constexpr const char* settingRoot = "OVRA_ROOT";
inline constexpr const char* settingAppDir = "OVRA_APP_DIR";
inline constexpr const char* settingInspectorDir = "OVRA_INSPECTOR_DIR";
inline constexpr const char* settingDeployMaxMiB = "OVRA_DEPLOY_MAX_MIB";
inline constexpr const char* settingDeployTimeout = "OVRA_DEPLOY_TIMEOUT";
inline constexpr const char* settingDockerTimeout = "OVRA_DOCKER_TIMEOUT";
inline constexpr const char* settingDeployMaxUnpackedMiB = "OVRA_DEPLOY_MAX_UNPACKED_MIB";

using program::all, program::services, program::requests;

// A number of seconds as a row holds it.
constexpr std::uint64_t rowSeconds(std::chrono::seconds s) {
    return static_cast<std::uint64_t>(s.count());
}

inline constexpr std::array settingsTable{
    SettingRow{.name = settingMqttUser, .kind = SettingKind::Text, .programs = services,
               .guide = "credentials for the self-hosted broker"},
    SettingRow{.name = settingMqttPassword, .kind = SettingKind::Text, .programs = services, .secret = true,
               .guide = "credentials for the self-hosted broker"},
    SettingRow{.name = settingAwsEndpoint, .kind = SettingKind::Text, .programs = services,
               .guide = "AWS IoT Core endpoint; required with -mqtt aws"},
    SettingRow{.name = settingApiUrl, .kind = SettingKind::Text, .programs = program::enroll | program::vitals,
               .guide = "base address of the back-end HTTP API"},
    SettingRow{.name = settingRoot, .kind = SettingKind::Path, .programs = all,
               .guide = "root directory instead of /etc/ovra"},
    SettingRow{.name = settingAppDir, .kind = SettingKind::Path, .programs = program::commander | program::watch,
               .guide = "application root instead of /usr/local/ovra/app"},
    SettingRow{.name = settingInspectorDir, .kind = SettingKind::Path, .programs = program::vitals,
               .guide = "inspector directory instead of /etc/ovra/inspector"},
    SettingRow{.name = settingDeployMaxMiB, .kind = SettingKind::Whole, .least = 1, .most = settingLongMost,
               .fallback = 512, .mostInText = false, .programs = program::commander,
               .guide = "largest deployment archive, in MiB"},
    SettingRow{.name = settingDeployTimeout, .kind = SettingKind::Seconds, .least = 1, .most = settingLongMost,
               .fallback = 1800, .mostInText = false, .programs = program::commander,
               .guide = "total time of a deployment download, in seconds"},
    SettingRow{.name = settingDockerTimeout, .kind = SettingKind::Seconds, .least = 1, .most = settingLongMost,
               .fallback = 120, .unit = "seconds", .mostInText = false, .programs = program::commander,
               .guide = "time limit of each Docker Engine request, in seconds"},
    SettingRow{.name = settingDeployMaxUnpackedMiB, .kind = SettingKind::Whole, .least = 1, .most = settingLongMost,
               .fallback = 2048, .mostInText = false, .programs = program::commander,
               .guide = "most an archive may unpack to, in MiB"},
    SettingRow{.name = http::settingCertTimeout, .kind = SettingKind::Seconds, .least = 1, .most = settingLongMost,
               .fallback = 120, .unit = "seconds", .mostInText = false,
               .programs = program::steward | program::enroll,
               .guide = "total time of a key or certificate download, in seconds"},
    // Every request the agents take fits in 1024 KiB with room to spare; the bound only keeps the
    // size in bytes within a size_t (32 bits on the device).
    SettingRow{.name = settingRequestMaxKib, .kind = SettingKind::Whole, .least = 1,
               .most = std::numeric_limits<std::size_t>::max() / 1024, .fallback = 1024, .unit = "KiB",
               .mostInText = false, .programs = requests, .guide = "largest request taken, in KiB"},
    SettingRow{.name = settingLogRequestBudget, .kind = SettingKind::Whole, .least = 1,
               .most = std::numeric_limits<std::uint32_t>::max(), .fallback = 1024, .unit = "KiB",
               .mostInText = false, .programs = requests,
               .guide = "what request handling may write to a log at once and every hour, in KiB"},
    SettingRow{.name = settingConfigLockTimeout, .kind = SettingKind::Seconds, .least = 1, .most = 3600,
               .fallback = 10, .unit = "seconds", .programs = requests,
               .guide = "how long a rewrite of the device configuration waits for its lock, in seconds"},
    SettingRow{.name = settingMqttResolveTimeout, .kind = SettingKind::Seconds, .least = 1, .most = 60,
               .fallback = 5, .unit = "seconds", .programs = services,
               .guide = "how long each broker address's host name may take to resolve, in seconds"},
    SettingRow{.name = settingMqttPersistent, .kind = SettingKind::Switch, .fallback = 0, .programs = requests,
               .guide = "1: a persistent session for the agents that take requests"},
    SettingRow{.name = settingProfile, .kind = SettingKind::Word, .programs = services,
               .guide = "metered: the defaults for a metered link"},
    SettingRow{.name = settingHealthPeriod, .kind = SettingKind::Seconds, .least = rowSeconds(periodLeast),
               .most = rowSeconds(periodMost), .fallback = 2, .metered = rowSeconds(metered::healthPeriod), .unit = "seconds", .programs = program::vitals,
               .guide = "edge-vitals' report cycle, in seconds"},
    SettingRow{.name = settingAppsPeriod, .kind = SettingKind::Seconds, .least = rowSeconds(periodLeast),
               .most = rowSeconds(periodMost), .fallback = 2, .metered = rowSeconds(metered::appsPeriod), .unit = "seconds", .programs = program::watch,
               .guide = "the pause after each cycle of edge-watch, in seconds"},
    SettingRow{.name = settingHeartbeatPeriod, .kind = SettingKind::Seconds, .least = rowSeconds(periodLeast),
               .most = rowSeconds(periodMost), .fallback = 10, .metered = rowSeconds(metered::heartbeatPeriod), .unit = "seconds", .programs = program::pulse,
               .guide = "the pause after each heartbeat of edge-pulse, in seconds"},
    // With -mqtt aws: awsKeepAliveLeast to awsKeepAliveMost.
    SettingRow{.name = settingMqttKeepAlive, .kind = SettingKind::Seconds, .least = rowSeconds(keepAliveLeast),
               .most = rowSeconds(periodMost), .fallback = rowSeconds(keepAliveDefault),
               .metered = rowSeconds(metered::keepAlive), .unit = "seconds", .programs = services,
               .guide = "the MQTT keep-alive, in seconds"},
    // AWS IoT Core's bound of a PUBLISH payload; RabbitMQ's default packet bound is 16 MiB.
    SettingRow{.name = settingMqttMaxPayloadKib, .kind = SettingKind::Whole, .least = 1, .most = 16384,
               .fallback = 128, .unit = "KiB", .programs = services,
               .guide = "the largest message payload handed the broker, in KiB"},
    SettingRow{.name = settingReportOnChange, .kind = SettingKind::Switch, .fallback = 0,
               .metered = metered::reportOnChange ? 1u : 0u,
               .programs = program::vitals | program::watch,
               .guide = "1: publish only reports that changed beyond their thresholds"},
    SettingRow{.name = settingReportMaxSilence, .kind = SettingKind::Seconds,
               .least = rowSeconds(maxSilenceRange.least), .most = rowSeconds(maxSilenceRange.most),
               .fallback = rowSeconds(maxSilenceRange.fallback), .unit = "seconds", .programs = program::vitals | program::watch,
               .guide = "with reports on change, the longest time without a report, in seconds"},
};

// The row of a setting by its name; it must be one of the table.
const SettingRow& settingRow(std::string_view name);

// Reads one whole-number, seconds or switch setting as its row says: its value, its row's default
// (the metered one under the metered profile) when unset or empty; the error naming the setting
// otherwise.
Error readSettingRow(const SettingRow& row, bool metered, std::uint64_t& value);

// The settings of a program, read and checked at its start.
struct Settings {
    std::string mqttUser, mqttPassword;  // the password is never logged nor printed
    std::string awsEndpoint;
    std::string apiUrl;
    std::string root, appDir, inspectorDir;  // "" for the platform's default
    std::uint64_t deployMaxMiB = 512;
    std::chrono::seconds deployTimeout{1800};
    std::chrono::seconds dockerTimeout{120};
    std::uint64_t deployMaxUnpackedMiB = 2048;
    std::chrono::seconds certTimeout{120};
    std::size_t requestMaxBytes = 1024 << 10;
    std::uint64_t logRequestBudgetKiB = 1024;
    std::chrono::seconds configLockTimeout{10};
    std::chrono::seconds resolveTimeout{5};
    bool persistent = false;
    bool metered = false;
    std::chrono::seconds healthPeriod{2}, appsPeriod{2}, heartbeatPeriod{10};
    std::chrono::seconds keepAlive{30};
    std::size_t maxPayloadBytes = 128 << 10;
    bool reportOnChange = false;
    std::chrono::seconds reportMaxSilence{600};

    // The cadence of a publishing agent whose period is the setting periodName; with changes,
    // reports on change apply.
    ReportCadence cadence(std::string_view periodName, bool changes) const;
};

// Reads and checks the settings the programs read from the environment (aws: with -mqtt aws,
// which bounds the keep-alive further). The first bad value is the error, its text naming the
// setting: `setting NAME "TEXT": expected …`.
Result<Settings> readSettings(unsigned programs, bool aws = false);

// The process's settings: the table's defaults until loadSettings (at start) or reloadSettings.
const Settings& processSettings();
// Reads the settings of programs into the process's record. A bad value is the error, which ends
// the program; the record then holds the texts and paths (the root, for the log that tells why)
// and the values read before it, defaults for the rest.
Error loadSettings(unsigned programs, bool aws = false);
// For tests that set the environment and then call library functions: loadSettings for every
// setting of every program.
Error reloadSettings(bool aws = false);
