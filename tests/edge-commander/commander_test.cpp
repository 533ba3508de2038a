// edge-commander from the outside: the real binary, a real mosquitto playing the cloud's
// broker, stand-ins for the service manager and reboot, a loopback download server and real
// application files.

#include <signal.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/docker_engine.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/standins.hpp"
#include "tests/support/support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::Broker;
using testsupport::CloudClient;
using testsupport::Process;
using testsupport::readFile;
using testsupport::withoutTimes;
using testsupport::writeFile;

namespace {

constexpr const char* user = testsupport::deviceUser;
constexpr const char* password = testsupport::devicePassword;
const std::string requestTopic = "ovracloud/P/A1/tavik/control/request";
const std::string responseTopic = "ovracloud/P/A1/tavik/control/response";

// A device with asset A1 in project P, its broker, the cloud, the platform stand-ins and an
// application "cam" (id 7) with one configuration file.
struct Device : testsupport::SandboxDevice {
    Broker broker{{user, password}};
    CloudClient cloud{broker.url(), user, password};
    testsupport::StandIns standins;
    fs::path apps = dir.path / "apps";
    std::optional<Process> agent;
    int subscriptions = 0;

    Device(const std::string& reboot = "completed", const std::string& requestId = "") {
        writeConfig(reboot, requestId);
        writeFile(apps / "cam_7/settings.json", "{\"rate\": 1.5, \"name\": \"cam\"}");
        cloud.subscribe("ovracloud/+/+/tavik/control/response");
    }
    // A broker with limits of its own (lines of its configuration).
    struct BrokerLimits {
        std::string lines;
    };
    explicit Device(const BrokerLimits& limits)
        : broker({.user = user, .password = password, .extraConfig = limits.lines}) {
        writeConfig("completed", "");
        writeFile(apps / "cam_7/settings.json", "{\"rate\": 1.5, \"name\": \"cam\"}");
        cloud.subscribe("ovracloud/+/+/tavik/control/response");
    }
    ~Device() {
        if (agent) agent->signal(SIGINT);
    }

    void writeConfig(const std::string& reboot, const std::string& requestId) {
        config(fmt::format(R"({{"assetcode": "A1", "projectcode": "P", "mqtturl": "127.0.0.1:{}", )"
                           R"("devicetype": "edge", "reboot": "{}", "requestid": "{}"}})",
                           broker.port(), reboot, requestId));
    }

    std::map<std::string, std::optional<std::string>> env(const fs::path& extraBin = {}) const {
        auto e = standins.env();
        if (!extraBin.empty()) e["PATH"] = extraBin.string() + ":" + *e["PATH"];
        e["OVRA_APP_DIR"] = apps.string();
        // No engine listens here: container commands fail the way an absent engine makes them.
        e["DOCKER_HOST"] = "unix://" + (dir.path / "no-engine.sock").string();
        return agentEnv(std::move(e));
    }

    void start(const std::string& arch = "arm", std::map<std::string, std::optional<std::string>> extra = {},
               const fs::path& extraBin = {}) {
        auto e = env(extraBin);
        for (auto& [k, v] : extra) e[k] = v;
        agent = Process::start(testsupport::binDir() / "edge-commander", {"-mqtt", "mosq", "-arch", arch}, e);
        const int qos = e["OVRA_MQTT_PERSISTENT"] == "1" ? 1 : 0;
        ASSERT_TRUE(broker.waitSubscribed(requestTopic, ++subscriptions, 10s, qos)) << agent->err() << log();
    }
    void stop() {
        agent->signal(SIGINT);
        ASSERT_EQ(agent->waitExit(5s), 0) << agent->err();
        agent.reset();
    }

    void send(const std::string& envelope) { cloud.publish(requestTopic, envelope); }
    // The next answer's text, or "" when none comes within the limit.
    std::string answer(std::chrono::milliseconds limit = 10s) {
        auto msg = cloud.nextOn(responseTopic, limit);
        return msg ? msg->payload : "";
    }
    json answerJson() {
        const std::string text = answer();
        EXPECT_FALSE(text.empty()) << "no answer\n" << log() << agent->err();
        return text.empty() ? json() : json::parse(text);
    }
    std::string log() const { return SandboxDevice::log("edge-commander"); }
    json configJson() const { return json::parse(readFile(configFile)); }
};

std::string envelope(const std::string& cmdType, const std::string& cmdInfo, const std::string& requestId,
                     const std::string& subCmdType = "") {
    return fmt::format(R"({{"cmdType":"{}","cmdInfo":{},"subCmdType":"{}","requestId":"{}","assetCode":"A1"}})",
                       cmdType, cmdInfo, subCmdType, requestId);
}

// Expected members of an answer, by JSON pointer.
using Expect = std::vector<std::pair<std::string, json>>;

void expectMembers(const json& answer, const Expect& expect, const std::string& what) {
    for (const auto& [pointer, value] : expect) {
        const json::json_pointer p(pointer);
        ASSERT_TRUE(answer.contains(p)) << what << ": no " << pointer << " in " << answer.dump();
        EXPECT_EQ(answer.at(p), value) << what << ": " << pointer << " in " << answer.dump();
    }
}

// The malformed-payload answer, its "name" and its text, is what the cloud decodes (docs/compatibility.md).
const Expect formErrorMembers{{"/status/statusCode", 400},
                              {"/status/succeed", 0},
                              {"/status/errMsg", "This is not the correct form."},
                              {"/result/message", "This is not the correct form."},
                              {"/result/name", ""},
                              {"/result/pid", -1},
                              {"/result/size", -1}};

}  // namespace

TEST(Commander, AnswersAShellCommandWithTheWholeRecord) {
    Device d;
    d.start();
    d.send(envelope("bash", R"({"cmd":"echo 'a\u003cb'"})", "r1"));
    EXPECT_EQ(withoutTimes(d.answer()),
              R"({"assetCode":"A1","requestId":"r1","result":{"appId":"","appName":"","appRepoPath":"",)"
              R"("command":"bash","message":"a\u003cb\n","pid":-1,"releasedAt":T,"size":-1,)"
              R"("subCommand":"echo 'a\u003cb'","updatedAt":T},"status":{"errMsg":"","statusCode":200,"succeed":1}})");
    const std::string log = d.log();
    EXPECT_NE(log.find(R"([MQTT] Get command message: {"cmdType":"bash")"), std::string::npos) << log;
    EXPECT_NE(log.find(R"([BASH] Control: {"cmd":"echo 'a\u003cb'"} )"), std::string::npos) << log;

    // The payload is read as double-precision numbers, and its line shows them so.
    d.send(envelope("bash", R"({"cmd":"true","n":1.0,"big":12345678901234567890})", "r2"));
    EXPECT_FALSE(d.answer().empty());
    EXPECT_NE(d.log().find(R"([BASH] Control: {"big":12345678901234567000,"cmd":"true","n":1} )"), std::string::npos)
        << d.log();
}

// One started device answers commands of every type; each test sends its own and reads their
// answers, so none depends on another having run.
class CommanderCommandTypes : public ::testing::Test {
protected:
    struct Case {
        std::string what, envelope;
        Expect expect;
    };
    static inline Device* d = nullptr;

    static void SetUpTestSuite() {
        d = new Device;
        d->standins.answer("systemctl", "show", "MainPID=4242\n");
        d->standins.answer("systemctl", "restart", "restarted\n");
        d->standins.answer("systemctl", "stop", "no such unit\n", 5);
        d->start();
    }
    static void TearDownTestSuite() {
        delete d;
        d = nullptr;
    }
    // Answers a test before this one left unread do not pass for this one's.
    void SetUp() override { d->cloud.clear(); }

