#include "containers/containers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>

#include "tests/support/docker_engine.hpp"
#include "foundation/http.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/support.hpp"

using namespace testsupport;

namespace {

json::Value parsed(std::string_view text) {
    json::Value v;
    Error e = json::parse(text, v);
    EXPECT_FALSE(e) << e.msg << " in " << text;
    return v;
}

std::string compact(const json::Value& v) {
    std::string out;
    EXPECT_FALSE(json::encode(v, out));
    return out;
}

// Sets (or, for nullopt, unsets) environment variables for the lifetime of the object.
class ScopedEnv {
public:
    explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& vars) {
        for (const auto& [name, value] : vars) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
            apply(name, value);
        }
    }
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) apply(name, value);
    }

private:
    static void apply(const std::string& name, const std::optional<std::string>& value) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

const std::map<std::string, std::optional<std::string>> kNoDockerEnv = {{"DOCKER_HOST", std::nullopt},
                                                                        {"DOCKER_API_VERSION", std::nullopt},
                                                                        {"DOCKER_CERT_PATH", std::nullopt},
                                                                        {"DOCKER_TLS_VERIFY", std::nullopt}};

model::DockerClient clientFor(const std::string& host, const std::string& apiVersion = "") {
    auto env = kNoDockerEnv;
    env["DOCKER_HOST"] = host;
    if (!apiVersion.empty()) env["DOCKER_API_VERSION"] = apiVersion;
    ScopedEnv scoped(env);
    model::DockerClient client;
    Error e = model::newClientFromEnv(client);
    EXPECT_FALSE(e) << e.msg;
    return client;
}

// ---- Settings from the environment ----

