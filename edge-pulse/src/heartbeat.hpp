#pragma once
// The heartbeat agent: tells the cloud every ten seconds (OVRA_HEARTBEAT_PERIOD) that the
// device is alive.

#include <chrono>
#include <ctime>
#include <string>

#include "foundation/config.hpp"
#include "foundation/json.hpp"
#include "foundation/log.hpp"
#include "foundation/platform.hpp"
#include "foundation/profile.hpp"

class Session;

namespace heartbeat {


// Reads the configuration and the period setting, connects and publishes a heartbeat every
// period; returns only the exit the agent must end with (for exitsWith). A bad setting ends
// start-up (exit status 2).
Error RunBody(const AgentProfile& profile, const std::string& mqttType, const Arch& archType,
              const std::string& rootPath);

// {"data":{"heartbeat":"OK"},"timestamp":<whole seconds of now × 1000>}
json::Value heartbeatMessage(std::time_t now);

}  // namespace heartbeat
