#pragma once
// The frame of every answer the agents that take requests send back: the asset code, the result
// with the times it was released and updated, the status, and the request id where the answer
// has one. edge-commander and edge-steward fill the result with their own members.

#include <cstdint>
#include <optional>
#include <string>

#include "error.hpp"
#include "json.hpp"

namespace answer {

// Milliseconds since the epoch, counted in whole seconds, as the answers give their times.
std::int64_t nowMillis();

struct Frame {
    std::string assetCode;
    json::Object result;  // its own members; "releasedAt" and "updatedAt" are added
    const Error& err;     // "errMsg" its text, "succeed" 0 when it is a failure, else 1
    std::optional<int> statusCode = std::nullopt;
    std::optional<std::string> requestId = std::nullopt;
};

// {"assetCode", "result": {…, "releasedAt", "updatedAt"}, "status": {"errMsg", ["statusCode",]
// "succeed"}, ["requestId"]}.
json::Object build(Frame frame);

}  // namespace answer
