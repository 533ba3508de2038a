#pragma once
// What the link's own sources (link.cpp, connect.cpp, backoff.cpp, resolve.cpp, tls_context.cpp)
// share: a few timings and the helpers more than one of them uses. Not for other code.

#include <chrono>
#include <string>

#include "link.hpp"

namespace linkDetail {

// The shortest time between two CONNECTs of one agent.
inline constexpr std::chrono::seconds connectSpacing{1};
// How often a thread waiting for another thread's loop looks again (and at the closing flag).
inline constexpr std::chrono::milliseconds waitStep{100};

// The milliseconds from now until `until` (none once it has passed), for poll.
int pollMs(Link::Clock::time_point until);
// A duration as the log lines give it: "5 s", "0.5 s".
std::string inSeconds(std::chrono::milliseconds d);

}  // namespace linkDetail
