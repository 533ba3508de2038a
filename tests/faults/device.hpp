// The device the fault tests put through broker crashes, kills, a full disk and bad input: asset
// A1 in project P with its own broker, the cloud, the platform stand-ins and one application,
// "cam" (id 7), with one configuration file.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/standins.hpp"
#include "tests/support/support.hpp"

namespace faults {

using Env = std::map<std::string, std::optional<std::string>>;

inline const std::string commandTopic = "ovracloud/P/A1/tavik/control/request";
inline const std::string answerTopic = "ovracloud/P/A1/tavik/control/response";

// A command envelope as the cloud sends it; cmdInfo is JSON text.
std::string envelope(const std::string& cmdType, const std::string& cmdInfo, const std::string& requestId,
                     const std::string& subCmdType = "");
// A configFix of the application's settings.json.
std::string configFix(const std::string& parameters, const std::string& requestId);

// The seed of a test's random choices: FAULTS_SEED when set, else a fresh one. It is printed so
// that a failing run can be repeated.
unsigned testSeed();

struct Device : testsupport::SandboxDevice {
    testsupport::Broker broker{{testsupport::deviceUser, testsupport::devicePassword}};
    testsupport::CloudClient cloud{broker.url(), testsupport::deviceUser, testsupport::devicePassword};
    testsupport::StandIns standins;
    std::filesystem::path apps = dir.path / "apps";
    std::filesystem::path appFile = apps / "cam_7/settings.json";
    std::optional<testsupport::Process> commander;

    Device();
    ~Device();

    // The device configuration, with the reboot marker given.
    void writeConfig(const std::string& reboot = "completed", const std::string& requestId = "") const;
    void writeAppFile() const;
    // The environment of any agent of this device.
    Env env() const;
    testsupport::Process startAgent(const std::string& program, const Env& extra = {}) const;

    // Subscriptions to topic the broker has registered so far, restarts included.
    int subscriptions(const std::string& topic) const;
    // Starts edge-commander and waits until the broker has its subscription.
    void startCommander();
    void send(const std::string& envelope);
    // The next answer on the response topic.
    std::optional<nlohmann::json> answer(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // The next answer to requestId; answers to earlier commands still on their way are skipped.
    std::optional<nlohmann::json> answerTo(const std::string& requestId,
                                           std::chrono::milliseconds limit = std::chrono::seconds(10));
    std::string commanderLog() const { return log("edge-commander"); }
};

}  // namespace faults
