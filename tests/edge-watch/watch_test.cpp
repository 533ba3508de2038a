// edge-watch from the outside: the real binary against a real mosquitto, with a stand-in
// systemctl (or wmic) that names real processes the test starts as the applications' main
// processes.

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "tests/support/standins.hpp"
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
constexpr const char* appsTopic = "ovracloud/P1/A1/tavik/apps/health";

// A sandbox device with an application root.
struct Device : testsupport::SandboxDevice {
    fs::path apps = dir.path / "app";

    explicit Device(const Broker& broker) {
        fs::create_directories(apps);
        config(fmt::format(R"({{"assetcode":"A1","projectcode":"P1","devicetype":"gw","mqtturl":"127.0.0.1:{}"}})",
                           broker.port()));
    }
    void deploy(const std::string& dirName) const { fs::create_directories(apps / dirName); }
    std::string log() const { return SandboxDevice::log("edge-watch"); }
    // extraBin, when given, comes first on PATH, before the stand-ins.
    Process run(const std::vector<std::string>& args, const testsupport::StandIns& standins,
                const fs::path& extraBin = {}, std::map<std::string, std::optional<std::string>> settings = {}) const {
        auto env = standins.env();
        env.merge(settings);
        if (!extraBin.empty()) env["PATH"] = extraBin.string() + ":" + *env["PATH"];
        env.emplace("OVRA_APP_DIR", apps.string());
        return Process::start(testsupport::binDir() / "edge-watch", args, agentEnv(std::move(env)));
    }
};

struct Sandbox {
    Broker broker{{user, password}};
    CloudClient cloud{broker.url(), user, password};
    Device device{broker};
    testsupport::StandIns standins;
    Sandbox() { cloud.subscribe("ovracloud/#"); }
};

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

std::string record(const char* id, const char* name, int pid) {
    return fmt::format(R"({{"appId":"{}","appName":"{}","cpu":0,"memory":0,"pid":{}}})", id, name, pid);
}

Ordered nextReport(CloudClient& cloud, const Process& watch, const Device& device) {
    const auto msg = cloud.nextOn(appsTopic, 10s);
    EXPECT_TRUE(msg) << watch.err() << device.log();
    return msg ? Ordered::parse(msg->payload) : Ordered();
}

TEST(Watch, ReportsEveryApplicationWithItsProcessFamily) {
    Sandbox sandbox;
    auto& [broker, cloud, device, standins] = sandbox;
    // Each application a parent with a child; lidar's child is busy while its parent waits, so
    // lidar's CPU share shows that children count.
    Process camera = Process::start("sh", {"-c", "sleep 100 & wait"});
    Process lidar = Process::start("sh", {"-c", "while :; do :; done & wait"});
    for (const char* app : {"cam_01_x", "camera_42", "lidar_7", "plain", "radar_3"}) device.deploy(app);
    testsupport::writeFile(device.apps / "vision.zip", "an archive being deployed");
    device.deploy(".deploy-staging/unpacked/vision");  // a deployment being unpacked
    standins.answer(
        "systemctl", "show",
        fmt::format("MainPID=0\n\nMainPID={}\n\nMainPID={}\n\nMainPID=0\n\nMainPID=0\n", camera.pid(), lidar.pid()));

    Process watch = device.run({"-mqtt", "mosq"}, standins);
    Ordered report;
    // The busy child's share may need a cycle to show after its start.
    for (int i = 0; i < 3; ++i) {
        report = nextReport(cloud, watch, device);
        ASSERT_FALSE(report.is_null());
        if (report["data"][2]["cpu"].get<int>() > 0) break;
    }
    ASSERT_EQ(report["data"].size(), 5u) << report.dump();
    const Ordered lidarRecord = report["data"][2];
    report["data"][1]["cpu"] = 0;  // this machine's figures: checked below
    report["data"][1]["memory"] = 0;
    report["data"][2]["cpu"] = 0;
    report["data"][2]["memory"] = 0;
    EXPECT_EQ(report.dump(), R"({"assetCode":"A1","data":[)" + record("01", "cam", -1) + "," +
                                 record("42", "camera", camera.pid()) + "," + record("7", "lidar", lidar.pid()) + "," +
                                 record("", "plain", -1) + "," + record("3", "radar", -1) + "]}");
    for (const auto& r : report["data"]) {
        EXPECT_TRUE(r["cpu"].is_number_integer() && r["memory"].is_number_integer() && r["pid"].is_number_integer());
    }
    EXPECT_TRUE(lidarRecord["cpu"].is_number_integer());
    EXPECT_GE(lidarRecord["cpu"].get<int>(), 1) << lidarRecord.dump();
    EXPECT_LE(lidarRecord["cpu"].get<int>(), 100) << lidarRecord.dump();

    // One call a cycle for all units, in the order of the listing.
    const std::vector<std::string> calls = standins.calls();
    ASSERT_FALSE(calls.empty());
    for (const std::string& call : calls) {
        EXPECT_EQ(call,
                  "systemctl [show] [--property] [MainPID] [--] [cam.service] [camera.service] [lidar.service] "
                  "[plain.service] [radar.service]");
    }
    // "Not found process: " with its trailing blank is what log tools match: kept (docs/compatibility.md).
    EXPECT_GE(count(device.log(), "[EDGE-WATCH] Not found process: \n"), 3u) << device.log();

    // The call failing as a whole: every application without a process.
    standins.answer("systemctl", "show", "", 1);
    cloud.clear();
    ASSERT_TRUE(testsupport::waitFor([&] { return device.log().find("Get pid error") != std::string::npos; }, 5s));
    report = nextReport(cloud, watch, device);
    EXPECT_EQ(report.dump(), R"({"assetCode":"A1","data":[)" + record("01", "cam", -1) + "," +
                                 record("42", "camera", -1) + "," + record("7", "lidar", -1) + "," +
                                 record("", "plain", -1) + "," + record("3", "radar", -1) + "]}");
    EXPECT_NE(device.log().find("[ERROR] "), std::string::npos);
    // "exit status 1" is the error text peers know: kept byte for byte (docs/compatibility.md).
    EXPECT_NE(device.log().find(": [EDGE-WATCH] Get pid error: exit status 1\n"), std::string::npos) << device.log();
    EXPECT_TRUE(watch.running());
}