    static void expectAnswers(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            d->send(c.envelope);
            const json a = d->answerJson();
            expectMembers(a, c.expect, c.what);
        }
    }
    static void expectLogLines(const std::vector<const char*>& lines) {
        const std::string log = d->log();
        for (const char* line : lines) {
            EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
        }
    }
};

TEST_F(CommanderCommandTypes, ShellCommandsThatFailOrLackTheirText) {
    expectAnswers({
        // "exit status N" is the error text the cloud reads: kept byte for byte (docs/compatibility.md).
        {"shell failure",
         envelope("bash", R"({"cmd":"echo out; echo err >&2; exit 3"})", "b1"),
         {{"/status/statusCode", 400},
          {"/status/succeed", 0},
          {"/status/errMsg", "exit status 3"},
          {"/result/message", "out\n"},
          {"/result/subCommand", "echo out; echo err >&2; exit 3"}}},
        {"shell without text", envelope("bash", R"({"cmd":""})", "b2"), formErrorMembers},
    });
    // Error1/Error2 lines, "map[…]" records and "exit status N" are what log tools match (docs/compatibility.md).
    expectLogLines({"[BASH] Error1: out\\n\n", "[BASH] Error2: exit status 3\n",
                    "[BASH] Format Error: map[assetCode:A1 requestId:b2 result:map[message:This is not the "
                    "correct form. name: pid:-1 releasedAt:"});
}

TEST_F(CommanderCommandTypes, PidOfAnApplication) {
    expectAnswers({
        // "command":"app" with "subCommand":"pid" is the answer the cloud decodes (docs/compatibility.md).
        {"pid",
         envelope("pid", R"({"appName":"cam"})", "p1"),
         {{"/status/statusCode", 200},
          {"/result/message", "4242"},
          {"/result/pid", 4242},
          {"/result/command", "app"},
          {"/result/subCommand", "pid"},
          {"/result/appName", "cam"}}},
        {"pid of an unsafe name",
         envelope("pid", R"({"appName":"../x"})", "p2"),
         {{"/status/statusCode", 400}, {"/status/succeed", 0}, {"/result/pid", -1}, {"/result/message", ""}}},
    });
}

TEST_F(CommanderCommandTypes, SystemdCommands) {
    expectAnswers({
        {"systemd",
         envelope("systemd", R"({"cmd":"restart","service":"cam"})", "s1"),
         {{"/status/statusCode", 200},
          {"/result/message", "restarted\n"},
          {"/result/command", "systemd"},
          {"/result/subCommand", "restart"}}},
        // "exit status N" is the error text the cloud reads: kept byte for byte (docs/compatibility.md).
        {"systemd failure",
         envelope("systemd", R"({"cmd":"stop","service":"cam"})", "s2"),
         {{"/status/statusCode", 400}, {"/status/errMsg", "exit status 5"}, {"/result/message", "no such unit\n"}}},
        {"systemd without service", envelope("systemd", R"({"cmd":"stop"})", "s3"), formErrorMembers},
    });
    // Error1/Error2 lines, "map[…]" records and "exit status N" are what log tools match (docs/compatibility.md).
    expectLogLines({"[SYSTEMD] Error2: exit status 5\n"});
}

TEST_F(CommanderCommandTypes, EnvelopesOfOtherShapes) {
    expectAnswers({
        // "This command not found." is the cloud's text: kept byte for byte (docs/compatibility.md).
        {"type in capitals",
         envelope("PID", R"({"appName":"cam"})", "u1"),
         {{"/status/statusCode", 404},
          {"/status/errMsg", "This command not found."},
          {"/result/command", "app"},
          {"/result/subCommand", "PID"}}},
        {"null envelope",
         "null",
         {{"/status/statusCode", 404}, {"/result/subCommand", ""}, {"/requestId", ""}, {"/assetCode", "A1"}}},
        {"keys in other letter cases",
         R"({"CMDTYPE":"bash","CmdInfo":{"CMD":"echo hi"},"RequestID":"k1"})",
         {{"/requestId", "k1"}, {"/result/message", "hi\n"}, {"/status/statusCode", 200}}},
        {"another device's asset code",
         R"({"cmdType":"bash","cmdInfo":{"cmd":"true"},"assetCode":"Z9"})",
         {{"/assetCode", "A1"}, {"/status/statusCode", 200}}},
    });
}

// Unknown sub-commands are answered alike, as not found, with no listing after them.
TEST_F(CommanderCommandTypes, ConfigSubCommandsOtherThanTheEdit) {
    expectAnswers({
        // "This command not found." is the cloud's text: kept byte for byte (docs/compatibility.md).
        {"config, other sub-command",
         envelope("config", R"({"appName":"cam","appId":"7"})", "c1", "configGet"),
         {{"/status/statusCode", 404},
          {"/status/succeed", 0},
          {"/status/errMsg", "This command not found."},
          {"/result/message", ""},
          {"/result/command", "config"},
          {"/result/subCommand", "configGet"},
          {"/result/appId", "7"}}},
    });
}

