// Command round trip of edge-commander on loopback: the cloud publishes a "bash" command `true`
// and waits for its answer. Prints the latency of commands sent one at a time (median, 90th and
// 99th percentile), the throughput of commands sent back to back with the answers counted, and
// the agent's private memory after each batch.
//
//   commander_roundtrip [SINGLE] [BATCH] [BATCHES]   (defaults 500 2000 3)
//
// With OVRA_MQTT_PERSISTENT=1 in its environment the agent keeps a persistent session (and its
// journal) and the commands go out at QoS 1.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include <fmt/format.h>

#include "tests/support/support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Broker;
using testsupport::CloudClient;
using testsupport::Process;

namespace {

const std::string requestTopic = "ovracloud/P/A1/tavik/control/request";
const std::string responseTopic = "ovracloud/P/A1/tavik/control/response";

std::string command(int id) {
    return fmt::format(R"({{"cmdType":"bash","cmdInfo":{{"cmd":"true"}},"requestId":"q{}"}})", id);
}

// A field of /proc/PID/smaps_rollup in kB.
long rollup(pid_t pid, const std::string& field) {
    std::ifstream in(fmt::format("/proc/{}/smaps_rollup", pid));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int single = argc > 1 ? std::atoi(argv[1]) : 500;
    const int batch = argc > 2 ? std::atoi(argv[2]) : 2000;
    const int batches = argc > 3 ? std::atoi(argv[3]) : 3;

    Broker broker;
    CloudClient cloud(broker.url());
    cloud.subscribe(responseTopic, 0);
    testsupport::TempDir dir;
    const fs::path root = dir.path / "root";
    fs::create_directories(root / "device.logs");
    testsupport::writeFile(root / "device.config/config.json",
                           fmt::format(R"({{"assetcode":"A1","projectcode":"P","mqtturl":"127.0.0.1:{}"}})",
                                       broker.port()));
    Process agent = Process::start(testsupport::binDir() / "edge-commander", {"-mqtt", "mosq", "-arch", "arm"},
                                   {{"OVRA_ROOT", root.string()}, {"OVRA_APP_DIR", (dir.path / "apps").string()}});
    const char* persistent = std::getenv("OVRA_MQTT_PERSISTENT");
    const int qos = persistent && std::string(persistent) == "1" ? 1 : 0;
    if (!broker.waitSubscribed(requestTopic, 1, 10s, qos)) {
        std::fprintf(stderr, "edge-commander did not subscribe\n%s", agent.err().c_str());
        return 1;
    }

    std::vector<double> latencies;
    int id = 0;
    for (int i = 0; i < single; ++i) {
        const auto start = Clock::now();
        cloud.publish(requestTopic, command(++id), qos);
        if (!cloud.nextOn(responseTopic, 10s)) {
            std::fprintf(stderr, "command %d was not answered\n", id);
            return 1;
        }
        latencies.push_back(ms(Clock::now() - start));
    }
    std::sort(latencies.begin(), latencies.end());
    auto pct = [&](double p) { return latencies[static_cast<std::size_t>(p * (latencies.size() - 1))]; };
    std::printf("one at a time: %d commands, round trip median %.2f ms, p90 %.2f ms, p99 %.2f ms\n", single,
                pct(0.5), pct(0.9), pct(0.99));
    std::printf("private memory after them: %ld kB (Private_Dirty)\n", rollup(agent.pid(), "Private_Dirty"));

    for (int b = 1; b <= batches; ++b) {
        const int first = id + 1;
        const auto start = Clock::now();
        for (int i = 0; i < batch; ++i) cloud.publish(requestTopic, command(++id), qos);
        std::set<std::string> answered;
        while (static_cast<int>(answered.size()) < batch) {
            auto msg = cloud.nextOn(responseTopic, 10s);
            if (!msg) break;
            const auto at = msg->payload.find("\"requestId\":\"q");
            answered.insert(msg->payload.substr(at + 14, msg->payload.find('"', at + 14) - at - 14));
        }
        const double elapsed = ms(Clock::now() - start);
        std::printf("batch %d: %d commands (q%d..q%d) back to back, %zu answered in %.0f ms: %.0f commands/s; "
                    "private memory %ld kB\n",
                    b, batch, first, id, answered.size(), elapsed, answered.size() * 1000.0 / elapsed,
                    rollup(agent.pid(), "Private_Dirty"));
    }
    agent.signal(SIGINT);
    agent.waitExit(5s);
    return 0;
}
