#include "answer.hpp"

#include <ctime>

namespace answer {

std::int64_t nowMillis() {
    return static_cast<std::int64_t>(std::time(nullptr)) * 1000;
}

json::Object build(Frame frame) {
    const std::int64_t now = nowMillis();
    frame.result["releasedAt"] = now;
    frame.result["updatedAt"] = now;
    json::Object status{{"errMsg", frame.err.msg}, {"succeed", frame.err ? 0 : 1}};
    if (frame.statusCode) status["statusCode"] = *frame.statusCode;
    json::Object out{
        {"assetCode", std::move(frame.assetCode)},
        {"result", std::move(frame.result)},
        {"status", std::move(status)},
    };
    if (frame.requestId) out["requestId"] = std::move(*frame.requestId);
    return out;
}

}  // namespace answer
