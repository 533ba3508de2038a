// The pauses before reconnection attempts, and what the link does when its connection is lost:
// the next attempt scheduled, the attempts made, their failures logged once per outage.

#include "link.hpp"

#include <algorithm>

#include "link_internal.hpp"

using namespace std::chrono_literals;
using linkDetail::connectSpacing;

namespace {

// The reconnection attempts after a loss fall one in each window of time since the loss: the
// first two windows are 1 and 2 s long; from 3 s on a window lasts half the time since the loss
// at its start, at least spreadWindow and at most reconnectLimit.
constexpr auto reconnectLimit = std::chrono::milliseconds(10min);
constexpr auto firstWindow = std::chrono::milliseconds(1s);
constexpr auto secondWindow = std::chrono::milliseconds(2s);
constexpr auto spreadWindow = std::chrono::milliseconds(12s);
// A session that ends within this long of its CONNECT counts as a failed attempt, and so many
// of them in a row are logged as a sign of another client with the same id.
constexpr auto briefSession = 10s;
constexpr unsigned briefWarning = 3;

struct PauseWindow {
    std::chrono::milliseconds start, length;
};

std::chrono::milliseconds pauseWindowLength(std::chrono::milliseconds start) {
    if (start < firstWindow) return firstWindow;
    if (start < firstWindow + secondWindow) return secondWindow;
    return std::clamp<std::chrono::milliseconds>(start / 2, spreadWindow, reconnectLimit);
}

// The window that holds `at` (time since the loss).
PauseWindow pauseWindowAt(std::chrono::milliseconds at) {
    PauseWindow w{0ms, firstWindow};
    while (w.start + w.length <= at) {
        if (w.length == reconnectLimit) {
            // From here on every window is as long: jump straight to the one that holds `at`.
            w.start += (at - w.start) / reconnectLimit * reconnectLimit;
            break;
        }
        w.start += w.length;
        w.length = pauseWindowLength(w.start);
    }
    return w;
}

// Window n (0 for the first attempt's).
PauseWindow pauseWindowNumber(unsigned n) {
    PauseWindow w{0ms, firstWindow};
    for (unsigned i = 0; i < n; ++i) {
        if (w.length == reconnectLimit) {
            w.start += reconnectLimit * static_cast<long long>(n - i);
            break;
        }
        w.start += w.length;
        w.length = pauseWindowLength(w.start);
    }
    return w;
}

}  // namespace

std::chrono::milliseconds reconnectPause(unsigned attempt, std::chrono::milliseconds sinceLoss,
                                         std::mt19937_64& random) {
    if (attempt == 0) {
        std::uniform_int_distribution<long long> pick(0, firstWindow.count() - 1);
        return std::chrono::milliseconds(pick(random));
    }
    // The next attempt goes in the next window at the same relative place as this one in its
    // window. Sessions that lost the connection together drew their places at random from the
    // first window, so their attempts stay spread evenly over each window, and the gap between
    // two attempts of one session is never longer than the longer of the two windows.
    sinceLoss = std::max(sinceLoss, 0ms);
    // The attempt just made was meant for window attempt - 1. One that ended in the window after
    // (a late wake-up, a slow refusal) takes its place from the start of that window, so that
    // sessions running late together keep their places in turn and stay spread.
    const PauseWindow meant = pauseWindowNumber(attempt - 1);
    if (sinceLoss >= meant.start && sinceLoss < meant.start + 2 * meant.length) {
        const std::chrono::milliseconds next = meant.start + meant.length, nextLength = pauseWindowLength(next);
        const auto place = (sinceLoss - meant.start) % meant.length;
        const auto at = next + std::chrono::milliseconds(place.count() * nextLength.count() / meant.length.count());
        if (at > sinceLoss) return at - sinceLoss;
    }
    // Otherwise (an attempt that took longer still, or attempts counted on through refusals):
    // the window after the one that holds this moment.
    const PauseWindow w = pauseWindowAt(sinceLoss);
    const std::chrono::milliseconds next = w.start + w.length, nextLength = pauseWindowLength(next);
    const auto place = (sinceLoss - w.start).count() * nextLength.count() / w.length.count();
    return next + std::chrono::milliseconds(place) - sinceLoss;
}

