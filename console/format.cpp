#include "format.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <vector>

namespace console {

namespace {

const json::Value* member(const json::Value& v, std::string_view key) {
    const json::Object* o = v.object();
    if (!o) return nullptr;
    auto it = o->find(key);
    return it == o->end() ? nullptr : &it->second;
}

const json::Value* path(const json::Value& v, std::initializer_list<std::string_view> keys) {
    const json::Value* at = &v;
    for (std::string_view k : keys) {
        at = member(*at, k);
        if (!at) return nullptr;
    }
    return at;
}

// A value as a reader wants it: texts bare, everything else as compact JSON.
std::string text(const json::Value* v) {
    if (!v) return "";
    if (const std::string* s = v->str()) return *s;
    std::string out;
    if (!json::encode(*v, out)) return out;
    return "?";
}

std::string text(const json::Value& v, std::initializer_list<std::string_view> keys) {
    return text(path(v, keys));
}

double number(const json::Value& v, std::initializer_list<std::string_view> keys) {
    const std::string t = text(v, keys);
    return t.empty() ? 0 : std::strtod(t.c_str(), nullptr);
}

// 1024-based sizes from a count of KiB, and 1000-based ones from a count of kB.
std::string kib(double n) {
    const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    int u = 0;
    while (n >= 1024 && u < 3) {
        n /= 1024;
        ++u;
    }
    return fmt::format("{:.1f} {}", n, units[u]);
}

std::string kb(double n) {
    const char* units[] = {"kB", "MB", "GB", "TB"};
    int u = 0;
    while (n >= 1000 && u < 3) {
        n /= 1000;
        ++u;
    }
    return fmt::format("{:.1f} {}", n, units[u]);
}

std::string indentLines(std::string_view body) {
    std::string out;
    while (!body.empty()) {
        const auto nl = body.find('\n');
        out += "\n    ";
        out += body.substr(0, nl);
        if (nl == std::string_view::npos) break;
        body.remove_prefix(nl + 1);
    }
    return out;
}

std::string health(const json::Value& m) {
    const json::Value& d = member(m, "data") ? *member(m, "data") : m;
    const double memUsed = number(d, {"memory", "usage"});
    const double memTotal = number(d, {"memory", "total"});
    std::string out =
        fmt::format("health     cpu {:.2f}% of {} cores · memory {} of {} · disk {} of {} · network up {} down {}",
                    number(d, {"cpu", "usage"}), number(d, {"cpu", "total"}) / 100, kib(memUsed), kib(memTotal),
                    kb(number(d, {"disk", "usage"})), kb(number(d, {"disk", "total"})), text(d, {"network", "uplink"}),
                    text(d, {"network", "downlink"}));
    if (const json::Array* ports = member(d, "port") ? member(d, "port")->array() : nullptr) {
        out += " · serial";
        for (const json::Value& p : *ports) out += fmt::format(" {}:{}", text(p, {"code"}), text(p, {"status"}));
    }
    return out;
}

std::string apps(const json::Value& m) {
    const json::Array* list = member(m, "data") ? member(m, "data")->array() : nullptr;
    if (!list || list->empty()) return "apps       none";
    std::string out = "apps      ";
    for (const json::Value& a : *list) {
        out += fmt::format(" {}_{} pid {} cpu {}% memory {}%;", text(a, {"appName"}), text(a, {"appId"}),
                           text(a, {"pid"}), text(a, {"cpu"}), text(a, {"memory"}));
    }
    out.pop_back();
    return out;
}

std::string commandRequest(const json::Value& m) {
    std::string what = text(m, {"cmdType"});
    const std::string sub = text(m, {"subCmdType"});
    if (!sub.empty()) what += " " + sub;
    return fmt::format("command    {} {} {}", text(m, {"requestId"}), what, text(m, {"cmdInfo"}));
}

std::string answer(const json::Value& m) {
    const bool ok = text(m, {"status", "succeed"}) == "1";
    std::string what = text(m, {"result", "command"});
    const std::string sub = text(m, {"result", "subCommand"});
    if (!sub.empty()) what += " " + sub;
    if (!what.empty()) what.insert(0, " ");
    std::string out = fmt::format("answer     {}{}: {} {}", text(m, {"requestId"}), what, ok ? "ok" : "FAILED",
                                  text(m, {"status", "statusCode"}));
    const json::Value* message = path(m, {"result", "message"});
    std::string shown = text(message);
    for (std::string_view key : {"pid", "size"}) {
        const std::string v = text(m, {"result", key});
        if (!v.empty() && v != "-1") out += fmt::format(" {} {}", key, v);
    }
    if (!ok) {
        const std::string err = text(m, {"status", "errMsg"});
        if (!err.empty() && err != shown) out += indentLines("error: " + err);
    }
    while (!shown.empty() && shown.back() == '\n') shown.pop_back();
    if (!shown.empty()) out += indentLines(shown);
    return out;
}

std::string projectRequest(const json::Value& m) {
    return fmt::format("command    move to project {}", text(m, {"projectCode"}));
}

std::string projectAnswer(const json::Value& m) {
    const bool ok = text(m, {"status", "succeed"}) == "1";
    std::string out =
        fmt::format("answer     project change: {} {}", ok ? "ok" : "FAILED", text(m, {"result", "message"}));
    const std::string err = text(m, {"status", "errMsg"});
    if (!err.empty()) out += indentLines("error: " + err);
    return out;
}

}  // namespace

std::optional<Topic> splitTopic(std::string_view topic) {
    constexpr std::string_view prefix = "ovracloud/";
    constexpr std::string_view middle = "/tavik/";
    if (!topic.starts_with(prefix)) return std::nullopt;
    topic.remove_prefix(prefix.size());
    const auto slash = topic.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto mid = topic.find(middle, slash + 1);
    if (mid == std::string_view::npos) return std::nullopt;
    return Topic{std::string(topic.substr(0, slash)), std::string(topic.substr(slash + 1, mid - slash - 1)),
                 std::string(topic.substr(mid + middle.size()))};
}

std::string describe(std::string_view topic, std::string_view payload) {
    const auto t = splitTopic(topic);
    json::Value m;
    if (!t || json::parse(payload, m) || !m.object()) {
        return fmt::format("{} {}", topic, payload);
    }
    const std::string who = t->project + "/" + t->asset + " ";
    if (t->kind == "heartbeat") return who + "heartbeat  " + text(m, {"data", "heartbeat"});
    if (t->kind == "health") return who + health(m);
    if (t->kind == "apps/health") return who + apps(m);
    if (t->kind == "control/request") return who + commandRequest(m);
    if (t->kind == "control/response") return who + answer(m);
    if (t->kind == "register-project/request") return who + projectRequest(m);
    if (t->kind == "register-project/response") return who + projectAnswer(m);
    return fmt::format("{}{} {}", who, t->kind, payload);
}

std::string appsSignature(std::string_view payload) {
    json::Value m;
    if (json::parse(payload, m)) return std::string(payload);
    std::string sig;
    if (const json::Array* list = member(m, "data") ? member(m, "data")->array() : nullptr) {
        for (const json::Value& a : *list)
            sig += text(a, {"appName"}) + "_" + text(a, {"appId"}) + ":" + text(a, {"pid"}) + " ";
    }
    return sig;
}

const std::string_view helpText = R"(commands:
  bash TEXT             run TEXT with sh on the device, e.g. bash uname -a
  deploy [SHA256]       deploy the sample application from the demo's download server, pinned
                        to SHA256 (default: the digest the demo publishes, if any)
  pid                   the sample application's main process
  config KEY=VALUE...   change its settings file (numbers, true, false as JSON, else text)
  stop | start          stop or start the sample application
  remove                remove the sample application
  project CODE          move the device to project CODE (no_project leaves all projects)
  reboot                reboot the device (the demo restarts edge-commander instead)
  send JSON             any command envelope, as it stands
  quiet | verbose       health and application reports every 10 s or every one
  quit                  end the demo (Ctrl-C too))";

