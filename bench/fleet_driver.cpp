// The cloud side of bench/fleet.sh: one MQTT client (libmosquitto, on a network thread of its
// own) that watches every simulated device and drives the fleet through its phases:
//
//   start-up    every device heartbeats and its edge-commander answers a command
//   idle        the agents' idle cost on the host and the broker's, from /proc
//   commands    COMMANDS "bash" `true` commands to random devices at a steady rate, answers
//               counted by request id (all answered, round trip median and p99)
//   move        MOVE devices sent to another project at once (edge-steward); each answers and
//               its heartbeats arrive on the new project's topic
//   disruption  the broker hook's broker_disrupt; the reconnection curve (agents' "restored"
//               log lines and the broker's own connection times, per second) and the time
//               until every device's edge-commander answers again
//
// Heartbeats are checked for the whole run: none missing, none later than 1 s past the 10 s
// period, except across the disruption, where the heartbeats due during the outage are lost
// and counted apart. Prints one table per phase and writes the reconnection curve as
// OUT/curve.dat for gnuplot. Exit status 1 when an assertion fails, 2 on bad usage.
//
//   fleet_driver --broker HOST:PORT --fleet DIR --devices N --hooks FILE --broker-dir DIR
//                --certs URL --out DIR [--commands 1000] [--rate 20] [--move 50] [--idle 60]
// The broker's user and password come from OVRA_MQTT_USER and OVRA_MQTT_PASSWORD.

#include <getopt.h>
#include <mosquitto.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using Seconds = std::chrono::duration<double>;