void Link::failedAttempt(const std::string& address, const Error& cause) {
    if (!failureLogged_.insert(address).second) return;
    // An attempt's error names its address first: named once in the line.
    log_.Error("[MQTT] Connection to broker {} failed: {}\n", address, cause.causeText());
}

void Link::lost(const std::string& cause) {
    // A broker that refuses the renewal at every return is not asked again at once each time:
    // the pauses grow from the first of these losses on, as while it is unreachable.
    const bool refusedAgain = renewalRefused_ && refusalsInARow_;
    refusalsInARow_ = renewalRefused_;
    renewalRefused_ = false;
    renewals_.clear();
    down_ = true;
    {
        std::lock_guard lock(state_);
        connected_ = false;
        ++generation_;
        changed_.notify_all();
    }
    log_.Info("[MQTT] Connection to broker {} lost: {}\n", currentAddress_, cause);
    const auto now = Clock::now();
    // A session that ends right after it was made (another client taking the same id over, a
    // broker that drops it at once) is one more failed attempt of the outage before it: the
    // pauses go on growing instead of starting again from the shortest.
    const auto lasted = now - connectedAt_;
    const bool brief = connectedAt_ != Clock::time_point{} && lasted < briefSession;
    briefInARow_ = brief ? briefInARow_ + 1 : 0;
    if (briefInARow_ == briefWarning) {
        log_.Warn("[MQTT] Connection to broker {} dropped {} s after it was made, {} times in a row: another client "
                   "may be connecting with the id {}\n",
                   currentAddress_, std::chrono::duration_cast<std::chrono::seconds>(lasted).count(), briefInARow_,
                   settings_.clientId);
    }
    if (refusedAgain || (brief && lostAt_ != Clock::time_point{})) {
        schedule(now, reconnectPause(++attempt_, std::chrono::duration_cast<std::chrono::milliseconds>(now - lostAt_),
                                     random_));
        return;
    }
    attempt_ = 0;
    lostAt_ = now;
    schedule(now, reconnectPause(attempt_, 0ms, random_));
}

// The next attempt after pause, moved on as a whole when it would come within connectSpacing of
// the last CONNECT: it keeps its place in its window, so sessions that lost the connection
// together stay spread.
void Link::schedule(Clock::time_point now, std::chrono::milliseconds pause) {
    nextAttempt_ = now + pause;
    if (const auto earliest = lastConnect_ + connectSpacing; nextAttempt_ < earliest && earliest > now) {
        nextAttempt_ += earliest - now;
    }
}

// A connection made after a loss: a new outage logs its failed attempts again.
void Link::connectedAgain() {
    failureLogged_.clear();
    connectedAt_ = Clock::now();
    down_ = false;
    std::lock_guard lock(state_);
    connected_ = true;
}

void Link::reconnect(int stopFd, bool* stopped) {
    for (const std::string& uri : settings_.uris) {
        const auto address = parseBrokerAddress(uri);
        if (!address) continue;
        const Error e = tryAddress(*address, stopFd, stopped);
        // The attempt is made again after the next start, if any; the socket goes with the link.
        if (stopped && *stopped) return;
        if (e) {
            failedAttempt(address->text, e);
            continue;
        }
        connectedAgain();
        log_.Info("[MQTT] Connection to broker {} restored after {} attempts\n", address->text, attempt_ + 1);
        onReconnected_();
        return;
    }
    const auto now = Clock::now();
    schedule(now, reconnectPause(++attempt_, std::chrono::duration_cast<std::chrono::milliseconds>(now - lostAt_),
                                 random_));
}
