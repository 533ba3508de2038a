// The health cycle and its report: the sample published as the health message (every cycle, or
// on change), the device's addresses told to the back-end when they change, and the full sample
// kept in the inspector file.

#include "health.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "foundation/files.hpp"
#include "foundation/http.hpp"
#include "foundation/paths.hpp"
#include "foundation/publishing.hpp"
#include "foundation/session.hpp"
#include "foundation/settings_table.hpp"
#include "foundation/startup.hpp"

namespace health {

namespace {

const LogTrio& procLog = processLog();

// The back-end must connect and answer within this time, so that it cannot stop the cycle.
constexpr long notifyTimeLimitSeconds = 10;
// Redirects followed by one notification, each only to the back-end's own scheme, host and port.
constexpr int notifyMaxRedirects = 10;
// The inspector directory, when the agent makes it: the inspector file is for every reader.
constexpr mode_t inspectorDirMode = 0755;
// An undelivered notification is tried again after a pause that doubles with each failure.
constexpr std::chrono::seconds notifyFirstPause{2};
constexpr std::chrono::seconds notifyLongestPause{std::chrono::minutes(5)};

// The exit of a cycle that cannot go on: the session is closed first.
Error stopProcess(Session& cli, const Error& e) {
    if (Error closed = cli.close()) return closed;
    return abandonStartup(e);
}

Error writeInspector(const std::string& dir, const std::string& text) {
    struct stat st {};
    // A missing directory gets its mode whatever the umask: made private, then opened to readers.
    if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT && ::mkdir(dir.c_str(), 0700) == 0)
        (void)::chmod(dir.c_str(), inspectorDirMode);
    // Replaced whole every cycle: a reader never sees half a file, and nothing waits for flash.
    return replaceFile(dir + "/data.json", text, 0644);
}

struct NetPair {
    std::string privateIP, publicIP;
    bool operator==(const NetPair&) const = default;
};

// What the cycle carries from one round to the next.
struct CycleState {
    NetPair delivered;  // the texts the back-end has taken
    NetPair tried;      // the texts of the last failed notification
    std::chrono::steady_clock::time_point retryAt{};
    std::chrono::seconds pause{0};  // before the attempt after the next failure; 0 after a success
    bool inspectorFailing = false;  // the last write failed (and was logged)
    Figures published;  // of the last health message sent
    std::optional<NetCounters> previousCounters;  // of the last network sample; none before the first
};

// Sends the addresses until the back-end has them: new texts at once, texts that failed again
// after the pause.
void notifyAddresses(const std::string& assetCode, const NetPair& current, CycleState& state) {
    const auto now = std::chrono::steady_clock::now();
    if (current == state.delivered || (current == state.tried && now < state.retryAt)) return;
    if (sendNetInfo(assetCode, json::Object{{"network", json::Object{{"privateIP", current.privateIP},
                                                                     {"publicIP", current.publicIP}}}})) {
        state.delivered = current;
        state.pause = std::chrono::seconds(0);
        return;
    }
    state.tried = current;
    state.pause = state.pause.count() == 0 ? notifyFirstPause : std::min(state.pause * 2, notifyLongestPause);
    state.retryAt = std::chrono::steady_clock::now() + state.pause;
}

// Nothing else on the device needs the file, so a failed write is logged and the cycle goes on.
// Only the first of a run of failures is logged: a full disk must not fill the log as well.
void keepInspector(const std::string& dir, const std::string& text, CycleState& state) {
    const Error e = writeInspector(dir, text);
    if (e && !state.inspectorFailing) procLog.Error("[HEALTH] Wriet Error: {}\n", e);
    state.inspectorFailing = static_cast<bool>(e);
}

// Every cycle's message, or with reports on change only those the gate lets through.
void publishHealth(Publishing& p, const Sample& s, CycleState& state) {
    if (!p.gate.cadence.onChange) {
        p.sendDataEdgeMqtt("health", healthMessage(s, std::time(nullptr)));
        return;
    }
    Figures now = figuresOf(s);
    const unsigned reconnections = p.session.reconnections();
    const bool changed = p.gate.sent && changedBeyond(state.published, now);
    if (!reportDue(p.gate, changed, reconnections, std::chrono::steady_clock::now())) return;
    if (!p.sendDataEdgeMqtt("health", healthMessage(s, std::time(nullptr)))) return;
    reportSent(p.gate, reconnections, std::chrono::steady_clock::now());
    state.published = std::move(now);
}

// None, or the exit that ends the agent: nothing more of the cycle is done then.
Error reportCycle(Publishing& p, const Arch& archType, const std::string& inspectorDir, CycleState& state) {
    Result<Sample> sampled = sampleAll(archType, state.previousCounters);
    if (!sampled) return std::move(sampled).takeError();
    const Sample& s = *sampled;
    notifyAddresses(p.config.AssetCode, {s.net.inNet, s.net.outNet}, state);
    publishHealth(p, s, state);

    std::string text;
    if (Error e = json::encode(inspectorObject(s, std::time(nullptr)), text)) {
        procLog.Error("[HEALTH] Marshal Error: {} \n", e);
        return stopProcess(p.session, e);
    }
    keepInspector(inspectorDir, text, state);
    return {};
}

// The back-end address for the notification, or the reason there is none.
Error notificationUrl(const std::string& assetCode, std::string& url) {
    std::string base = processSettings().apiUrl;
    if (base.empty())
        return Error(
            fmt::format("{} is not set: the back-end address is needed to report address changes", settingApiUrl));
    while (!base.empty() && base.back() == '/') base.pop_back();
    url = fmt::format("{}/assets/{}/hardware", base, assetCode);
    http::Url parsed;
    return http::parseUrl(url, parsed);
}

}  // namespace

