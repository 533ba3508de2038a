#pragma once
// The command envelope received on the control request topic and the payload record of each
// command type, with their decoding: keys match without regard to letter case, unknown keys
// are ignored, and a value of the wrong JSON type leaves its field empty while the decoding
// reports the first such mismatch.

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "foundation/error.hpp"
#include "foundation/json.hpp"

namespace controlType {

struct CmdControl {
    // The message as decoded, once: CmdInfo, the log line and the handler read it.
    std::shared_ptr<const json::Document> Envelope;
    json::Node CmdInfo;  // the payload, whatever its JSON kind, inside Envelope
    std::string CmdType;
    std::string AssetCode;
    std::string SubCmdType;
    std::string RequestId;
};

struct CmdPid {
    std::string AppId;
    std::string AppName;
};

struct CmdBash {
    std::string Cmd;
};

struct CmdJson {
    std::string AppId;
    std::string AppName;
    std::string FileName;
    std::optional<json::Object> Parameter;  // none when the payload has no parameter object
};

struct CmdDeploy {
    std::string AppId;
    std::string AppName;
    std::string App;
    std::string Image;
    std::string FileUrl;
    std::string FileType;
    // The archive's expected SHA-256 as the command gives it, whatever its JSON kind (null when
    // absent): the dispatcher refuses any other kind than a text.
    json::Value Sha256;
};

struct CmdDocker {
    std::string Cmd;
    std::string Image;
    std::string Name;
    json::Object Options;
};

struct CmdSystemd {
    std::string Cmd;
    std::string Service;
};

// The envelope from a message's payload. Not JSON, not an object (null aside) or a field of
// the wrong type is an error, and the message is not a command. Envelope is set whenever the
// payload is JSON.
Error decodeEnvelope(std::string_view payload, CmdControl& out);

// What a payload record is decoded from: a json::Value, or a json::Node of the envelope.
struct Payload {
    Payload(const json::Value& v) : source(&v) {}
    Payload(json::Node n) : source(n) {}
    std::variant<const json::Value*, json::Node> source;
};

Error decodePayload(const Payload& v, CmdPid& out);
Error decodePayload(const Payload& v, CmdBash& out);
Error decodePayload(const Payload& v, CmdJson& out);
Error decodePayload(const Payload& v, CmdDeploy& out);
Error decodePayload(const Payload& v, CmdDocker& out);
Error decodePayload(const Payload& v, CmdSystemd& out);

}  // namespace controlType
