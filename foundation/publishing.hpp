#pragma once
// The frame of the agents that publish reports (edge-pulse, edge-vitals, edge-watch): the
// device configuration, the report cadence, the session, then the agent's cycle again and again
// with the cadence's pause after each, until the exit.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "config.hpp"
#include "error.hpp"
#include "json.hpp"
#include "log.hpp"
#include "profile.hpp"
#include "settings.hpp"

class Session;

// The report period's setting and what else shapes an agent's cadence.
struct ReportSetting {
    const char* periodName;  // OVRA_*_PERIOD, whose defaults are in the table of settings
    bool changes = false;  // whether reports on change (OVRA_REPORT_ON_CHANGE) apply
    // The pause after each cycle for the period in force; the period itself when null (a cycle
    // that spends part of its period measuring pauses for less).
    std::chrono::seconds (*pause)(std::chrono::seconds period) = nullptr;
};

// What a cycle works with.
struct Publishing {
    const ConfigInfo& config;
    Session& session;
    ReportGate gate;  // its cadence read at start; with reports on change, what went out when

    // "ovracloud/<project>/<asset>/tavik/<kind>".
    std::string topicOf(std::string_view kind) const;
    // The publish helper: payload on topicOf(kind); true when it was handed to the connection.
    bool sendDataEdgeMqtt(std::string_view kind, const json::Value& payload) const;
};

using Cycle = std::function<Error(Publishing&)>;

// Reads the configuration under rootPath (errors as loadConfig gives them) and the cadence (a bad
// setting ends start-up, exit status 2, logged with log first), opens the session and runs cycle
// until it returns an error; returns only the exit the agent must end with (for exitsWith). The
// session is never destroyed: the agent ends through exitsWith, and closing the connection on
// the way there would tell the broker of an orderly stop.
Error runPublishing(const AgentProfile& profile, const LogTrio& log, const std::string& mqttType,
                    const std::string& rootPath, const ReportSetting& setting, const Cycle& cycle);