TEST(ModelClient, SettingsFromEnvironment) {
    TempDir certs;
    for (const char* f : {"ca.pem", "cert.pem", "key.pem"}) writeFile(certs.path / f, "pem\n");
    writeFile(certs.path / ".docker" / "ca.pem", "pem\n");
    writeFile(certs.path / ".docker" / "cert.pem", "pem\n");
    writeFile(certs.path / ".docker" / "key.pem", "pem\n");
    TempDir partial;
    writeFile(partial.path / "ca.pem", "pem\n");
    const std::string dir = certs.path.string();

    struct Case {
        std::string name;
        std::map<std::string, std::optional<std::string>> env;
        std::string socket, apiBase, certDir;  // expected on success
        std::string error;                     // expected fragment of the refusal
    };
    const std::vector<Case> cases = {
        {"default socket", {}, "/var/run/docker.sock", "http://docker", "", ""},
        {"unix with API version",
         {{"DOCKER_HOST", "unix:///run/edge/d.sock"}, {"DOCKER_API_VERSION", "1.41"}},
         "/run/edge/d.sock",
         "http://docker/v1.41",
         "",
         ""},
        {"tcp", {{"DOCKER_HOST", "tcp://10.0.0.5:2375"}}, "", "http://10.0.0.5:2375", "", ""},
        {"tcp default port", {{"DOCKER_HOST", "tcp://dockerhost/"}}, "", "http://dockerhost:2375", "", ""},
        {"tcp IPv6", {{"DOCKER_HOST", "tcp://[::1]:2380"}}, "", "http://[::1]:2380", "", ""},
        {"tcp name with dots, dashes and underscores",
         {{"DOCKER_HOST", "tcp://d_1.edge-host.lan:2375"}, {"DOCKER_API_VERSION", "10.41"}},
         "",
         "http://d_1.edge-host.lan:2375/v10.41",
         "",
         ""},
        {"tcp one-letter host", {{"DOCKER_HOST", "tcp://d"}}, "", "http://d:2375", "", ""},
        {"cert path without verify stays plain",
         {{"DOCKER_HOST", "tcp://dockerhost:2375"}, {"DOCKER_CERT_PATH", dir}},
         "",
         "http://dockerhost:2375",
         "",
         ""},
        {"tls",
         {{"DOCKER_HOST", "tcp://dockerhost"}, {"DOCKER_TLS_VERIFY", "1"}, {"DOCKER_CERT_PATH", dir}},
         "",
         "https://dockerhost:2376",
         dir,
         ""},
        {"tls from ~/.docker",
         {{"DOCKER_HOST", "tcp://dockerhost:2376"}, {"DOCKER_TLS_VERIFY", "1"}, {"HOME", dir}},
         "",
         "https://dockerhost:2376",
         dir + "/.docker",
         ""},
        {"tls files missing",
         {{"DOCKER_HOST", "tcp://dockerhost:2376"},
          {"DOCKER_TLS_VERIFY", "1"},
          {"DOCKER_CERT_PATH", partial.path.string()}},
         "",
         "",
         "",
         "cert.pem"},
        {"unknown scheme", {{"DOCKER_HOST", "ssh://user@dockerhost"}}, "", "", "", "unsupported protocol"},
        {"no scheme", {{"DOCKER_HOST", "/var/run/docker.sock"}}, "", "", "", "unsupported protocol"},
        {"no socket path", {{"DOCKER_HOST", "unix://"}}, "", "", "", "names no socket"},
        {"no host", {{"DOCKER_HOST", "tcp://:2375"}}, "", "", "", "invalid host"},
        {"host with path", {{"DOCKER_HOST", "tcp://dockerhost:2375/x/y"}}, "", "", "", "invalid port"},
        {"bad port", {{"DOCKER_HOST", "tcp://dockerhost:99999"}}, "", "", "", "invalid port"},
        {"bad API version", {{"DOCKER_API_VERSION", "1.41/../x"}}, "", "", "", "DOCKER_API_VERSION"},
        {"API version without minor", {{"DOCKER_API_VERSION", "1."}}, "", "", "", "DOCKER_API_VERSION"},
        {"API version without major", {{"DOCKER_API_VERSION", ".41"}}, "", "", "", "DOCKER_API_VERSION"},
        {"API version with two dots", {{"DOCKER_API_VERSION", "1.4.1"}}, "", "", "", "DOCKER_API_VERSION"},
        {"host starting with a dash", {{"DOCKER_HOST", "tcp://-dockerhost:2375"}}, "", "", "", "invalid host"},
        {"host ending with a dot", {{"DOCKER_HOST", "tcp://dockerhost.:2375"}}, "", "", "", "invalid host"},
        {"host with a blank", {{"DOCKER_HOST", "tcp://docker host:2375"}}, "", "", "", "invalid host"},
        {"empty brackets", {{"DOCKER_HOST", "tcp://[]:2375"}}, "", "", "", "invalid host"},
        {"bracketed name", {{"DOCKER_HOST", "tcp://[dockerhost]:2375"}}, "", "", "", "invalid host"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto env = kNoDockerEnv;
        for (const auto& [k, v] : c.env) env[k] = v;
        ScopedEnv scoped(env);
        model::DockerClient client;
        Error e = model::newClientFromEnv(client);
        if (!c.error.empty()) {
            ASSERT_TRUE(e);
            EXPECT_NE(e.msg.find(c.error), std::string::npos) << e.msg;
            continue;
        }
        ASSERT_FALSE(e) << e.msg;
        EXPECT_EQ(client.unixSocket, c.socket);
        EXPECT_EQ(client.apiBase, c.apiBase);
        EXPECT_EQ(client.caFile, c.certDir.empty() ? "" : c.certDir + "/ca.pem");
        EXPECT_EQ(client.certFile, c.certDir.empty() ? "" : c.certDir + "/cert.pem");
        EXPECT_EQ(client.keyFile, c.certDir.empty() ? "" : c.certDir + "/key.pem");
    }
}

// ---- Requests built from the command ----

TEST(ModelRequest, ImageReferenceGivesRepositoryAndTag) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"busybox", "busybox", "latest"},
        {"busybox:1.36", "busybox", "1.36"},
        {"127.0.0.1:5000/edge/busybox", "127.0.0.1:5000/edge/busybox", "latest"},
        {"127.0.0.1:5000/edge/busybox:1", "127.0.0.1:5000/edge/busybox", "1"},
        {"edge/busybox@sha256:0123abcd", "edge/busybox", "sha256:0123abcd"},
        {"host:5000/edge/busybox:1@sha256:0123abcd", "host:5000/edge/busybox", "sha256:0123abcd"},
        // An empty tag would make the engine pull every tag; the engine refuses the name instead.
        {"busybox:", "busybox:", "latest"},
        {"busybox@", "busybox@", "latest"},
    };
    for (const auto& [reference, name, tag] : cases) {
        const model::ImageRef ref = model::splitReference(reference);
        EXPECT_EQ(ref.name, name) << reference;
        EXPECT_EQ(ref.tag, tag) << reference;
    }
}

