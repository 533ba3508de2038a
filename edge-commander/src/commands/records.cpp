#include "commands/records.hpp"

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

// A record's fields from whichever the payload is.
Error decodeObject(const Payload& p, std::initializer_list<json::Field> fields) {
    if (const auto* node = std::get_if<json::Node>(&p.source)) return json::decodeObject(*node, fields);
    return json::decodeObject(*std::get<const json::Value*>(p.source), fields);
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

Error decodePayload(const Payload& v, CmdPid& out) {
    return decodeObject(v, {{"appId", &out.AppId}, {"appName", &out.AppName}});
}

Error decodePayload(const Payload& v, CmdBash& out) {
    return decodeObject(v, {{"cmd", &out.Cmd}});
}

Error decodePayload(const Payload& v, CmdJson& out) {
    json::Value parameter;
    Error e = decodeObject(
        v, {{"appId", &out.AppId}, {"appName", &out.AppName}, {"filename", &out.FileName}, {"parameter", &parameter}});
    const bool given = parameter.object() != nullptr;
    json::Object members;
    e = firstOf(std::move(e), takeObject(parameter, "parameter", members));
    if (given) out.Parameter = std::move(members);
    return e;
}

Error decodePayload(const Payload& v, CmdDeploy& out) {
    return decodeObject(v, {{"appId", &out.AppId},
                            {"appName", &out.AppName},
                            {"app", &out.App},
                            {"image", &out.Image},
                            {"fileUrl", &out.FileUrl},
                            {"fileType", &out.FileType},
                            {"sha256", &out.Sha256}});
}

Error decodePayload(const Payload& v, CmdDocker& out) {
    json::Value options;
    Error e = decodeObject(v, {{"cmd", &out.Cmd}, {"image", &out.Image}, {"name", &out.Name}, {"options", &options}});
    return firstOf(std::move(e), takeObject(options, "options", out.Options));
}

Error decodePayload(const Payload& v, CmdSystemd& out) {
    return decodeObject(v, {{"cmd", &out.Cmd}, {"service", &out.Service}});
}

}  // namespace controlType
