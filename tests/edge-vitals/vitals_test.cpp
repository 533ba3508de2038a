// edge-vitals from the outside: the real binary against a real mosquitto, with a real HTTP
// server on loopback as the back-end. Figures of this machine are checked for shape only.

#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/http_server.hpp"
#include "tests/support/support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Broker;
using testsupport::CloudClient;
using testsupport::Process;
using Ordered = nlohmann::ordered_json;

namespace {

constexpr const char* user = testsupport::deviceUser;
constexpr const char* password = testsupport::devicePassword;
constexpr const char* healthTopic = "ovracloud/P1/A1/tavik/health";

// A sandbox device, and the place of the inspector directory (created by the agent).
struct Device : testsupport::SandboxDevice {
    fs::path inspector = dir.path / "inspector";

    explicit Device(const Broker& broker) {
        config(fmt::format(R"({{"assetcode":"A1","projectcode":"P1","mqtturl":"127.0.0.1:{}"}})", broker.port()));
    }
    std::string log() const { return SandboxDevice::log("edge-vitals"); }
    std::string inspectorText() const { return testsupport::readFile(inspector / "data.json"); }
    // Started under this umask (octal), when set: the agent inherits it, also through the
    // emulator of a cross build.
    std::optional<std::string> umask;

    Process run(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) const {
        env.emplace("OVRA_INSPECTOR_DIR", inspector.string());
        env.emplace("OVRA_API_URL", std::nullopt);
        const fs::path exe = testsupport::binDir() / "edge-vitals";
        if (!umask) return Process::start(exe, args, agentEnv(std::move(env)));
        const mode_t before = ::umask(static_cast<mode_t>(std::stoi(*umask, nullptr, 8)));
        Process p = Process::start(exe, args, agentEnv(std::move(env)));
        ::umask(before);
        return p;
    }
};

struct PlainSetup {
    Broker broker{{user, password}};
    CloudClient cloud{broker.url(), user, password};
    Device device{broker};
    PlainSetup() { cloud.subscribe("ovracloud/#"); }
};

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The health message with every format fixed; the figures themselves are this machine's.
void expectHealthShape(const std::string& payload, bool firstSample) {
    const std::string rate = firstSample ? R"(0\.0000)" : R"(\d+\.\d{4})";
    // Figures as texts, "total" as processors times 100, timestamps ending in 000: the cloud's (docs/compatibility.md).
    const std::regex shape(R"(\{"data":\{"cpu":\{"total":"[1-9]\d*00","usage":"\d{1,3}\.\d{4}"\},)"
                           R"("disk":\{"total":"\d+","usage":"\d+"\},"memory":\{"total":"\d+","usage":"\d+"\},)"
                           R"("network":\{"downlink":")" +
                           rate + R"(","uplink":")" + rate +
                           R"("\},"port":\[\{"code":"1","status":[01]\},\{"code":"2","status":[01]\},)"
                           R"(\{"code":"3","status":[01]\},\{"code":"4","status":[01]\}\]\},"timestamp":\d+000\})");
    EXPECT_TRUE(std::regex_match(payload, shape)) << payload;
}

std::int64_t timestampOf(const std::string& payload) {
    return Ordered::parse(payload)["timestamp"].get<std::int64_t>();
}

std::vector<std::string> keysOf(const Ordered& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

using Keys = std::vector<std::string>;

// Every record of a list has the members of its type in field order and a valid time.
void expectRecords(const Ordered& list, const Keys& fields, const char* name) {
    ASSERT_TRUE(list.is_array()) << name;
    static const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d))");
    for (const auto& record : list) {
        EXPECT_EQ(keysOf(record), fields) << name << ": " << record.dump();
        const std::string t = record["Time"].get<std::string>();
        EXPECT_TRUE(std::regex_match(t, time)) << name << ": " << t;
        if (t.find('.') != std::string::npos) {
            EXPECT_NE(t[t.find_first_of("Z+-", 20) - 1], '0') << "no trailing zeros: " << t;
        }
    }
}