TEST(ModelRequest, ContainerSettingsFromPortsAndEnv) {
    struct Case {
        std::string ports, env, expected;
    };
    const std::vector<Case> cases = {
        {R"([])", R"({})", R"({"HostConfig":{"PortBindings":{}},"Image":"img"})"},
        {R"([{"hostPort":8080,"containerPort":80,"protocol":"tcp"}])", R"({})",
         R"({"ExposedPorts":{"80/tcp":{}},"HostConfig":{"PortBindings":{"80/tcp":[{"HostIp":"0.0.0.0",)"
         R"("HostPort":"8080"}]}},"Image":"img"})"},
        {R"([{"hostPort":8080,"containerPort":80,"protocol":"tcp"},)"
         R"({"hostPort":9090,"containerPort":9000,"protocol":"udp"}])",
         R"({})",
         R"({"ExposedPorts":{"80/tcp":{},"9000/udp":{}},"HostConfig":{"PortBindings":{"80/tcp":[{"HostIp":)"
         R"("0.0.0.0","HostPort":"8080"}],"9000/udp":[{"HostIp":"0.0.0.0","HostPort":"9090"}]}},"Image":"img"})"},
        {R"([{"hostPort":8080.9,"containerPort":80.5,"protocol":"tcp"}])", R"({})",
         R"({"ExposedPorts":{"80/tcp":{}},"HostConfig":{"PortBindings":{"80/tcp":[{"HostIp":"0.0.0.0",)"
         R"("HostPort":"8080"}]}},"Image":"img"})"},
        {R"([])", R"({"MODE":"fast","THREADS":4,"LIST":[1,"a"],"ON":true,"NONE":null,"Q":"a=b \"c\""})",
         R"({"Env":["LIST=[1,\"a\"]","MODE=fast","NONE=null","ON=true","Q=a=b \"c\"","THREADS=4"],)"
         R"("HostConfig":{"PortBindings":{}},"Image":"img"})"},
    };
    for (const Case& c : cases) {
        json::Value out;
        ASSERT_FALSE(model::containerConfig("img", *parsed(c.ports).array(), *parsed(c.env).object(), out));
        EXPECT_EQ(compact(out), c.expected) << c.ports << " " << c.env;
    }
    // The dispatcher hands numbers over as double-precision values.
    json::Value out;
    json::Array ports = {json::Object{{"hostPort", 8080.9}, {"containerPort", 80.0}, {"protocol", "tcp"}}};
    ASSERT_FALSE(model::containerConfig("img", ports, json::Object{{"THREADS", 4.0}}, out));
    EXPECT_EQ(compact(out),
              R"({"Env":["THREADS=4"],"ExposedPorts":{"80/tcp":{}},"HostConfig":{"PortBindings":{"80/tcp":[)"
              R"({"HostIp":"0.0.0.0","HostPort":"8080"}]}},"Image":"img"})");
}

