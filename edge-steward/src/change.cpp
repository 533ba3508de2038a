// The change of project itself: the new project's key and certificate fetched and installed, the
// session moved to them, the configuration rewritten, the other agents restarted, and the way
// back when a step fails.

#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <vector>

#include <fmt/ranges.h>

#include "foundation/child.hpp"
#include "foundation/config.hpp"
#include "foundation/files.hpp"
#include "foundation/http.hpp"
#include "management.hpp"
#include "foundation/paths.hpp"
#include "foundation/pem.hpp"
#include "foundation/session.hpp"

namespace management {
namespace {

const LogTrio& procLog = processRequestLog();

struct Service {
    const char* unit;     // systemd unit
    const char* windows;  // Windows service name
};
constexpr std::array<Service, 4> services = {{
    {"edge-commander", "OvraCloud EdgeCommander"},
    {"edge-vitals", "OvraCloud EdgeVitals"},
    {"edge-pulse", "OvraCloud EdgePulse"},
    {"edge-watch", "OvraCloud EdgeWatch"},
}};

std::string certFile(const std::string& dir, const std::string& name) {
    return fmt::format("{}/cert/{}", dir, name);
}

}  // namespace

void Staged::drop() const {
    if (!key.empty()) ::unlink(key.c_str());
    if (!cert.empty()) ::unlink(cert.c_str());
}

Error projectCert(const managementType::ProjectControl& request, const std::string& dir, Staged& staged) {
    const std::string priFile = fmt::format("{}-private.pem", request.ProjectCode);
    const std::string crtFile = fmt::format("{}-certificate.pem", request.ProjectCode);
    std::string key, cert;
    {
        // One load of the HTTP library for both downloads; it is unloaded after them.
        const http::Use httpLibrary;
        procLog.Info("[Project] Download: {}", priFile);
        if (Error err = fileDownload(certFile(dir, priFile), request.PrivateKey, key)) return err;
        procLog.Info("[Project] Download: {}", crtFile);
        if (Error err = fileDownload(certFile(dir, crtFile), request.Cert, cert)) return err;
    }
    // The agents load the pair at their next start: one they cannot use would cut the device off.
    if (Error err = pem::checkKeyPair(key, cert)) {
        return Error(fmt::format("{} and {} refused: {}", priFile, crtFile, err));
    }

    if (Error err = stageFile(certFile(dir, priFile), key, 0600, staged.key)) return err;
    if (Error err = stageFile(certFile(dir, crtFile), cert, 0644, staged.cert)) {
        staged.drop();
        return err;
    }
    return {};
}

namespace {

Error installCert(const managementType::ProjectControl& request, const std::string& dir, Staged& staged) {
    const std::pair<std::string*, std::string> moves[] = {
        {&staged.key, certFile(dir, fmt::format("{}-private.pem", request.ProjectCode))},
        {&staged.cert, certFile(dir, fmt::format("{}-certificate.pem", request.ProjectCode))},
    };
    for (const auto& [from, to] : moves) {
        if (::rename(from->c_str(), to.c_str()) != 0) {
            const Error err = osError(fmt::format("rename {}", *from), to, errno);
            staged.drop();
            return err;
        }
        from->clear();
    }
    return {};
}

// The steward's own session goes over to the pair of project next (for another project than
// no_project, the one staged), so that the broker has taken it before anything is in place; a
// pair it refuses changes nothing, and the session connects again with the current one.
Error takePair(const Steward& s, Session& cli, const std::string& next, const Staged& staged) {
    if (!cli.clientCertificate()) return {};
    CertPaths pair = certPaths(s.rootDir, next);
    if (next != noProject) {
        pair.privateKey = staged.key;
        pair.certificate = staged.cert;
    }
    procLog.Info("[Project] Connecting to the broker with project {}'s key and certificate", next);
    const Error refused = cli.reconnectWith(pair);
    if (!refused) return {};
    std::string text =
        fmt::format("the broker refused the connection with project {}'s key and certificate: {}", next, refused);
    // A stop ends the session anyway.
    if (cli.stopping()) return Error(text);
    if (Error back = cli.reconnectWith(certPaths(s.rootDir, s.pjCode))) {
        text += fmt::format("; connecting again with project {}'s failed: {}", s.pjCode, back);
    }
    return Error(fmt::format("{}; the device stays in project {}", text, s.pjCode));
}

}  // namespace

Error moveProject(const Steward& s, Session& cli, const managementType::ProjectControl& request) {
    const std::string& dir = s.rootDir;
    if (Error err = checkProjectCode(request.ProjectCode, s.assetCode, s.rules)) return err;
    const std::string& next = request.ProjectCode;
    Staged staged;
    if (next != noProject) {
        if (Error err = projectCert(request, dir, staged)) return err;
    }
    if (Error err = takePair(s, cli, next, staged)) {
        staged.drop();
        return err;
    }
    Error err = next == noProject ? Error() : installCert(request, dir, staged);
    if (!err) {
        err = projectChange(next, dir);
        // The new pair is no use without the configuration naming it; a pair of the current
        // project, downloaded again, stays.
        if (err && next != s.pjCode && next != noProject) deleteCert(next, dir);
    }
    // The session goes on with the pair of the project the device stays in, as it is now.
    if (err && cli.clientCertificate() && !cli.stopping()) {
        if (Error back = cli.reconnectWith(certPaths(dir, s.pjCode))) {
            err = Error(fmt::format("{}; connecting again with project {}'s key and certificate failed: {}", err,
                                    s.pjCode, back));
        }
    }
    return err;
}

Error moveBack(const Steward& s, const std::string& previous, const std::string& next) {
    if (Error err = projectChange(previous, s.rootDir)) return err;
    if (next != noProject) deleteCert(next, s.rootDir);
    return processRestart(s.arch);
}

Error checkProjectCode(const std::string& projectCode, const std::string& asset, BrokerRules rules) {
    if (!isPlainName(projectCode) || projectCode.find_first_of("+#") != std::string::npos) {
        return Error(fmt::format("invalid project code {:?}: must be one name without \"/\", \"\\\", \"+\" or \"#\"",
                                 projectCode));
    }
    return checkCodes(projectCode, asset, rules);
}

Error projectChange(const std::string& projectCode, const std::string& dir) {
    RewriteStep failed;
    Error err = rewriteConfig(configPath(dir), {{"projectcode", projectCode}}, &failed);
    if (failed == RewriteStep::Read) procLog.Error("[CONFIG] Not found file Error: {}", err);
    if (failed == RewriteStep::Decode) procLog.Error("[CONFIG] Unmarshal Error: {}", err);
    if (failed == RewriteStep::Write) procLog.Error("[CONFIG] Save yaml file Error: {}", err);
    return err;
}

Error fileDownload(const std::string& targetFile, const std::string& fullURLFile, std::string& body) {
    procLog.Info("[DEBUG] {}", http::loggable(fullURLFile));
    http::Options options;
    if (Error err = http::certificateOptions(options)) return err;
    http::Response response;
    if (Error err = http::downloadText(fullURLFile, options, http::maxCertificateBytes, response, body)) {
        err = Error(http::loggable(err.msg));
        if (response.code == 0) {
            procLog.Info("[DEPLOY] fileDownload URL get file error: {}", err);
        } else {
            procLog.Info("{}", err);
        }
        return err;
    }
    procLog.Info("[INFO]: Downloaded a file {} with size {}", targetFile, body.size());
    return {};
}

void deleteCert(const std::string& cntProject, const std::string& dir) {
    ::unlink(certFile(dir, fmt::format("{}-private.pem", cntProject)).c_str());
    ::unlink(certFile(dir, fmt::format("{}-certificate.pem", cntProject)).c_str());
}

Error processRestart(const Arch& arch) {
    std::string out;
    std::vector<std::string> failed;
    for (const Service& s : services) {
        Error err;
        const std::string name = arch.windows() ? s.windows : s.unit;
        if (arch.windows()) {
            const Error stopped = child::run({"sc", "stop", name}, out);
            procLog.Error("[DEPLOY] {} Stop Error: {}", name, stopped);
            err = child::run({"sc", "start", name}, out);
            procLog.Error("[DEPLOY] {} Start Error: {}", name, err);
        } else {
            err = child::run({"sh", "-c", fmt::format("systemctl restart {}", name)}, out);
        }
        if (err) {
            // The configuration has changed already: the agents after this one must still
            // start again in the new project.
            procLog.Error("[DEPLOY] {} Restart Error: {}", name, err);
            failed.push_back(fmt::format("{} ({})", name, err));
            continue;
        }
        procLog.Info("[DEPLOY] {} checker Restart Success", name);
    }
    if (failed.empty()) return {};
    return Error(fmt::format("restart failed: {}", fmt::join(failed, ", ")));
}

}  // namespace management
