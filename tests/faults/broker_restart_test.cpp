// The broker killed and restarted 20 times while the cloud keeps sending commands and project
// changes, with all five services running: edge-commander answers every command that reached
// it while it was connected, edge-steward keeps taking requests, and edge-vitals, edge-watch and
// edge-pulse publish again within 15 s of each restart.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "device.hpp"
#include "tests/support/http_server.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using nlohmann::json;
using testsupport::Received;

namespace {

constexpr int restarts = 20;
constexpr auto resumeLimit = 15s;
// An answer is published within this time of its command; later commands before a crash may
// lose their answer with the connection.
constexpr auto answerTime = 500ms;

const std::string healthTopic = "ovracloud/P/A1/tavik/health";
const std::string appsTopic = "ovracloud/P/A1/tavik/apps/health";
const std::string heartbeatTopic = "ovracloud/P/A1/tavik/heartbeat";
const std::string projectRequest = "ovracloud/P/A1/tavik/register-project/request";
const std::string projectAnswer = "ovracloud/P/A1/tavik/register-project/response";

struct Sent {
    std::string id;
    Clock::time_point start, end;  // around the publish call
};

// Everything the cloud receives, kept with its arrival time for questions asked later.
class Inbox {
public:
    explicit Inbox(testsupport::CloudClient& cloud) : cloud_(cloud), thread_([this] { run(); }) {}
    ~Inbox() {
        stop_ = true;
        thread_.join();
    }
    std::optional<Clock::time_point> firstOn(const std::string& topic, Clock::time_point after) {
        std::lock_guard lock(m_);
        for (const Received& r : all_)
            if (r.topic == topic && r.at >= after) return r.at;
        return std::nullopt;
    }
    std::optional<Clock::time_point> lastOn(const std::string& topic) {
        std::lock_guard lock(m_);
        for (auto it = all_.rbegin(); it != all_.rend(); ++it)
            if (it->topic == topic) return it->at;
        return std::nullopt;
    }
    std::vector<Received> on(const std::string& topic) {
        std::lock_guard lock(m_);
        std::vector<Received> out;
        for (const Received& r : all_)
            if (r.topic == topic) out.push_back(r);
        return out;
    }

private:
    void run() {
        while (!stop_) {
            if (auto r = cloud_.next(50ms)) {
                std::lock_guard lock(m_);
                all_.push_back(std::move(*r));
            }
        }
    }
    testsupport::CloudClient& cloud_;
    std::mutex m_;
    std::vector<Received> all_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The cloud's side: a command every 50 ms and a project change (to the same project) every
// 300 ms, whatever state the broker is in.
class Sender {
public:
    Sender(testsupport::CloudClient& cloud, std::string projectRequest)
        : cloud_(cloud), request_(std::move(projectRequest)), thread_([this] { run(); }) {}
    ~Sender() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::vector<Sent> commands() {
        std::lock_guard lock(m_);
        return sent_;
    }
    int projectRequests() const { return requests_; }

private:
    void run() {
        for (int i = 0; !stop_; ++i) {
            const std::string id = fmt::format("c{}", i);
            const auto start = Clock::now();
            try {
                cloud_.publish(faults::commandTopic, faults::envelope("bash", R"({"cmd":"true"})", id));
                std::lock_guard lock(m_);
                sent_.push_back({id, start, Clock::now()});
            } catch (const std::exception&) {
                // The broker is down: this command never left.
            }
            if (i % 6 == 0) {
                try {
                    cloud_.publish(projectRequest, request_);
                    ++requests_;
                } catch (const std::exception&) {
                }
            }
            std::this_thread::sleep_for(50ms);
        }
    }
    testsupport::CloudClient& cloud_;
    std::string request_;
    std::mutex m_;
    std::vector<Sent> sent_;
    std::atomic<int> requests_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The interval in which commands count as having reached edge-commander while connected.
struct Window {
    Clock::time_point from, to;
};

std::string tail(const std::string& text) {
    return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
}

// Which services still run, with what they said last.
std::string diagnosis(std::map<std::string, testsupport::Process>& services, const faults::Device& d) {
    std::string text;
    for (auto& [program, process] : services) {
        text += fmt::format("--- {} {}; stdout: {}\n{}\n", program, process.running() ? "running" : "ended",
                            process.out(), tail(d.log(program)));
    }
    return text;
}

}  // namespace

TEST(BrokerRestarts, ServicesComeBackAndEveryDeliveredCommandIsAnswered) {
    faults::Device d;
    for (const std::string& t : {healthTopic, appsTopic, heartbeatTopic, projectAnswer}) d.cloud.subscribe(t);
    testsupport::HttpServer certs;
    const testsupport::Pki pki = testsupport::makePki(d.dir.path / "pki");
    certs.serve("/P-private.pem", testsupport::readFile(pki.clientKey));
    certs.serve("/P-certificate.pem", testsupport::readFile(pki.clientCert));
    // edge-watch reports the application "cam", whose unit runs this process.
    testsupport::Process cam = testsupport::Process::start("sleep", {"1000"});
    d.standins.answer("systemctl", "show", fmt::format("MainPID={}\n", cam.pid()));

    Inbox inbox(d.cloud);
    d.startCommander();
    std::map<std::string, testsupport::Process> services;
    // Heartbeats every 4 s: each restart waits for one (see below).
    for (const char* program : {"edge-steward", "edge-vitals", "edge-watch", "edge-pulse"})
        services.emplace(program, d.startAgent(program, {{"OVRA_HEARTBEAT_PERIOD", "4"}}));
    ASSERT_TRUE(d.broker.waitSubscribed(projectRequest, 1, 10s)) << d.log("edge-steward");
    const auto started = Clock::now() - 1s;
    for (const std::string& t : {healthTopic, appsTopic, heartbeatTopic})
        ASSERT_TRUE(testsupport::waitFor([&] { return inbox.firstOn(t, started).has_value(); }, resumeLimit)) << t;

    // edge-steward ends with status 1 when the subscription of its start fails, as it does when
    // the broker dies during it; its service manager starts it again (Restart=always).
    std::vector<int> stewardExits;
    auto superviseSteward = [&] {
        testsupport::Process& steward = services.at("edge-steward");
        if (steward.running()) return;
        stewardExits.push_back(steward.waitExit(0ms).value_or(-1));
        steward = d.startAgent("edge-steward");
    };

    Sender sender(d.cloud, fmt::format(R"({{"projectCode":"P","privateKey":"{}","cert":"{}"}})",
                                       certs.url("/P-private.pem"), certs.url("/P-certificate.pem")));
    std::vector<Window> windows{{Clock::now(), {}}};
    std::vector<Clock::time_point> restartTimes;
    for (int r = 0; r < restarts; ++r) {
        SCOPED_TRACE(fmt::format("restart {}", r + 1));
        // Each restart right after a heartbeat: edge-pulse has four seconds to be back for the next
        // one, and the restart after cannot make it miss the heartbeat this one needs. The
        // sessions made after a restart last over 10 s before the next: a session dropped sooner
        // counts as a failed attempt (a broker that drops it at once, or another client with the
        // same id), and the agents' pauses would grow.
        if (!restartTimes.empty()) std::this_thread::sleep_until(restartTimes.back() + 12s);
        const auto since = restartTimes.empty() ? started : restartTimes.back() + 12s;
        ASSERT_TRUE(testsupport::waitFor([&] { return inbox.lastOn(heartbeatTopic) > since; }, resumeLimit))
            << "no heartbeat\n"
            << d.log("edge-pulse");
        const int commanderSubs = d.subscriptions(faults::commandTopic);
        windows.back().to = Clock::now() - answerTime;
        d.broker.kill();
        d.broker.start();
        const auto restarted = Clock::now();
        restartTimes.push_back(restarted);

        ASSERT_TRUE(d.cloud.waitReady(10s));
        ASSERT_TRUE(d.broker.waitSubscribed(faults::commandTopic, commanderSubs + 1, resumeLimit)) << d.commanderLog();
        windows.push_back({Clock::now(), {}});
        for (const std::string& t : {healthTopic, appsTopic, projectAnswer}) {
            ASSERT_TRUE(testsupport::waitFor(
                [&] {
                    superviseSteward();
                    return inbox.firstOn(t, restarted).has_value();
                },
                resumeLimit))
                << "nothing on " << t << " since the restart\n"
                << diagnosis(services, d);
        }
    }
    // The last window closes once its commands have had time for their answers.
    std::this_thread::sleep_for(2s);
    windows.back().to = Clock::now() - answerTime;
    ASSERT_TRUE(testsupport::waitFor([&] { return inbox.lastOn(heartbeatTopic) > restartTimes.back(); }, resumeLimit));
    sender.stop();
    std::this_thread::sleep_for(1s);

    for (const auto& restarted : restartTimes) {
        const auto beat = inbox.firstOn(heartbeatTopic, restarted);
        EXPECT_TRUE(beat && *beat - restarted <= resumeLimit) << "edge-pulse was silent for over 15 s after a restart";
    }

    std::map<std::string, int> answers;
    for (const Received& r : inbox.on(faults::answerTopic)) ++answers[json::parse(r.payload).value("requestId", "")];
    int delivered = 0, answered = 0;
    const std::vector<Sent> sent = sender.commands();
    for (const Sent& s : sent) {
        const int n = answers.contains(s.id) ? answers[s.id] : 0;
        EXPECT_LE(n, 1) << s.id << " answered " << n << " times";
        answered += n;
        const bool reached = std::any_of(windows.begin(), windows.end(),
                                         [&](const Window& w) { return s.start >= w.from && s.end <= w.to; });
        if (!reached) continue;
        ++delivered;
        EXPECT_EQ(n, 1) << s.id << " reached edge-commander while connected but got no answer";
    }
    const int projectAnswers = static_cast<int>(inbox.on(projectAnswer).size());
    std::cout << fmt::format(
        "{} restarts; {} commands sent, {} of them while edge-commander was connected, {} answered in all; "
        "{} project changes sent, {} answered; edge-steward ended {} times\n",
        restarts, sent.size(), delivered, answered, sender.projectRequests(), projectAnswers, stewardExits.size());
    for (int status : stewardExits) EXPECT_EQ(status, 1) << "edge-steward ended other than by its subscription rule";
    EXPECT_GE(delivered, restarts * 10);
    for (const Received& r : inbox.on(projectAnswer))
        EXPECT_EQ(json::parse(r.payload)["status"]["succeed"], 1) << r.payload;

    EXPECT_TRUE(d.commander->running()) << d.commander->err();
    for (auto& [program, process] : services) EXPECT_TRUE(process.running()) << program << ": " << process.out();
}