TEST(ModelRequest, MalformedOptionsAreRefusedBeforeTheEngineIsAsked) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"([])", "options: expected an object, got array"},
        {R"({"env":{}})", R"(a "ports" list)"},
        {R"({"ports":{},"env":{}})", R"(a "ports" list)"},
        {R"({"ports":[]})", R"(an "env" object)"},
        {R"({"ports":[],"env":[]})", R"(an "env" object)"},
        {R"({"ports":[8080],"env":{}})", "ports[0]: expected an object, got number"},
        {R"({"ports":[{"hostPort":1,"containerPort":2,"protocol":"tcp"},{"containerPort":80,"protocol":"tcp"}],)"
         R"("env":{}})",
         R"(ports[1] has no "hostPort")"},
        {R"({"ports":[{"hostPort":8080,"protocol":"tcp"}],"env":{}})", R"(ports[0] has no "containerPort")"},
        {R"({"ports":[{"hostPort":8080,"containerPort":80}],"env":{}})", R"(ports[0] has no "protocol")"},
        {R"({"ports":[{"hostPort":"8080","containerPort":80,"protocol":"tcp"}],"env":{}})",
         R"(ports[0] "hostPort": expected a number, got string)"},
        {R"({"ports":[{"hostPort":8080,"containerPort":80,"protocol":6}],"env":{}})",
         R"(ports[0] "protocol": expected a string, got number)"},
        {R"({"ports":[{"hostPort":70000,"containerPort":80,"protocol":"tcp"}],"env":{}})",
         R"(ports[0] "hostPort" is not a port number)"},
        {R"({"ports":[{"hostPort":8080,"containerPort":-1,"protocol":"tcp"}],"env":{}})",
         R"(ports[0] "containerPort" is not a port number)"},
    };
    // No engine listens there: a refusal that reached the engine would be a connection error.
    const model::DockerClient nowhere = clientFor("unix:///nonexistent/docker.sock");
    for (const auto& [options, error] : cases) {
        const json::Value value = parsed(options);
        json::Array ports;
        json::Object env;
        Error e = model::checkOptions(value, ports, env);
        ASSERT_TRUE(e) << options;
        EXPECT_NE(e.msg.find(error), std::string::npos) << e.msg;

        // InferenceCreate refuses the same port entries without calling the engine.
        if (!error.starts_with("ports[")) continue;
        testing::internal::CaptureStdout();
        const model::TextResult r =
            model::InferenceCreate(nowhere, "busybox", "x", *value.object()->at("ports").array(), {});
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(r.code, model::codeFailed);
        EXPECT_EQ(r.err.msg, e.msg);
        EXPECT_EQ(r.text, "");
    }

    json::Array ports;
    json::Object env;
    EXPECT_FALSE(model::checkOptions(
        parsed(R"({"ports":[{"hostPort":8080.9,"containerPort":80,"protocol":"tcp"}],"env":{"A":1},"x":0})"), ports,
        env));
    EXPECT_EQ(ports.size(), 1u);
    EXPECT_EQ(env.size(), 1u);
}

TEST(ModelRequest, EngineErrorsReadAsTheDaemonsMessage) {
    EXPECT_EQ(model::engineError(404, "404 Not Found", R"({"message":"No such image: x:latest"})").msg,
              "Error response from daemon: No such image: x:latest");
    EXPECT_EQ(model::engineError(500, "500 Internal Server Error", "plain failure\n").msg,
              "Error response from daemon: plain failure");
    EXPECT_EQ(model::engineError(502, "502 Bad Gateway", "").msg, "Error response from daemon: 502 Bad Gateway");
}

TEST(ModelRequest, UnreachableEngineFailsTheListing) {
    const model::DockerClient nowhere = clientFor("unix:///nonexistent/docker.sock");
    testing::internal::CaptureStdout();
    const model::TextResult r = model::InferenceDelete(nowhere, "det");
    const std::string printed = testing::internal::GetCapturedStdout();
    // "Failed get container" is the cloud's text: kept byte for byte (docs/compatibility.md).
    EXPECT_EQ(r.text, "Failed get container");
    EXPECT_EQ(r.code, model::codeFailed);
    EXPECT_NE(r.err.msg.find("Cannot connect to the Docker daemon at unix:///nonexistent/docker.sock"),
              std::string::npos)
        << r.err.msg;
    // The text, one blank and the error: the text ends in a blank.
    EXPECT_EQ(printed, "[ERROR] Container List  " + r.err.msg + "\n");
}