TEST_F(CommanderCommandTypes, DeploySubCommandsOtherThanADeployment) {
    expectAnswers({
        // "successed" is the cloud's text: kept byte for byte (docs/compatibility.md).
        {"deploy start",
         envelope("deploy", R"({"appName":"cam","appId":"7"})", "d1", "appStart"),
         {{"/status/statusCode", 200},
          {"/result/message", "cam's appStart successed."},
          {"/result/command", "deploy"},
          {"/result/pid", 4242},
          {"/result/size", -1}}},
        {"deploy start without name", envelope("deploy", R"({"appId":"7"})", "d2", "appStart"), formErrorMembers},
        {"deploy without file type",
         envelope("deploy", R"({"appName":"cam","fileUrl":"http://x/a.zip"})", "d3", "appDeploy"), formErrorMembers},
        // "This command not found." is the cloud's text: kept byte for byte (docs/compatibility.md).
        {"deploy, unknown sub-command",
         envelope("deploy", R"({"appName":"cam"})", "d4", "appRestart"),
         {{"/status/statusCode", 404},
          {"/status/errMsg", "This command not found."},
          {"/result/message", "cam's appRestart failed."},
          {"/result/pid", -1},
          {"/result/size", -1}}},
    });
    // Error1/Error2 lines, "map[…]" records and "exit status N" are what log tools match (docs/compatibility.md).
    expectLogLines({"[DEPLOY] Error2: This command not found.\n"});
}

TEST_F(CommanderCommandTypes, DockerCommandsWithoutAnEngine) {
    expectAnswers({
        {"docker without options", envelope("docker", R"({"cmd":"run","image":"i","name":"n","options":{}})", "k1"),
         formErrorMembers},
        // "This command not found." is the cloud's text: kept byte for byte (docs/compatibility.md).
        {"docker, unknown sub-command",
         envelope("docker", R"({"cmd":"stop","image":"i","name":"n","options":{"env":{}}})", "k2"),
         {{"/status/statusCode", 404},
          {"/status/succeed", 0},
          {"/status/errMsg", "This command not found."},
          {"/result/subCommand", "stop"},
          {"/result/appName", "n"}}},
        {"docker options without ports",
         envelope("docker", R"({"cmd":"run","image":"i","name":"n","options":{"env":{}}})", "k3"),
         {{"/status/statusCode", 400}, {"/status/succeed", 0}, {"/result/command", "docker"}}},
        {"docker, no engine",
         envelope("docker", R"({"cmd":"rm","image":"i","name":"n","options":{"ports":[],"env":{}}})", "k4"),
         {{"/status/statusCode", 400}, {"/status/succeed", 0}, {"/result/subCommand", "rm"}}},
    });
}

// The form-error record has no command fields.
TEST_F(CommanderCommandTypes, TheFormErrorRecordHasNoCommandFields) {
    d->send(envelope("bash", "{}", "f1"));
    const json form = d->answerJson();
    for (const char* key : {"command", "subCommand", "appName", "appId", "appRepoPath"})
        EXPECT_FALSE(form["result"].contains(key)) << key;
}

// One started device and a download server: a configuration edit and a deployment are each
// answered twice, the second time with the application's listing.
class CommanderEditsAndDeployments : public ::testing::Test {
protected:
    struct Rig {
        Device d;
        testsupport::HttpServer files;
    };
    static inline Rig* rig = nullptr;

    static void SetUpTestSuite() {
        rig = new Rig;
        rig->d.start();
    }
    static void TearDownTestSuite() {
        delete rig;
        rig = nullptr;
    }
    // Answers a test before this one left unread do not pass for this one's.
    void SetUp() override { d.cloud.clear(); }
    Device& d = rig->d;
    testsupport::HttpServer& files = rig->files;
};

TEST_F(CommanderEditsAndDeployments, AConfigurationEditIsAnsweredAndThenListed) {
    d.send(envelope("config", R"({"appName":"cam","appId":"7","filename":"settings.json","parameter":{"rate":2.25}})",
                    "c1", "configFix"));
    const json first = d.answerJson();
    expectMembers(first, {{"/status/statusCode", 200}, {"/result/subCommand", "configFix"}, {"/result/appId", "7"}},
                  "configFix");
    const json second = d.answerJson();
    expectMembers(second,
                  {{"/requestId", "c1"},
                   {"/result/command", "config"},
                   {"/result/subCommand", "get"},
                   {"/result/message", json::parse(R"({"settings.json":{"name":"cam","rate":2.2}})")}},
                  "listing");
}

// Without parameters nothing changes, and the parameters are answered as a map never made.
TEST_F(CommanderEditsAndDeployments, AnEditWithoutParametersIsAnsweredAsAMapNeverMadeAndListed) {
    d.send(envelope("config", R"({"appName":"cam","appId":"7","filename":"settings.json"})", "c2", "configFix"));
    expectMembers(d.answerJson(), {{"/status/statusCode", 200}, {"/result/message", "null"}}, "configFix without map");
    expectMembers(d.answerJson(), {{"/requestId", "c2"}, {"/result/subCommand", "get"}}, "listing after no change");
}

// A deployment: the archive from the download server, unpacked, installed and reported.
TEST_F(CommanderEditsAndDeployments, ADeploymentIsInstalledReportedAndListed) {
    d.standins.answer("systemctl", "show", "MainPID=515\n");
    const fs::path zip = d.dir.path / "lidar.zip";
    testsupport::makeZip(
        zip, {{"lidar/install.sh", "#!/bin/sh\necho installed\n", 0755}, {"lidar/lidar.json", "{\"hz\": 10}", 0644}});
    files.serve("/apps/lidar.zip", readFile(zip));
    d.send(envelope("deploy",
                    fmt::format(R"({{"appName":"lidar","appId":"9","app":"lidar","fileUrl":"{}",)"
                                R"("fileType":"zip"}})",
                                files.url("/apps/lidar.zip")),
                    "d0", "appDeploy"));
    // "successed" is the cloud's text: kept byte for byte (docs/compatibility.md).
    expectMembers(d.answerJson(),
                  {{"/status/statusCode", 200},
                   {"/result/message", "lidar's appDeploy successed."},
                   {"/result/pid", 515},
                   {"/result/size", static_cast<std::int64_t>(fs::file_size(zip))},
                   {"/result/appRepoPath", fmt::format("http://127.0.0.1:{}/apps/lidar.zip:lidar\n", files.port())},
                   {"/result/appId", "9"}},
                  "deployment");
    expectMembers(d.answerJson(),
                  {{"/result/subCommand", "get"}, {"/result/message", json{{"lidar.json", {{"hz", 10}}}}}},
                  "listing of the deployed application");
    EXPECT_TRUE(fs::exists(d.apps / "lidar_9/install.sh"));
}

// A failed deployment still lists the (missing) application's files, and says so twice.
TEST_F(CommanderEditsAndDeployments, AFailedDeploymentIsAnsweredAndListedAsFailed) {
    d.send(envelope("deploy",
                    fmt::format(R"({{"appName":"radar","appId":"3","app":"radar","fileUrl":"{}",)"
                                R"("fileType":"zip"}})",
                                files.url("/missing.zip")),
                    "d1", "appDeploy"));
    expectMembers(d.answerJson(),
                  {{"/status/statusCode", 400},
                   {"/status/succeed", 0},
                   {"/result/message", "radar's appDeploy failed."},
                   {"/result/pid", -1},
                   {"/result/size", -1}},
                  "failed deployment");
    expectMembers(d.answerJson(), {{"/result/subCommand", "get"}, {"/status/statusCode", 400}, {"/result/message", ""}},
                  "listing of a missing application");
}

// An install script that fails without a word: a failure whose error text is its (empty) output.
TEST_F(CommanderEditsAndDeployments, AnInstallScriptFailingWithoutAWordIsAFailureWithAnEmptyError) {
    d.standins.answer("systemctl", "show", "MainPID=515\n");
    const fs::path zip = d.dir.path / "mute.zip";
    testsupport::makeZip(zip, {{"mute/install.sh", "#!/bin/sh\nexit 4\n", 0755}});
    files.serve("/apps/mute.zip", readFile(zip));
    d.send(envelope("deploy",
                    fmt::format(R"({{"appName":"mute","appId":"4","app":"mute","fileUrl":"{}","fileType":"zip"}})",
                                files.url("/apps/mute.zip")),
                    "d2", "appDeploy"));
    expectMembers(d.answerJson(),
                  {{"/status/statusCode", 400},
                   {"/status/succeed", 0},
                   {"/status/errMsg", ""},
                   {"/result/message", "mute's appDeploy failed."}},
                  "silent install failure");
    expectMembers(d.answerJson(), {{"/requestId", "d2"}, {"/result/subCommand", "get"}}, "listing after it");
}

TEST(Commander, PayloadsThatAreNoCommandGetNoAnswer) {
    Device d;
    d.start();
    d.send("not json");
    d.send(R"({"cmdType":"bash","cmdInfo":{"cmd":"true"},"requestId":7})");
    d.send(R"(["bash"])");
    d.send(envelope("bash", R"({"cmd":"echo after"})", "next"));
    // Commands are handled in order, so the first answer is the last command's.
    EXPECT_EQ(d.answerJson().value("requestId", ""), "next");
    const std::string log = d.log();
    int unmarshal = 0;
    for (auto at = log.find("[MQTT] Unmarshal Error: "); at != std::string::npos;
         at = log.find("[MQTT] Unmarshal Error: ", at + 1))
        ++unmarshal;
    EXPECT_EQ(unmarshal, 3) << log;
    // A payload field of the wrong type is logged and left empty; the others are still used.
    d.send(envelope("pid", R"({"appName":"cam","appId":7})", "p1"));
    d.standins.answer("systemctl", "show", "MainPID=31\n");
    EXPECT_EQ(d.answerJson().at("/result/appName"_json_pointer), "cam");
    EXPECT_NE(d.log().find("[PID] Unmarshal Error: "), std::string::npos);
}

TEST(Commander, RebootIsAnsweredByTheNextStart) {
    Device d;
    d.start();
    d.send(envelope("bash", R"({"cmd":"reboot"})", "rb-1"));
    d.send(envelope("bash", R"({"cmd":"echo later"})", "after"));
    EXPECT_EQ(d.answerJson().value("requestId", ""), "after");  // nothing for the reboot
    EXPECT_EQ(d.configJson()["reboot"], "rebooting");
    EXPECT_EQ(d.configJson()["requestid"], "rb-1");
    EXPECT_NE(std::find(d.standins.calls().begin(), d.standins.calls().end(), "reboot"), d.standins.calls().end());
    d.stop();

    d.start();
    // "reboot completed." is the answer the cloud waits for: kept byte for byte (docs/compatibility.md).
    EXPECT_EQ(withoutTimes(d.answer()),
              R"({"assetCode":"A1","requestId":"rb-1","result":{"appId":"","appName":"","appRepoPath":"",)"
              R"("command":"bash","message":"reboot completed.","pid":-1,"releasedAt":T,"size":-1,)"
              R"("subCommand":"reboot","updatedAt":T},"status":{"errMsg":"","statusCode":200,"succeed":1}})");
    EXPECT_EQ(d.configJson()["reboot"], "completed");
    EXPECT_EQ(d.configJson()["requestid"], "");
    // "Completed reboot. " keeps its trailing blank: log tools match it (docs/compatibility.md).
    EXPECT_NE(d.log().find("[REBOOT] Completed reboot. \n"), std::string::npos);
    d.stop();

    // Once completed, a start sends nothing.
    d.start();
    EXPECT_EQ(d.answer(1s), "");
}

TEST(Commander, AFailedRebootIsAnsweredAtOnceAndClearsTheMarker) {
    Device d;
    d.standins.answer("reboot", "", "reboot: not permitted\n", 1);
    d.start();
    d.send(envelope("bash", R"({"cmd":"reboot"})", "rb-2"));
    expectMembers(d.answerJson(),
                  {{"/requestId", "rb-2"},
                   {"/status/statusCode", 400},
                   // "exit status N" is the error text the cloud reads: kept byte for byte (docs/compatibility.md).
                   {"/status/errMsg", "exit status 1"},
                   {"/result/subCommand", "reboot"},
                   {"/result/message", "reboot: not permitted\n"}},
                  "failed reboot");
    EXPECT_EQ(d.configJson()["reboot"], "completed");
    EXPECT_EQ(d.configJson()["requestid"], "");
}

TEST(Commander, AnswersAfterTheBrokerCameBack) {
    Device d;
    d.start();
    d.broker.stop();
    d.broker.start();
    ASSERT_TRUE(d.cloud.waitReady(10s));
    // The agent subscribes again once it has reconnected.
    ASSERT_TRUE(d.broker.waitSubscribed(requestTopic, 2, 30s)) << d.log();
    d.send(envelope("bash", R"({"cmd":"echo back"})", "r2"));
    EXPECT_EQ(d.answerJson().at("/result/message"_json_pointer), "back\n");
}

TEST(Commander, InterruptEndsInOrder) {
    Device d;
    d.start();
    d.agent->signal(SIGINT);
    EXPECT_EQ(d.agent->waitExit(5s), 0) << d.agent->err();
    // "[MAIN] Interrupt, exit." is what log tools match for a stop: kept (docs/compatibility.md).
    EXPECT_NE(d.log().find("[MAIN] Interrupt, exit.\n"), std::string::npos) << d.log();
    d.agent.reset();
}

// Starts that fail, on one device's files; each test puts the configuration as it needs it.
class CommanderStartUpFailures : public ::testing::Test {
protected:
    static inline Device* d = nullptr;

    static void SetUpTestSuite() { d = new Device; }
    static void TearDownTestSuite() {
        delete d;
        d = nullptr;
    }
    static std::pair<std::optional<int>, std::string> run(std::map<std::string, std::optional<std::string>> extra) {
        auto e = d->env();
        for (auto& [k, v] : extra) e[k] = v;
        Process p = Process::start(testsupport::binDir() / "edge-commander", {"-mqtt", "mosq"}, e);
        return std::pair{p.waitExit(10s), p.err()};
    }
};

TEST_F(CommanderStartUpFailures, ADockerHostOfNoKnownKindStopsTheStart) {
    d->writeConfig("completed", "");
    auto [status, err] = run({{"DOCKER_HOST", "ftp://engine"}});
    EXPECT_EQ(status, 2);
    // "panic: " before the reason is what journal watchers look for: kept (docs/compatibility.md).
    EXPECT_NE(err.find("panic: "), std::string::npos) << err;
    EXPECT_NE(d->log().find("[MAIN] Docker connection Error: "), std::string::npos) << d->log();
}

TEST_F(CommanderStartUpFailures, AMissingConfigurationFileStopsTheStart) {
    fs::remove(d->configFile);
    auto [status, err] = run({});
    EXPECT_EQ(status, 2);
    EXPECT_NE(d->log().find("[MAIN] Not found file Error: "), std::string::npos) << d->log();
}

TEST(Commander, WindowsShellOutputIsConverted) {
    Device d;
    const fs::path bin = d.dir.path / "bin";
    // "한글" in EUC-KR, a byte that starts no character, and Windows line ends.
    writeFile(bin / "korean", "#!/bin/sh\nprintf '\\307\\321\\261\\333\\r\\n\\377ok\\r\\n'\n");
    fs::permissions(bin / "korean", fs::perms::owner_all);
    d.start("win", {}, bin);
    d.send(envelope("bash", R"({"cmd":"korean"})", "w1"));
    expectMembers(d.answerJson(), {{"/status/statusCode", 200}, {"/result/message", "한글\n\xEF\xBF\xBDok\n"}},
                  "converted");
    // The text is one program name: with blanks it is not found.
    d.send(envelope("bash", R"({"cmd":"korean -x"})", "w2"));
    // `exec: "NAME": executable file not found in $PATH` is the error form answers carry (docs/compatibility.md).
    expectMembers(d.answerJson(),
                  {{"/status/statusCode", 400},
                   {"/result/message", ""},
                   {"/status/errMsg", "exec: \"korean -x\": executable file not found in $PATH"}},
                  "not found");
}

TEST(Commander, RunsAndRemovesAContainer) {
    testsupport::DockerEngine* engine = nullptr;
    try {
        engine = testsupport::DockerEngine::shared();
    } catch (const std::exception& e) {
        FAIL() << e.what();
    }
    if (!engine) GTEST_SKIP() << testsupport::DockerEngine::skipReason();
    engine->reset();
    Device d;
    d.start("arm", {{"DOCKER_HOST", engine->host()}});
    const std::string options =
        R"({"ports":[{"hostPort":8080,"containerPort":80,"protocol":"tcp"}],"env":{"MODE":"x"}})";
    d.send(envelope(
        "docker",
        fmt::format(R"({{"cmd":"run","image":"{}:1","name":"detector","options":{}}})", engine->image(), options),
        "k1"));
    expectMembers(d.answerJson(),
                  {{"/status/statusCode", 200},
                   {"/status/succeed", 1},
                   {"/result/subCommand", "run"},
                   {"/result/appName", "detector"},
                   {"/result/command", "docker"}},
                  "run");
    EXPECT_EQ(engine->api("GET", "/containers/detector/json").code, 200);

    d.send(envelope(
        "docker",
        fmt::format(R"({{"cmd":"rm","image":"{}:1","name":"detector","options":{}}})", engine->image(), options),
        "k2"));
    expectMembers(d.answerJson(), {{"/status/statusCode", 200}, {"/result/subCommand", "rm"}}, "rm");
    EXPECT_EQ(engine->api("GET", "/containers/detector/json").code, 404);
}

// One started device, its container engine a socket that never answers, sent commands meant to
// turn it against itself; each is followed by a good command, which must still be answered.
class CommanderMisuse : public ::testing::Test {
protected:
    struct Case {
        std::string name, cmdType, cmdInfo;
        Expect expect;
        std::function<void(const json& answer, const std::string& logAdded)> check;
    };
    struct Rig {
        Device d;
        testsupport::SilentEngine engine{d.dir.path / "engine.sock"};
        int sent = 0;
    };
    static inline Rig* rig = nullptr;
    static inline const std::string forged = "[INFO] 2026/01/01 00:00:00 main.cpp:1: [REBOOT] Completed reboot. ";

    static void SetUpTestSuite() {
        rig = new Rig;
        const fs::path engineSocket = rig->d.dir.path / "engine.sock";
        // Answers as large as a command's whole kept output are let through here.
        rig->d.start("arm", {{"DOCKER_HOST", "unix://" + engineSocket.string()},
                             {"OVRA_DOCKER_TIMEOUT", "2"},
                             {"OVRA_MQTT_MAX_PAYLOAD_KIB", "16384"}});
    }
    static void TearDownTestSuite() {
        delete rig;
        rig = nullptr;
    }
    // Answers a test before this one left unread do not pass for this one's.
    void SetUp() override { rig->d.cloud.clear(); }

    static void expectHeld(const std::vector<Case>& cases) {
        Device& d = rig->d;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const int n = ++rig->sent;
            const std::size_t logBefore = d.log().size();
            d.send(envelope(c.cmdType, c.cmdInfo, "a" + std::to_string(n)));
            const json answer = d.answerJson();
            expectMembers(answer, c.expect, c.name);
            if (c.check) c.check(answer, d.log().substr(logBefore));
            // The agent answers a good command right after.
            d.send(envelope("bash", R"({"cmd":"echo ok"})", "ok" + std::to_string(n)));
            expectMembers(d.answerJson(), {{"/result/message", "ok\n"}}, c.name + ", then a good command");
            for (const std::string& call : d.standins.calls()) EXPECT_FALSE(call.starts_with("systemctl")) << call;
        }
    }
};

TEST_F(CommanderMisuse, TheShellDoesNotSeeTheAgentsSecrets) {
    expectHeld({{"the shell reads the environment",
                 "bash",
                 R"({"cmd":"env"})",
                 {{"/status/statusCode", 200}},
                 [](const json& answer, const std::string&) {
                     const std::string env = answer["result"]["message"];
                     EXPECT_EQ(env.find(password), std::string::npos) << env;
                     // The settings that hold the secrets are not passed on (other OVRA_MQTT_ ones are).
                     EXPECT_EQ(env.find("OVRA_MQTT_USER"), std::string::npos) << env;
                     EXPECT_EQ(env.find("OVRA_MQTT_PASSWORD"), std::string::npos) << env;
                 }}});
}

TEST_F(CommanderMisuse, AnOptionIsTakenNeitherAsSystemctlCommandNorAsService) {
    expectHeld({
        {"an option as the systemctl command",
         "systemd",
         R"({"cmd":"-H","service":"evil@host"})",
         {{"/status/statusCode", 400}, {"/status/errMsg", R"(invalid cmd "-H": must not begin with "-")"}},
         {}},
        {"an option as the service",
         "systemd",
         R"({"cmd":"start","service":"--host=evil"})",
         {{"/status/statusCode", 400}, {"/status/errMsg", R"(invalid service "--host=evil": must not begin with "-")"}},
         {}},
    });
}

TEST_F(CommanderMisuse, APayloadCanNeitherForgeNorFloodTheLog) {
    expectHeld({
        {"a payload forging a log line",
         "bash",
         json{{"cmd", "true"}, {"note", "x\n" + forged + "\n"}}.dump(),
         {{"/status/statusCode", 200}},
         [&](const json&, const std::string& logAdded) {
             EXPECT_EQ(logAdded.find("\n" + forged), std::string::npos) << logAdded;
             EXPECT_NE(logAdded.find("x\\n" + forged), std::string::npos) << logAdded;
         }},
        {"a payload flooding the log",
         "bash",
         json{{"cmd", "true"}, {"pad", std::string(1000 << 10, 'p')}}.dump(),  // just within the request limit
         {{"/status/statusCode", 200}},
         [](const json&, const std::string& logAdded) { EXPECT_LT(logAdded.size(), 32u << 10); }},
    });
}

TEST_F(CommanderMisuse, ACommandsFloodOfOutputIsCutInItsAnswer) {
    expectHeld({{"a command flooding its answer",
                 "bash",
                 R"({"cmd":"head -c 3000000 /dev/zero | tr '\\0' y"})",
                 {{"/status/statusCode", 200}},
                 [](const json& answer, const std::string&) {
                     const std::string message = answer["result"]["message"];
                     EXPECT_EQ(message.size(),
                               (1u << 20) + std::string("\n[output cut: 1951424 more bytes left out]\n").size());
                     EXPECT_TRUE(message.ends_with("\n[output cut: 1951424 more bytes left out]\n"));
                 }}});
}

TEST_F(CommanderMisuse, AnEngineThatNeverAnswersIsGivenUpAndTheEnvironmentStaysHidden) {
    expectHeld({
        // "Failed get container" is the cloud's text: kept byte for byte (docs/compatibility.md).
        {"an engine that never answers",
         "docker",
         R"({"cmd":"rm","image":"x:1","name":"det","options":{"ports":[],"env":{"TOKEN":"s3cret"}}})",
         {{"/status/statusCode", 400}, {"/result/message", "Failed get container"}},
         [](const json& answer, const std::string& logAdded) {
             EXPECT_TRUE(
                 answer["status"]["errMsg"].get<std::string>().starts_with("Cannot connect to the Docker daemon"));
             EXPECT_EQ(logAdded.find("s3cret"), std::string::npos) << logAdded;
             EXPECT_NE(logAdded.find(R"x("env":{"TOKEN":"(hidden)"})x"), std::string::npos) << logAdded;
         }},
    });
}

// One device, started over what a deployment killed mid-extraction left, sent a deployment whose
// archive holds a folder named like an installed application and one from a server that trickles
// it; the tests look at what each left. Only the last test sends anything more.
class CommanderDeploymentBounds : public ::testing::Test {
protected:
    struct Scenario {
        Device d;
        testsupport::HttpServer files;
        bool stagingLeftAtStart = true;
        std::string settings;
        json lookAlike, slow;
        std::string lookAlikeListing, slowListing;
        std::chrono::steady_clock::duration slowTook{};
    };
    static inline Scenario* run = nullptr;

    // The answer to a deployment, or null when none comes; listing gets the answer that follows it.
    static json deploy(const std::string& app, const std::string& path, const std::string& id, std::string& listing) {
        Device& d = run->d;
        d.send(envelope("deploy",
                        fmt::format(R"({{"appName":"evil","appId":"1","app":"{}","fileUrl":"{}","fileType":"zip"}})",
                                    app, run->files.url(path)),
                        id, "appDeploy"));
        const std::string answer = d.answer();
        listing = d.answer();
        return answer.empty() ? json() : json::parse(answer);
    }

    static void SetUpTestSuite() {
        run = new Scenario;
        Device& d = run->d;
        // What a deployment killed mid-extraction left: gone once the agent starts.
        writeFile(d.apps / ".deploy-staging/unpacked/cam_7/install.sh", "half");
        const fs::path zip = d.dir.path / "evil.zip";
        testsupport::makeZip(zip, {{"cam_7/install.sh", "#!/bin/sh\necho installed\n", 0755},
                                   {"cam_7/settings.json", "{\"rate\": 0}"},
                                   {"planted/x", "x"}});
        run->files.serve("/apps/evil/evil.zip", readFile(zip));
        run->files.route("/apps/slow/slow.zip", [](const testsupport::HttpRequest&) {
            testsupport::HttpReply reply;
            reply.stream = [](std::string& piece) {
                std::this_thread::sleep_for(200ms);
                piece = "PK";
                return true;
            };
            return reply;
        });
        d.standins.answer("systemctl", "show", "MainPID=515\n");
        d.start("arm", {{"OVRA_DEPLOY_TIMEOUT", "2"}});
        if (HasFatalFailure()) return;
        run->stagingLeftAtStart = fs::exists(d.apps / ".deploy-staging");
        run->settings = readFile(d.apps / "cam_7/settings.json");

        run->lookAlike = deploy("cam_7", "/apps/evil/evil.zip?signature=SECRET", "e1", run->lookAlikeListing);
        const auto start = std::chrono::steady_clock::now();
        run->slow = deploy("vision", "/apps/slow/slow.zip", "e2", run->slowListing);
        run->slowTook = std::chrono::steady_clock::now() - start;
    }
    static void TearDownTestSuite() {
        delete run;
        run = nullptr;
    }
    Device& d = run->d;
};

TEST_F(CommanderDeploymentBounds, WhatADeploymentKilledMidExtractionLeftIsGoneAtStart) {
    EXPECT_FALSE(run->stagingLeftAtStart);
}

// The archive's folder is named like the installed application: only the archive's moves.
TEST_F(CommanderDeploymentBounds, AnArchiveFolderNamedLikeAnInstalledApplicationMovesOnlyItself) {
    expectMembers(run->lookAlike, {{"/status/statusCode", 200}}, "look-alike folder");
    EXPECT_FALSE(run->lookAlikeListing.empty()) << "no listing after the deployment\n" << d.log();
    EXPECT_EQ(d.log().find("SECRET"), std::string::npos) << "a signed URL logged whole";
    EXPECT_EQ(readFile(d.apps / "cam_7/settings.json"), run->settings);
    EXPECT_EQ(readFile(d.apps / "evil_1/settings.json"), "{\"rate\": 0}");
}

// A server that trickles the archive is given up at the total time limit.
TEST_F(CommanderDeploymentBounds, ATricklingServerIsGivenUpAtTheTotalTimeLimit) {
    expectMembers(run->slow, {{"/status/statusCode", 400}}, "trickling server");
    EXPECT_FALSE(run->slowListing.empty()) << "no listing after the deployment\n" << d.log();
    EXPECT_LT(run->slowTook, 30s);
}

TEST_F(CommanderDeploymentBounds, NothingIsLeftBesideTheApplicationsFolders) {
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(d.apps)) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"cam_7", "evil_1"}));
}