TEST(Watch, AUnitNameTheServiceManagerRefusesCostsOnlyItsApplication) {
    Sandbox sandbox;
    auto& [broker, cloud, device, standins] = sandbox;
    Process camera = Process::start("sleep", {"100"});
    device.deploy("_x");  // no name: the unit ".service", which systemctl refuses
    device.deploy("camera_42");
    const fs::path bin = device.dir.path / "bin";
    testsupport::writeFile(bin / "systemctl", fmt::format("#!/bin/sh\n"
                                                          "for a in \"$@\"; do [ \"$a\" = .service ] && exit 1; done\n"
                                                          "echo MainPID={}\n",
                                                          camera.pid()));
    fs::permissions(bin / "systemctl", fs::perms::owner_all);

    Process watch = device.run({"-mqtt", "mosq"}, standins, bin);
    Ordered report = nextReport(cloud, watch, device);
    ASSERT_FALSE(report.is_null());
    report["data"][1]["cpu"] = 0;
    report["data"][1]["memory"] = 0;
    EXPECT_EQ(report.dump(), R"({"assetCode":"A1","data":[)" + record("x", "", -1) + "," +
                                 record("42", "camera", camera.pid()) + "]}");
    // "exit status 1" is the error text peers know: kept byte for byte (docs/compatibility.md).
    EXPECT_NE(device.log().find(": [EDGE-WATCH] Get pid error: exit status 1\n"), std::string::npos) << device.log();
}

TEST(Watch, NothingPublishedWithoutApplications) {
    Sandbox sandbox;
    auto& [broker, cloud, device, standins] = sandbox;
    // A file in the application root is no application.
    testsupport::writeFile(device.apps / "vision.zip", "an archive being deployed");
    device.deploy(".deploy-staging/unpacked/vision");  // a deployment being unpacked
    Process watch = device.run({"-mqtt", "mosq"}, standins);
    ASSERT_TRUE(testsupport::waitFor([&] { return count(device.log(), ": [EDGE-WATCH] Not found app.\n") >= 2; }, 8s))
        << watch.err() << device.log();
    EXPECT_FALSE(cloud.nextOn(appsTopic, 100ms));
    EXPECT_TRUE(standins.calls().empty());
    EXPECT_TRUE(watch.running());
}

TEST(Watch, WindowsLookupThroughWmic) {
    Sandbox sandbox;
    auto& [broker, cloud, device, standins] = sandbox;
    Process camera = Process::start("sleep", {"100"});
    device.deploy("camera_42");
    device.deploy("cam_1");
    // "cam" has no process of its own: camera's line, which begins with its name, is not it.
    standins.answer("wmic", "process",
                    fmt::format("\r\nNode,CommandLine,Name,ProcessId\r\n"
                                "PC,python {}/camera_42/main.py,python.exe,{}\r\n",
                                device.apps.string(), camera.pid()));

    Process watch = device.run({"-mqtt", "mosq", "-arch", "win"}, standins);
    Ordered report = nextReport(cloud, watch, device);
    ASSERT_FALSE(report.is_null());
    report["data"][1]["cpu"] = 0;
    report["data"][1]["memory"] = 0;
    EXPECT_EQ(report.dump(), R"({"assetCode":"A1","data":[)" + record("1", "cam", -1) + "," +
                                 record("42", "camera", camera.pid()) + "]}");
    const std::vector<std::string> calls = standins.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "wmic [process] [get] [Name,] [ProcessId,] [CommandLine] [/format:csv]");
    // "Not found process" without a colon on Windows is what log tools match: kept (docs/compatibility.md).
    EXPECT_NE(device.log().find(": [EDGE-WATCH] Not found process\n"), std::string::npos) << device.log();
}