TEST(Vitals, PublishesHealthNotifiesOnceAndKeepsTheInspectorFile) {
    PlainSetup setup;
    auto& [broker, cloud, device] = setup;
    testsupport::HttpServer backend;
    backend.route("/assets/A1/hardware", [](const testsupport::HttpRequest&) {
        return testsupport::HttpReply{200, "OK", {{"Content-Type", "application/json"}}, "{}"};
    });
    // A process busy enough to be listed among the processes.
    Process busy = Process::start("sh", {"-c", "while :; do :; done"});

    Process vitals = device.run({"-mqtt", "mosq", "-arch", "arm"}, {{"OVRA_API_URL", backend.url()}});
    const auto first = cloud.next(10s);
    ASSERT_TRUE(first) << vitals.err() << device.log();
    EXPECT_EQ(first->topic, healthTopic);
    expectHealthShape(first->payload, true);
    const std::int64_t t1 = timestampOf(first->payload);
    const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(first->at.time_since_epoch()).count();
    EXPECT_LE(std::abs(wall - t1), 2000);

    // The notification went out before the first message.
    const auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "PUT");
    EXPECT_EQ(requests[0].target, "/assets/A1/hardware");
    EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
    const Ordered body = Ordered::parse(requests[0].body);
    EXPECT_EQ(keysOf(body), Keys{"network"});
    EXPECT_EQ(keysOf(body["network"]), (Keys{"privateIP", "publicIP"}));
    for (const char* key : {"privateIP", "publicIP"}) {
        const std::string text = body["network"][key].get<std::string>();
        if (!text.empty()) {
            EXPECT_TRUE(text.starts_with(" ") && text.ends_with("  ")) << text;
            EXPECT_EQ(text.find("docker"), std::string::npos) << text;
        }
    }

    const auto second = cloud.next(5s);
    ASSERT_TRUE(second) << device.log();
    expectHealthShape(second->payload, false);
    EXPECT_GE(timestampOf(second->payload) - t1, 2000);
    EXPECT_GE(second->at - first->at, 1900ms);
    EXPECT_EQ(backend.requests().size(), 1u) << "unchanged addresses are not sent again";

    const std::string text = device.inspectorText();
    const Ordered inspector = Ordered::parse(text);
    // The inspector file keeps the old records' member names, read by tools on devices (docs/compatibility.md).
    EXPECT_EQ(keysOf(inspector),
              (Keys{"cpu", "disk", "memory", "network", "process", "serial", "time", "totalUsedDisk"}));
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(fs::status(device.inspector / "data.json").permissions() & fs::perms::all, fs::perms(0644));
    EXPECT_LE(std::abs(inspector["time"].get<std::int64_t>() - std::time(nullptr)), 5);
    EXPECT_TRUE(inspector["totalUsedDisk"].is_number());

    expectRecords(inspector["cpu"], {"Cpu", "Total", "Time"}, "cpu");
    ASSERT_EQ(inspector["cpu"].size(), 1u);
    EXPECT_EQ(inspector["cpu"][0]["Total"].get<int>() * 100,
              std::stoi(Ordered::parse(second->payload)["data"]["cpu"]["total"].template get<std::string>()));
    expectRecords(inspector["memory"], {"Mem", "Total", "Time"}, "memory");
    EXPECT_TRUE(std::regex_match(inspector["memory"][0]["Total"].get<std::string>(), std::regex(R"(\d+\.\d{5})")));

    expectRecords(inspector["disk"], {"Name", "Totalsize", "Used", "UsedPercent", "Mountpoint", "Time"}, "disk");
    double previous = 1e300;
    for (const auto& d : inspector["disk"]) {
        EXPECT_EQ(d["Mountpoint"].get<std::string>().find("var/lib"), std::string::npos);
        EXPECT_LE(d["Used"].get<double>(), previous) << "sorted by use, largest first";
        EXPECT_GE(d["Used"].get<double>(), 0.000001);
        previous = d["Used"].get<double>();
        EXPECT_TRUE(std::regex_match(d["UsedPercent"].get<std::string>(), std::regex(R"(\d+\.\d\d)")));
        EXPECT_TRUE(std::regex_match(d["Totalsize"].get<std::string>(), std::regex(R"(\d+(\.\d)? [kMGTPE]?B)")));
    }

    expectRecords(inspector["network"], {"Index", "Name", "Address", "Mtu", "HardwareAddr", "Time"}, "network");
    for (const auto& n : inspector["network"])
        EXPECT_EQ(n["Name"].get<std::string>().find("docker"), std::string::npos);

    expectRecords(inspector["process"], {"Id", "Cpu", "Memory", "Context", "Time"}, "process");
    bool busyListed = false;
    int lastId = 0;
    for (const auto& p : inspector["process"]) {
        const int id = std::stoi(p["Id"].get<std::string>());
        EXPECT_GT(id, lastId) << "ascending process ids";
        lastId = id;
        if (id == busy.pid()) {
            busyListed = true;
            EXPECT_EQ(p["Context"], "sh");
            EXPECT_GT(p["Cpu"].get<double>(), 0);
        }
    }
    EXPECT_TRUE(busyListed) << text;
    expectRecords(inspector["serial"], {"Index", "Uart", "Port", "Irq", "Tx", "Rx", "Time"}, "serial");

    const std::string log = device.log();
    // "read config file: PATH " keeps its trailing blank: log tools match it (docs/compatibility.md).
    EXPECT_NE(log.find(": [HEALTH] read config file: " + (device.root / "device.config/config.json").string() + " \n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
    // "fenwright-client-health-ASSET" is the identifier AWS IoT policies allow (docs/compatibility.md).
    EXPECT_NE(broker.log().find("as fenwright-client-health-A1"), std::string::npos) << broker.log();
    EXPECT_TRUE(vitals.running());
}

// A back-end that refuses the first notifications and takes a later one; it records when each came.
struct FlakyBackend {
    testsupport::HttpServer server;
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> arrivals;

    explicit FlakyBackend(std::size_t refusals) {
        server.route("/assets/A1/hardware", [this, refusals](const testsupport::HttpRequest&) {
            std::lock_guard lock(mutex);
            arrivals.push_back(std::chrono::steady_clock::now());
            if (arrivals.size() <= refusals) return testsupport::HttpReply{404, "Not Found"};
            return testsupport::HttpReply{200, "OK", {{"Content-Type", "application/json"}}, "{}"};
        });
    }
    std::vector<std::chrono::steady_clock::time_point> times() {
        std::lock_guard lock(mutex);
        return arrivals;
    }
};

// Whether the process maps the HTTP client library (the emulator's maps hold the guest's files).
bool mapsCurl(pid_t pid) {
    return testsupport::readFile(fmt::format("/proc/{}/maps", pid)).find("libcurl.so.4") != std::string::npos;
}

TEST(Vitals, HttpLibraryIsUnloadedOnceTheNotificationIsTaken) {
    PlainSetup setup;
    auto& [broker, cloud, device] = setup;
    testsupport::HttpServer backend;
    std::atomic<pid_t> agent{0};
    std::atomic<int> loadedWhileSending{-1};
    backend.route("/assets/A1/hardware", [&](const testsupport::HttpRequest&) {
        // The agent waits for this answer with the library loaded.
        testsupport::waitFor([&] { return agent != 0; }, 10s);
        if (agent != 0) loadedWhileSending = mapsCurl(agent) ? 1 : 0;
        return testsupport::HttpReply{200, "OK", {}, "{}"};
    });
    Process vitals = device.run({"-mqtt", "mosq"}, {{"OVRA_API_URL", backend.url()}});
    agent = vitals.pid();
    ASSERT_TRUE(cloud.nextOn(healthTopic, 20s)) << vitals.err() << device.log();
    ASSERT_EQ(backend.requests().size(), 1u) << device.log();
    EXPECT_EQ(loadedWhileSending, 1);
    EXPECT_FALSE(mapsCurl(vitals.pid()));
    // Still unloaded a cycle later, with nothing more to report.
    ASSERT_TRUE(cloud.nextOn(healthTopic, 10s)) << device.log();
    EXPECT_FALSE(mapsCurl(vitals.pid()));
    EXPECT_EQ(backend.requests().size(), 1u);
    EXPECT_TRUE(vitals.running());
}

TEST(Vitals, RefusedNotificationIsRetriedWithGrowingPausesUntilTaken) {
    PlainSetup setup;
    auto& [broker, cloud, device] = setup;
    FlakyBackend backend(2);

    // The Windows layout also leaves the serial list out of the inspector file.
    Process vitals = device.run({"-mqtt", "mosq", "-arch", "win"}, {{"OVRA_API_URL", backend.server.url() + "/"}});
    ASSERT_TRUE(cloud.nextOn(healthTopic, 10s)) << vitals.err() << device.log();
    // Tried after 2 s, then after 4 s more, when the back-end takes it.
    ASSERT_TRUE(testsupport::waitFor([&] { return backend.times().size() == 3; }, 30s)) << device.log();
    const auto times = backend.times();
    EXPECT_GE(times[1] - times[0], 2s);
    EXPECT_GE(times[2] - times[1], 4s);
    const auto requests = backend.server.requests();
    EXPECT_EQ(requests[2].body, requests[0].body);

    // Taken: the same texts are not sent again.
    ASSERT_TRUE(cloud.nextOn(healthTopic, 5s)) << device.log();
    ASSERT_TRUE(cloud.nextOn(healthTopic, 5s)) << device.log();
    EXPECT_EQ(backend.times().size(), 3u);
    const std::string log = device.log();
    // "Fail api call." and "[HTTP]Error: [N] <nil> " are what log tools match, blanks and all (docs/compatibility.md).
    EXPECT_EQ(count(log, ": [HTTP] API Call Error: Fail api call.\n"), 2u) << log;
    EXPECT_EQ(count(log, ": [HTTP]Error: [404] <nil> \n"), 2u) << log;
    EXPECT_NE(device.inspectorText().find(R"("serial":null,)"), std::string::npos);
    EXPECT_TRUE(vitals.running());
}

// Resident memory of a process in KiB, from /proc/<pid>/status.
long residentKiB(pid_t pid) {
    const std::string status = testsupport::readFile(fmt::format("/proc/{}/status", pid));
    const auto at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

TEST(Vitals, EndlessBackendReplyIsCutAndTriedAgain) {
    PlainSetup setup;
    auto& [broker, cloud, device] = setup;
    testsupport::HttpServer backend;
    backend.route("/assets/A1/hardware", [](const testsupport::HttpRequest&) {
        testsupport::HttpReply reply{200, "OK"};
        reply.stream = [](std::string& piece) {
            piece.assign(64 * 1024, 'x');
            return true;
        };
        return reply;
    });
    Process vitals = device.run({"-mqtt", "mosq"}, {{"OVRA_API_URL", backend.url()}});
    ASSERT_TRUE(cloud.nextOn(healthTopic, 10s)) << vitals.err() << device.log();
    ASSERT_TRUE(testsupport::waitFor([&] { return backend.requests().size() >= 2; }, 15s)) << device.log();
    ASSERT_TRUE(cloud.nextOn(healthTopic, 5s)) << device.log();
    // The reply is read no further than 64 KiB, so the agent stays small.
    EXPECT_LT(residentKiB(vitals.pid()), 64 * 1024);
    // `Put "URL": …` is the transport error form log tools know: kept (docs/compatibility.md).
    EXPECT_GE(count(device.log(), ": [HTTP] Http API Call Failed: Put \"" + backend.url("/assets/A1/hardware") +
                                      "\": reply body larger than 65536 bytes\n"),
              1u)
        << device.log();
}

TEST(Vitals, RedirectsRepeatThePutOnlyBy307And308) {
    const struct {
        int status;
        bool elsewhere;  // to another port of this host: another server, not the back-end
        bool repeated;   // the notification reaches the new address and is taken
    } cases[] = {{307, false, true}, {308, false, true}, {303, false, false}, {307, true, false}, {308, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}{}", c.status, c.elsewhere ? " elsewhere" : ""));
        PlainSetup setup;
        auto& [broker, cloud, device] = setup;
        testsupport::HttpServer backend, other;
        const std::string moved = (c.elsewhere ? other : backend).url("/moved");
        backend.route("/assets/A1/hardware", [&](const testsupport::HttpRequest&) {
            return testsupport::HttpReply{c.status, "Redirect", {{"Location", moved}}};
        });
        for (testsupport::HttpServer* server : {&backend, &other})
            server->route("/moved", [](const testsupport::HttpRequest&) { return testsupport::HttpReply{200, "OK"}; });
        Process vitals = device.run({"-mqtt", "mosq"}, {{"OVRA_API_URL", backend.url()}});
        ASSERT_TRUE(cloud.nextOn(healthTopic, 10s)) << vitals.err() << device.log();
        // Past the first pause: a notification not taken has been tried again by now.
        ASSERT_TRUE(cloud.nextOn(healthTopic, 5s)) << device.log();
        ASSERT_TRUE(cloud.nextOn(healthTopic, 5s)) << device.log();

        std::vector<std::string> seen;
        for (const auto& r : backend.requests()) seen.push_back(r.method + " " + r.path);
        const std::string log = device.log();
        if (c.repeated) {
            EXPECT_EQ(seen, (std::vector<std::string>{"PUT /assets/A1/hardware", "PUT /moved"}));
            EXPECT_EQ(backend.requests()[1].body, backend.requests()[0].body);
            EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
        } else if (c.elsewhere) {
            // The addresses go to the back-end only: refused, logged and tried again.
            EXPECT_GE(seen.size(), 2u);
            for (const std::string& s : seen) EXPECT_EQ(s, "PUT /assets/A1/hardware");
            EXPECT_TRUE(other.requests().empty());
            // `Put "URL": …` is the transport error form log tools know: kept (docs/compatibility.md).
            EXPECT_GE(count(log, fmt::format(": [HTTP] Http API Call Failed: Put \"{}\": redirect to another host "
                                             "refused: {}\n",
                                             backend.url("/assets/A1/hardware"), moved)),
                      2u)
                << log;
        } else {
            // A PUT cannot be delivered by a GET: not taken, logged and tried again; nothing at /moved.
            EXPECT_GE(seen.size(), 2u);
            for (const std::string& s : seen) EXPECT_EQ(s, "PUT /assets/A1/hardware");
            // "[HTTP]Error: [N] <nil> " is what log tools match, blanks and all (docs/compatibility.md).
            EXPECT_GE(count(log, fmt::format(": [HTTP]Error: [{}] <nil> \n", c.status)), 2u) << log;
        }
    }
}

TEST(Vitals, WithoutBackendAddressTheCycleGoesOn) {
    PlainSetup setup;
    auto& [broker, cloud, device] = setup;
    Process vitals = device.run({"-mqtt", "mosq"});
    ASSERT_TRUE(cloud.nextOn(healthTopic, 10s)) << vitals.err() << device.log();
    ASSERT_TRUE(cloud.nextOn(healthTopic, 5s)) << device.log();
    // Tried again after a pause, as any notification that did not reach the back-end.
    // "Http not connected. : " with its blank before the colon is what log tools match (docs/compatibility.md).
    EXPECT_GE(count(device.log(), ": [HTTP] Http not connected. : OVRA_API_URL is not set"), 1u) << device.log();
}

// Accepts connections (in the kernel's backlog) but never answers.
struct SilentServer {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int port = 0;
    SilentServer() {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("silent server");
        port = ntohs(addr.sin_port);
    }
    ~SilentServer() { ::close(fd); }
};

TEST(Vitals, SilentBackendDelaysOnlyTheCyclesThatTry) {
    PlainSetup setup;
    auto& [broker, cloud, device] = setup;
    SilentServer backend;
    Process vitals =
        device.run({"-mqtt", "mosq"}, {{"OVRA_API_URL", fmt::format("http://127.0.0.1:{}", backend.port)}});
    // One second of sampling, then about 10 s until the notification is given up.
    const auto started = std::chrono::steady_clock::now();
    // Without the limit no message would come at all; the margin is for a loaded machine.
    const auto first = cloud.nextOn(healthTopic, 25s);
    ASSERT_TRUE(first) << vitals.err() << device.log();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 18s);
    EXPECT_EQ(count(device.log(), ": [HTTP] Http API Call Failed: Put \"http://127.0.0.1:"), 1u) << device.log();
    // The next try, 2 s later, is given up in the same time, and the messages go on.
    const auto second = cloud.nextOn(healthTopic, 25s);
    ASSERT_TRUE(second) << device.log();
    EXPECT_TRUE(cloud.nextOn(healthTopic, 25s)) << device.log();
    EXPECT_GE(count(device.log(), ": [HTTP] Http API Call Failed: Put \"http://127.0.0.1:"), 2u) << device.log();
}

TEST(Vitals, InspectorModesHoldWhateverTheUmask) {
    for (const char* umask : {"000", "077"}) {
        SCOPED_TRACE(umask);
        PlainSetup setup;
        auto& [broker, cloud, device] = setup;
        device.umask = umask;
        Process vitals = device.run({"-mqtt", "mosq"});
        ASSERT_TRUE(cloud.nextOn(healthTopic, 10s)) << vitals.err() << device.log();
        ASSERT_TRUE(testsupport::waitFor([&] { return fs::exists(device.inspector / "data.json"); }, 10s));
        EXPECT_EQ(fs::status(device.inspector).permissions() & fs::perms::all, fs::perms(0755));
        EXPECT_EQ(fs::status(device.inspector / "data.json").permissions() & fs::perms::all, fs::perms(0644));
    }
}

TEST(Vitals, FailedInspectorWriteIsLoggedAndTheCycleGoesOn) {
    PlainSetup setup;
    auto& [broker, cloud, device] = setup;
    const fs::path inspector = device.dir.path / "missing/inspector";
    Process vitals = device.run({"-mqtt", "mosq"}, {{"OVRA_INSPECTOR_DIR", inspector.string()}});
    // No parent directories are made, so every write fails; the messages go on.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(cloud.nextOn(healthTopic, 10s)) << i << vitals.err() << device.log();
    EXPECT_FALSE(fs::exists(device.dir.path / "missing"));
    // Logged once while it keeps failing.
    const std::string expected = "open " + (inspector / "data.json").string();
    // "Wriet" is what alert rules match: kept byte for byte (docs/compatibility.md).
    EXPECT_EQ(count(device.log(), ": [HEALTH] Wriet Error: " + expected), 1u) << device.log();

    // Once the parent is there, the next cycle makes the directory and writes the file.
    fs::create_directory(device.dir.path / "missing");
    EXPECT_TRUE(testsupport::waitFor([&] { return fs::exists(inspector / "data.json"); }, 10s));
    EXPECT_TRUE(vitals.running());
}

// Sends bytes to itself over a TCP connection on loopback, so that the machine's byte counters
// (and the network rates of the health message) jump at once.
void loopbackBurst(std::size_t bytes) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const int sender = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(sender, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const int receiver = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(receiver, 0);
    std::thread drain([receiver] {
        std::vector<char> buffer(1 << 16);
        while (::read(receiver, buffer.data(), buffer.size()) > 0) {
        }
    });
    const std::vector<char> chunk(1 << 16, 'x');
    for (std::size_t sent = 0; sent < bytes;) {
        const ssize_t n = ::write(sender, chunk.data(), std::min(chunk.size(), bytes - sent));
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::close(sender);
    drain.join();
    ::close(receiver);
    ::close(listener);
}

// With reports on change and a silence longer than the test, a report goes out when a figure
// jumps: here the received-bytes rate, from a burst on loopback.
TEST(Vitals, ReportsOnChangeGoOutWhenAFigureJumps) {
    PlainSetup setup;
    auto& [broker, cloud, device] = setup;
    Process vitals = device.run(
        {"-mqtt", "mosq"},
        {{"OVRA_HEALTH_PERIOD", "1"}, {"OVRA_REPORT_ON_CHANGE", "1"}, {"OVRA_REPORT_MAX_SILENCE", "3600"}});
    const auto first = cloud.nextOn(healthTopic, 10s);
    ASSERT_TRUE(first) << vitals.err() << device.log();
    expectHealthShape(first->payload, true);
    // A couple of cycles, so that the rates are measured between two samples.
    std::this_thread::sleep_for(2500ms);
    cloud.clear();

    loopbackBurst(64u << 20);  // 537 Mbit: at least 20 Mbit/s in a cycle, however it falls
    const auto uplinkOf = [](const testsupport::Received& msg) {
        return std::stod(Ordered::parse(msg.payload)["data"]["network"]["uplink"].get<std::string>());
    };
    bool seen = false;
    while (!seen) {
        const auto msg = cloud.nextOn(healthTopic, 10s);
        if (!msg) break;
        expectHealthShape(msg->payload, false);
        // "uplink" is what the device received, in kbit/s, as the cloud's dashboards read it (docs/compatibility.md).
        seen = uplinkOf(*msg) >= 20000;  // kbit/s
    }
    EXPECT_TRUE(seen) << "no report of the burst; " << device.log();
    EXPECT_TRUE(vitals.running());
}

TEST(Vitals, BadReportSettingsStopTheStart) {
    PlainSetup setup;
    auto& [broker, cloud, device] = setup;
    const struct {
        const char* name;
        const char* value;
        const char* expected;
    } cases[] = {
        {"OVRA_HEALTH_PERIOD", "0", "expected a whole number of seconds from 1 to 3600"},
        {"OVRA_HEALTH_PERIOD", "2 ", "expected a whole number of seconds from 1 to 3600"},
        {"OVRA_REPORT_ON_CHANGE", "on", "expected 0 or 1"},
        {"OVRA_REPORT_MAX_SILENCE", "0", "expected a whole number of seconds from 1 to 86400"},
        {"OVRA_PROFILE", "METERED", "expected metered or nothing"},
    };
    for (const auto& c : cases) {
        Process vitals = device.run({"-mqtt", "mosq"}, {{c.name, c.value}});
        EXPECT_EQ(vitals.waitExit(10s), 2) << c.name << "=" << c.value;
        // "panic: " before the reason is what journal watchers look for: kept (docs/compatibility.md).
        EXPECT_EQ(vitals.err(), fmt::format("panic: setting {} \"{}\": {}\n", c.name, c.value, c.expected));
    }
    EXPECT_FALSE(cloud.nextOn(healthTopic, 100ms));
}

}  // namespace