// --- The cycle

std::chrono::seconds pauseFor(std::chrono::seconds period) {
    return std::max(period - cpuWindow, std::chrono::seconds(0));
}

Figures figuresOf(const Sample& s) {
    Figures f;
    if (!s.cpu.records.empty()) {
        f.cpuUsage = s.cpu.records.front().Cpu;
        f.processors = s.cpu.records.front().Total;
    }
    f.memUsed = s.mem.used;
    f.memTotal = s.mem.total;
    f.diskUsed = s.disk.rootUsed;
    f.diskTotal = s.disk.rootTotal;
    f.recvKbps = s.net.recvKbps;
    f.sentKbps = s.net.sentKbps;
    for (std::size_t k = 0; k < s.ports.size(); ++k) {
        const json::Object* port = s.ports[k].object();
        if (!port) continue;
        const auto status = port->find("status");
        if (status != port->end() && status->second == json::Value(1)) f.portsHeld |= 1u << k;
    }
    return f;
}

namespace {

// A use of total moved by usageChangePercent of the total or more.
bool usageMoved(double before, double after, double total) {
    return std::abs(after - before) * 100 >= usageChangePercent * total;
}

bool rateMoved(double before, double after) {
    return std::abs(after - before) >= std::max(rateChangeKbps, rateChangeShare * before);
}

}  // namespace

bool changedBeyond(const Figures& published, const Figures& now) {
    return published.processors != now.processors || published.memTotal != now.memTotal ||
           published.diskTotal != now.diskTotal || published.portsHeld != now.portsHeld ||
           std::abs(now.cpuUsage - published.cpuUsage) >= cpuChangePoints ||
           usageMoved(published.memUsed, now.memUsed, now.memTotal) ||
           usageMoved(published.diskUsed, now.diskUsed, now.diskTotal) ||
           rateMoved(published.recvKbps, now.recvKbps) || rateMoved(published.sentKbps, now.sentKbps);
}

json::Value healthMessage(const Sample& s, std::time_t now) {
    return json::Object{
        {"data", json::Object{{"cpu", s.cpu.report},
                              {"memory", s.mem.report},
                              {"disk", s.disk.report},
                              {"network", s.net.report},
                              {"port", s.ports}}},
        {"timestamp", static_cast<std::int64_t>(now) * 1000},
    };
}

json::Value inspectorObject(const Sample& s, std::time_t now) {
    using healthType::toJson;
    return json::Object{
        {"cpu", toJson(s.cpu.records)},
        {"disk", toJson(s.disk.records)},
        {"memory", toJson(s.mem.records)},
        {"network", toJson(s.net.records)},
        {"process", toJson(s.procs)},
        {"serial", s.serial ? toJson(*s.serial) : json::Value()},
        {"time", static_cast<std::int64_t>(now)},
        {"totalUsedDisk", s.disk.totalUsedDisk},
    };
}

bool sendNetInfo(const std::string& assetCode, const json::Value& input) {
    // The HTTP library stays loaded for the notification's requests and redirects only: the
    // agent may not need it again for days.
    const http::Use httpLibrary;
    http::Request request{"PUT", {}, {"Content-Type: application/json"}, {}};
    Error err = json::encode(input, request.body);
    if (!err) err = notificationUrl(assetCode, request.url);
    if (err) {
        procLog.Error("[HTTP] Http not connected. : {}\n", err);
        return false;
    }
    http::Options options;
    // A back-end that never answers must not hold up the health messages.
    options.connectTimeoutSeconds = notifyTimeLimitSeconds;
    options.timeoutSeconds = notifyTimeLimitSeconds;
    http::Response response;
    for (int redirects = 0;; ++redirects) {
        if (Error e = http::perform(request, options, response)) {
            procLog.Error("[HTTP] Http API Call Failed: {}\n", http::loggable(e.msg));
            return false;
        }
        // 307 and 308 ask for the same request elsewhere, which must still be the back-end.
        const bool repeat = response.code == 307 || response.code == 308;
        if (!repeat || response.location.empty() || redirects == notifyMaxRedirects) break;
        if (http::origin(response.location) != http::origin(request.url)) {
            procLog.Error("[HTTP] Http API Call Failed: {}\n",
                          Error(fmt::format("Put \"{}\": redirect to another host refused: {}",
                                            http::loggableUrl(request.url), http::loggableUrl(response.location))));
            return false;
        }
        request.url = response.location;
    }
    // Other redirects would turn the PUT into a GET, which does not deliver the addresses.
    if (response.code >= 300) {
        procLog.Error("[HTTP] API Call Error: {}\n", Error("Fail api call."));
        // The body was read whole, so its read reports no error.
        procLog.Error("[HTTP]Error: [{}] {} \n", response.code, Error());
        return false;
    }
    return true;
}

Error RunBody(const AgentProfile& profile, const std::string& mqttType, const Arch& archType,
              const std::string& rootPath) {
    procLog.Info("[HEALTH] read config file: {} \n", configPath(rootPath));
    // The period (OVRA_HEALTH_PERIOD) is the one-second CPU measurement and a pause of the rest.
    const ReportSetting setting{.periodName = settingHealthPeriod, .changes = true, .pause = pauseFor};
    const std::string inspectorDir = inspectorPath(archType);
    CycleState state;
    return runPublishing(profile, procLog, mqttType, rootPath, setting,
                         [&](Publishing& p) { return reportCycle(p, archType, inspectorDir, state); });
}

}  // namespace health