// With reports on change, a quiet application is reported again only after the longest silence;
// its process appearing or being replaced is reported at the next cycle.
TEST(Watch, ReportsOnChangeOnlyWhatMovedOrAfterTheLongestSilence) {
    Sandbox sandbox;
    auto& [broker, cloud, device, standins] = sandbox;
    Process first = Process::start("sleep", {"100"});
    Process second = Process::start("sleep", {"100"});
    device.deploy("camera_42");
    standins.answer("systemctl", "show", "MainPID=0\n");
    constexpr auto silence = 8s;
    Process watch = device.run({"-mqtt", "mosq"}, standins, {},
                               {{"OVRA_APPS_PERIOD", "1"},
                                {"OVRA_REPORT_ON_CHANGE", "1"},
                                {"OVRA_REPORT_MAX_SILENCE", std::to_string(silence.count())}});
    const auto reportOf = [&](std::chrono::milliseconds within) { return cloud.nextOn(appsTopic, within); };
    const auto pidOf = [](const testsupport::Received& msg) {
        return Ordered::parse(msg.payload)["data"][0]["pid"].get<int>();
    };

    const auto start = reportOf(10s);
    ASSERT_TRUE(start) << watch.err() << device.log();
    EXPECT_EQ(pidOf(*start), -1);
    // Nothing changes: several cycles pass without a report, until the longest silence.
    EXPECT_FALSE(reportOf(5s)) << "a report while nothing changed";
    const auto quiet = reportOf(10s);
    ASSERT_TRUE(quiet) << device.log();
    EXPECT_GE(quiet->at - start->at, silence - 500ms);
    EXPECT_EQ(pidOf(*quiet), -1);

    // Each change goes out at the next cycle, well before the silence would end (a cycle of the
    // emulated or instrumented agent takes well under 5 s).
    for (const Process* main : {&first, &second}) {
        standins.answer("systemctl", "show", fmt::format("MainPID={}\n", main->pid()));
        const auto changedAt = std::chrono::system_clock::now();
        const auto changed = reportOf(10s);
        ASSERT_TRUE(changed) << device.log();
        EXPECT_EQ(pidOf(*changed), main->pid());
        EXPECT_LT(changed->at - changedAt, 5s);
    }
    EXPECT_TRUE(watch.running());
}

// What was sent while the broker was away is lost: the first cycle after the session is back
// reports in full, though nothing changed and the longest silence is far off.
TEST(Watch, ReportsOnChangeReportAgainAfterAReconnection) {
    Sandbox sandbox;
    auto& [broker, cloud, device, standins] = sandbox;
    device.deploy("camera_42");
    standins.answer("systemctl", "show", "MainPID=0\n");
    Process watch = device.run({"-mqtt", "mosq"}, standins, {},
                               {{"OVRA_APPS_PERIOD", "1"},
                                {"OVRA_REPORT_ON_CHANGE", "1"},
                                {"OVRA_REPORT_MAX_SILENCE", "3600"}});
    ASSERT_TRUE(cloud.nextOn(appsTopic, 10s)) << watch.err() << device.log();
    EXPECT_FALSE(cloud.nextOn(appsTopic, 2s)) << "a report while nothing changed";

    broker.stop();
    std::this_thread::sleep_for(1s);
    broker.start();
    ASSERT_TRUE(cloud.waitReady(10s));
    cloud.clear();
    // Back within the reconnection pauses after a short outage, then one cycle.
    EXPECT_TRUE(cloud.nextOn(appsTopic, 25s)) << device.log() << broker.log();
    EXPECT_TRUE(watch.running());
}

TEST(Watch, BadReportSettingsStopTheStart) {
    Sandbox sandbox;
    auto& [broker, cloud, device, standins] = sandbox;
    device.deploy("camera_42");
    const struct {
        const char* name;
        const char* value;
        const char* expected;
    } cases[] = {
        {"OVRA_APPS_PERIOD", "0", "expected a whole number of seconds from 1 to 3600"},
        {"OVRA_APPS_PERIOD", "2.5", "expected a whole number of seconds from 1 to 3600"},
        {"OVRA_REPORT_ON_CHANGE", "yes", "expected 0 or 1"},
        {"OVRA_REPORT_MAX_SILENCE", "86401", "expected a whole number of seconds from 1 to 86400"},
    };
    for (const auto& c : cases) {
        Process watch = device.run({"-mqtt", "mosq"}, standins, {}, {{c.name, c.value}});
        EXPECT_EQ(watch.waitExit(10s), 2) << c.name << "=" << c.value;
        EXPECT_EQ(watch.err(), fmt::format("panic: setting {} \"{}\": {}\n", c.name, c.value, c.expected));
    }
    EXPECT_FALSE(cloud.nextOn(appsTopic, 100ms));
}

}  // namespace