namespace {

const std::string firstProject = "fleet-a";
const std::string movedProject = "fleet-b";
constexpr auto heartbeatPeriod = 10s;
// A heartbeat later than this after the previous one counts as late.
constexpr auto heartbeatLimit = heartbeatPeriod + 1s;
constexpr auto startupLimit = 300s;
constexpr auto answerLimit = 30s;
constexpr auto moveLimit = 60s;
// The session's back-off bound: a session is back within max(16 s, the outage's length) of the
// broker's return (its attempts fall one in each of growing windows of time since the loss,
// at most 12 s long until 15 s after it). The wait for the reconnections is 90 s, room for the
// resubscription, a cluster node that takes its time to accept, and a loaded host; the bound
// itself is checked on the agents' log lines, with a second for their whole-second stamps.
constexpr auto recoveryLimit = 90s;
constexpr auto sessionBoundFloor = 16s;
constexpr auto probeEvery = 500ms;
// From 3 s after the loss the sessions spread their attempts evenly over windows of 12 s or
// more: a twelfth of the clients a second on average. Any one second may hold herdPercent of
// the reconnecting clients at most; checked from herdMinimum clients on.
constexpr int herdPercent = 15;
constexpr int herdMinimum = 100;
// Agents per device: commander, steward and pulse; every tenth device also vitals and watch.
const std::vector<std::string> baseAgents = {"edge-commander", "edge-steward", "edge-pulse"};
const std::vector<std::string> allAgents = {"edge-commander", "edge-steward", "edge-pulse", "edge-vitals",
                                            "edge-watch"};

struct Options {
    std::string broker, fleet, hooks, brokerDir, certs, out;
    int devices = 0, commands = 1000, move = 50, idleSeconds = 60;
    double rate = 20;
};

struct Device {
    std::string asset, project = firstProject;
    bool allFive = false;
    std::vector<Clock::time_point> heartbeats;
    std::vector<std::string> heartbeatProjects;
};

std::string deviceName(int i) {
    return fmt::format("dev-{:04d}", i);
}

double seconds(Clock::duration d) {
    return Seconds(d).count();
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

// Everything the network thread records, behind one lock.
struct Fleet {
    std::mutex m;
    std::vector<Device> devices;
    std::map<std::string, std::size_t> byAsset;
    std::map<std::string, Clock::time_point> answers;  // request id -> when its answer arrived
    std::map<std::string, int> projectAnswers;         // asset -> "succeed" of its project answer
};

class Cloud {
public:
    Cloud(const Options& o, Fleet& fleet) : fleet_(fleet) {
        mosquitto_lib_init();
        mosq_ = mosquitto_new(fmt::format("fleet-driver-{}", ::getpid()).c_str(), true, this);
        mosquitto_threaded_set(mosq_, true);
        mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        // Commands go out one by one as sent, not held back for the previous segment's ACK.
        mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
        const char* user = std::getenv("OVRA_MQTT_USER");
        const char* password = std::getenv("OVRA_MQTT_PASSWORD");
        if (user && *user) mosquitto_username_pw_set(mosq_, user, password);
        mosquitto_connect_callback_set(mosq_, onConnect);
        mosquitto_message_callback_set(mosq_, onMessage);
        const auto colon = o.broker.rfind(':');
        std::string host = o.broker.substr(0, colon);
        if (auto scheme = host.find("://"); scheme != std::string::npos) host = host.substr(scheme + 3);
        const int rc = mosquitto_connect(mosq_, host.c_str(), std::stoi(o.broker.substr(colon + 1)), 30);
        if (rc != MOSQ_ERR_SUCCESS) throw std::runtime_error(fmt::format("{}: {}", o.broker, mosquitto_strerror(rc)));
        thread_ = std::thread([this] { loop(); });
    }
    ~Cloud() {
        stop_ = true;
        thread_.join();
        mosquitto_disconnect(mosq_);
        mosquitto_destroy(mosq_);
        mosquitto_lib_cleanup();
    }
    bool ready() const { return subscribed_; }
    void publish(const std::string& topic, const std::string& payload) {
        mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0, false);
    }

private:
    // The library's own loop_forever waits whole seconds between reconnection attempts; this
    // one tries every 200 ms, so the driver's return after a broker restart hardly shows.
    void loop() {
        while (!stop_) {
            if (mosquitto_loop(mosq_, 100, 1) != MOSQ_ERR_SUCCESS) {
                subscribed_ = false;
                std::this_thread::sleep_for(200ms);
                mosquitto_reconnect(mosq_);
            }
        }
    }
    static void onConnect(mosquitto* m, void* self, int rc) {
        if (rc != 0) return;
        for (const char* t : {"ovracloud/+/+/tavik/heartbeat", "ovracloud/+/+/tavik/control/response",
                              "ovracloud/+/+/tavik/register-project/response"}) {
            mosquitto_subscribe(m, nullptr, t, 0);
        }
        static_cast<Cloud*>(self)->subscribed_ = true;
    }
    static void onMessage(mosquitto*, void* self, const mosquitto_message* msg) {
        static_cast<Cloud*>(self)->received(msg->topic,
                                            std::string(static_cast<const char*>(msg->payload),
                                                        static_cast<std::size_t>(std::max(msg->payloadlen, 0))));
    }
    void received(const std::string& topic, const std::string& payload) {
        const auto now = Clock::now();
        // ovracloud/PROJECT/ASSET/tavik/KIND
        std::vector<std::string> parts;
        std::stringstream in(topic);
        for (std::string p; std::getline(in, p, '/');) parts.push_back(p);
        if (parts.size() < 5) return;
        const std::string& project = parts[1];
        const std::string& asset = parts[2];
        const std::string kind = topic.substr(topic.find("/tavik/") + 7);
        const auto json = nlohmann::json::parse(payload, nullptr, false);
        std::lock_guard lock(fleet_.m);
        const auto dev = fleet_.byAsset.find(asset);
        if (dev == fleet_.byAsset.end()) return;
        if (kind == "heartbeat") {
            fleet_.devices[dev->second].heartbeats.push_back(now);
            fleet_.devices[dev->second].heartbeatProjects.push_back(project);
        } else if (kind == "control/response" && json.is_object() && json.contains("requestId")) {
            fleet_.answers.emplace(json["requestId"].get<std::string>(), now);
        } else if (kind == "register-project/response" && json.is_object()) {
            fleet_.projectAnswers[asset] = json.value("/status/succeed"_json_pointer, 0);
        }
    }

    Fleet& fleet_;
    mosquitto* mosq_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false}, subscribed_{false};
};

