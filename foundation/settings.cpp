#include "settings.hpp"

#include <charconv>

#include <fmt/format.h>

#include "paths.hpp"

namespace {

constexpr std::string_view meteredWord = "metered";

}  // namespace

Error wholeSetting(const char* name, const WholeRange& range, std::uint64_t& value) {
    const std::string text = setting(name);
    if (text.empty()) {
        value = range.fallback;
        return {};
    }
    std::uint64_t number = 0;
    // Digits only: an unsigned from_chars takes no sign, but the check says so plainly.
    const bool digits = text.find_first_not_of("0123456789") == std::string::npos;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (digits && ec == std::errc() && end == text.data() + text.size() && number >= range.least &&
        number <= range.most) {
        value = number;
        return {};
    }
    const std::string unit = range.unit.empty() ? std::string() : fmt::format(" of {}", range.unit);
    const std::string bounds = range.mostInText ? fmt::format("from {} to {}", range.least, range.most)
                                                : fmt::format("above {}", range.least - 1);
    return Error(fmt::format("setting {} {:?}: expected a whole number{} {}", name, text, unit, bounds));
}

Error secondsSetting(const char* name, SecondsRange range, std::chrono::seconds& value) {
    std::uint64_t seconds = 0;
    const WholeRange whole{static_cast<std::uint64_t>(range.least.count()),
                           static_cast<std::uint64_t>(range.most.count()),
                           static_cast<std::uint64_t>(range.fallback.count()), "seconds"};
    if (Error e = wholeSetting(name, whole, seconds)) return e;
    value = std::chrono::seconds(seconds);
    return {};
}

Error switchSetting(const char* name, bool fallback, bool& on) {
    const std::string text = setting(name);
    if (text != "" && text != "0" && text != "1") return Error(fmt::format("setting {} {:?}: expected 0 or 1", name, text));
    on = text.empty() ? fallback : text == "1";
    return {};
}

Error meteredProfile(bool& metered) {
    const std::string text = setting(settingProfile);
    if (text != "" && text != meteredWord) {
        return Error(fmt::format("setting {} {:?}: expected {} or nothing", settingProfile, text, meteredWord));
    }
    metered = text == meteredWord;
    return {};
}

Error reportCadence(const char* periodName, std::chrono::seconds standardPeriod, std::chrono::seconds meteredPeriod,
                    bool changes, ReportCadence& cadence) {
    bool isMetered = false;
    if (Error e = meteredProfile(isMetered)) return e;
    const SecondsRange period{periodLeast, periodMost, isMetered ? meteredPeriod : standardPeriod};
    if (Error e = secondsSetting(periodName, period, cadence.period)) return e;
    cadence.onChange = false;
    cadence.maxSilence = maxSilenceRange.fallback;
    if (!changes) return {};
    if (Error e = switchSetting(settingReportOnChange, isMetered && metered::reportOnChange, cadence.onChange)) return e;
    return secondsSetting(settingReportMaxSilence, maxSilenceRange, cadence.maxSilence);
}

Error keepAliveSetting(std::chrono::seconds& keepAlive, bool aws) {
    bool isMetered = false;
    if (Error e = meteredProfile(isMetered)) return e;
    const std::chrono::seconds fallback = isMetered ? metered::keepAlive : keepAliveDefault;
    if (aws) return secondsSetting(settingMqttKeepAlive, {awsKeepAliveLeast, awsKeepAliveMost, fallback}, keepAlive);
    return secondsSetting(settingMqttKeepAlive, {keepAliveLeast, periodMost, fallback}, keepAlive);
}

bool reportDue(const ReportGate& gate, bool changed, unsigned reconnections, std::chrono::steady_clock::time_point now) {
    if (!gate.cadence.onChange || !gate.sent || changed) return true;
    return reconnections != gate.reconnections || now - gate.sentAt >= gate.cadence.maxSilence;
}

void reportSent(ReportGate& gate, unsigned reconnections, std::chrono::steady_clock::time_point now) {
    gate.sent = true;
    gate.sentAt = now;
    gate.reconnections = reconnections;
}
