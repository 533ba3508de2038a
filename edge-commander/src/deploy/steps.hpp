#pragma once
// What the deploy package's sources share: the outcomes of an operation, the archive's removal
// and the installation of a downloaded application. For the package's own sources only.

#include <string>

#include "deploy/deploy.hpp"
#include "foundation/platform.hpp"

namespace deploy {

inline Outcome refused(Error err) {
    return Outcome{std::nullopt, std::move(err), 400, {}};
}

inline Outcome succeeded(const std::string& appName, int pid, std::int64_t size) {
    return Outcome{AppRecord{appName, pid, size}, {}, 200, {}};
}

// Removes the archive, once more right away if that fails, and shows the first attempt's error.
void removeArchive(const std::string& archivePath);

// Installs and starts the application a download put in place: a scheduled task on Windows,
// its own install script elsewhere. False with result the deployment's failed outcome (its
// repository path set); true with result the application's record.
bool installApp(const Download& d, const std::string& appId, const std::string& appName, const Arch& arch,
                Outcome& result);

}  // namespace deploy