// The standard output of a broker hook function, run by bash.
std::string hook(const Options& o, const std::string& function) {
    // A function the hook file does not define prints nothing.
    const std::string command =
        fmt::format("bash -c 'source \"$0\" && if declare -F {0} >/dev/null; then {0} \"$1\"; fi' '{1}' '{2}'",
                    function, o.hooks, o.brokerDir);
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

std::vector<int> pidsOf(const std::string& text) {
    std::vector<int> pids;
    std::istringstream in(text);
    for (int pid; in >> pid;) pids.push_back(pid);
    return pids;
}

int readPid(const fs::path& file) {
    std::ifstream in(file);
    int pid = 0;
    in >> pid;
    return pid;
}

// On-CPU nanoseconds of all threads of a process.
double cpuNs(int pid) {
    double sum = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
        std::ifstream in(task.path() / "schedstat");
        double ns = 0;
        if (in >> ns) sum += ns;
    }
    return sum;
}

// A field of /proc/PID/smaps_rollup in kB.
long rollup(int pid, const std::string& field) {
    std::ifstream in(fmt::format("/proc/{}/smaps_rollup", pid));
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return 0;
}

struct Usage {
    std::map<std::string, double> cpuNs;  // per agent name, summed over devices
    std::map<std::string, long> pss, priv;
    std::map<std::string, int> count;
    double brokerCpuNs = 0;
    long brokerPss = 0, brokerRss = 0;
};

Usage measure(const Options& o, const std::vector<Device>& devices) {
    Usage u;
    for (const Device& d : devices) {
        for (const std::string& agent : d.allFive ? allAgents : baseAgents) {
            const int pid = readPid(fs::path(o.fleet) / d.asset / "run" / (agent + ".pid"));
            if (pid <= 0) continue;
            u.cpuNs[agent] += cpuNs(pid);
            u.pss[agent] += rollup(pid, "Pss");
            u.priv[agent] += rollup(pid, "Private_Dirty");
            u.count[agent] += 1;
        }
    }
    for (int pid : pidsOf(hook(o, "broker_pids"))) {
        u.brokerCpuNs += cpuNs(pid);
        u.brokerPss += rollup(pid, "Pss");
        u.brokerRss += rollup(pid, "Rss");
    }
    return u;
}

std::string requestTopic(const Device& d) {
    return fmt::format("ovracloud/{}/{}/tavik/control/request", d.project, d.asset);
}

std::string bashTrue(const std::string& requestId) {
    return fmt::format(R"({{"cmdType":"bash","cmdInfo":{{"cmd":"true"}},"requestId":"{}"}})", requestId);
}

class Run {
public:
    Run(Options o) : o_(std::move(o)) {
        for (int i = 1; i <= o_.devices; ++i) {
            Device d;
            d.asset = deviceName(i);
            d.allFive = i % 10 == 0;
            fleet_.byAsset[d.asset] = fleet_.devices.size();
            fleet_.devices.push_back(d);
        }
    }

    int main() {
        Cloud cloud(o_, fleet_);
        cloud_ = &cloud;
        if (!waitUntil([&] { return cloud.ready(); }, 30s)) return fail("the driver could not subscribe");
        std::ofstream(fs::path(o_.out) / "driver.ready") << "ready\n";
        startup();
        idle();
        commands();
        move();
        disruption();
        heartbeatVerdict();
        std::printf("\n%s\n", failures_.empty() ? "fleet: all assertions hold" : "fleet: FAILED");
        for (const auto& f : failures_) std::printf("  - %s\n", f.c_str());
        cloud_ = nullptr;
        return failures_.empty() ? 0 : 1;
    }

private:
    int fail(const std::string& why) {
        std::fprintf(stderr, "fleet_driver: %s\n", why.c_str());
        return 1;
    }
    void check(bool ok, const std::string& what) {
        if (!ok) failures_.push_back(what);
    }
    template <class Pred>
    bool waitUntil(Pred pred, Clock::duration limit) {
        const auto until = Clock::now() + limit;
        while (!pred()) {
            if (Clock::now() >= until) return false;
            std::this_thread::sleep_for(100ms);
        }
        return true;
    }
    std::vector<Device> snapshot() {
        std::lock_guard lock(fleet_.m);
        return fleet_.devices;
    }
    std::optional<Clock::time_point> answered(const std::string& id) {
        std::lock_guard lock(fleet_.m);
        const auto it = fleet_.answers.find(id);
        if (it == fleet_.answers.end()) return std::nullopt;
        return it->second;
    }
    // A "bash" `true` to device i; its request id. Published outside the lock, which the
    // network thread takes for every message.
    std::string send(int i, const std::string& prefix) {
        std::string topic;
        {
            std::lock_guard lock(fleet_.m);
            topic = requestTopic(fleet_.devices[i]);
        }
        const std::string id = fmt::format("{}-{}", prefix, ++sent_);
        cloud_->publish(topic, bashTrue(id));
        return id;
    }

