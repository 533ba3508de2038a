#pragma once
// The cloud-side console of the demo: how the messages of a device read on a terminal, and the
// command envelopes the console sends. Pure functions; the program around them is main.cpp.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/json.hpp"

namespace console {

// The pieces of "ovracloud/<project>/<asset>/tavik/<kind>".
struct Topic {
    std::string project;
    std::string asset;
    std::string kind;  // "heartbeat", "health", "apps/health", "control/response", ...
};
std::optional<Topic> splitTopic(std::string_view topic);

// One message as the console shows it: a first line, and for answers with output further lines
// indented under it. No time stamp and no final line feed.
std::string describe(std::string_view topic, std::string_view payload);

// What identifies an application report for the "show it again when it changes" rule: the
// applications and their processes, without the figures that move every cycle.
std::string appsSignature(std::string_view payload);

// The settings the console's commands are built from.
struct Target {
    std::string project;
    std::string asset;
    std::string sampleUrl;  // the sample application's archive
    std::string app = "vision";
    std::string appId = "2";
    std::string settingsFile = "settings.json";
    std::string certsUrl;        // where "<code>-private.pem" and "<code>-certificate.pem" are served
    std::string sampleSha256{};  // the archive's SHA-256, sent with "deploy" when known
};

// A command line typed at the console turned into what to publish.
struct Outgoing {
    std::string kind;  // "control/request" or "register-project/request"
    std::string payload;
    std::string projectAfter;  // for a project change: the project the device moves to
};
struct Parsed {
    std::optional<Outgoing> send;
    std::string reply;  // what the console says at once (help text, an error); may be empty
    bool quit = false;
    std::optional<bool> quiet;  // "quiet"/"verbose"
};
Parsed parseLine(std::string_view line, const Target& t, std::string_view requestId);

extern const std::string_view helpText;

}  // namespace console