namespace {

std::string envelope(std::string_view type, std::string_view sub, json::Object info, std::string_view requestId) {
    json::Object m{{"cmdType", std::string(type)}, {"cmdInfo", std::move(info)}, {"requestId", std::string(requestId)}};
    if (!sub.empty()) m.emplace("subCmdType", std::string(sub));
    std::string out;
    (void)json::encode(m, out);  // texts and objects only: cannot fail
    return out;
}

Outgoing control(std::string payload) {
    return Outgoing{"control/request", std::move(payload), ""};
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// "KEY=VALUE ..." as the parameter object; a value that reads as JSON is taken as JSON.
std::optional<json::Object> parameters(std::string_view rest, std::string& error) {
    json::Object params;
    while (!(rest = trim(rest)).empty()) {
        const auto end = rest.find(' ');
        const std::string_view item = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
        const auto eq = item.find('=');
        if (eq == std::string_view::npos || eq == 0) {
            error = fmt::format("not KEY=VALUE: {}", item);
            return std::nullopt;
        }
        const std::string_view raw = item.substr(eq + 1);
        json::Value v;
        if (json::parse(raw, v) || v.object() || v.array()) v = std::string(raw);
        params[std::string(item.substr(0, eq))] = std::move(v);
    }
    if (params.empty()) error = "config needs at least one KEY=VALUE";
    return params.empty() ? std::nullopt : std::optional(std::move(params));
}

}  // namespace

Parsed parseLine(std::string_view line, const Target& t, std::string_view requestId) {
    line = trim(line);
    const auto sp = line.find(' ');
    const std::string_view word = line.substr(0, sp);
    const std::string_view rest = sp == std::string_view::npos ? std::string_view{} : trim(line.substr(sp));
    const json::Object app{{"appName", t.app}, {"appId", t.appId}};
    Parsed p;
    if (word.empty()) return p;
    if (word == "help" || word == "?") {
        p.reply = std::string(helpText);
    } else if (word == "quit" || word == "exit") {
        p.quit = true;
    } else if (word == "quiet" || word == "verbose") {
        p.quiet = word == "quiet";
    } else if (word == "bash" && !rest.empty()) {
        p.send = control(envelope("bash", "", {{"cmd", std::string(rest)}}, requestId));
    } else if (word == "reboot") {
        p.send = control(envelope("bash", "", {{"cmd", "reboot"}}, requestId));
    } else if (word == "deploy") {
        json::Object info = app;
        info.insert({{"app", t.app}, {"fileUrl", t.sampleUrl}, {"fileType", "zip"}});
        // Sent as typed: the device itself refuses a digest that is not 64 hexadecimal digits.
        const std::string sha256 = rest.empty() ? t.sampleSha256 : std::string(rest);
        if (!sha256.empty()) info.emplace("sha256", sha256);
        p.send = control(envelope("deploy", "appDeploy", std::move(info), requestId));
    } else if (word == "remove" || word == "start" || word == "stop") {
        const std::string sub = word == "remove" ? "appDelete" : word == "start" ? "appStart" : "appStop";
        p.send = control(envelope("deploy", sub, app, requestId));
    } else if (word == "pid") {
        p.send = control(envelope("pid", "", app, requestId));
    } else if (word == "config") {
        std::string error;
        if (auto params = parameters(rest, error)) {
            json::Object info = app;
            info.insert({{"filename", t.settingsFile}, {"parameter", std::move(*params)}});
            p.send = control(envelope("config", "configFix", std::move(info), requestId));
        } else {
            p.reply = error;
        }
    } else if (word == "project" && !rest.empty()) {
        const std::string code(rest);
        json::Object m{{"projectCode", code},
                       {"privateKey", t.certsUrl + "/" + code + "-private.pem"},
                       {"cert", t.certsUrl + "/" + code + "-certificate.pem"}};
        std::string payload;
        (void)json::encode(m, payload);
        p.send = Outgoing{"register-project/request", std::move(payload), code};
    } else if (word == "send" && !rest.empty()) {
        json::Value v;
        if (Error e = json::parse(rest, v)) {
            p.reply = "not JSON: " + e.msg;
        } else {
            p.send = control(std::string(rest));
        }
    } else {
        p.reply = fmt::format("unknown command: {} (help lists them)", line);
    }
    return p;
}

}  // namespace console
