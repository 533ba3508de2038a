#pragma once
// Records of the heartbeat agent.

#include "foundation/startup.hpp"

namespace heartbeatType {

// The start-up record of edge-pulse.
using HeartbeatService = ServiceRecord;

}  // namespace heartbeatType