TEST(ModelRequest, DeleteThatTheEngineRefusesAnswersItsError) {
    // The real engine stops and removes what it lists; a loopback stand-in refuses instead.
    const std::string id = "c0ffee1234567890";
    const std::string stopError = "Error response from daemon: cannot stop";
    const std::string removeError = "Error response from daemon: cannot remove";
    struct Case {
        int stop, remove;
        std::string error, lines;
    };
    const Case cases[] = {
        {500, 204, stopError, "[ERROR] Container Stop  " + stopError + "\n"},
        {204, 409, removeError, "[ERROR] Container Remove  " + removeError + "\n"},
        {500, 409, stopError,
         "[ERROR] Container Stop  " + stopError + "\n[ERROR] Container Remove  " + removeError + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        HttpServer engine;
        engine.route("/containers/json", [&](const HttpRequest&) {
            return HttpReply{200, "OK", {}, R"([{"Id":")" + id + R"(","Image":"img","Names":["/det"]}])"};
        });
        engine.route("/containers/" + id + "/stop", [&](const HttpRequest&) {
            return HttpReply{c.stop, "", {}, R"({"message":"cannot stop"})"};
        });
        engine.route("/containers/" + id, [&](const HttpRequest&) {
            return HttpReply{c.remove, "", {}, R"({"message":"cannot remove"})"};
        });
        testing::internal::CaptureStdout();
        const model::TextResult r =
            model::InferenceDelete(clientFor("tcp://127.0.0.1:" + std::to_string(engine.port())), "det");
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r.code, model::codeFailed);
        EXPECT_EQ(r.text, "");
        EXPECT_EQ(r.err.msg, c.error);
        EXPECT_EQ(printed, "c0ffee1234 img\n[INFO] Get det / det-> Remove\n" + c.lines);
        EXPECT_EQ(engine.requests().size(), 3u);
    }
}

TEST(ModelRequest, AStuckEngineCannotHoldTheAgent) {
    TempDir tmp;
    const std::string socket = (tmp.path / "docker.sock").string();
    SilentEngine engine(socket);
    const ScopedSettings limit(testsupport::SettingsEnv{{"OVRA_DOCKER_TIMEOUT", "2"}});
    const model::DockerClient client = clientFor("unix://" + socket);
    const auto start = std::chrono::steady_clock::now();
    testing::internal::CaptureStdout();
    const model::TextResult removed = model::InferenceDelete(client, "det");
    const model::TextResult created = model::InferenceCreate(client, "busybox:1", "det", {}, {});
    testing::internal::GetCapturedStdout();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    const std::string cause = "Cannot connect to the Docker daemon at unix://" + socket + ": ";
    EXPECT_EQ(removed.err.msg.substr(0, cause.size()), cause);
    EXPECT_EQ(created.err.msg.substr(0, cause.size()), cause);
    EXPECT_EQ(removed.code, model::codeFailed);
    EXPECT_EQ(created.code, model::codeFailed);
}

// A timeout setting the engine calls cannot use is refused when the settings are read, at the
// agent's start, named; no engine call is ever made with it.
TEST(ModelRequest, ABadTimeoutSettingIsRefusedAtStart) {
    for (const char* bad : {"0", "soon", "-5", "99999999999"}) {
        const ScopedSettings limit(std::map<std::string, std::optional<std::string>>{{"OVRA_DOCKER_TIMEOUT", bad}});
        EXPECT_EQ(limit.error(),
                  fmt::format("setting OVRA_DOCKER_TIMEOUT {:?}: expected a whole number of seconds above 0", bad));
    }
}

