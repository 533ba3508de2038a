#include "deploy/deploy.hpp"

#include "deploy/digest.hpp"
#include "deploy/steps.hpp"
#include "foundation/http.hpp"
#include "foundation/paths.hpp"

namespace deploy {
namespace {

// Log lines of a text and a value are the text, one blank and the value; texts that end in a
// blank therefore show two.
const LogTrio& procLog = processRequestLog();

}  // namespace

Error checkPlainName(std::string_view what, const std::string& value) {
    if (!isPlainName(value)) return Error(fmt::format("invalid {} {:?}: must be a single path component", what, value));
    return {};
}

Error checkAppNames(const std::string& appName, const std::string& appId) {
    if (!appName.empty()) {
        if (Error err = checkPlainName("application name", appName)) return err;
        if (appName.front() == '-') {
            return Error(fmt::format("invalid application name {:?}: must not begin with \"-\"", appName));
        }
    }
    if (!appId.empty()) return checkPlainName("application id", appId);
    return {};
}

std::string applicationPath(const std::string& appDir, const std::string& appName, const std::string& appId) {
    return fmt::format("{}/{}_{}", appDir, appName, appId);
}

std::string describe(const std::optional<AppRecord>& record) {
    if (!record) return "map[]";
    return fmt::format("map[name:{} pid:{} size:{}]", record->name, record->pid, record->size);
}

Outcome Deploy(const std::string& appId, const std::string& app, const std::string& fileUrl, const std::string& appName,
               const Arch& arch, const std::string& sha256) {
    if (Error err = checkAppNames(appName, appId)) return refused(std::move(err));
    if (Error err = checkPlainName("application folder", app)) return refused(std::move(err));
    if (!sha256.empty()) {
        if (Error err = checkSha256(sha256)) return refused(std::move(err));
    }

    Download d = fileDownload(fileUrl, appId, app, appName, arch, sha256);
    if (d.err) {
        procLog.Error("[DEPLOY] Download Error: {}\n", http::loggable(d.err.msg));
        return Outcome{std::nullopt, std::move(d.err), 400, d.appRepoPath};
    }
    Outcome result;
    if (!installApp(d, appId, appName, arch, result)) return result;
    removeArchive(d.archivePath);
    result.appRepoPath = d.appRepoPath;
    return result;
}

}  // namespace deploy
