// edge-steward from the outside: the real binary, a real mosquitto, a real HTTP server serving
// the new project's key and certificate, and stand-ins for systemctl and sc.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/config.hpp"
#include "foundation/http.hpp"
#include "tests/support/http_server.hpp"
#include "edge-steward/src/management.hpp"
#include "tests/support/refusing_broker.hpp"
#include "tests/support/standins.hpp"
#include "tests/support/support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Broker;
using testsupport::CloudClient;
using testsupport::HttpReply;
using testsupport::HttpRequest;
using testsupport::Process;
using testsupport::readFile;
using testsupport::withoutTimes;
using testsupport::writeFile;

namespace {

constexpr const char* user = testsupport::deviceUser;
constexpr const char* password = testsupport::devicePassword;
const std::string requestA = "ovracloud/A/A1/tavik/register-project/request";
const std::string responseA = "ovracloud/A/A1/tavik/register-project/response";
const std::string requestB = "ovracloud/B/A1/tavik/register-project/request";
const std::string responseB = "ovracloud/B/A1/tavik/register-project/response";

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

mode_t modeOf(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// A device in project A with its credentials, a broker, the cloud, a certificate server and the
// service-manager stand-ins.
struct Steward : testsupport::SandboxDevice {
    Broker broker{{user, password}};
    CloudClient cloud{broker.url(), user, password};
    testsupport::HttpServer certs;
    testsupport::StandIns standins;
    // B's key and certificate, a matching pair; the server's are another.
    testsupport::Pki pki = testsupport::makePki(dir.path / "pki");
    std::string keyB = readFile(pki.clientKey), certB = readFile(pki.clientCert);
    std::string configText;
    std::optional<Process> agent;

    Steward() {
        configText = fmt::format(
            "{{\"assetcode\": \"A1\", \"projectcode\": \"A\", \"mqtturl\": \"127.0.0.1:{}\", "
            "\"serial\": 123456789012345678901234, \"ratio\": 1.50}}",
            broker.port());
        writeFile(configFile, configText);
        writeFile(root / "cert/A-private.pem", "KEY-A");
        writeFile(root / "cert/A-certificate.pem", "CERT-A");
        certs.serve("/keys/B-private.pem", keyB);
        certs.serve("/keys/B-certificate.pem", certB);
        cloud.subscribe("ovracloud/+/A1/tavik/register-project/response");
    }
    ~Steward() {
        if (agent) agent->signal(SIGINT);
    }

    // extraBin, when given, comes first on PATH, before the stand-ins; settings are added to
    // the environment.
    void start(const std::string& arch = "linux", const fs::path& extraBin = {},
               const std::map<std::string, std::optional<std::string>>& settings = {}) {
        auto env = standins.env();
        env.insert(settings.begin(), settings.end());
        if (!extraBin.empty()) env["PATH"] = extraBin.string() + ":" + *env["PATH"];
        qos = env["OVRA_MQTT_PERSISTENT"] == "1" ? 1 : 0;
        agent = Process::start(testsupport::binDir() / "edge-steward", {"-mqtt", "mosq", "-arch", arch},
                               agentEnv(std::move(env)));
        awaitSubscriptions(requestA, ++startsOnA);
    }
    // Waits until the broker has acknowledged the n-th subscription to topic.
    void awaitSubscriptions(const std::string& topic, int n) {
        ASSERT_TRUE(broker.waitSubscribed(topic, n, 10s, qos)) << agent->err() << log();
    }
    int qos = 0, startsOnA = 0;
    std::string request(const std::string& project, const std::string& query = "") const {
        return fmt::format(R"({{"projectCode":"{}","rootCA":"","privateKey":"{}","cert":"{}"}})", project,
                           certs.url("/keys/" + project + "-private.pem" + query),
                           certs.url("/keys/" + project + "-certificate.pem" + query));
    }
    std::string answerOn(const std::string& topic) {
        auto msg = cloud.nextOn(topic, 10s);
        EXPECT_TRUE(msg) << "no answer on " << topic << "\n" << log();
        return msg ? msg->payload : "";
    }
    std::string log() const { return SandboxDevice::log("edge-steward"); }
    std::string projectCode() const {
        json::Value doc;
        EXPECT_FALSE(json::parse(readFile(configFile), doc));
        const auto* code = doc.object() ? doc.object()->at("projectcode").str() : nullptr;
        return code ? *code : "";
    }
};

// A systemctl in dir, to be put first on PATH, that records its calls like the stand-ins do and
// then runs the shell text `then`. Returns dir.
fs::path recordingSystemctl(const fs::path& dir, const std::string& then) {
    writeFile(
        dir / "systemctl",
        "#!/bin/sh\n"
        "{ printf systemctl; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo; } >> \"$STANDIN_DIR/calls\"\n" +
            then);
    fs::permissions(dir / "systemctl", fs::perms::owner_all);
    return dir;
}

// The next message on topic, or "" when none comes within the time an answer takes: for the
// scenarios a suite plays once, whose tests then look at what each step left.
std::string nextAnswer(Steward& s, const std::string& topic) {
    auto msg = s.cloud.nextOn(topic, 10s);
    return msg ? msg->payload : "";
}

// The base of a suite whose tests read what one run on one device recorded: the suite's
// SetUpTestSuite makes run before its first test, and it is destroyed after the last.
template <class Scenario>
class PlayedOnce : public ::testing::Test {
protected:
    static inline Scenario* run = nullptr;

    static void TearDownTestSuite() {
        delete run;
        run = nullptr;
    }
    Steward& s = run->s;
};

}  // namespace

// One device moved from A to B by a request with a signed link, then asked again on B's topic
// with links that carry a user and password.
struct StewardMovedToBRun {
    Steward s;
    std::string answerA, answerB, log;
    std::vector<std::string> callsForA;
    std::size_t callsForB = 0;
};

class StewardMovedToB : public PlayedOnce<StewardMovedToBRun> {
protected:
    static void SetUpTestSuite() {
        run = new StewardMovedToBRun;
        Steward& s = run->s;
        s.start();
        if (HasFatalFailure()) return;
        s.cloud.publish(requestA, s.request("B", "?X-Signature=secret-token"));
        run->answerA = nextAnswer(s, responseA);
        run->callsForA = s.standins.calls();

        s.broker.waitSubscribed(requestB, 1, 10s, s.qos);
        s.standins.clearCalls();
        std::string withUser = s.request("B");
        for (auto at = withUser.find("http://"); at != std::string::npos; at = withUser.find("http://", at + 1))
            withUser.insert(at + 7, "keyuser:KEYPASSWORD@");
        s.cloud.publish(requestB, withUser);
        run->answerB = nextAnswer(s, responseB);
        run->callsForB = s.standins.calls().size();
        run->log = s.log();
    }
};

TEST_F(StewardMovedToB, AnswersTheChangeAsSucceeded) {
    // "successed" and this answer shape (no requestId, no statusCode) are the cloud's (docs/compatibility.md).
    EXPECT_EQ(withoutTimes(run->answerA),
              R"({"assetCode":"A1","result":{"message":"Change B successed.","releasedAt":T,"updatedAt":T},)"
              R"("status":{"errMsg":"","succeed":1}})");
}

TEST_F(StewardMovedToB, WritesTheNewProjectIntoTheConfigurationKeepingEverythingElse) {
    // The device configuration as devices have it: keys kept, numbers as written ("1.50") (docs/compatibility.md).
    EXPECT_EQ(readFile(s.configFile),
              fmt::format("{{\n\t\"assetcode\": \"A1\",\n\t\"mqtturl\": \"127.0.0.1:{}\",\n\t\"projectcode\": \"B\",\n"
                          "\t\"ratio\": 1.50,\n\t\"serial\": 123456789012345678901234\n}}",
                          s.broker.port()));
}

TEST_F(StewardMovedToB, InstallsBsPairWithItsModesAndKeepsAsPair) {
    EXPECT_EQ(readFile(s.root / "cert/B-private.pem"), s.keyB);
    EXPECT_EQ(readFile(s.root / "cert/B-certificate.pem"), s.certB);
    EXPECT_EQ(modeOf(s.root / "cert/B-private.pem"), 0600u);
    EXPECT_EQ(modeOf(s.root / "cert/B-certificate.pem"), 0644u);
    // The previous project's pair stays: the steward's own session still connects with it.
    EXPECT_EQ(readFile(s.root / "cert/A-private.pem"), "KEY-A");
    EXPECT_EQ(readFile(s.root / "cert/A-certificate.pem"), "CERT-A");
    EXPECT_EQ(fs::directory_iterator(s.root / "cert")->path().filename().string().find(".tmp"), std::string::npos);
}

TEST_F(StewardMovedToB, RestartsTheOtherAgentsInOrder) {
    EXPECT_EQ(run->callsForA,
              (std::vector<std::string>{"systemctl [restart] [edge-commander]", "systemctl [restart] [edge-vitals]",
                                        "systemctl [restart] [edge-pulse]", "systemctl [restart] [edge-watch]"}));
}

// The next request is taken on B's topic and answered on B's response topic.
TEST_F(StewardMovedToB, TakesTheNextRequestOnBsTopic) {
    s.awaitSubscriptions(requestB, 1);
    // "successed" is the cloud's text: kept byte for byte (docs/compatibility.md).
    EXPECT_NE(run->answerB.find(R"("message":"Change B successed.")"), std::string::npos) << run->log;
    EXPECT_EQ(run->callsForB, 4u);
}

TEST_F(StewardMovedToB, LogsEachStepInTheLinesLogToolsMatch) {
    const std::string& log = run->log;
    // "[Topic]" and "[Project]" lines, cases and wording as they are, are what log tools match (docs/compatibility.md).
    for (const std::string& line : std::vector<std::string>{
             "[Topic] Before Changing, subscription topic to: " + requestA, "[Project] Download: B-private.pem",
             "[DEBUG] " + s.certs.url("/keys/B-private.pem\n"),
             "[INFO]: Downloaded a file " + (s.root / "cert/B-certificate.pem").string() + " with size " +
                 std::to_string(s.certB.size()),
             "[DEPLOY] edge-commander checker Restart Success", "[DEPLOY] edge-watch checker Restart Success",
             "[Topic] Changing subscription new topic to: " + requestB}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
}

TEST_F(StewardMovedToB, FetchesSignedLinksWholeButLogsNoSecretOfThem) {
    const std::string& log = run->log;
    EXPECT_EQ(log.find("secret-token"), std::string::npos) << log;
    EXPECT_EQ(log.find("KEYPASSWORD"), std::string::npos) << log;
    EXPECT_EQ(s.certs.requests().at(0).target, "/keys/B-private.pem?X-Signature=secret-token");
}

TEST_F(StewardMovedToB, InterruptEndsTheAgentInOrder) {
    s.agent->signal(SIGINT);
    EXPECT_EQ(s.agent->waitExit(5s), 0) << s.agent->err() << s.agent->out();
    EXPECT_NE(s.log().find("[ERROR] "), std::string::npos);
    // "[MAIN] Interrupt, exit." is what log tools match for a stop: kept (docs/compatibility.md).
    EXPECT_NE(s.log().find("[MAIN] Interrupt, exit.\n"), std::string::npos);
}

TEST(Steward, LeavingAllProjectsRemovesTheCurrentPairOnly) {
    Steward s;
    writeFile(s.root / "cert/no_project-private.pem", "KEY-N");
    s.start();
    s.cloud.publish(requestA, R"({"PROJECTCODE":"no_project"})");
    // "successed" is the cloud's text: kept byte for byte (docs/compatibility.md).
    EXPECT_NE(s.answerOn(responseA).find(R"("message":"Change no_project successed.")"), std::string::npos);
    EXPECT_EQ(s.projectCode(), "no_project");
    EXPECT_FALSE(fs::exists(s.root / "cert/A-private.pem"));
    EXPECT_FALSE(fs::exists(s.root / "cert/A-certificate.pem"));
    EXPECT_TRUE(s.certs.requests().empty());
    s.awaitSubscriptions("ovracloud/no_project/A1/tavik/register-project/request", 1);

    // Already in no_project: its own pair is the device's enrolment credential and stays.
    s.cloud.publish("ovracloud/no_project/A1/tavik/register-project/request", R"({"projectCode":"no_project"})");
    EXPECT_NE(s.answerOn("ovracloud/no_project/A1/tavik/register-project/response").find(R"("succeed":1)"),
              std::string::npos);
    EXPECT_EQ(readFile(s.root / "cert/no_project-private.pem"), "KEY-N");
}

// One device moved to B while systemctl fails for edge-vitals only; the tests look at what the
// change answered and left.
struct StewardFailedRestartRun {
    Steward s;
    std::string answer, log;
    std::vector<std::string> calls;
};

class StewardFailedRestart : public PlayedOnce<StewardFailedRestartRun> {
protected:
    static void SetUpTestSuite() {
        run = new StewardFailedRestartRun;
        Steward& s = run->s;
        // A systemctl that fails for edge-vitals only, recording its calls like the stand-ins do.
        s.start("linux", recordingSystemctl(s.dir.path / "bin", "[ \"$2\" = edge-vitals ] && exit 5\nexit 0\n"));
        if (HasFatalFailure()) return;
        s.cloud.publish(requestA, s.request("B"));
        run->answer = nextAnswer(s, responseA);
        run->calls = s.standins.calls();
        run->log = s.log();
    }
};

TEST_F(StewardFailedRestart, IsAnsweredAsAFailureNamingTheAgent) {
    // "exit status N" is the error text the cloud reads: kept byte for byte (docs/compatibility.md).
    EXPECT_EQ(withoutTimes(run->answer),
              R"({"assetCode":"A1","result":{"message":"","releasedAt":T,"updatedAt":T},)"
              R"("status":{"errMsg":"restart failed: edge-vitals (exit status 5); the device is now in project B",)"
              R"("succeed":0}})");
}

TEST_F(StewardFailedRestart, TheOtherAgentsStillRestart) {
    EXPECT_EQ(run->calls,
              (std::vector<std::string>{"systemctl [restart] [edge-commander]", "systemctl [restart] [edge-vitals]",
                                        "systemctl [restart] [edge-pulse]", "systemctl [restart] [edge-watch]"}));
}

TEST_F(StewardFailedRestart, IsLoggedInTheLinesLogToolsMatch) {
    // "[DEPLOY] NAME Restart Error: " in edge-steward is what log tools match (docs/compatibility.md).
    EXPECT_NE(run->log.find("[DEPLOY] edge-vitals Restart Error: exit status 5"), std::string::npos);
    EXPECT_NE(run->log.find("[DEPLOY] edge-watch checker Restart Success"), std::string::npos);
    // "[Project] Can't change projectcode Error: " is what log tools match (docs/compatibility.md).
    EXPECT_NE(run->log.find("[Project] Can't change projectcode Error: restart failed: edge-vitals (exit status 5)"),
              std::string::npos);
}

// The change itself stands and the subscription moves.
TEST_F(StewardFailedRestart, TheChangeItselfStandsAndTheSubscriptionMoves) {
    EXPECT_EQ(s.projectCode(), "B");
    s.awaitSubscriptions(requestB, 1);
}

TEST(Steward, InterruptDuringAChangeEndsTheAgentInOrder) {
    Steward s;
    // A restart that never ends: the handler is busy when SIGINT arrives.
    s.start("linux", recordingSystemctl(s.dir.path / "bin", "exec sleep 60\n"));
    s.cloud.publish(requestA, s.request("B"));
    ASSERT_TRUE(testsupport::waitFor([&] { return !s.standins.calls().empty(); }, 10s)) << s.log();

    s.agent->signal(SIGINT);
    EXPECT_EQ(s.agent->waitExit(5s), 0) << s.agent->err();
    const std::string log = s.log();
    // "[MAIN] Interrupt, exit." is what log tools match for a stop: kept (docs/compatibility.md).
    EXPECT_NE(log.find("[MAIN] Interrupt, exit.\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[MAIN] A command still running is abandoned.\n"), std::string::npos) << log;
    s.agent.reset();
}

// One device sent a run of requests it must refuse, then a payload that is no request; the tests
// look at the answers and at what the run left. Only the last test changes the device.
struct StewardRefusedRequestsCase {
    std::string payload, errMsg;
};
struct StewardRefusedRequestsRun {
    Steward s;
    std::vector<StewardRefusedRequestsCase> cases;
    std::vector<std::string> answers;
    std::string answerAfterNotJson, log, brokerLog, configAfter;
    bool answeredNotJson = false;
    std::vector<std::string> calls;
    std::vector<fs::path> certFiles;
};

class StewardRefusedRequests : public PlayedOnce<StewardRefusedRequestsRun> {
protected:
    using Case = StewardRefusedRequestsCase;

    static void SetUpTestSuite() {
        run = new StewardRefusedRequestsRun;
        Steward& s = run->s;
        const auto pair = [&](const std::string& project, std::string key, std::string cert) {
            s.certs.serve("/keys/" + project + "-private.pem", std::move(key));
            s.certs.serve("/keys/" + project + "-certificate.pem", std::move(cert));
        };
        s.certs.route("/keys/C-private.pem", [](const HttpRequest&) { return HttpReply{200, "OK", {}, "KEY-C"}; });
        s.certs.route("/keys/C-certificate.pem", [](const HttpRequest&) {
            return HttpReply{404, "Not Found", {}, ""};
        });
        s.certs.serve("/keys/E-private.pem", "");
        pair("G", "PKPK" + std::string(100, 'P'), s.certB);
        pair("H", s.keyB, "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n");
        pair("M", readFile(s.pki.serverKey), s.certB);
        pair("S", s.certB, s.keyB);
        // A body that never ends, and one that trickles two bytes a second for ever.
        s.certs.route("/keys/L-private.pem", testsupport::endlessBody(0ms, 64 * 1024));
        s.certs.route("/keys/T-private.pem", testsupport::endlessBody(500ms, 1));
        s.start("linux", {}, {{http::settingCertTimeout, "3"}});
        if (HasFatalFailure()) return;
        run->cases = {
            {s.request("C"), "Download error: 404 Not Found"},
            {s.request("E"), "Download error: empty file"},
            {s.request("G"), "G-private.pem and G-certificate.pem refused: not a usable private key: "},
            {s.request("H"), "H-private.pem and H-certificate.pem refused: not a usable certificate: "},
            {s.request("M"),
             "M-private.pem and M-certificate.pem refused: the private key does not belong to the certificate"},
            {s.request("S"), "S-private.pem and S-certificate.pem refused: not a usable private key: "},
            {s.request("L"), "Download error: larger than 1048576 bytes"},
            {s.request("T", "?sig=secret-token"),
             R"(Get \")" + s.certs.url("/keys/T-private.pem") + R"(\": Operation timed out)"},
            {s.request("../etc"),
             R"(invalid project code \"../etc\": must be one name without \"/\", \"\\\", \"+\" or \"#\")"},
            {s.request("#"), R"(invalid project code \"#\")"},
            {R"({"projectCode":""})", R"(invalid project code \"\")"},
            {R"({"projectCode":"P\nQ","privateKey":"x","cert":"y"})",
             R"(invalid project code \"P\\nQ\": must not hold control characters)"},
            {R"({"projectCode":"P\u0085"})", R"(invalid project code \"P\\x85\": must not hold control characters)"},
            // Non-characters: the broker would refuse every topic holding one.
            {R"({"projectCode":"P\uffff","privateKey":"x","cert":"y"})",
             R"(invalid project code \"P\\uffff\": must not hold the non-character U+FFFF)"},
            {R"({"projectCode":"\ufdd0"})",
             R"(invalid project code \"\\ufdd0\": must not hold the non-character U+FDD0)"},
            {R"({"projectCode":"P\ud83f\udffe"})",
             R"(invalid project code \"P\\U0001fffe\": must not hold the non-character U+1FFFE)"},
            {fmt::format(R"({{"projectCode":"{}"}})", std::string(maxTopicBytes, 'p')),
             fmt::format("invalid project code of {} bytes: too long", maxTopicBytes)},
            {fmt::format(
                 R"({{"projectCode":"D","privateKey":"http://127.0.0.1:1/k.pem?sig=secret-token","cert":"x"}})"),
             R"(Get \"http://127.0.0.1:1/k.pem\": )"},
        };
        for (const auto& c : run->cases) {
            s.cloud.publish(requestA, c.payload);
            run->answers.push_back(nextAnswer(s, responseA));
        }
        s.cloud.publish(requestA, "not json");
        s.cloud.publish(requestA, s.request("C"));  // answered: so the one before was handled first
        run->answerAfterNotJson = nextAnswer(s, responseA);
        run->answeredNotJson = s.cloud.nextOn("ovracloud/#", 300ms).has_value();

        run->configAfter = readFile(s.configFile);
        run->calls = s.standins.calls();
        for (const auto& e : fs::directory_iterator(s.root / "cert")) run->certFiles.push_back(e.path());
        run->log = s.log();
        run->brokerLog = s.broker.log();
    }
};

TEST_F(StewardRefusedRequests, EachIsAnsweredWithItsReason) {
    ASSERT_EQ(run->answers.size(), run->cases.size());
    for (std::size_t i = 0; i < run->cases.size(); ++i) {
        const Case& c = run->cases[i];
        const std::string& answer = run->answers[i];
        SCOPED_TRACE(c.payload);
        EXPECT_NE(answer.find(R"("errMsg":")" + c.errMsg), std::string::npos) << answer;
        EXPECT_NE(answer.find(R"("succeed":0)"), std::string::npos);
    }
}

// A payload that is not a request gets no answer at all.
TEST_F(StewardRefusedRequests, APayloadThatIsNoRequestGetsNoAnswer) {
    EXPECT_NE(run->answerAfterNotJson.find("404 Not Found"), std::string::npos);
    EXPECT_FALSE(run->answeredNotJson);
    EXPECT_EQ(count(run->log, "[MQTT] Unmarshal Error: "), 1) << run->log;
}

TEST_F(StewardRefusedRequests, LeaveTheConfigurationThePairAndTheAgentsAlone) {
    EXPECT_EQ(run->configAfter, s.configText);
    EXPECT_TRUE(run->calls.empty());
    for (const auto& path : run->certFiles) {
        EXPECT_TRUE(path.filename() == "A-private.pem" || path.filename() == "A-certificate.pem") << path;
    }
    EXPECT_EQ(readFile(s.root / "cert/A-private.pem"), "KEY-A");
}

TEST_F(StewardRefusedRequests, LogNoSecretAndNeverMoveTheSubscription) {
    EXPECT_EQ(run->log.find("secret-token"), std::string::npos);
    EXPECT_EQ(count(run->log, "\t" + requestA), 0);
    EXPECT_EQ(count(run->brokerLog, "\t" + requestA + " (QoS 0)"), 1);  // never moved
}

// After all that, a good request is carried out at once.
TEST_F(StewardRefusedRequests, AGoodRequestAfterwardsIsCarriedOutAtOnce) {
    s.cloud.publish(requestA, s.request("B"));
    EXPECT_NE(s.answerOn(responseA).find(R"("succeed":1)"), std::string::npos);
    EXPECT_EQ(s.projectCode(), "B");
}

TEST(Steward, WindowsRestartsThroughTheServiceControlProgram) {
    Steward s;
    s.standins.answer("sc", "stop", "", 2);  // not running: the start still follows
    s.start("win");
    s.cloud.publish(requestA, s.request("B"));
    EXPECT_NE(s.answerOn(responseA).find(R"("succeed":1)"), std::string::npos);
    const auto calls = s.standins.calls();
    ASSERT_EQ(calls.size(), 8u);
    // "OvraCloud Edge…" are the Windows services' names on devices: kept (docs/compatibility.md).
    EXPECT_EQ(calls[0], "sc [stop] [OvraCloud EdgeCommander]");
    EXPECT_EQ(calls[1], "sc [start] [OvraCloud EdgeCommander]");
    EXPECT_EQ(calls[7], "sc [start] [OvraCloud EdgeWatch]");
    const std::string log = s.log();
    // "… Start Error: <nil>" and "checker Restart Success" are what log tools match (docs/compatibility.md).
    EXPECT_NE(log.find("[DEPLOY] OvraCloud EdgeVitals Stop Error: exit status 2"), std::string::npos) << log;
    EXPECT_NE(log.find("[DEPLOY] OvraCloud EdgeVitals Start Error: <nil>"), std::string::npos);
    EXPECT_NE(log.find("[DEPLOY] OvraCloud EdgePulse checker Restart Success"), std::string::npos);
}

TEST(ProjectCode, RefusesSeparatorsWildcardsAndControlCharacters) {
    for (const std::string ok : {"B", "no_project", "proj-2.x", "caf\u00e9", "\u00a0x", "\u65e5\u672c"})
        EXPECT_FALSE(management::checkProjectCode(ok, "A1")) << ok;
    for (const std::string& bad : std::vector<std::string>{"",        ".",          "..",        "a/b",
                                                           "a\\b",    "a+b",        "a#",        std::string("a\0b", 3),
                                                           "P\nQ",    "\tP",        "P\x1f",     "P\x7f",
                                                           "P\u0080", "P\u0085Q",   "\u009f",    "P\uffff",
                                                           "\ufdd0",  "\U0001FFFE", "P\xc0\xaf", "P\xed\xa0\x80"}) {
        EXPECT_TRUE(management::checkProjectCode(bad, "A1")) << bad;
    }
}

// With AWS IoT Core a project code must also keep every topic within its 256 bytes: refused
// before anything changes, where another broker takes it.
TEST(ProjectCode, AwsIoTCoreBoundsTheTopicsOfANewProject) {
    const std::string fits(256 - std::string("ovracloud//A1/tavik/register-project/response").size(), 'p');
    EXPECT_FALSE(management::checkProjectCode(fits, "A1", BrokerRules::Aws));
    EXPECT_TRUE(management::checkProjectCode(fits + "p", "A1", BrokerRules::Aws).msg.ends_with(
        "its topics would be 257 bytes, above AWS IoT Core's limit of 256"));
    EXPECT_FALSE(management::checkProjectCode(fits + "p", "A1"));
}

TEST(Steward, ACodeInTheConfigurationThatCannotGoIntoATopicStopsItAtStart) {
    struct Case {
        std::string config, error;
    } cases[] = {
        {R"({"assetcode":"A1","projectcode":"A\uffff"})",
         R"(invalid project code "A\uffff": must not hold the non-character U+FFFF)"},
        {R"({"assetcode":"A\u0001","projectcode":"A"})",
         R"(invalid asset code "A\x01": must not hold control characters)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        testsupport::SandboxDevice device;
        device.config(c.config);
        Process agent = Process::start(testsupport::binDir() / "edge-steward", {"-mqtt", "mosq"}, device.agentEnv());
        EXPECT_EQ(agent.waitExit(10s), 2);
        // "panic: " before the reason is what journal watchers look for: kept (docs/compatibility.md).
        EXPECT_EQ(agent.err(), "panic: " + c.error + "\n");
        EXPECT_NE(device.log("edge-steward").find("[MAIN] Unmarshal Error: " + c.error + "\n"), std::string::npos)
            << device.log("edge-steward");
    }
}

TEST(Steward, AHeldConfigurationLockFailsTheChangeAndTheAgentGoesOn) {
    Steward s;
    s.start("linux", {}, {{settingConfigLockTimeout, "1"}});
    const std::string lockPath = s.configFile.string() + ".lock";
    // Another process holds the lock (flock -o: flock itself, not its command).
    std::optional<Process> holder = Process::start("flock", {"-o", lockPath, "sleep", "60"});
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            const int fd = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
            const bool held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
            if (fd >= 0) ::close(fd);
            return held;
        },
        5s));

    s.cloud.publish(requestA, s.request("B"));
    const std::string answer = s.answerOn(responseA);
    EXPECT_NE(answer.find(R"("errMsg":"configuration lock: )" + lockPath + " held by another process for 1 s"),
              std::string::npos)
        << answer;
    EXPECT_NE(answer.find(R"("succeed":0)"), std::string::npos);
    EXPECT_EQ(readFile(s.configFile), s.configText);
    EXPECT_FALSE(fs::exists(s.root / "cert/B-private.pem"));
    EXPECT_FALSE(fs::exists(s.root / "cert/B-certificate.pem"));
    EXPECT_TRUE(s.standins.calls().empty());
    // "Save yaml file" for config.json is what alert rules match: kept (docs/compatibility.md).
    EXPECT_NE(s.log().find("[CONFIG] Save yaml file Error: configuration lock: "), std::string::npos) << s.log();

    // Still listening: once the lock is free the same request goes through.
    holder.reset();
    s.cloud.publish(requestA, s.request("B"));
    EXPECT_NE(s.answerOn(responseA).find(R"("succeed":1)"), std::string::npos);
    EXPECT_EQ(s.projectCode(), "B");
    struct stat st {};
    ASSERT_EQ(::stat(lockPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(Steward, RenewingTheCurrentProjectsPairKeepsItsTopic) {
    Steward s;
    s.certs.serve("/keys/A-private.pem", s.keyB);
    s.certs.serve("/keys/A-certificate.pem", s.certB);
    s.start();
    s.cloud.publish(requestA, s.request("A"));
    // "successed" is the cloud's text: kept byte for byte (docs/compatibility.md).
    EXPECT_NE(s.answerOn(responseA).find(R"("message":"Change A successed.")"), std::string::npos);
    EXPECT_EQ(readFile(s.root / "cert/A-private.pem"), s.keyB);
    EXPECT_EQ(readFile(s.root / "cert/A-certificate.pem"), s.certB);
    EXPECT_EQ(s.standins.calls().size(), 4u);
    EXPECT_EQ(s.projectCode(), "A");
    // The topic is still taken: the next request is answered.
    s.cloud.publish(requestA, R"({"projectCode":"no_project"})");
    // "successed" is the cloud's text: kept byte for byte (docs/compatibility.md).
    EXPECT_NE(s.answerOn(responseA).find(R"("message":"Change no_project successed.")"), std::string::npos);
    EXPECT_FALSE(fs::exists(s.root / "cert/A-private.pem"));
}

TEST(StewardAws, TakesRequestsOverTlsAndLogsItsCertificateChecks) {
    testsupport::TempDir pkiDir;
    const testsupport::Pki pki = testsupport::makePki(pkiDir.path);
    Broker broker({.tls = pki});
    CloudClient cloud(broker.url(), "", "", &pki);
    cloud.subscribe("ovracloud/#");
    testsupport::StandIns standins;

    struct Case {
        std::string name;
        std::vector<std::string> missing;  // certificate files left out
        std::string logLine;               // Error line written to the log
        std::string stopLine;              // why the service stopped, on standard error
        int exit;                          // -1: keeps running
    } cases[] = {
        {"all certificates", {}, "", "", -1},
        {"no key",
         {"A-private.pem"},
         "Error reading client key file: open ",
         "Error reading client key file: open ",
         1},
        {"no CA file",
         {"AmazonRootCA1.pem"},
         "Error reading CA certificate file: open ",
         "Failed to connect to MQTT broker: ",
         1},
        // After the unreadable CA file the key pair is still checked.
        {"no CA file, no key",
         {"AmazonRootCA1.pem", "A-private.pem"},
         "Error reading client key file: open ",
         "Error reading client key file: open ",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        const fs::path root = dir.path / "root";
        fs::create_directories(root / "device.logs");
        writeFile(root / "device.config/config.json", R"({"assetcode":"A1","projectcode":"A"})");
        fs::create_directories(root / "cert");
        const std::pair<fs::path, std::string> files[] = {
            {pki.caCert, "AmazonRootCA1.pem"}, {pki.clientKey, "A-private.pem"}, {pki.clientCert, "A-certificate.pem"}};
        for (const auto& [from, name] : files) {
            if (std::find(c.missing.begin(), c.missing.end(), name) == c.missing.end())
                fs::copy_file(from, root / "cert" / name);
        }
        // The enrolment's pair, which the session connects with when the device leaves all projects.
        fs::copy_file(pki.clientKey, root / "cert/no_project-private.pem");
        fs::copy_file(pki.clientCert, root / "cert/no_project-certificate.pem");
        auto env = standins.env();
        env.emplace("OVRA_ROOT", root.string());
        env.emplace("OVRA_AWS_ENDPOINT", fmt::format("localhost:{}", broker.port()));
        Process agent = Process::start(testsupport::binDir() / "edge-steward", {"-mqtt", "aws"}, env);
        if (c.exit >= 0) {
            EXPECT_EQ(agent.waitExit(15s), c.exit);
            const std::string text = readFile(root / "device.logs/edge-steward.log");
            EXPECT_NE(text.find("[ERROR] "), std::string::npos);
            EXPECT_NE(text.find(c.logLine), std::string::npos) << text;
            // The journal (standard error) tells why the service stopped.
            EXPECT_NE(agent.err().find(c.stopLine), std::string::npos) << agent.err();
            continue;
        }
        ASSERT_TRUE(testsupport::waitFor(
            [&] { return broker.log().find("\t" + requestA + " (QoS 0)") != std::string::npos; }, 10s))
            << agent.err();
        // "fenwright-client-edgesteward-ASSET" is the identifier AWS IoT policies allow (docs/compatibility.md).
        EXPECT_NE(broker.log().find("as fenwright-client-edgesteward-A1"), std::string::npos);
        std::this_thread::sleep_for(200ms);  // the acknowledgement follows the registration
        cloud.publish(requestA, R"({"projectCode":"no_project"})");
        auto answer = cloud.nextOn(responseA, 10s);
        ASSERT_TRUE(answer) << readFile(root / "device.logs/edge-steward.log");
        EXPECT_NE(answer->payload.find(R"("succeed":1)"), std::string::npos);
        agent.signal(SIGINT);
        EXPECT_EQ(agent.waitExit(5s), 0);
    }
}

namespace {

// A device in project A on a TLS broker that takes client certificates of two CAs, CA1 (A's pair
// at the start) and CA2, and, when restarted with trustOnly(), of one of them alone. The cloud
// presents a pair of CA2.
struct AwsSteward : testsupport::SandboxDevice {
    testsupport::Pki pki1 = testsupport::makePki(dir.path / "pki1"), pki2 = testsupport::makePki(dir.path / "pki2");
    fs::path trusted = dir.path / "broker-ca.pem";
    Broker broker{{.tls = brokerPki()}};
    testsupport::Pki cloudPki = withCa(pki2, pki1.caCert);
    CloudClient cloud{broker.url(), "", "", &cloudPki};
    testsupport::HttpServer certs;
    testsupport::StandIns standins;
    std::optional<Process> agent;

    static testsupport::Pki withCa(testsupport::Pki pki, fs::path ca) {
        pki.caCert = std::move(ca);
        return pki;
    }
    testsupport::Pki brokerPki() {
        writeFile(trusted, readFile(pki1.caCert) + readFile(pki2.caCert));
        return withCa(pki1, trusted);
    }
    AwsSteward() {
        writeFile(configFile, R"({"assetcode": "A1", "projectcode": "A"})");
        fs::copy_file(pki1.caCert, root / "cert/AmazonRootCA1.pem");
        fs::copy_file(pki1.clientKey, root / "cert/A-private.pem");
        fs::copy_file(pki1.clientCert, root / "cert/A-certificate.pem");
        cloud.subscribe("ovracloud/+/A1/tavik/register-project/response");
        auto env = standins.env();
        env.emplace("OVRA_AWS_ENDPOINT", fmt::format("localhost:{}", broker.port()));
        agent = Process::start(testsupport::binDir() / "edge-steward", {"-mqtt", "aws"}, agentEnv(std::move(env)));
        EXPECT_TRUE(broker.waitSubscribed(requestA, 1, 10s)) << agent->err() << log("edge-steward");
    }
    ~AwsSteward() {
        if (agent) agent->signal(SIGINT);
    }
    // Project code's pair for the next request: pki's client key and certificate.
    std::string request(const std::string& code, const testsupport::Pki& pki) {
        certs.serve("/keys/" + code + "-private.pem", readFile(pki.clientKey));
        certs.serve("/keys/" + code + "-certificate.pem", readFile(pki.clientCert));
        return fmt::format(R"({{"projectCode":"{}","privateKey":"{}","cert":"{}"}})", code,
                           certs.url("/keys/" + code + "-private.pem"),
                           certs.url("/keys/" + code + "-certificate.pem"));
    }
    std::string answerOn(const std::string& topic) {
        auto msg = cloud.nextOn(topic, 20s);
        EXPECT_TRUE(msg) << "no answer on " << topic << "\n" << log("edge-steward");
        return msg ? msg->payload : "";
    }
    // The broker restarted taking client certificates of this CA alone.
    void trustOnly(const testsupport::Pki& pki) {
        broker.stop();
        writeFile(trusted, readFile(pki.caCert));
        broker.start();
        EXPECT_TRUE(cloud.waitReady(10s));
    }
    // Connections the steward has made so far.
    int connections() const { return count(broker.log(), " as fenwright-client-edgesteward-A1 "); }
};

}  // namespace

// A renewal to a pair of CA2 while the broker takes both CAs, then the broker taking CA2 alone:
// the steward connected with the new pair at once, so it is still there and carries out the
// next changes, A to B and back to A, each on a connection with its new pair.
TEST(StewardAws, FollowsARotationOfItsPairToAnotherCaAndEachMove) {
    AwsSteward s;
    ASSERT_TRUE(s.agent->running()) << s.agent->err();
    int connections = s.connections();
    s.cloud.publish(requestA, s.request("A", s.pki2));
    EXPECT_NE(s.answerOn(responseA).find(R"("succeed":1)"), std::string::npos);
    EXPECT_EQ(s.connections(), ++connections);
    EXPECT_EQ(readFile(s.root / "cert/A-certificate.pem"), readFile(s.pki2.clientCert));

    s.trustOnly(s.pki2);
    ASSERT_TRUE(s.broker.waitSubscribed(requestA, 3, 30s)) << s.log("edge-steward");
    connections = s.connections();
    s.cloud.publish(requestA, s.request("B", s.pki2));
    EXPECT_NE(s.answerOn(responseA).find(R"("message":"Change B successed.")"), std::string::npos);
    EXPECT_EQ(s.connections(), ++connections);
    ASSERT_TRUE(s.broker.waitSubscribed(requestB, 1, 10s));
    s.cloud.publish(requestB, s.request("A", s.pki2));
    EXPECT_NE(s.answerOn(responseB).find(R"("message":"Change A successed.")"), std::string::npos);
    EXPECT_EQ(s.connections(), ++connections);
    EXPECT_TRUE(s.broker.waitSubscribed(requestA, 4, 10s));
    EXPECT_EQ(s.standins.calls().size(), 12u);
    s.agent->signal(SIGINT);
    EXPECT_EQ(s.agent->waitExit(5s), 0);
}

// A pair the broker refuses (here of a CA it does not take) changes nothing: the configuration,
// the pairs and the agents stay as they were, the answer says why, and the steward, connected
// with the current pair again, carries out the next change.
TEST(StewardAws, APairTheBrokerRefusesChangesNothing) {
    AwsSteward s;
    const testsupport::Pki untrusted = testsupport::makePki(s.dir.path / "pki3");
    const std::string config = readFile(s.configFile);
    s.cloud.publish(requestA, s.request("B", untrusted));
    const std::string answer = s.answerOn(responseA);
    EXPECT_NE(answer.find(R"("errMsg":"the broker refused the connection with project B's key and certificate: )"),
              std::string::npos)
        << answer;
    EXPECT_NE(answer.find(R"(; the device stays in project A","succeed":0})"), std::string::npos) << answer;
    EXPECT_EQ(readFile(s.configFile), config);
    EXPECT_FALSE(fs::exists(s.root / "cert/B-private.pem"));
    EXPECT_FALSE(fs::exists(s.root / "cert/B-certificate.pem"));
    EXPECT_EQ(fs::directory_iterator(s.root / "cert")->path().filename().string().find(".tmp"), std::string::npos);
    EXPECT_TRUE(s.standins.calls().empty());

    s.cloud.publish(requestA, s.request("C", s.pki1));
    EXPECT_NE(s.answerOn(responseA).find(R"("message":"Change C successed.")"), std::string::npos);
    EXPECT_TRUE(s.broker.waitSubscribed("ovracloud/C/A1/tavik/register-project/request", 1, 10s));
}

namespace {

// A device in project A whose broker refuses subscriptions as the test's rule says.
struct RefusedSteward : testsupport::SandboxDevice {
    testsupport::RefusingBroker broker;
    testsupport::HttpServer certs;
    testsupport::StandIns standins;
    testsupport::Pki pki = testsupport::makePki(dir.path / "pki");

    RefusedSteward() {
        config(fmt::format(R"({{"assetcode": "A1", "projectcode": "A", "mqtturl": "127.0.0.1:{}"}})", broker.port()));
        writeFile(root / "cert/A-private.pem", "KEY-A");
        writeFile(root / "cert/A-certificate.pem", "CERT-A");
        certs.serve("/keys/B-private.pem", readFile(pki.clientKey));
        certs.serve("/keys/B-certificate.pem", readFile(pki.clientCert));
    }
    Process start() {
        return Process::start(testsupport::binDir() / "edge-steward", {"-mqtt", "mosq"}, agentEnv(standins.env()));
    }
    std::string request(const std::string& project) const {
        return fmt::format(R"({{"projectCode":"{}","privateKey":"{}","cert":"{}"}})", project,
                           certs.url("/keys/" + project + "-private.pem"),
                           certs.url("/keys/" + project + "-certificate.pem"));
    }
    std::string answerOn(const std::string& topic) {
        auto msg = broker.nextPublished(topic, 10s);
        EXPECT_TRUE(msg) << "no answer on " << topic << "\n" << log("edge-steward");
        return msg ? msg->payload : "";
    }
};

}  // namespace

TEST(StewardRefused, ARefusedRequestTopicAtStartStopsTheAgent) {
    RefusedSteward s;
    s.broker.refuseAll();
    Process agent = s.start();
    EXPECT_EQ(agent.waitExit(10s), 1);
    EXPECT_EQ(agent.out(), "[MAIN] subscription to " + requestA + " refused by the broker (return code 128) \n");
}

TEST(StewardRefused, ARefusedNewTopicMovesTheDeviceBack) {
    RefusedSteward s;
    s.broker.refuseWhen([](const testsupport::SubscribeEvent& e) { return e.topic == requestB; });
    Process agent = s.start();
    ASSERT_TRUE(s.broker.waitSubscriptions(1, 10s)) << agent.err();
    // The configuration as a move back writes it: every key kept, the project A again.
    // The device configuration as devices have it: keys kept, numbers as written ("1.50") (docs/compatibility.md).
    const std::string configBack =
        fmt::format("{{\n\t\"assetcode\": \"A1\",\n\t\"mqtturl\": \"127.0.0.1:{}\",\n\t\"projectcode\": \"A\"\n}}",
                    s.broker.port());

    ASSERT_EQ(s.broker.publish(requestA, s.request("B")), 1);
    EXPECT_EQ(withoutTimes(s.answerOn(responseA)),
              R"({"assetCode":"A1","result":{"message":"","releasedAt":T,"updatedAt":T},)"
              R"("status":{"errMsg":"subscription to )" +
                  requestB +
                  R"( refused by the broker (return code 128); the device stays in project A","succeed":0}})");
    EXPECT_EQ(readFile(s.configFile), configBack);
    EXPECT_EQ(readFile(s.root / "cert/A-private.pem"), "KEY-A");
    EXPECT_EQ(readFile(s.root / "cert/A-certificate.pem"), "CERT-A");
    EXPECT_FALSE(fs::exists(s.root / "cert/B-private.pem"));
    EXPECT_FALSE(fs::exists(s.root / "cert/B-certificate.pem"));
    // The agents started in B and then again in A.
    const std::vector<std::string> once = {"systemctl [restart] [edge-commander]", "systemctl [restart] [edge-vitals]",
                                           "systemctl [restart] [edge-pulse]", "systemctl [restart] [edge-watch]"};
    std::vector<std::string> twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(s.standins.calls(), twice);

    // Still in A, and again so after the broker drops it: the next request on A is carried out.
    s.broker.dropClients();
    ASSERT_TRUE(s.broker.waitConnections(2, 20s)) << s.log("edge-steward");
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            const auto subs = s.broker.subscriptions();
            return subs.back().event.connection == 2 && subs.back().event.topic == requestA;
        },
        10s));
    ASSERT_EQ(s.broker.publish(requestA, R"({"projectCode":"no_project"})"), 1);
    EXPECT_NE(s.answerOn(responseA).find(R"("succeed":1)"), std::string::npos);
    EXPECT_EQ(s.broker.subscriptions().back().event.topic, "ovracloud/no_project/A1/tavik/register-project/request");
    agent.signal(SIGINT);
    EXPECT_EQ(agent.waitExit(5s), 0);
}

// With a persistent session, a project change published at QoS 1 while the agent is away is
// made when it returns.
TEST(Steward, APersistentSessionKeepsAChangeSentWhileAway) {
    Steward s;
    const std::map<std::string, std::optional<std::string>> persistent = {{"OVRA_MQTT_PERSISTENT", "1"}};
    s.start("linux", {}, persistent);
    // "fenwright-client-edgesteward-ASSET" is the identifier AWS IoT policies allow (docs/compatibility.md).
    EXPECT_NE(s.log().find("[MQTT] Persistent session as fenwright-client-edgesteward-A1"), std::string::npos)
        << s.log();
    s.agent->signal(SIGINT);
    ASSERT_EQ(s.agent->waitExit(5s), 0) << s.agent->err();
    s.agent.reset();

    s.cloud.publish(requestA, s.request("B"), 1);
    s.start("linux", {}, persistent);
    // "successed" is the cloud's text: kept byte for byte (docs/compatibility.md).
    EXPECT_NE(s.answerOn(responseA).find(R"("message":"Change B successed.")"), std::string::npos) << s.log();
    EXPECT_EQ(s.projectCode(), "B");
    s.awaitSubscriptions(requestB, 1);
}

// With a persistent session a change request handed over by the broker survives every stop of
// the agent: a change cut off while the other agents restart is answered once, as cut off, on
// the topic of the project it came from and naming the project the configuration holds; the
// request behind it is carried out at the next start and answered once.
TEST(StewardDelivery, ChangeRequestsHandedOverSurviveEveryStop) {
    const std::string cutOff = "The command was cut off by a restart of the agent; its outcome is unknown.";
    for (const int sig : {SIGINT, SIGTERM, SIGKILL}) {
        SCOPED_TRACE(fmt::format("signal {}", sig));
        Steward s;
        const fs::path bin = s.dir.path / "bin", slow = s.dir.path / "slow";
        writeFile(slow, "");
        recordingSystemctl(bin, fmt::format("[ -e {} ] && sleep 4\nexit 0\n", slow.string()));
        const std::map<std::string, std::optional<std::string>> persistent = {{"OVRA_MQTT_PERSISTENT", "1"}};
        s.start("linux", bin, persistent);
        s.cloud.publish(requestA, s.request("B"), 1);
        s.cloud.publish(requestA, R"({"projectCode":"no_project"})", 1);
        const fs::path journal = s.root / "device.config/edge-steward.journal";
        // The change to B is restarting the agents, and the broker has handed over the next one.
        ASSERT_TRUE(testsupport::waitFor([&] { return !s.standins.calls().empty(); }, 10s)) << s.log();
        ASSERT_TRUE(testsupport::waitFor([&] { return readFile(journal).find("no_project") != std::string::npos; }, 10s));
        s.agent->signal(sig);
        const auto status = s.agent->waitExit(5s);
        ASSERT_TRUE(status) << "still running after signal " << sig;
        s.agent.reset();
        EXPECT_FALSE(s.cloud.nextOn(responseA, 200ms)) << "answered before the restart";

        fs::remove(slow);
        auto env = s.standins.env();
        env["OVRA_MQTT_PERSISTENT"] = "1";
        env["PATH"] = bin.string() + ":" + *env["PATH"];
        s.agent = Process::start(testsupport::binDir() / "edge-steward", {"-mqtt", "mosq", "-arch", "linux"},
                                 s.agentEnv(std::move(env)));
        const std::string first = s.answerOn(responseA);
        EXPECT_NE(first.find(cutOff), std::string::npos) << first;
        EXPECT_NE(first.find("The configuration names project B."), std::string::npos) << first;
        EXPECT_NE(s.answerOn(responseB).find(R"("succeed":1)"), std::string::npos) << s.log();
        EXPECT_EQ(s.projectCode(), "no_project");
        EXPECT_FALSE(s.cloud.nextOn(responseA, 1s)) << "answered twice";
        EXPECT_FALSE(s.cloud.nextOn(responseB, 100ms)) << "answered twice";
    }
}

// What a start finds in the journal, one request in each state: the answer recorded is published
// again byte for byte, the change that had begun is answered as cut off, and the one that had not
// is carried out; nothing of it is left open afterwards.
TEST(StewardDelivery, AStartServesEveryStateTheJournalHolds) {
    Steward s;
    const std::string recorded = R"({"assetCode":"A1","result":{"message":"Change B successed."},"recorded":true})";
    {
        journal::Journal j;
        journal::JournalContent none;
        ASSERT_FALSE(j.open((s.root / "device.config/edge-steward.journal").string(), none));
        std::uint64_t answered = 0, begun = 0, waiting = 0;
        ASSERT_FALSE(j.request(requestA, s.request("B"), answered));
        ASSERT_FALSE(j.begun(answered));
        ASSERT_FALSE(j.answered(answered, journal::RecordedAnswer{"", "", 1700000000000, {{responseA, recorded}}}));
        ASSERT_FALSE(j.request(requestA, s.request("B"), begun));
        ASSERT_FALSE(j.begun(begun));
        ASSERT_FALSE(j.request(requestA, s.request("B"), waiting));
    }
    s.start("linux", {}, {{"OVRA_MQTT_PERSISTENT", "1"}});
    EXPECT_EQ(s.answerOn(responseA), recorded);
    const std::string cut = s.answerOn(responseA);
    EXPECT_NE(cut.find("cut off by a restart of the agent"), std::string::npos) << cut;
    EXPECT_NE(cut.find("The configuration names project A."), std::string::npos) << cut;
    EXPECT_NE(s.answerOn(responseA).find(R"("message":"Change B successed.")"), std::string::npos) << s.log();
    EXPECT_EQ(s.projectCode(), "B");
    s.awaitSubscriptions(requestB, 1);

    // Each request is closed just after its answer has gone out.
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
            journal::JournalContent left;
            journal::decodeJournal(readFile(s.root / "device.config/edge-steward.journal"), left);
            return left.open.empty();
        },
        5s));
}
