#pragma once
// Applications deployed from zip archives: download and unpack, install, start, stop, remove,
// and the main process id of a running application. On Linux an application is a systemd
// unit set up by its own install script; on Windows ("-arch win") a Python program run by a
// scheduled task.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "log.hpp"

namespace deploy {

void Getlog(const LogTrio& log);

// The result record of an operation: name, main process id (-1 when none is known) and
// archive size (-1 outside a deployment).
struct AppRecord {
    std::string name;
    int pid = -1;
    std::int64_t size = -1;
};

// A failure has a code other than 200; its error text can be empty (an install script or a
// journal that said nothing).
struct Outcome {
    std::optional<AppRecord> record;  // empty on failure, but for a deployment whose unit has no process
    Error err;
    int code = 0;
    std::string appRepoPath;  // deployments only; as far as it was formed
};

struct PidOutcome {
    int pid = -1;
    Error err;
    int code = 0;
};

// The record as written in log lines: map[name:NAME pid:PID size:SIZE], or map[] when empty.
std::string describe(const std::optional<AppRecord>& record);

Outcome Deploy(const std::string& appId, const std::string& app, const std::string& fileUrl, const std::string& appName,
               const std::string& arch);
Outcome Start(const std::string& appId, const std::string& appName, const std::string& arch);
Outcome Stop(const std::string& appId, const std::string& appName, const std::string& arch);
Outcome Delete(const std::string& appId, const std::string& appName, const std::string& arch);
// Asks systemd for the unit's main process.
PidOutcome GetPid(const std::string& appName);

// Names taken from a command must name one directory entry each (see isPlainName); an
// application name, which is also a unit and task name, must not read as an option either.
// Empty names are let through: they still make a path inside the application root.
Error checkAppNames(const std::string& appName, const std::string& appId);
// The same rule for one non-empty name; `what` names it in the error.
Error checkPlainName(std::string_view what, const std::string& value);

// "<appDir>/<appName>_<appId>".
std::string applicationPath(const std::string& appDir, const std::string& appName, const std::string& appId);

struct Download {
    std::string appPath;
    std::int64_t fileSize = 0;
    Error err;
    std::string appRepoPath;
    std::string archivePath;
};

// Downloads the archive into the staging directory of the application root (created with its
// parents when missing), unpacks it there and moves only its folder `app` to the application
// directory; the staging directory is gone afterwards, whatever happened.
Download fileDownload(const std::string& fullURLFile, const std::string& appId, const std::string& app,
                      const std::string& appName, const std::string& arch);

// Creates the application root with its parents when missing and a fresh, empty staging
// directory in it, in place of whatever an earlier run left there.
Error prepareStaging(const std::string& appDir);
// Removes the staging directory and all in it: what a deployment or a killed agent left.
void removeStaging(const std::string& appDir);
// Unpacks the archive into a fresh directory of the staging directory `staging` and moves only
// its folder `app` to appPath, so that nothing else in the archive reaches the application root.
Error unpack(const std::string& archivePath, const std::string& staging, const std::string& app,
             const std::string& appPath);

// Extracts a ".zip" archive below root: directories 0755, files with their stored permission
// bits masked with 022 (never setuid or setgid), no existing file overwritten, and nothing written outside
// root (absolute paths, ".." components and symbolic links are refused). Every file and
// directory it creates is added to `created` (relative to root, in order of creation), also
// when it fails, so that the caller can take them away again.
Error extractArchive(const std::string& archivePath, const std::string& root, std::vector<std::string>& created);
// Removes what extractArchive created, newest first.
void removeExtracted(const std::string& root, const std::vector<std::string>& created);

}  // namespace deploy