TEST(ModelRequest, EndlessAnswersAreCut) {
    HttpServer server;
    const auto endless = [](int status) {
        return [status](const HttpRequest&) {
            HttpReply reply{status, status == 200 ? "OK" : "Internal Server Error"};
            reply.body = "[";
            reply.stream = [](std::string& piece) {
                piece.assign(64 * 1024, ' ');
                return true;
            };
            return reply;
        };
    };
    server.route("/v1.41/images/create", endless(500));
    server.route("/v1.41/containers/json", endless(200));
    const model::DockerClient client = clientFor("tcp://127.0.0.1:" + std::to_string(server.port()), "1.41");
    testing::internal::CaptureStdout();
    const model::TextResult removed = model::InferenceDelete(client, "det");
    const model::TextResult created = model::InferenceCreate(client, "busybox:1", "det", {}, {});
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(removed.err.msg, "Error response from daemon: answer larger than 8388608 bytes");
    // The error's message as far as it was read: the opening bracket and blanks, trimmed.
    EXPECT_EQ(created.err.msg, "Error response from daemon: [");
}

// ---- Against the real engine ----

class ModelEngine : public testing::Test {
protected:
    void SetUp() override {
        try {
            engine = DockerEngine::shared();
        } catch (const std::exception& e) {
            FAIL() << e.what();
        }
        if (!engine) GTEST_SKIP() << DockerEngine::skipReason();
        engine->reset();
        client = clientFor(engine->host(), "1.41");
    }

    // The engine's view of a container (null when it does not exist).
    json::Value inspect(const std::string& name) {
        const EngineReply r = engine->api("GET", "/containers/" + name + "/json");
        return r.code == 200 ? parsed(r.body) : json::Value();
    }

    bool imagePresent(const std::string& reference) {
        return engine->api("GET", "/images/" + http::escape(reference) + "/json").code == 200;
    }

    // Runs create with standard output captured into printed.
    model::TextResult create(const std::string& image, const std::string& name, std::string_view ports = "[]",
                             std::string_view env = "{}") {
        testing::internal::CaptureStdout();
        model::TextResult r =
            model::InferenceCreate(client, image, name, *parsed(ports).array(), *parsed(env).object());
        printed = testing::internal::GetCapturedStdout();
        return r;
    }

    DockerEngine* engine = nullptr;
    model::DockerClient client;
    std::string printed;
};

const json::Value* at(const json::Value& v, std::initializer_list<std::string_view> path) {
    const json::Value* cur = &v;
    for (std::string_view key : path) {
        if (!cur->object()) return nullptr;
        auto it = cur->object()->find(key);
        if (it == cur->object()->end()) return nullptr;
        cur = &it->second;
    }
    return cur;
}

