#include "state/recent.hpp"

namespace state {

RecentAnswers::RecentAnswers(std::chrono::seconds window, std::size_t maxEntries, std::size_t maxBytes)
    : window_(window), maxEntries_(maxEntries), maxBytes_(maxBytes) {}

const std::vector<KeptAnswer>* RecentAnswers::find(const std::string& requestId, Clock::time_point now) {
    expire(now);
    const auto it = byId_.find(requestId);
    return it == byId_.end() ? nullptr : &it->second.answers;
}

void RecentAnswers::keep(const std::string& requestId, std::vector<KeptAnswer> answers, std::size_t bytes,
                         Clock::time_point now) {
    if (requestId.empty() || bytes > maxBytes_ || maxEntries_ == 0) return;
    expire(now);
    if (const auto it = byId_.find(requestId); it != byId_.end()) {
        // Carried out again once it had left the window: the newer answers count.
        bytes_ -= it->second.bytes;
        it->second = Entry{std::move(answers), bytes, now};
        bytes_ += bytes;
        std::erase(order_, requestId);
        order_.push_back(requestId);
    } else {
        byId_.emplace(requestId, Entry{std::move(answers), bytes, now});
        order_.push_back(requestId);
        bytes_ += bytes;
    }
    while (byId_.size() > maxEntries_ || bytes_ > maxBytes_) dropOldest();
}

void RecentAnswers::expire(Clock::time_point now) {
    while (!order_.empty() && now - byId_.at(order_.front()).at >= window_) dropOldest();
}

void RecentAnswers::dropOldest() {
    const auto it = byId_.find(order_.front());
    bytes_ -= it->second.bytes;
    byId_.erase(it);
    order_.pop_front();
}

}  // namespace state
