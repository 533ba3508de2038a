#pragma once
// The answers of the requests carried out lately, by request id. A broker that keeps a
// persistent session may deliver a request twice (QoS 1 allows it), and so may a cloud that
// sends a request again after a lost answer: a request id seen within the window is answered
// again from here instead of being carried out a second time.

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "json.hpp"

namespace state {

// One published answer: its topic and payload.
using KeptAnswer = std::pair<std::string, json::Value>;

class RecentAnswers {
public:
    using Clock = std::chrono::steady_clock;

    // Keeps answers for window, at most maxEntries requests and about maxBytes of answers: past
    // either bound the oldest go first (a request delivered again after that is carried out again).
    explicit RecentAnswers(std::chrono::seconds window = std::chrono::minutes(10), std::size_t maxEntries = 1000,
                           std::size_t maxBytes = 4u << 20);

    // The answers kept for requestId, or nullptr when it was not seen within the window.
    const std::vector<KeptAnswer>* find(const std::string& requestId, Clock::time_point now);
    // Keeps the answers of requestId, each with its encoded size (an empty id is not kept).
    void keep(const std::string& requestId, std::vector<KeptAnswer> answers, std::size_t bytes, Clock::time_point now);

    std::size_t size() const { return byId_.size(); }
    std::size_t bytes() const { return bytes_; }

private:
    struct Entry {
        std::vector<KeptAnswer> answers;
        std::size_t bytes = 0;
        Clock::time_point at;
    };
    void expire(Clock::time_point now);
    void dropOldest();

    std::chrono::seconds window_;
    std::size_t maxEntries_, maxBytes_;
    std::map<std::string, Entry> byId_;
    std::deque<std::string> order_;  // request ids, oldest first
    std::size_t bytes_ = 0;
};

}  // namespace state
