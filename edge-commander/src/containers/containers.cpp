#include "containers/containers.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>

#include "foundation/http.hpp"
#include "foundation/paths.hpp"
#include "foundation/settings_table.hpp"

namespace model {
namespace {

constexpr const char* kJsonHeader = "Content-Type: application/json";

bool success(long code) {
    return code >= 200 && code < 300;
}

// Console output of the container operations: whole pieces, flushed at once so that the
// progress of a long pull shows while it runs.
void console(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// The engine's answers kept in memory: a container list, or an error's message.
constexpr std::size_t answerLimit = 8 << 20;
constexpr std::size_t errorBodyLimit = 64 << 10;
// Seconds an engine call may wait for its answer, and a pull for its next progress, are
// OVRA_DOCKER_TIMEOUT, read and checked at start.
constexpr long dockerConnectTimeout = 10;

// A pull has no total limit, since images may be large: it only has to keep progressing.
Error connection(const DockerClient& c, bool streaming, http::Options& o) {
    const std::chrono::seconds timeout = processSettings().dockerTimeout;
    o = http::Options{};
    o.unixSocket = c.unixSocket;
    o.caFile = c.caFile;
    o.certFile = c.certFile;
    o.keyFile = c.keyFile;
    o.connectTimeoutSeconds = dockerConnectTimeout;
    if (streaming) {
        o.lowSpeedBytes = 1;
        o.lowSpeedSeconds = static_cast<long>(timeout.count());
    } else {
        o.timeoutSeconds = static_cast<long>(timeout.count());
    }
    return {};
}

// One Engine API call within the time limits. A failure status becomes the engine's error,
// read up to errorBodyLimit. With a sink, a successful body streams into it; without, it is
// collected up to answerLimit.
Error engineCall(const DockerClient& c, const std::string& method, const std::string& path, const std::string& body,
                 http::Response& response, const http::Sink& sink = {}) {
    http::Request request{method, c.apiBase + path, {}, body};
    if (!body.empty()) request.headers.push_back(kJsonHeader);
    std::string kept;
    bool overLimit = false, errorCut = false;
    const http::Sink route = [&](std::string_view piece) {
        if (success(response.code)) {
            if (sink) return sink(piece);
            overLimit = kept.size() + piece.size() > answerLimit;
            if (!overLimit) kept.append(piece);
            return !overLimit;
        }
        // An error's message: its first errorBodyLimit bytes say enough.
        kept.append(piece.substr(0, errorBodyLimit - std::min(errorBodyLimit, kept.size())));
        errorCut = kept.size() >= errorBodyLimit;
        return !errorCut;
    };
    http::Options options;
    if (Error e = connection(c, static_cast<bool>(sink), options)) return e;
    const Error e = http::perform(request, options, response, route);
    if (e && !errorCut) {
        if (overLimit) return Error(fmt::format("Error response from daemon: answer larger than {} bytes", answerLimit));
        if (response.code == 0) return Error(fmt::format("Cannot connect to the Docker daemon at {}: {}", c.host, e.msg));
        return e;
    }
    response.body = std::move(kept);
    if (response.code >= 400 || errorCut) return engineError(response.code, response.status, response.body);
    return {};
}

std::optional<double> numberOf(const json::Value& v) {
    if (const auto* i = std::get_if<std::int64_t>(&v.v)) return static_cast<double>(*i);
    if (const auto* d = std::get_if<double>(&v.v)) return *d;
    if (const auto* n = std::get_if<json::Number>(&v.v)) {
        double d = 0;
        const auto [end, ec] = std::from_chars(n->text.data(), n->text.data() + n->text.size(), d);
        if (ec == std::errc() && end == n->text.data() + n->text.size()) return d;
    }
    return std::nullopt;
}

// A checked port number, truncated toward zero.
long portOf(const json::Value& v) {
    return static_cast<long>(std::trunc(numberOf(v).value_or(0)));
}

const json::Value* member(const json::Object& o, std::string_view key) {
    const auto it = o.find(key);
    return it == o.end() ? nullptr : &it->second;
}

Error checkPortEntry(const json::Value& entry, std::size_t index) {
    const json::Object* o = entry.object();
    if (!o) return Error(fmt::format("ports[{}]: expected an object, got {}", index, entry.kind()));
    for (const char* key : {"hostPort", "containerPort", "protocol"}) {
        const json::Value* v = member(*o, key);
        if (!v) return Error(fmt::format("ports[{}] has no \"{}\"", index, key));
        const bool text = std::string_view(key) == "protocol";
        if (text && !v->str())
            return Error(fmt::format("ports[{}] \"{}\": expected a string, got {}", index, key, v->kind()));
        if (text) continue;
        const auto n = numberOf(*v);
        if (!n) return Error(fmt::format("ports[{}] \"{}\": expected a number, got {}", index, key, v->kind()));
        if (!(std::trunc(*n) >= 0 && std::trunc(*n) <= 65535))
            return Error(fmt::format("ports[{}] \"{}\" is not a port number", index, key));
    }
    return {};
}

// "NAME=VALUE": a text value as it is, any other value as its JSON text.
Error envEntry(const std::string& name, const json::Value& value, std::string& out) {
    std::string text;
    if (const std::string* s = value.str()) {
        text = *s;
    } else if (Error e = json::encode(value, text)) {
        return Error(fmt::format("env \"{}\": {}", name, e.msg));
    }
    out = name + "=" + text;
    return {};
}

// The progress messages of a pull, one JSON object a line, read as they arrive: the first
// message with "error" or "errorDetail" makes the pull a failure with that message.
struct PullProgress {
    std::string pending;  // the start of a message whose line has not ended yet
    Error err;
};

// No progress message is this long; a longer line cannot be one and is not kept.
constexpr std::size_t kMaxProgressLine = 1 << 20;

void progressMessage(PullProgress& p, std::string_view line) {
    json::Value v;
    if (p.err || json::parse(line, v) || !v.object()) return;
    std::string error, detail;
    json::Value errorDetail;
    json::decodeObject(v, {{"error", &error}, {"errorDetail", &errorDetail}});
    if (errorDetail.object()) json::decodeObject(errorDetail, {{"message", &detail}});
    if (!detail.empty()) error = detail;
    if (!error.empty()) {
        p.err = Error(error);
    } else if (errorDetail.object()) {
        p.err = Error("image pull failed");
    }
}

void readProgress(PullProgress& p, std::string_view piece) {
    p.pending.append(piece);
    for (auto nl = p.pending.find('\n'); nl != std::string::npos; nl = p.pending.find('\n')) {
        progressMessage(p, std::string_view(p.pending).substr(0, nl));
        p.pending.erase(0, nl + 1);
    }
    if (p.pending.size() > kMaxProgressLine) p.pending.clear();
}

// The failure the whole stream reported, if any.
Error pullOutcome(PullProgress& p) {
    if (!p.pending.empty()) progressMessage(p, p.pending);
    p.pending.clear();
    return p.err;
}

// Pull step: an immediate refusal is the error; the progress stream is copied to standard
// output as it arrives, and a failure reported inside it is the error too.
Error pullImage(const DockerClient& c, const std::string& imageName) {
    const ImageRef ref = splitReference(imageName);
    http::Response response;
    const std::string path = "/images/create?fromImage=" + http::escape(ref.name) + "&tag=" + http::escape(ref.tag);
    PullProgress progress;
    if (Error e = engineCall(c, "POST", path, "", response, [&](std::string_view piece) {
            console(piece);
            readProgress(progress, piece);
            return true;
        }))
        return e;
    return pullOutcome(progress);
}

Error createContainer(const DockerClient& c, const std::string& name, const json::Value& config, std::string& id) {
    std::string body;
    if (Error e = json::encode(config, body)) return e;
    http::Response response;
    if (Error e = engineCall(c, "POST", "/containers/create?name=" + http::escape(name), body, response)) return e;
    json::Value answer;
    if (!json::parse(response.body, answer) && answer.object()) {
        if (const json::Value* v = member(*answer.object(), "Id"); v && v->str()) id = *v->str();
    }
    if (id.empty()) return Error("Error response from daemon: no container id in " + response.body);
    return {};
}

Error containerAction(const DockerClient& c, const std::string& method, const std::string& id,
                      const std::string& action) {
    http::Response response;
    return engineCall(c, method, "/containers/" + http::escape(id) + action, "", response);
}

struct ContainerSummary {
    std::string id, image, firstName;
};

Error listContainers(const DockerClient& c, std::vector<ContainerSummary>& out) {
    http::Response response;
    if (Error e = engineCall(c, "GET", "/containers/json?all=1", "", response)) return e;
    json::Value list;
    if (Error e = json::parse(response.body, list)) return Error("unreadable container list: " + e.msg);
    if (!list.array()) return Error("unreadable container list: not an array");
    for (const json::Value& item : *list.array()) {
        ContainerSummary s;
        json::Value names;
        // A container without a name matches nothing; the other fields are only shown.
        json::decodeObject(item, {{"Id", &s.id}, {"Image", &s.image}, {"Names", &names}});
        if (names.array() && !names.array()->empty() && names.array()->front().str())
            s.firstName = *names.array()->front().str();
        if (s.firstName.starts_with('/')) s.firstName.erase(0, 1);
        out.push_back(std::move(s));
    }
    return {};
}

// A console line of a text and an error: the text, one blank and the error's text (the texts
// end in a blank, so two show).
void consoleError(std::string_view what, const Error& e) {
    console(fmt::format("{} {}\n", what, e.msg));
}

TextResult failed(std::string_view what, Error e) {
    consoleError(what, e);
    return {"", std::move(e), codeFailed};
}

}  // namespace

ImageRef splitReference(std::string_view imageName) {
    ImageRef ref{std::string(imageName), ""};
    // A digest names the image exactly; a tag written before it is left out of the pull.
    if (const auto at = ref.name.find('@'); at != std::string::npos && at + 1 < ref.name.size()) {
        ref.tag = ref.name.substr(at + 1);
        ref.name.resize(at);
    }
    // The tag follows the last ':' after the last '/'; an earlier ':' belongs to a registry port.
    const auto colon = ref.name.rfind(':');
    const auto slash = ref.name.rfind('/');
    if (colon != std::string::npos && (slash == std::string::npos || colon > slash) && colon + 1 < ref.name.size()) {
        if (ref.tag.empty()) ref.tag = ref.name.substr(colon + 1);
        ref.name.resize(colon);
    }
    // Never an empty tag: the engine would pull every tag of the repository.
    if (ref.tag.empty()) ref.tag = "latest";
    return ref;
}

Error engineError(long code, const std::string& status, const std::string& body) {
    std::string message;
    json::Value v;
    if (!json::parse(body, v) && v.object()) {
        if (const json::Value* m = member(*v.object(), "message"); m && m->str()) message = *m->str();
    }
    if (message.empty()) {
        message = body;
        while (!message.empty() && std::isspace(static_cast<unsigned char>(message.back()))) message.pop_back();
    }
    if (message.empty()) message = status.empty() ? std::to_string(code) : status;
    return Error("Error response from daemon: " + message);
}

Error checkPorts(const json::Array& portData) {
    for (std::size_t i = 0; i < portData.size(); ++i) {
        if (Error e = checkPortEntry(portData[i], i)) return e;
    }
    return {};
}

Error checkOptions(const json::Value& options, json::Array& ports, json::Object& env) {
    const json::Object* o = options.object();
    if (!o) return Error(fmt::format("options: expected an object, got {}", options.kind()));
    const json::Value* p = member(*o, "ports");
    if (!p || !p->array()) return Error("options need a \"ports\" list");
    const json::Value* e = member(*o, "env");
    if (!e || !e->object()) return Error("options need an \"env\" object");
    if (Error err = checkPorts(*p->array())) return err;
    ports = *p->array();
    env = *e->object();
    return {};
}

Error containerConfig(const std::string& imageName, const json::Array& portData, const json::Object& envData,
                      json::Value& out) {
    json::Array env;
    for (const auto& [name, value] : envData) {
        std::string entry;
        if (Error e = envEntry(name, value, entry)) return e;
        env.emplace_back(std::move(entry));
    }
    json::Object exposed, bindings;
    for (const json::Value& p : portData) {
        const json::Object& entry = *p.object();
        const std::string port =
            fmt::format("{}/{}", portOf(*member(entry, "containerPort")), *member(entry, "protocol")->str());
        exposed[port] = json::Object{};
        json::Value& list = bindings[port];
        if (!list.array()) list = json::Array{};
        json::Object binding;
        binding["HostIp"] = "0.0.0.0";
        binding["HostPort"] = std::to_string(portOf(*member(entry, "hostPort")));
        std::get<json::Array>(list.v).emplace_back(std::move(binding));
    }
    json::Object config{{"Image", imageName}, {"HostConfig", json::Object{{"PortBindings", std::move(bindings)}}}};
    if (!env.empty()) config["Env"] = std::move(env);
    if (!exposed.empty()) config["ExposedPorts"] = std::move(exposed);
    out = std::move(config);
    return {};
}

TextResult InferenceCreate(const DockerClient& client, const std::string& imageName, const std::string& containerName,
                           const json::Array& portData, const json::Object& envData) {
    // Malformed requests are refused before the engine is asked anything.
    json::Value config;
    if (Error e = checkPorts(portData)) return {"", std::move(e), codeFailed};
    if (Error e = containerConfig(imageName, portData, envData, config)) return {"", std::move(e), codeFailed};

    const std::string created = "Create Container: " + containerName;
    if (Error e = pullImage(client, imageName)) return failed("[ERROR] imagePull ", std::move(e));
    std::string id;
    if (Error e = createContainer(client, containerName, config, id))
        return failed("[ERROR] Container Create ", std::move(e));
    if (Error e = containerAction(client, "POST", id, "/start"))
        return failed("[ERROR] Container Start ", std::move(e));
    return {created, {}, codeOK};
}

TextResult InferenceDelete(const DockerClient& client, const std::string& removeName) {
    const std::string removed = "Remove Container: " + removeName;
    std::vector<ContainerSummary> containers;
    if (Error e = listContainers(client, containers)) {
        TextResult r = failed("[ERROR] Container List ", std::move(e));
        r.text = "Failed get container";
        return r;
    }
    for (const ContainerSummary& c : containers) {
        console(fmt::format("{} {}\n", c.id.substr(0, 10), c.image));
        if (c.firstName.empty() || c.firstName != removeName) continue;
        console(fmt::format("[INFO] Get {} / {}-> Remove\n", removeName, c.firstName));
        // Removal is tried even after a failed stop; either failure is the answer, the first one.
        Error err = containerAction(client, "POST", c.id, "/stop");
        if (err) consoleError("[ERROR] Container Stop ", err);
        if (Error e = containerAction(client, "DELETE", c.id, "")) {
            consoleError("[ERROR] Container Remove ", e);
            if (!err) err = std::move(e);
        }
        if (err) return {"", std::move(err), codeFailed};
        return {removed, {}, codeOK};
    }
    return {"", Error("Not found container."), codeNotFound};
}

}  // namespace model
