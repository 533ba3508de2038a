#include "state/recent.hpp"

#include <algorithm>

namespace state {

RecentAnswers::RecentAnswers(std::chrono::seconds window, std::size_t maxEntries, std::size_t maxBytes)
    : window_(window), maxEntries_(maxEntries), maxBytes_(maxBytes) {}

std::int64_t RecentAnswers::millis(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

const RecordedAnswer* RecentAnswers::find(const std::string& requestId, Clock::time_point now) {
    expire(now);
    const auto it = byId_.find(requestId);
    return it == byId_.end() ? nullptr : &it->second;
}

void RecentAnswers::keep(RecordedAnswer answer, Clock::time_point now) {
    const std::size_t bytes = answer.bytes();
    if (answer.requestId.empty() || bytes > maxBytes_ || maxEntries_ == 0) return;
    expire(now);
    const std::string id = answer.requestId;
    if (const auto it = byId_.find(id); it != byId_.end()) {
        // Carried out again once it had left the window: the newer answers count.
        bytes_ -= it->second.bytes();
        it->second = std::move(answer);
        std::erase(order_, id);
    } else {
        byId_.emplace(id, std::move(answer));
    }
    order_.push_back(id);
    bytes_ += bytes;
    while (byId_.size() > maxEntries_ || bytes_ > maxBytes_) dropOldest();
}

std::vector<const RecordedAnswer*> RecentAnswers::all() const {
    std::vector<const RecordedAnswer*> out;
    for (const std::string& id : order_) out.push_back(&byId_.at(id));
    return out;
}

// The oldest go once recorded a window ago. A clock set back since keeps them longer, within the
// bounds of count and size.
void RecentAnswers::expire(Clock::time_point now) {
    const std::int64_t nowMs = millis(now);
    const std::int64_t windowMs = std::chrono::duration_cast<std::chrono::milliseconds>(window_).count();
    while (!order_.empty() && nowMs - byId_.at(order_.front()).atMs >= windowMs) dropOldest();
}

void RecentAnswers::dropOldest() {
    const auto it = byId_.find(order_.front());
    bytes_ -= it->second.bytes();
    byId_.erase(it);
    order_.pop_front();
}

}  // namespace state
