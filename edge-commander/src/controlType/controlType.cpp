#include "controlType/controlType.hpp"

#include <fmt/format.h>

namespace controlType {

namespace {

// Moves an object-typed member out of its generic slot; any other kind is a type mismatch
// that leaves the field empty.
Error takeObject(json::Value& slot, std::string_view key, json::Object& out) {
    if (slot.isNull()) return {};
    if (json::Object* obj = slot.object()) {
        out = std::move(*obj);
        return {};
    }
    return Error(fmt::format("json: cannot unmarshal {} into field {} of type object", slot.kind(), key));
}

Error firstOf(Error a, Error b) {
    return a ? a : b;
}

}  // namespace

Error decodeEnvelope(std::string_view payload, CmdControl& out) {
    auto envelope = std::make_shared<json::Document>();
    if (Error e = json::parse(payload, *envelope)) return e;
    out.Envelope = envelope;
    return json::decodeObject(envelope->root(), {{"cmdInfo", &out.CmdInfo},
                                  {"cmdType", &out.CmdType},
                                  {"assetCode", &out.AssetCode},
                                  {"subCmdType", &out.SubCmdType},
                                  {"requestId", &out.RequestId}});
}

template <class V>
Error decodePayload(const V& v, CmdPid& out) {
    return json::decodeObject(v, {{"appId", &out.AppId}, {"appName", &out.AppName}});
}

template <class V>
Error decodePayload(const V& v, CmdBash& out) {
    return json::decodeObject(v, {{"cmd", &out.Cmd}});
}

template <class V>
Error decodePayload(const V& v, CmdJson& out) {
    json::Value parameter;
    Error e = json::decodeObject(
        v, {{"appId", &out.AppId}, {"appName", &out.AppName}, {"filename", &out.FileName}, {"parameter", &parameter}});
    const bool given = parameter.object() != nullptr;
    json::Object members;
    e = firstOf(std::move(e), takeObject(parameter, "parameter", members));
    if (given) out.Parameter = std::move(members);
    return e;
}

template <class V>
Error decodePayload(const V& v, CmdDeploy& out) {
    return json::decodeObject(v, {{"appId", &out.AppId},
                                  {"appName", &out.AppName},
                                  {"app", &out.App},
                                  {"image", &out.Image},
                                  {"fileUrl", &out.FileUrl},
                                  {"fileType", &out.FileType},
                                  {"sha256", &out.Sha256}});
}

template <class V>
Error decodePayload(const V& v, CmdDocker& out) {
    json::Value options;
    Error e =
        json::decodeObject(v, {{"cmd", &out.Cmd}, {"image", &out.Image}, {"name", &out.Name}, {"options", &options}});
    return firstOf(std::move(e), takeObject(options, "options", out.Options));
}

template <class V>
Error decodePayload(const V& v, CmdSystemd& out) {
    return json::decodeObject(v, {{"cmd", &out.Cmd}, {"service", &out.Service}});
}

// Payloads are decoded from a value (tests) and from the envelope as received.
template Error decodePayload(const json::Value& v, CmdPid& out);
template Error decodePayload(const json::Node& v, CmdPid& out);
template Error decodePayload(const json::Value& v, CmdBash& out);
template Error decodePayload(const json::Node& v, CmdBash& out);
template Error decodePayload(const json::Value& v, CmdJson& out);
template Error decodePayload(const json::Node& v, CmdJson& out);
template Error decodePayload(const json::Value& v, CmdDeploy& out);
template Error decodePayload(const json::Node& v, CmdDeploy& out);
template Error decodePayload(const json::Value& v, CmdDocker& out);
template Error decodePayload(const json::Node& v, CmdDocker& out);
template Error decodePayload(const json::Value& v, CmdSystemd& out);
template Error decodePayload(const json::Node& v, CmdSystemd& out);

}  // namespace controlType