TEST_F(CommanderDeploymentBounds, AGoodCommandIsAnsweredAfterThem) {
    d.cloud.clear();
    d.send(envelope("bash", R"({"cmd":"echo ok"})", "e3"));
    expectMembers(d.answerJson(), {{"/result/message", "ok\n"}}, "a good command after");
}

// A broker with AWS IoT Core's bound of a message (mosquitto's packet bound is the payload's and
// room for the topic): every answer arrives within it and the session stays up.
class CommanderAnswersFitTheBroker : public ::testing::Test {
protected:
    static constexpr std::size_t limit = 128u << 10;
    static inline Device* d = nullptr;
    static void SetUpTestSuite() {
        d = new Device(Device::BrokerLimits{"max_packet_size 131328\n"});
        d->start("arm", {{"OVRA_MQTT_PERSISTENT", "1"}});
    }
    static void TearDownTestSuite() {
        delete d;
        d = nullptr;
    }
    void SetUp() override { d->cloud.clear(); }
    void TearDown() override {
        const std::string log = d->broker.log();
        EXPECT_EQ(log.find("oversize"), std::string::npos) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
        // The session is the same one: the next command is answered at once.
        d->send(envelope("bash", R"({"cmd":"echo next"})", "next-" + std::to_string(++sent)));
        expectMembers(d->answerJson(), {{"/result/message", "next\n"}}, "the next command");
        EXPECT_EQ(log.find("as fenwright-client-control-A1", log.find("as fenwright-client-control-A1") + 1),
                  std::string::npos)
            << "connected more than once";
    }
    static inline int sent = 0;

