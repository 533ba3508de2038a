#include "settings_table.hpp"

#include <stdexcept>

namespace {

constexpr std::string_view meteredWord = "metered";

// Puts one setting's value into the record: text for Text and Path, number for the others.
void store(Settings& s, std::string_view name, std::string text, std::uint64_t number) {
    using std::chrono::seconds;
    const auto secs = seconds(static_cast<seconds::rep>(number));
    if (name == settingMqttUser) s.mqttUser = std::move(text);
    else if (name == settingMqttPassword) s.mqttPassword = std::move(text);
    else if (name == settingAwsEndpoint) s.awsEndpoint = std::move(text);
    else if (name == settingApiUrl) s.apiUrl = std::move(text);
    else if (name == settingRoot) s.root = std::move(text);
    else if (name == settingAppDir) s.appDir = std::move(text);
    else if (name == settingInspectorDir) s.inspectorDir = std::move(text);
    else if (name == settingDeployMaxMiB) s.deployMaxMiB = number;
    else if (name == settingDeployTimeout) s.deployTimeout = secs;
    else if (name == settingDockerTimeout) s.dockerTimeout = secs;
    else if (name == settingDeployMaxUnpackedMiB) s.deployMaxUnpackedMiB = number;
    else if (name == http::settingCertTimeout) s.certTimeout = secs;
    else if (name == settingRequestMaxKib) s.requestMaxBytes = static_cast<std::size_t>(number) * 1024;
    else if (name == settingLogRequestBudget) s.logRequestBudgetKiB = number;
    else if (name == settingConfigLockTimeout) s.configLockTimeout = secs;
    else if (name == settingMqttResolveTimeout) s.resolveTimeout = secs;
    else if (name == settingMqttPersistent) s.persistent = number != 0;
    else if (name == settingProfile) s.metered = text == meteredWord;
    else if (name == settingHealthPeriod) s.healthPeriod = secs;
    else if (name == settingAppsPeriod) s.appsPeriod = secs;
    else if (name == settingHeartbeatPeriod) s.heartbeatPeriod = secs;
    else if (name == settingMqttKeepAlive) s.keepAlive = secs;
    else if (name == settingMqttMaxPayloadKib) s.maxPayloadBytes = static_cast<std::size_t>(number) * 1024;
    else if (name == settingReportOnChange) s.reportOnChange = number != 0;
    else if (name == settingReportMaxSilence) s.reportMaxSilence = secs;
}

bool textual(const SettingRow& row) {
    return row.kind == SettingKind::Text || row.kind == SettingKind::Path || row.kind == SettingKind::Word;
}

Settings tableDefaults() {
    Settings s;
    for (const SettingRow& row : settingsTable) store(s, row.name, std::string(), row.fallback);
    return s;
}

// Reads the settings of programs into s: the texts and paths first, which cannot be bad (so that
// a program stopped by a bad value still knows its root and log), then the profile, which sets
// the defaults of others, then the rest in the table's order; stops at the first bad value.
Error readInto(Settings& s, unsigned programs, bool aws) {
    const auto reads = [programs](const SettingRow& row) { return (row.programs & programs) != 0; };
    for (const SettingRow& row : settingsTable) {
        if (reads(row) && textual(row) && row.name != settingProfile) store(s, row.name, setting(row.name.data()), 0);
    }
    if (reads(settingRow(settingProfile))) {
        if (Error e = meteredProfile(s.metered)) return e;
    }
    for (const SettingRow& row : settingsTable) {
        if (!reads(row) || textual(row)) continue;
        SettingRow bounded = row;
        if (aws && row.name == settingMqttKeepAlive) {
            bounded.least = static_cast<std::uint64_t>(awsKeepAliveLeast.count());
            bounded.most = static_cast<std::uint64_t>(awsKeepAliveMost.count());
        }
        std::uint64_t number = 0;
        if (Error e = readSettingRow(bounded, s.metered, number)) return e;
        store(s, row.name, std::string(), number);
    }
    return {};
}

Settings& record() {
    static Settings s = tableDefaults();
    return s;
}

}  // namespace

unsigned program::named(std::string_view name) {
    if (name == "edge-enroll") return enroll;
    if (name == "edge-commander") return commander;
    if (name == "edge-vitals") return vitals;
    if (name == "edge-watch") return watch;
    if (name == "edge-pulse") return pulse;
    if (name == "edge-steward") return steward;
    return 0;
}

const SettingRow& settingRow(std::string_view name) {
    for (const SettingRow& row : settingsTable) {
        if (row.name == name) return row;
    }
    throw std::logic_error("no setting " + std::string(name));
}

Error readSettingRow(const SettingRow& row, bool metered, std::uint64_t& value) {
    const std::uint64_t fallback = metered && row.metered != noMeteredDefault ? row.metered : row.fallback;
    if (row.kind == SettingKind::Switch) {
        bool on = false;
        if (Error e = switchSetting(row.name.data(), fallback != 0, on)) return e;
        value = on ? 1 : 0;
        return {};
    }
    return wholeSetting(row.name.data(), {row.least, row.most, fallback, row.unit, row.mostInText}, value);
}

ReportCadence Settings::cadence(std::string_view periodName, bool changes) const {
    ReportCadence c;
    if (periodName == settingHealthPeriod) c.period = healthPeriod;
    else if (periodName == settingAppsPeriod) c.period = appsPeriod;
    else if (periodName == settingHeartbeatPeriod) c.period = heartbeatPeriod;
    if (changes) {
        c.onChange = reportOnChange;
        c.maxSilence = reportMaxSilence;
    }
    return c;
}

Result<Settings> readSettings(unsigned programs, bool aws) {
    Settings s = tableDefaults();
    if (Error e = readInto(s, programs, aws)) return e;
    return s;
}

const Settings& processSettings() {
    return record();
}

Error loadSettings(unsigned programs, bool aws) {
    Settings s = tableDefaults();
    const Error e = readInto(s, programs, aws);
    record() = std::move(s);
    return e;
}

Error reloadSettings(bool aws) {
    return loadSettings(program::all, aws);
}