    // Probes every device's edge-commander every half second until it answers; the time each
    // first answered (none when it did not within the limit).
    std::vector<std::optional<Clock::time_point>> probeAll(const std::string& prefix, Clock::duration limit) {
        std::vector<std::optional<Clock::time_point>> first(o_.devices);
        std::vector<std::vector<std::string>> ids(o_.devices);
        const auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            bool all = true;
            for (int i = 0; i < o_.devices; ++i) {
                for (const auto& id : ids[i])
                    if (auto at = answered(id); at && (!first[i] || *at < *first[i])) first[i] = at;
                if (first[i]) continue;
                all = false;
                ids[i].push_back(send(i, prefix));
            }
            if (all) break;
            std::this_thread::sleep_for(probeEvery);
        }
        return first;
    }

    void startup() {
        const auto start = Clock::now();
        // fleet.sh starts the devices once the driver is ready.
        const bool beating = waitUntil(
            [&] {
                std::lock_guard lock(fleet_.m);
                return std::all_of(fleet_.devices.begin(), fleet_.devices.end(),
                                   [](const Device& d) { return !d.heartbeats.empty(); });
            },
            startupLimit);
        const auto answers = probeAll("start", startupLimit);
        const int up = static_cast<int>(std::count_if(answers.begin(), answers.end(), [](auto& a) { return a.has_value(); }));
        const double took = seconds(Clock::now() - start);
        check(beating, "not every device sent a heartbeat during start-up");
        check(up == o_.devices, fmt::format("{} of {} edge-commanders answered during start-up", up, o_.devices));
        std::printf("start-up: %d devices (%d agents) heartbeating and answering after %.1f s\n", o_.devices,
                    agentCount(), took);
        upAt_ = Clock::now();
        std::fflush(stdout);
    }

    int agentCount() const {
        const int five = o_.devices / 10;
        return o_.devices * 3 + five * 2;
    }

    void idle() {
        const auto devices = snapshot();
        const Usage before = measure(o_, devices);
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(o_.idleSeconds));
        const Usage after = measure(o_, devices);
        const double minutes = seconds(Clock::now() - t0) / 60;
        std::printf("\nidle cost over %.0f s (CPU: all threads' schedstat; memory: smaps_rollup)\n",
                    minutes * 60);
        std::printf("| agent | processes | CPU ms per minute, each | PSS kB, each | private kB, each |\n"
                    "|---|---|---|---|---|\n");
        double base = 0, extra = 0;
        long basePss = 0, extraPss = 0, basePriv = 0, extraPriv = 0;
        for (const std::string& agent : allAgents) {
            const int n = after.count.count(agent) ? after.count.at(agent) : 0;
            if (n == 0) continue;
            const double cpu = (after.cpuNs.at(agent) - before.cpuNs.at(agent)) / 1e6 / minutes / n;
            const long pss = after.pss.at(agent) / n, priv = after.priv.at(agent) / n;
            std::printf("| %s | %d | %.2f | %ld | %ld |\n", agent.c_str(), n, cpu, pss, priv);
            const bool isBase = std::find(baseAgents.begin(), baseAgents.end(), agent) != baseAgents.end();
            (isBase ? base : extra) += cpu;
            (isBase ? basePss : extraPss) += pss;
            (isBase ? basePriv : extraPriv) += priv;
        }
        std::printf("| device with 3 agents | | %.2f | %ld | %ld |\n", base, basePss, basePriv);
        std::printf("| device with 5 agents | | %.2f | %ld | %ld |\n", base + extra, basePss + extraPss,
                    basePriv + extraPriv);
        std::printf("| broker (%s) | | %.2f | %ld (RSS %ld) | |\n", brokerName().c_str(),
                    (after.brokerCpuNs - before.brokerCpuNs) / 1e6 / minutes, after.brokerPss, after.brokerRss);
        std::fflush(stdout);
    }

    static bool oneNodeLost() {
        const char* outage = std::getenv("BROKER_OUTAGE");
        return outage && std::string_view(outage) == "node";
    }

    std::string brokerName() const {
        const char* name = std::getenv("BROKER_NAME");
        return name ? name : "broker";
    }

    void commands() {
        std::mt19937 random(20);
        std::uniform_int_distribution<int> pick(0, o_.devices - 1);
        std::vector<std::pair<std::string, Clock::time_point>> sent;
        const Usage before = measure(o_, snapshot());
        const auto start = Clock::now();
        const auto gap = std::chrono::duration_cast<Clock::duration>(Seconds(1.0 / o_.rate));
        for (int i = 0; i < o_.commands; ++i) {
            std::this_thread::sleep_until(start + i * gap);
            const auto at = Clock::now();
            sent.emplace_back(send(pick(random), "cmd"), at);
        }
        waitUntil([&] { return std::all_of(sent.begin(), sent.end(), [&](auto& s) { return answered(s.first).has_value(); }); },
                  answerLimit);
        const Usage after = measure(o_, snapshot());
        std::vector<double> ms;
        for (const auto& [id, at] : sent)
            if (auto got = answered(id)) ms.push_back(std::chrono::duration<double, std::milli>(*got - at).count());
        const double took = seconds(Clock::now() - start);
        std::printf("\ncommands: %d sent at %.0f/s to random devices, %zu answered; round trip median %.1f ms, "
                    "p99 %.1f ms, max %.1f ms; broker CPU %.0f ms over the phase (%.0f s)\n",
                    o_.commands, o_.rate, ms.size(), percentile(ms, 0.5), percentile(ms, 0.99), percentile(ms, 1.0),
                    (after.brokerCpuNs - before.brokerCpuNs) / 1e6, took);
        check(static_cast<int>(ms.size()) == o_.commands,
              fmt::format("{} of {} commands answered", ms.size(), o_.commands));
        std::fflush(stdout);
    }

    void move() {
        const int count = std::min(o_.move, o_.devices);
        std::vector<int> chosen(o_.devices);
        for (int i = 0; i < o_.devices; ++i) chosen[i] = i;
        std::shuffle(chosen.begin(), chosen.end(), std::mt19937(50));
        chosen.resize(count);
        const std::string payload = nlohmann::json{{"projectCode", movedProject},
                                                   {"privateKey", o_.certs + "/" + movedProject + "-private.pem"},
                                                   {"cert", o_.certs + "/" + movedProject + "-certificate.pem"}}
                                        .dump();
        const auto start = Clock::now();
        for (int i : chosen) {
            cloud_->publish(fmt::format("ovracloud/{}/{}/tavik/register-project/request", firstProject,
                                        fleet_.devices[i].asset),
                            payload);
        }
        std::vector<double> moved;  // seconds until the first heartbeat on the new topic
        int answered = 0, succeeded = 0;
        waitUntil(
            [&] {
                std::lock_guard lock(fleet_.m);
                moved.clear();
                answered = succeeded = 0;
                for (int i : chosen) {
                    const Device& d = fleet_.devices[i];
                    if (auto a = fleet_.projectAnswers.find(d.asset); a != fleet_.projectAnswers.end()) {
                        ++answered;
                        succeeded += a->second == 1;
                    }
                    for (std::size_t k = 0; k < d.heartbeats.size(); ++k) {
                        if (d.heartbeats[k] > start && d.heartbeatProjects[k] == movedProject) {
                            moved.push_back(seconds(d.heartbeats[k] - start));
                            break;
                        }
                    }
                }
                return answered == count && static_cast<int>(moved.size()) == count;
            },
            moveLimit);
        {
            std::lock_guard lock(fleet_.m);
            for (int i : chosen) fleet_.devices[i].project = movedProject;
        }
        // The restarted edge-commanders listen on the new project's request topic.
        const auto probes = probeAll("moved", answerLimit);
        int listening = 0;
        for (int i : chosen) listening += probes[i].has_value();
        std::printf("\nmove: %d devices to project %s at once: %d answered (%d succeeded), %zu heartbeating on the "
                    "new topic after median %.1f s, max %.1f s; %d edge-commanders answering there\n",
                    count, movedProject.c_str(), answered, succeeded, moved.size(), percentile(moved, 0.5),
                    percentile(moved, 1.0), listening);
        check(succeeded == count, fmt::format("{} of {} project changes answered with success", succeeded, count));
        check(static_cast<int>(moved.size()) == count,
              fmt::format("{} of {} moved devices heartbeat on the new topic", moved.size(), count));
        check(listening == count, fmt::format("{} of {} moved edge-commanders answer", listening, count));
        std::fflush(stdout);
    }

    // The agents' session lines holding `what` (" lost: ", " restored after ") logged since
    // `from`, as seconds since `from`.
    std::vector<long> sessionLinesSince(Clock::time_point from, const std::string& what) {
        std::vector<long> at;
        const std::time_t from_t = Clock::to_time_t(from);
        for (const auto& dev : fs::directory_iterator(o_.fleet)) {
            std::error_code ec;
            for (const auto& log : fs::directory_iterator(dev.path() / "root" / "device.logs", ec)) {
                std::ifstream in(log.path());
                for (std::string line; std::getline(in, line);) {
                    if (line.find("] Connection to broker ") == std::string::npos || line.find(what) == std::string::npos)
                        continue;
                    std::tm tm{};
                    // "[INFO] 2026/12/16 01:07:56 link.cpp:347: ..." in local time
                    const auto stamp = line.find(' ');
                    if (!strptime(line.c_str() + stamp + 1, "%Y/%m/%d %H:%M:%S", &tm)) continue;
                    tm.tm_isdst = -1;
                    const std::time_t t = std::mktime(&tm);
                    if (t >= from_t) at.push_back(static_cast<long>(t - from_t));
                }
            }
        }
        return at;
    }

    void disruption() {
        // Settle: every device, moved ones included, has heartbeated since the move.
        std::this_thread::sleep_for(heartbeatLimit);
        const auto t0 = Clock::now();
        std::string what = hook(o_, "broker_disrupt");
        while (!what.empty() && what.back() == '\n') what.pop_back();
        const auto t1 = Clock::now();
        disruptFrom_ = t0;
        const auto first = probeAll("back", recoveryLimit);
        std::vector<double> back;
        for (const auto& f : first)
            if (f) back.push_back(seconds(*f - t1));
        // Every session that was lost is back, edge-steward's and the publishers' too (a broker
        // that loses one node of several cuts only the clients on it).
        const int clients = static_cast<int>(sessionLinesSince(t0, " lost: ").size());
        std::vector<long> restored;
        waitUntil(
            [&] {
                restored = sessionLinesSince(t0, " restored after ");
                return static_cast<int>(restored.size()) >= clients;
            },
            t1 + recoveryLimit - Clock::now());
        disruptUntil_ = Clock::now();
        // Every device heartbeats again before the verdict.
        std::this_thread::sleep_for(heartbeatLimit);

        std::printf("\ndisruption: %s (%.1f s)\n", what.c_str(), seconds(t1 - t0));
        const int peak = curve(t0, what, seconds(t1 - t0), restored, first);
        const double last = restored.empty() ? 0 : static_cast<double>(*std::max_element(restored.begin(), restored.end()));
        std::printf("agents reconnected: %zu of the %d of %d clients that lost their connection, the last %.0f s after "
                    "the disruption began; peak %d in one second (%.0f %%); every device answering again %.1f s after "
                    "the broker's return (median %.1f s)\n",
                    restored.size(), clients, agentCount(), last, peak, 100.0 * peak / std::max(clients, 1),
                    percentile(back, 1.0), percentile(back, 0.5));
        check(clients > 0, "the disruption cut no agent's connection");
        check(static_cast<int>(restored.size()) >= clients,
              fmt::format("{} of {} agents logged their reconnection within {} s", restored.size(), clients,
                          std::chrono::duration_cast<std::chrono::seconds>(recoveryLimit).count()));
        // In a small fleet one second can hold a large share by chance alone. The bound is for
        // a broker that comes back: clients of one lost node of several are taken by the next
        // node at their first retry, which comes within a second by design.
        if (clients >= herdMinimum && !oneNodeLost()) {
            check(peak * 100 <= clients * herdPercent,
                  fmt::format("{} of {} clients reconnected in one second (more than {} %)", peak, clients,
                              herdPercent));
        }
        // The last reconnection, by the agents' own whole-second stamps since the disruption
        // began, against the broker's return.
        const double outage = seconds(t1 - t0);
        const double bound = std::max(std::chrono::duration<double>(sessionBoundFloor).count(), outage);
        check(restored.empty() || last <= outage + bound + 1,
              fmt::format("the last session came back {:.0f} s after the disruption began, more than max({} s, the "
                          "outage's {:.1f} s) after the broker's return",
                          last, std::chrono::duration_cast<std::chrono::seconds>(sessionBoundFloor).count(), outage));
        check(static_cast<int>(back.size()) == o_.devices,
              fmt::format("{} of {} edge-commanders answered within {} s of the disruption", back.size(), o_.devices,
                          std::chrono::duration_cast<std::chrono::seconds>(recoveryLimit).count()));
        std::fflush(stdout);
    }

    // The reconnection curve per wall-clock second since t0: the agents' reconnections (from
    // their logs), the broker's accepted connections (its log, where the hook reads it) and the
    // devices answering again. Printed as a table and written to OUT/curve.dat; returns the
    // most reconnections in one second.
    int curve(Clock::time_point t0, const std::string& what, double backAfter, const std::vector<long>& restored,
              const std::vector<std::optional<Clock::time_point>>& first) {
        const long t0s = static_cast<long>(Clock::to_time_t(t0));
        std::vector<long> connects;
        std::istringstream in(hook(o_, "broker_connect_times"));
        for (long t; in >> t;)
            if (t >= t0s) connects.push_back(t - t0s);
        const long span = std::max(restored.empty() ? 0L : *std::max_element(restored.begin(), restored.end()),
                                   static_cast<long>(seconds(disruptUntil_ - t0))) + 2;
        std::vector<int> perSecond(span + 1), brokerPerSecond(span + 1), answering(span + 1);
        for (long s : restored) perSecond[std::min(s, span)]++;
        for (long s : connects) brokerPerSecond[std::min(s, span)]++;
        for (const auto& f : first)
            if (f) answering[std::min(static_cast<long>(Clock::to_time_t(*f)) - t0s, span)]++;
        std::ofstream out(fs::path(o_.out) / "curve.dat");
        out << "# disruption: " << what << "\n# back after: " << backAfter
            << "\n# second since the disruption began, agents' reconnections, broker's new connections, "
               "devices answering again (cumulative)\n";
        std::printf("| second | agents reconnected | broker connections | devices answering again |\n"
                    "|---|---|---|---|\n");
        int cumulative = 0;
        for (long s = 0; s <= span; ++s) {
            cumulative += answering[s];
            out << s << ' ' << perSecond[s] << ' ' << brokerPerSecond[s] << ' ' << cumulative << '\n';
            if (perSecond[s] || brokerPerSecond[s] || answering[s])
                std::printf("| %ld | %d | %d | %d |\n", s, perSecond[s], brokerPerSecond[s], cumulative);
        }
        return *std::max_element(perSecond.begin(), perSecond.end());
    }

    void heartbeatVerdict() {
        const auto devices = snapshot();
        const auto end = Clock::now();
        int late = 0, lateAtLaunch = 0, outageDevices = 0, lostInOutage = 0, stale = 0, oldTopic = 0;
        double worst = 0, worstOutage = 0, worstMove = 0, worstLaunch = 0;
        for (const Device& d : devices) {
            bool hit = false;
            for (std::size_t k = 1; k < d.heartbeats.size(); ++k) {
                const auto gap = d.heartbeats[k] - d.heartbeats[k - 1];
                if (gap <= heartbeatLimit) continue;
                // A moved device's edge-pulse is restarted: its cycle begins again in the new
                // project, once the stand-in service manager has started it.
                if (d.heartbeatProjects[k] != d.heartbeatProjects[k - 1]) {
                    worstMove = std::max(worstMove, seconds(gap));
                    continue;
                }
                // Until every device is up, the host is busy starting hundreds of agents: a
                // simulation's cost, not a device's.
                if (d.heartbeats[k - 1] < upAt_) {
                    ++lateAtLaunch;
                    worstLaunch = std::max(worstLaunch, seconds(gap));
                    continue;
                }
                const bool acrossOutage = d.heartbeats[k] > disruptFrom_ && d.heartbeats[k - 1] < disruptUntil_;
                if (acrossOutage) {
                    hit = true;
                    worstOutage = std::max(worstOutage, seconds(gap));
                    lostInOutage += static_cast<int>(seconds(gap) / seconds(heartbeatPeriod) + 0.5) - 1;
                } else {
                    ++late;
                    worst = std::max(worst, seconds(gap));
                    if (late <= 5)
                        std::printf("late heartbeat: %s %.1f s after the previous one, %.0f s into the run\n",
                                    d.asset.c_str(), seconds(gap), seconds(d.heartbeats[k] - runStart_));
                }
            }
            outageDevices += hit;
            if (d.heartbeats.empty() || end - d.heartbeats.back() > heartbeatLimit) ++stale;
            // Once a moved device heartbeats on the new topic, nothing comes on the old one.
            bool onNew = false;
            for (std::size_t k = 0; k < d.heartbeats.size(); ++k) {
                if (d.heartbeatProjects[k] == movedProject) onNew = true;
                if (onNew && d.heartbeatProjects[k] == firstProject) ++oldTopic;
            }
        }
        std::size_t total = 0;
        for (const Device& d : devices) total += d.heartbeats.size();
        std::printf("\nheartbeats: %zu over %.0f s; %d late or missing outside the disruption (worst gap %.1f s), "
                    "%d devices silent at the end; %d late while the fleet started (longest gap %.1f s); across the "
                    "move the longest gap was %.1f s; across the disruption %d devices lost %d heartbeats (longest "
                    "gap %.1f s)\n",
                    total, seconds(end - runStart_), late, worst, stale, lateAtLaunch, worstLaunch, worstMove,
                    outageDevices, lostInOutage, worstOutage);
        check(late == 0, fmt::format("{} heartbeats late or missing outside the disruption", late));
        check(oldTopic == 0, fmt::format("{} heartbeats on the old project's topic after the move", oldTopic));
        check(stale == 0, fmt::format("{} devices without a heartbeat in the last {} s", stale,
                                      std::chrono::duration_cast<std::chrono::seconds>(heartbeatLimit).count()));
    }

    Options o_;
    Fleet fleet_;
    Cloud* cloud_ = nullptr;
    int sent_ = 0;
    Clock::time_point runStart_ = Clock::now(), upAt_, disruptFrom_, disruptUntil_;
    std::vector<std::string> failures_;
};