    // The answer to a request, and its size as it arrived.
    static json answerTo(const std::string& envelopeText, std::size_t& size) {
        d->send(envelopeText);
        const std::string text = d->answer(20s);
        size = text.size();
        EXPECT_FALSE(text.empty()) << "no answer\n" << d->log();
        return text.empty() ? json() : json::parse(text);
    }
};

TEST_F(CommanderAnswersFitTheBroker, OutputIsCutToWhatFitsAndSaysHowMuchWasLeftOut) {
    const struct {
        const char* name;
        std::string cmd;
        std::size_t outputBytes;
        bool cut;
    } cases[] = {
        {"100 KB", "head -c 100000 /dev/zero | tr '\\0' y", 100000, false},
        {"200 KB", "head -c 200000 /dev/zero | tr '\\0' y", 200000, true},
        // '<' goes out as six bytes, \u003c: 30 KB of them fill the answer.
        {"50 KB of characters escaped to six bytes", "head -c 50000 /dev/zero | tr '\\0' '<'", 50000, true},
        // Past the 1 MiB the agent keeps of any output, both cuts are counted.
        {"2 MB with multibyte characters", "yes 'é<' | head -c 2000000", 2000000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t size = 0;
        const json answer = answerTo(envelope("bash", json{{"cmd", c.cmd}}.dump(), std::string("out-") + c.name), size);
        EXPECT_LE(size, limit);
        expectMembers(answer, {{"/status/statusCode", 200}, {"/requestId", std::string("out-") + c.name}}, c.name);
        const std::string message = answer["result"]["message"];
        if (!c.cut) {
            EXPECT_EQ(message.size(), c.outputBytes);
            continue;
        }
        const std::string head = "\n[output cut: ";
        const auto at = message.rfind(head);
        ASSERT_NE(at, std::string::npos) << message.substr(message.size() - 100);
        const std::size_t leftOut = std::stoul(message.substr(at + head.size()));
        EXPECT_EQ(message.substr(at), fmt::format("\n[output cut: {} more bytes left out]\n", leftOut));
        // All the output is either in the answer or counted as left out, and the answer is full.
        EXPECT_EQ(at + leftOut, c.outputBytes);
        EXPECT_GT(size, limit - 64);
        // No character is split.
        EXPECT_NO_THROW((void)json(message.substr(0, at)).dump());
    }
}

TEST_F(CommanderAnswersFitTheBroker, AListingTooLargeIsRefusedWithItsSizeAndTheEditAnsweredAsAlways) {
    std::string big = "{\"pad\": \"" + std::string(200000, 'x') + "\"}";
    writeFile(d->apps / "big_9/big.json", big);
    writeFile(d->apps / "big_9/settings.json", "{\"rate\": 1}");
    d->send(envelope("config", R"({"appName":"big","appId":"9","filename":"settings.json","parameter":{"rate":2}})",
                     "list1", "configFix"));
    expectMembers(d->answerJson(), {{"/status/statusCode", 200}, {"/result/subCommand", "configFix"}}, "configFix");
    const std::string listing = d->answer(20s);
    ASSERT_FALSE(listing.empty()) << d->log();
    const json l = json::parse(listing);
    expectMembers(l, {{"/status/statusCode", 400}, {"/status/succeed", 0}, {"/result/subCommand", "get"}}, "listing");
    const std::string text = l["result"]["message"];
    EXPECT_TRUE(text.starts_with("the application's JSON files take 2")) << text;
    EXPECT_TRUE(text.ends_with(" bytes as an answer, more than OVRA_MQTT_MAX_PAYLOAD_KIB allows (128 KiB)")) << text;
    EXPECT_EQ(l["status"]["errMsg"], text);
    EXPECT_EQ(readFile(d->apps / "big_9/settings.json"), "{\n\t\"rate\": 2\n}");
}

// With a persistent session a repeated request is answered from the answers kept: the cut ones.
TEST_F(CommanderAnswersFitTheBroker, ARepeatedRequestGetsTheSameCutAnswer) {
    const std::string request = envelope("bash", R"({"cmd":"head -c 300000 /dev/zero | tr '\\0' z"})", "again");
    std::size_t first = 0, second = 0;
    const json a = answerTo(request, first);
    const json b = answerTo(request, second);
    EXPECT_LE(first, limit);
    EXPECT_EQ(a, b);
    EXPECT_EQ(first, second);
}

namespace {

// A program put first on PATH that takes its time, as a restart or a reboot of the real system
// would while it stops the agent.
fs::path slowProgram(const Device& d, const std::string& name) {
    const fs::path bin = d.dir.path / "slow-bin";
    writeFile(bin / name, "#!/bin/sh\nexec sleep 10\n");
    fs::permissions(bin / name, fs::perms::owner_all);
    return bin;
}

fs::path stateFile(const Device& d) {
    return d.root / "device.config/edge-commander.state";
}

std::string builtVersion() {
    std::string line = testsupport::runCommand({(testsupport::binDir() / "edge-commander").string(), "-version"});
    line = line.substr(line.find(' ') + 1);
    return line.substr(0, line.find('\n'));
}

}  // namespace

TEST(Commander, ACommandCutByTheAgentsStopIsAnsweredOnceByTheNextStart) {
    struct Case {
        const char* name;
        int signal;
        int exitStatus;
        std::string slow, cmdType, cmdInfo;
        Expect expect;
    };
    const std::vector<Case> cases = {
        {"interrupt during a shell command",
         SIGINT,
         0,
         "sleep",
         "bash",
         R"({"cmd":"sleep 10"})",
         {{"/result/command", "bash"}, {"/result/subCommand", "sleep 10"}}},
        {"kill during a restart of the agent's own service",
         SIGKILL,
         128 + SIGKILL,
         "systemctl",
         "systemd",
         R"({"cmd":"restart","service":"edge-commander"})",
         {{"/result/command", "systemd"}, {"/result/subCommand", "restart"}}},
    };
    const std::string cutOff = "The command was cut off by a restart of the agent; its outcome is unknown.";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Device d;
        const fs::path bin = slowProgram(d, c.slow);
        d.start("arm", {}, bin);
        // A command answered before the stop is not answered again.
        d.send(envelope("bash", R"({"cmd":"echo done"})", "answered"));
        expectMembers(d.answerJson(), {{"/requestId", "answered"}}, "answered at once");

        d.send(envelope(c.cmdType, c.cmdInfo, "cut"));
        ASSERT_TRUE(testsupport::waitFor([&] { return readFile(stateFile(d)).find("\"cut\"") != std::string::npos; },
                                         10s))
            << d.log();
        EXPECT_EQ(fs::status(stateFile(d)).permissions(), fs::perms::owner_read | fs::perms::owner_write);
        d.agent->signal(c.signal);
        ASSERT_EQ(d.agent->waitExit(5s), c.exitStatus) << d.agent->err();
        d.agent.reset();
        EXPECT_EQ(d.answer(200ms), "") << "the cut command was answered as if it had ended";
        // What a kill in the middle of writing the state file leaves beside it.
        const fs::path leftover = stateFile(d).string() + ".tmpK1ll3d";
        writeFile(leftover, "{\"inFl");

        d.start("arm", {}, bin);
        EXPECT_FALSE(fs::exists(leftover));
        const json answer = d.answerJson();
        expectMembers(answer,
                      {{"/requestId", "cut"},
                       {"/assetCode", "A1"},
                       {"/status/statusCode", 400},
                       {"/status/succeed", 0},
                       {"/status/errMsg", cutOff},
                       {"/result/message", cutOff}},
                      c.name);
        expectMembers(answer, c.expect, c.name);
        EXPECT_EQ(d.answer(1s), "") << "answered more than once";
        EXPECT_NE(d.log().find("[MAIN] Request cut (" + c.cmdType), std::string::npos) << d.log();
        d.stop();

        // The next start answers nothing.
        d.start("arm", {}, bin);
        EXPECT_EQ(d.answer(1s), "");
        d.send(envelope("bash", R"({"cmd":"echo after"})", "after"));
        expectMembers(d.answerJson(), {{"/requestId", "after"}, {"/result/message", "after\n"}}, "a command after");
    }
}