TEST_F(ModelEngine, CreatePullsThenRunsTheContainerWithPortsAndEnv) {
    const std::string image = engine->image() + ":1";
    ASSERT_FALSE(imagePresent(image));
    const model::TextResult r = create(image, "detector",
                                       R"([{"hostPort":8080.9,"containerPort":80,"protocol":"tcp"},)"
                                       R"({"hostPort":9090,"containerPort":9000,"protocol":"udp"}])",
                                       R"({"MODE":"fast","THREADS":4})");
    ASSERT_EQ(r.code, model::codeOK) << r.err.msg << "\n" << printed;
    // "Create Container: NAME" is the answer the cloud reads: kept byte for byte (docs/compatibility.md).
    EXPECT_EQ(r.text, "Create Container: detector");
    EXPECT_FALSE(r.err);
    // The engine's own progress stream, as it sent it.
    EXPECT_NE(printed.find(R"({"status":"Pulling from edge/busybox","id":"1"})"), std::string::npos) << printed;
    EXPECT_NE(printed.find("Downloaded newer image for " + image), std::string::npos) << printed;
    EXPECT_EQ(printed.find("[ERROR]"), std::string::npos) << printed;

    const json::Value info = inspect("detector");
    ASSERT_TRUE(at(info, {"State", "Running"})) << engine->log();
    EXPECT_EQ(*at(info, {"State", "Running"}), json::Value(true));
    EXPECT_EQ(*at(info, {"Config", "Image"}), json::Value(image));
    const json::Array& env = *at(info, {"Config", "Env"})->array();
    EXPECT_NE(std::find(env.begin(), env.end(), json::Value("MODE=fast")), env.end());
    EXPECT_NE(std::find(env.begin(), env.end(), json::Value("THREADS=4")), env.end());
    EXPECT_EQ(
        compact(*at(info, {"HostConfig", "PortBindings"})),
        R"({"80/tcp":[{"HostIp":"0.0.0.0","HostPort":"8080"}],"9000/udp":[{"HostIp":"0.0.0.0","HostPort":"9090"}]})");
    EXPECT_EQ(*at(info, {"HostConfig", "NetworkMode"}), json::Value("default"));
    EXPECT_EQ(compact(*at(info, {"HostConfig", "RestartPolicy"})), R"({"MaximumRetryCount":0,"Name":""})");
    EXPECT_EQ(*at(info, {"HostConfig", "Privileged"}), json::Value(false));

    // A reference without a tag pulls "latest".
    ASSERT_EQ(create(engine->image(), "untagged").code, model::codeOK) << printed;
    EXPECT_TRUE(imagePresent(engine->image() + ":latest"));
}

TEST_F(ModelEngine, CreateFailuresReturnTheEngineError) {
    // Occupies the name for the conflict case.
    ASSERT_EQ(create(engine->image() + ":1", "taken").code, model::codeOK) << printed;
    const json::Value takenId = *at(inspect("taken"), {"Id"});
    // The engine's refusals read "Error response from daemon: ..."; a failure inside the pull's
    // progress stream is that stream's own message.
    const std::string refused = "Error response from daemon: ";
    struct Case {
        std::string image, name, line, error;
        bool inStream = false;
    };
    // "[ERROR] imagePull  " and the like keep their two blanks: support reads them (docs/compatibility.md).
    const std::vector<Case> cases = {
        // Names that cannot be read as the prefix of a container id, which the engine's
        // look-up by name would also accept ("c4" would find a container whose id starts so).
        {engine->image() + ":nope", "no-such-tag", "[ERROR] imagePull  ", "manifest unknown"},
        {"127.0.0.1:1/edge/busybox:1", "no-registry", "[ERROR] imagePull  ", "connection refused"},
        {"Edge/Upper:1", "bad-reference", "[ERROR] imagePull  ", "invalid reference format"},
        // Accepted, then failing inside the progress stream: a failed pull, nothing created.
        {engine->brokenImage(), "lost-layer", "[ERROR] imagePull  ", "unknown blob", true},
        {engine->image() + ":1", "taken", "[ERROR] Container Create  ", "is already in use"},
        // An older local image of the reference is not run when its pull failed.
        {engine->brokenImage(), "stale", "[ERROR] imagePull  ", "unknown blob", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        if (c.name == "stale") {
            const std::string tag = "/tag?repo=" + http::escape(engine->registry() + "/edge/broken") + "&tag=1";
            ASSERT_EQ(engine->api("POST", "/images/" + http::escape(engine->image() + ":1") + tag).code, 201);
            ASSERT_TRUE(imagePresent(engine->brokenImage()));
        }
        const model::TextResult r = create(c.image, c.name);
        EXPECT_EQ(r.code, model::codeFailed);
        EXPECT_EQ(r.text, "");
        EXPECT_EQ(r.err.msg.starts_with(refused), !c.inStream) << r.err.msg;
        EXPECT_NE(r.err.msg.find(c.error), std::string::npos) << r.err.msg;
        EXPECT_TRUE(printed.ends_with(c.line + r.err.msg + "\n")) << printed;
        if (c.line.find("imagePull") != std::string::npos && !c.inStream) {
            EXPECT_EQ(printed, c.line + r.err.msg + "\n");
        }
        const json::Value info = inspect(c.name);
        const json::Value* id = at(info, {"Id"});
        EXPECT_TRUE(c.name == "taken" ? id && *id == takenId : !id) << c.name;
    }
}

TEST_F(ModelEngine, CommandFieldsCannotChangeTheEngineCall) {
    const std::string image = engine->image() + ":1";
    struct Case {
        std::string image, name;
    };
    const std::vector<Case> cases = {
        // Unescaped, these would turn the pull into an import or the create into another call.
        {image + "&fromSrc=-", "a"},
        {"../containers/json?all=1#", "b"},
        {image, "x?name=y"},
        {image, "../../images/create?fromImage=busybox"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image + " " + c.name);
        const model::TextResult r = create(c.image, c.name);
        EXPECT_EQ(r.code, model::codeFailed) << printed;
        EXPECT_TRUE(r.err.msg.starts_with("Error response from daemon: ")) << r.err.msg;
    }
    // The engine refused each as a bad reference or name: no container came of any of them.
    EXPECT_EQ(engine->api("GET", "/containers/json?all=1").body, "[]\n");

    testing::internal::CaptureStdout();
    const model::TextResult r = model::InferenceDelete(client, "../x?force=1");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.code, model::codeNotFound);
}

