#pragma once
// The answers of the requests carried out lately, by request id. A broker that keeps a
// persistent session may deliver a request twice (QoS 1 allows it), and so may a cloud that
// sends a request again after a lost answer: a request id seen within the window is answered
// again from here, byte for byte, instead of being carried out a second time. Each entry keeps
// the digest of the payload carried out, so that an id used again for another command is told
// apart. The window is counted on the wall clock, since it is carried over restarts in the
// journal.

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "foundation/journal.hpp"

namespace state {

using journal::RecordedAnswer;

class RecentAnswers {
public:
    using Clock = std::chrono::system_clock;

    // Keeps answers for window, at most maxEntries requests and about maxBytes of answers: past
    // either bound the oldest go first (a request delivered again after that is carried out again).
    explicit RecentAnswers(std::chrono::seconds window = std::chrono::minutes(10), std::size_t maxEntries = 1000,
                           std::size_t maxBytes = 4u << 20);

    // The answer kept for requestId, or nullptr when it was not seen within the window.
    const RecordedAnswer* find(const std::string& requestId, Clock::time_point now);
    // Keeps the answer of its request id (an empty id is not kept); answer.atMs is its time.
    void keep(RecordedAnswer answer, Clock::time_point now);
    // What is kept, oldest first (for the journal's rewrite).
    std::vector<const RecordedAnswer*> all() const;

    std::size_t size() const { return byId_.size(); }
    std::size_t bytes() const { return bytes_; }

    static std::int64_t millis(Clock::time_point t);

private:
    void expire(Clock::time_point now);
    void dropOldest();

    std::chrono::seconds window_;
    std::size_t maxEntries_, maxBytes_;
    std::map<std::string, RecordedAnswer> byId_;
    std::deque<std::string> order_;  // request ids, oldest first
    std::size_t bytes_ = 0;
};

}  // namespace state