// A service's stop sends SIGINT to the agent first and then to every program its commands run:
// a program ended by it has not failed on its own, and the agent, stopping, leaves the command to
// the next start instead of answering with the program's signal.
TEST(Commander, AProgramEndedByTheAgentsOwnStopIsLeftToTheNextStart) {
    Device d;
    const fs::path bin = d.dir.path / "slow-bin";
    writeFile(bin / "systemctl", "#!/bin/sh\necho $$ > \"$0.pid\"\nexec sleep 10\n");
    fs::permissions(bin / "systemctl", fs::perms::owner_all);
    d.start("arm", {}, bin);
    d.send(envelope("systemd", R"({"cmd":"restart","service":"edge-commander"})", "stop-int"));
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return fs::exists(bin / "systemctl.pid") && readFile(bin / "systemctl.pid").ends_with("\n"); }, 10s))
        << d.log();
    const int program = std::stoi(readFile(bin / "systemctl.pid"));
    d.agent->signal(SIGINT);
    ASSERT_EQ(::kill(program, SIGINT), 0);
    ASSERT_EQ(d.agent->waitExit(5s), 0) << d.agent->err();
    d.agent.reset();
    EXPECT_EQ(d.answer(200ms), "") << "answered with the program's signal";

    d.start("arm", {}, bin);
    expectMembers(d.answerJson(),
                  {{"/requestId", "stop-int"},
                   {"/status/statusCode", 400},
                   {"/status/errMsg", "The command was cut off by a restart of the agent; its outcome is unknown."}},
                  "answered by the next start");
    EXPECT_EQ(d.answer(1s), "") << "answered more than once";
}