int usage() {
    std::fprintf(stderr,
                 "usage: fleet_driver --broker HOST:PORT --fleet DIR --devices N --hooks FILE --broker-dir DIR "
                 "--certs URL --out DIR [--commands N] [--rate PER_SECOND] [--move N] [--idle SECONDS]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    const option longOptions[] = {
        {"broker", required_argument, nullptr, 'b'},   {"fleet", required_argument, nullptr, 'f'},
        {"devices", required_argument, nullptr, 'n'},  {"hooks", required_argument, nullptr, 'h'},
        {"broker-dir", required_argument, nullptr, 'd'}, {"certs", required_argument, nullptr, 'c'},
        {"out", required_argument, nullptr, 'o'},      {"commands", required_argument, nullptr, 'k'},
        {"rate", required_argument, nullptr, 'r'},     {"move", required_argument, nullptr, 'm'},
        {"idle", required_argument, nullptr, 'i'},     {nullptr, 0, nullptr, 0}};
    for (int c; (c = getopt_long(argc, argv, "", longOptions, nullptr)) != -1;) {
        switch (c) {
            case 'b': o.broker = optarg; break;
            case 'f': o.fleet = optarg; break;
            case 'n': o.devices = std::atoi(optarg); break;
            case 'h': o.hooks = optarg; break;
            case 'd': o.brokerDir = optarg; break;
            case 'c': o.certs = optarg; break;
            case 'o': o.out = optarg; break;
            case 'k': o.commands = std::atoi(optarg); break;
            case 'r': o.rate = std::atof(optarg); break;
            case 'm': o.move = std::atoi(optarg); break;
            case 'i': o.idleSeconds = std::atoi(optarg); break;
            default: return usage();
        }
    }
    if (o.broker.empty() || o.fleet.empty() || o.hooks.empty() || o.out.empty() || o.devices <= 0 || o.rate <= 0)
        return usage();
    try {
        return Run(o).main();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fleet_driver: %s\n", e.what());
        return 1;
    }
}