TEST_F(ModelEngine, DeleteStopsAndRemovesOnlyTheExactName) {
    const std::string image = engine->image() + ":1";
    // The engine lists the newest first: detector is looked at before det.
    ASSERT_EQ(create(image, "det").code, model::codeOK) << printed;
    ASSERT_EQ(create(image, "detector").code, model::codeOK) << printed;
    const std::string detId = std::get<std::string>(at(inspect("det"), {"Id"})->v);
    const std::string detectorId = std::get<std::string>(at(inspect("detector"), {"Id"})->v);

    const model::DockerClient unversioned = clientFor(engine->host());
    testing::internal::CaptureStdout();
    model::TextResult r = model::InferenceDelete(unversioned, "det");
    printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.code, model::codeOK) << r.err.msg;
    // "Remove Container: NAME" is the answer the cloud reads: kept byte for byte (docs/compatibility.md).
    EXPECT_EQ(r.text, "Remove Container: det");
    EXPECT_FALSE(r.err);
    // "[INFO] Get NAME / NAME-> Remove" on standard output is what support reads: kept (docs/compatibility.md).
    EXPECT_EQ(printed, detectorId.substr(0, 10) + " " + image + "\n" + detId.substr(0, 10) + " " + image + "\n" +
                           "[INFO] Get det / det-> Remove\n");
    EXPECT_FALSE(at(inspect("det"), {"Id"}));
    EXPECT_EQ(*at(inspect("detector"), {"State", "Running"}), json::Value(true));

    testing::internal::CaptureStdout();
    r = model::InferenceDelete(unversioned, "det");
    printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.code, model::codeNotFound);
    // "Not found container." is the cloud's text: kept byte for byte (docs/compatibility.md).
    EXPECT_EQ(r.err.msg, "Not found container.");
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(printed, detectorId.substr(0, 10) + " " + image + "\n");
}

TEST_F(ModelEngine, DeleteOfAStoppedContainerStillRemovesIt) {
    const std::string image = engine->image() + ":1";
    ASSERT_EQ(create(image, "idle").code, model::codeOK) << printed;
    ASSERT_EQ(engine->api("POST", "/containers/idle/stop").code, 204);
    testing::internal::CaptureStdout();
    const model::TextResult r = model::InferenceDelete(client, "idle");
    printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.code, model::codeOK) << printed;
    EXPECT_EQ(printed.find("[ERROR]"), std::string::npos) << printed;
    EXPECT_FALSE(at(inspect("idle"), {"Id"}));
}

}  // namespace