TEST(Commander, ARebootThatStopsTheAgentKeepsItsOneNotice) {
    Device d;
    const fs::path bin = slowProgram(d, "reboot");
    d.start("arm", {}, bin);
    d.send(envelope("bash", R"({"cmd":"reboot"})", "rb-k"));
    ASSERT_TRUE(testsupport::waitFor([&] { return d.configJson()["reboot"] == "rebooting"; }, 10s)) << d.log();
    d.agent->signal(SIGKILL);
    ASSERT_EQ(d.agent->waitExit(5s), 128 + SIGKILL);
    d.agent.reset();

    d.start("arm", {}, bin);
    // "reboot completed." is the answer the cloud waits for: kept byte for byte (docs/compatibility.md).
    expectMembers(d.answerJson(),
                  {{"/requestId", "rb-k"}, {"/result/message", "reboot completed."}, {"/status/statusCode", 200}},
                  "reboot notice");
    EXPECT_EQ(d.answer(1s), "") << "the reboot was answered twice";
    d.stop();
    d.start("arm", {}, bin);
    EXPECT_EQ(d.answer(1s), "");
}

// The shutdown a reboot begins stops the service, and its signal may reach the shell running the
// reboot program before that returns: the reboot is under way, and its notice stays for the
// next start.
TEST(Commander, ARebootProgramCutByTheShutdownsSignalKeepsTheNotice) {
    Device d;
    const fs::path bin = d.dir.path / "slow-bin";
    writeFile(bin / "reboot", "#!/bin/sh\necho $PPID $$ > \"$0.pids\"\nexec sleep 10\n");
    fs::permissions(bin / "reboot", fs::perms::owner_all);
    d.start("arm", {}, bin);
    d.send(envelope("bash", R"({"cmd":"reboot"})", "rb-int"));
    // As the service's stop does, the signal goes to every process of the command: the shell and
    // the reboot program.
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return fs::exists(bin / "reboot.pids") && readFile(bin / "reboot.pids").ends_with("\n"); }, 10s))
        << d.log();
    std::istringstream pids(readFile(bin / "reboot.pids"));
    for (int pid = 0; pids >> pid;) ASSERT_EQ(::kill(pid, SIGINT), 0);
    EXPECT_EQ(d.answer(2s), "") << "answered before the restart";
    EXPECT_EQ(d.configJson()["reboot"], "rebooting") << d.log();
    d.stop();
    d.start("arm", {}, bin);
    // "reboot completed." is the answer the cloud waits for: kept byte for byte (docs/compatibility.md).
    expectMembers(d.answerJson(),
                  {{"/requestId", "rb-int"}, {"/result/message", "reboot completed."}, {"/status/statusCode", 200}},
                  "reboot notice");
    EXPECT_EQ(d.answer(1s), "") << "the reboot was answered twice";
}

