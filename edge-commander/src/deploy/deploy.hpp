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

#include "foundation/error.hpp"
#include "foundation/log.hpp"
#include "foundation/platform.hpp"

namespace deploy {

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

// The record as written in log lines: map[name:NAME pid:PID size:SIZE], or map[] when empty.
std::string describe(const std::optional<AppRecord>& record);

// With sha256 (64 hexadecimal digits, either letter case) the archive is installed only when
// its digest matches; a malformed sha256 is refused before anything is downloaded. Empty: the
// archive is not pinned.
Outcome Deploy(const std::string& appId, const std::string& app, const std::string& fileUrl, const std::string& appName,
               const Arch& arch, const std::string& sha256 = "");
Outcome Start(const std::string& appId, const std::string& appName, const Arch& arch);
Outcome Stop(const std::string& appId, const std::string& appName, const Arch& arch);
Outcome Delete(const std::string& appId, const std::string& appName, const Arch& arch);
// Asks systemd for the unit's main process: its id, or the error ("Not found process" when
// the unit has none).
Result<int> GetPid(const std::string& appName);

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

// Downloads the archive into a fresh staging directory of the application root (created with
// its parents when missing), unpacks it there within the limits of UnpackLimits and moves
// only its folder `app` to the application directory; the staging directory is gone
// afterwards, whatever happened, and so are those that earlier runs left. With sha256 (well
// formed) an archive of another digest is refused before anything of it is unpacked.
Download fileDownload(const std::string& fullURLFile, const std::string& appId, const std::string& app,
                      const std::string& appName, const Arch& arch, const std::string& sha256 = "");

// The limits of unpacking one archive, checked on what the archive declares before anything
// is written and again on what is written.
struct UnpackLimits {
    std::uint64_t maxMiB = 2048;        // bytes written, all files together (the setting above)
    std::uint64_t maxEntries = 100000;  // entries declared, and files and folders made
    std::size_t maxDepth = 128;         // folders above one entry, or of a folder entry
    std::size_t maxPathBytes = 4096;    // one entry's whole path
};
// The limits of a deployment: the defaults, with maxMiB from OVRA_DEPLOY_MAX_UNPACKED_MIB (read
// and checked at start).
Result<UnpackLimits> unpackLimits();

// Creates the application root with its parents when missing (mode 0755 whatever the umask)
// and a fresh, empty staging directory in it (mode 0700), named in `staging`. Its name begins
// with "." so that nothing takes it for an application.
Error prepareStaging(const std::string& appDir, std::string& staging);
// Removes every staging directory of the application root and all in them: what a deployment
// or a killed agent left. A failure is logged and returned; it never stops a deployment, which
// stages in a directory of its own.
Error removeStaging(const std::string& appDir);
// Unpacks the archive into a fresh directory of the staging directory `staging` and moves only
// its folder `app` to appPath, so that nothing else in the archive reaches the application root.
Error unpack(const std::string& archivePath, const std::string& staging, const std::string& app,
             const std::string& appPath, const UnpackLimits& limits);

// Extracts a ".zip" archive below root: directories 0755, files with their stored permission
// bits masked with 022 (never setuid or setgid), whatever the umask; no existing file
// overwritten, nothing written outside root (absolute paths, ".." components and symbolic
// links are refused), and nothing written at all when the archive declares more than the
// limits allow. The first path that each entry creates (relative to root) is added to
// `created`, also when it fails, so that the caller can take everything away again.
Error extractArchive(const std::string& archivePath, const std::string& root, std::vector<std::string>& created,
                     const UnpackLimits& limits = {});
// Removes what extractArchive created, newest first; the first failure is the error.
Error removeExtracted(const std::string& root, const std::vector<std::string>& created);

// Removes the entry `name` of the directory parentFd and, for a directory, everything below it,
// at any depth with at most three descriptors open and without following a symbolic link.
// `shown` names the entry in errors.
Error removeTree(int parentFd, const std::string& name, const std::string& shown);

}  // namespace deploy
