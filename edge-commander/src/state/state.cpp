#include "state/state.hpp"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "foundation/files.hpp"
#include "foundation/json.hpp"

namespace state {

namespace {

constexpr std::string_view stateFileName = "/device.config/edge-commander.state";

Error decodeInFlight(const json::Value& v, InFlight& out) {
    return json::decodeObject(v, {{"requestId", &out.requestId},
                                   {"command", &out.command},
                                   {"subCommand", &out.subCommand},
                                   {"appName", &out.appName},
                                   {"appId", &out.appId}});
}

Error decode(const std::string& text, AgentState& out) {
    json::Value v;
    if (Error e = json::parse(text, v)) return e;
    if (!v.object()) return Error(fmt::format("expected an object, not {}", v.kind()));
    json::Value list;
    if (Error e = json::decodeObject(v, {{"version", &out.version}, {"inFlight", &list}})) return e;
    if (list == json::Value()) return {};
    const json::Array* items = list.array();
    if (!items) return Error(fmt::format("inFlight: expected an array, not {}", list.kind()));
    for (const json::Value& item : *items) {
        InFlight entry;
        if (Error e = decodeInFlight(item, entry)) return e;
        out.inFlight.push_back(std::move(entry));
    }
    return {};
}

json::Value encodeState(const AgentState& s) {
    json::Array list;
    for (const InFlight& e : s.inFlight) {
        json::Object item;
        item["requestId"] = e.requestId;
        item["command"] = e.command;
        item["subCommand"] = e.subCommand;
        item["appName"] = e.appName;
        item["appId"] = e.appId;
        list.emplace_back(std::move(item));
    }
    json::Object top;
    top["version"] = s.version;
    top["inFlight"] = std::move(list);
    return top;
}

}  // namespace

std::string statePath(std::string_view root) {
    return std::string(root) + std::string(stateFileName);
}

Error load(const std::string& path, AgentState& out) {
    out = AgentState{};
    if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return {};
    std::string text;
    if (Error e = readWholeFile(path, text)) return e;
    if (Error e = decode(text, out)) {
        out = AgentState{};
        return Error(fmt::format("{}: {}", path, e));
    }
    return {};
}

Error save(const std::string& path, const AgentState& s, Write how) {
    std::string text;
    Error err = json::encode(encodeState(s), text, json::Style::Indented);
    if (!err)
        err = how == Write::Durable ? writeFileAtomic(path, text, stateFileMode) : replaceFile(path, text, stateFileMode);
    if (!err || !s.inFlight.empty()) return err;
    // Removing a file needs no room on the disk: a full disk must not leave a command that was
    // answered recorded as running. Only the version is lost then.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return Error(fmt::format("{}; {}", err, osError("remove", path, errno)));
    return {};
}

}  // namespace state