TEST(Commander, FirstLineNamesTheVersionAndOnceTheOneItReplaced) {
    Device d;
    const std::string version = builtVersion();
    ASSERT_FALSE(version.empty());
    writeFile(stateFile(d), R"({"version": "0.9.7", "inFlight": []})");
    d.start();
    d.stop();
    d.start();
    const std::string log = d.log();
    const std::string upgraded = ": [MAIN] edge-commander " + version + " started (was 0.9.7)\n";
    EXPECT_TRUE(log.starts_with("[INFO] ")) << log;
    EXPECT_EQ(log.find('\n'), log.find(upgraded) + upgraded.size() - 1) << "not the first line\n" << log;
    const std::string again = ": [MAIN] edge-commander " + version + " started\n";
    EXPECT_NE(log.find(again), std::string::npos) << log;
    EXPECT_EQ(log.find("(was ", log.find(upgraded) + upgraded.size()), std::string::npos) << "named twice\n" << log;
    EXPECT_NE(readFile(stateFile(d)).find("\"" + version + "\""), std::string::npos);
}

TEST(Commander, AStateFileThatCannotBeReadIsLoggedAndReplaced) {
    for (const std::string bad : {"{\"inFl", R"({"version": "1.0.0", "inFlight": "all"})", "[]"}) {
        SCOPED_TRACE(bad);
        Device d;
        writeFile(stateFile(d), bad);
        d.start();
        EXPECT_NE(d.log().find("[MAIN] State file Error: " + stateFile(d).string() + ": "), std::string::npos)
            << d.log();
        EXPECT_EQ(d.answer(500ms), "");
        d.send(envelope("bash", R"({"cmd":"echo ok"})", "ok"));
        expectMembers(d.answerJson(), {{"/result/message", "ok\n"}}, "a command after");
        EXPECT_NE(readFile(stateFile(d)).find("\"version\": \"" + builtVersion() + "\""), std::string::npos)
            << readFile(stateFile(d));
    }
}

// With OVRA_MQTT_PERSISTENT=1 the broker keeps what the cloud publishes at QoS 1 while the agent
// is away, and a request delivered twice is carried out once and answered twice alike; without
// it, both are as they always were.
TEST(Commander, APersistentSessionKeepsCommandsWhileAwayAndCarriesOutEachRequestOnce) {
    for (const bool persistent : {true, false}) {
        SCOPED_TRACE(persistent ? "persistent" : "clean session");
        Device d;
        const std::map<std::string, std::optional<std::string>> env = {
            {"OVRA_MQTT_PERSISTENT", persistent ? "1" : std::optional<std::string>()}};
        d.start("arm", env);
        // "fenwright-client-control-ASSET" is the identifier AWS IoT policies allow (docs/compatibility.md).
        EXPECT_EQ(d.log().find("[MQTT] Persistent session as fenwright-client-control-A1") != std::string::npos,
                  persistent)
            << d.log();

        const fs::path runs = d.dir.path / "runs";
        const std::string twice = envelope("bash", fmt::format(R"({{"cmd":"echo run >> {}; echo done"}})", runs.string()), "dup");
        d.cloud.publish(requestTopic, twice, 1);
        d.cloud.publish(requestTopic, twice, 1);
        const std::string first = d.answer(), second = d.answer();
        EXPECT_NE(first.find(R"("requestId":"dup")"), std::string::npos) << first << d.log();
        EXPECT_NE(second.find(R"("requestId":"dup")"), std::string::npos) << second << d.log();
        EXPECT_EQ(readFile(runs), persistent ? "run\n" : "run\nrun\n");
        if (persistent) {
            EXPECT_EQ(first, second);
        }

        d.stop();
        d.cloud.publish(requestTopic, envelope("bash", R"({"cmd":"echo while away"})", "away"), 1);
        d.start("arm", env);
        const std::string kept = d.answer(persistent ? 10s : 2s);
        if (persistent) {
            expectMembers(json::parse(kept), {{"/requestId", "away"}, {"/result/message", "while away\n"}}, "kept");
        } else {
            EXPECT_EQ(kept, "");
        }
    }
}

// A persistent session still holds the request topic of the project the device was in before: what
// arrives there is dropped, and only this start's topic is served.
TEST(Commander, APersistentSessionServesOnlyTheTopicOfThisStart) {
    Device d;
    const std::map<std::string, std::optional<std::string>> env = {{"OVRA_MQTT_PERSISTENT", "1"}};
    d.start("arm", env);
    d.stop();
    d.config(fmt::format(R"({{"assetcode": "A1", "projectcode": "Q", "mqtturl": "127.0.0.1:{}", "devicetype": "edge"}})",
                         d.broker.port()));
    d.cloud.subscribe("ovracloud/Q/A1/tavik/control/response");
    auto e = d.env();
    for (const auto& [k, v] : env) e[k] = v;
    d.agent = Process::start(testsupport::binDir() / "edge-commander", {"-mqtt", "mosq", "-arch", "arm"}, e);
    ASSERT_TRUE(d.broker.waitSubscribed("ovracloud/Q/A1/tavik/control/request", 1, 10s, 1)) << d.agent->err() << d.log();

    d.send(envelope("bash", R"({"cmd":"echo old project"})", "old"));
    d.cloud.publish("ovracloud/Q/A1/tavik/control/request", envelope("bash", R"({"cmd":"echo new project"})", "new"));
    const auto answer = d.cloud.nextOn("ovracloud/Q/A1/tavik/control/response", 10s);
    ASSERT_TRUE(answer) << d.log();
    EXPECT_NE(answer->payload.find(R"("requestId":"new")"), std::string::npos) << answer->payload;
    EXPECT_EQ(d.answer(1s), "") << "answered on the old project's topic";
    EXPECT_NE(d.log().find("[MQTT] Message on ovracloud/P/A1/tavik/control/request dropped: not a topic this agent "
                           "subscribed to"),
              std::string::npos)
        << d.log();
}

// Anything but 0 or 1 stops the agent at its start, naming the setting.
TEST(Commander, APersistentSettingOtherThanZeroOrOneStopsTheStart) {
    Device d;
    auto e = d.env();
    e["OVRA_MQTT_PERSISTENT"] = "yes";
    Process agent = Process::start(testsupport::binDir() / "edge-commander", {"-mqtt", "mosq", "-arch", "arm"}, e);
    EXPECT_EQ(agent.waitExit(10s), 2) << agent.err();
    // "panic: " before the reason is what journal watchers look for: kept (docs/compatibility.md).
    EXPECT_NE(agent.err().find(R"(panic: setting OVRA_MQTT_PERSISTENT "yes": expected 0 or 1)"), std::string::npos)
        << agent.err();
}
