#pragma once
// The project manager: moves the device to another cloud project on request. A change installs
// the new project's key and certificate (checked as a matching pair), rewrites the project code
// in the device configuration, restarts the other agents, subscribes to the new project's
// request topic, leaves the old one and answers on the old project's response topic. The
// previous project's pair stays, except when the device leaves all projects. With a client
// certificate (-mqtt aws) the steward's own session connects with the new pair before anything
// is in place, so that it never holds on to a pair the broker stops taking: a pair the broker
// refuses changes nothing. A new topic that the broker refuses moves the device back, the
// session to the previous pair too. It completes or changes nothing, and the answer says which.

#include <string>

#include "foundation/config.hpp"
#include "foundation/error.hpp"
#include "foundation/journal.hpp"
#include "foundation/json.hpp"
#include "foundation/log.hpp"
#include "managementType.hpp"
#include "foundation/platform.hpp"
#include "foundation/profile.hpp"

class Session;

namespace management {

inline constexpr const char* noProject = "no_project";

// Connects, subscribes to the request topic and handles requests until SIGINT; none then, or
// the exit the agent must end with at once (for exitsWith).
Error RunBody(const AgentProfile& profile, const std::string& mqttType, const Arch& archType,
              const std::string& rootPath);

// What the steward knows of the device: made by RunBody from the configuration, then read and
// changed by the handler of requests alone.
struct Steward {
    Arch arch;
    std::string rootDir;
    std::string pjCode;  // the project the device is in
    std::string assetCode;
    // AWS IoT Core's tighter bounds of topics and client ids apply to a new project code.
    BrokerRules rules = BrokerRules::Mqtt;
    // With a persistent session, every change request acknowledged and its progress: a stop at
    // any point leaves the next start to carry it out, answer it as cut off, or publish again the
    // answer recorded. The handler takes each request's record from arrivals, in order, once
    // what a start found open (backlog) is served.
    journal::Journal journal;
    journal::Arrivals arrivals;
    journal::Backlog backlog;
};

// Handles one request that arrived on the current request topic of session.
void subMessage(Steward& s, Session& cli, const std::string& topic, const std::string& payload);

// A project code becomes part of file names and topics: it must be one plain name that can
// stand as a level of a topic (see topicLevelFault), and every topic built from it and the
// asset code must fit the topic length limit (AWS IoT Core's, with its rules).
Error checkProjectCode(const std::string& projectCode, const std::string& assetCode,
                       BrokerRules rules = BrokerRules::Mqtt);

// Sets "projectcode" in the device configuration under dir, keeping every other key.
Error projectChange(const std::string& projectCode, const std::string& dir);

// The new project's key and certificate, written beside their final names but not yet in place.
struct Staged {
    std::string key, cert;
    void drop() const;  // removes what was staged
};

// Downloads the new project's key and certificate, checks that they are a matching pair and
// stages them (key 0600, certificate 0644); nothing is in place yet, and on failure nothing
// stays staged.
Error projectCert(const managementType::ProjectControl& request, const std::string& dir, Staged& staged);

// Fetches one file within the limits of a key or certificate (http::certificateOptions); the
// body must come with status 200 and must not be empty.
Error fileDownload(const std::string& targetFile, const std::string& fullURLFile, std::string& body);

// Removes a project's key and certificate; missing files are no failure.
void deleteCert(const std::string& cntProject, const std::string& dir);

// Restarts edge-commander, edge-vitals, edge-pulse and edge-watch in that order through the
// service manager, every one even when another fails; the error names those that failed.
Error processRestart(const Arch& arch);

// Everything of a change up to the restarts: either all of it happens or none of it. The new
// pair goes into place before the configuration names it, so that a kill at any moment leaves
// the configuration naming files that are there. The previous project's pair stays: a move
// back needs it.
Error moveProject(const Steward& s, Session& cli, const managementType::ProjectControl& request);
// Undoes a change whose new topic the broker refused: the configuration names the previous
// project again, the new pair goes and the agents start again in the previous project. This
// session never left the previous topic.
Error moveBack(const Steward& s, const std::string& previous, const std::string& next);

// {"assetCode":…,"result":{"message":…,"releasedAt":…,"updatedAt":…},"status":{"errMsg":…,"succeed":…}}
json::Value checkResult(const std::string& assetcode, const Error& errData, const std::string& curProject);

}  // namespace management
