#pragma once
// Container workloads on the device's Docker Engine: pulling an image and running a named
// container from it, and stopping and removing a container by name, through the Engine API.
// Diagnostics go to standard output, not to the log.

#include <string>
#include <string_view>

#include "commands/results.hpp"
#include "foundation/error.hpp"
#include "foundation/json.hpp"

namespace model {

using controlType::codeFailed;
using controlType::codeNotFound;
using controlType::codeOK;
using controlType::TextResult;

// How to reach the Engine API. Only settings: no connection is held, so there is nothing to
// close, and the record can be copied freely.
struct DockerClient {
    std::string host;        // the DOCKER_HOST in effect, for messages
    std::string unixSocket;  // socket path of a unix:// host, else empty
    // Scheme, authority and API version prefix: "http://docker/v1.41", "https://HOST:PORT".
    std::string apiBase;
    std::string caFile, certFile, keyFile;  // set for TLS
};

// Reads DOCKER_HOST (default unix:///var/run/docker.sock; unix://PATH or tcp://HOST[:PORT]),
// DOCKER_API_VERSION (unset: the engine's own version), DOCKER_TLS_VERIFY (non-empty: HTTPS
// with server verification and a client certificate, for tcp hosts) and DOCKER_CERT_PATH
// (default ~/.docker, holding ca.pem, cert.pem and key.pem). Does not contact the engine;
// fails on malformed settings or unreadable TLS files.
Error newClientFromEnv(DockerClient& client);

// Checks a docker command's options: a "ports" list of port entries and an "env" object,
// which are copied out. The error names what is wrong; its status code is codeFailed.
Error checkOptions(const json::Value& options, json::Array& ports, json::Object& env);
// Each entry must be an object with numbers "hostPort" and "containerPort" (port numbers once
// truncated to integers) and a text "protocol".
Error checkPorts(const json::Array& portData);

// Pulls imageName (printing the engine's progress as it arrives), creates the container
// containerName from it with the port publications and environment, and starts it.
TextResult InferenceCreate(const DockerClient& client, const std::string& imageName, const std::string& containerName,
                           const json::Array& portData, const json::Object& envData);

// Stops and removes the first container whose first name is removeName.
TextResult InferenceDelete(const DockerClient& client, const std::string& removeName);

// Internals, exposed for tests.

// The pull's repository and tag: the tag of the reference, its digest, or "latest".
struct ImageRef {
    std::string name, tag;
};
ImageRef splitReference(std::string_view imageName);

// The body of the container create call: image, environment, exposed ports and bindings.
// Expects checked ports.
Error containerConfig(const std::string& imageName, const json::Array& portData, const json::Object& envData,
                      json::Value& out);

// The error of an engine answer with a failure status: "Error response from daemon: " and the
// engine's message.
Error engineError(long code, const std::string& status, const std::string& body);

}  // namespace model
