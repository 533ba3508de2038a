// The service manager's side of deployed applications: systemd units on Linux, scheduled
// tasks on Windows. Installation, start, stop, removal and the main process id.

#include "deploy/deploy.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <string_view>
#include <vector>

#include "foundation/child.hpp"
#include "deploy/steps.hpp"
#include "foundation/paths.hpp"

namespace deploy {
namespace {

// Log lines of a text and a value are the text, one blank and the value; texts that end in a
// blank therefore show two.
const LogTrio& procLog = processRequestLog();

constexpr std::string_view pythonExe = "C:/Users/ovra/AppData/Local/Programs/Python/Python311/python.exe";
constexpr const char* notFoundProcess = "Not found process";

std::string windowsTask(const std::string& appName) {
    return fmt::format("OVRA\\{}", appName);
}

// The paths of an application that still exist after its removal, named in an error.
Error leftBehind(const std::vector<std::string>& paths) {
    std::vector<std::string> left;
    for (const std::string& p : paths) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) left.push_back(p);
    }
    if (left.empty()) return {};
    return Error(fmt::format("application not removed, still present: {}", fmt::join(left, ", ")));
}

}  // namespace

bool installApp(const Download& d, const std::string& appId, const std::string& appName, const Arch& arch,
                Outcome& result) {
    std::string out;
    if (arch.windows()) {
        printLine("[WIN] Deploy TEST!!");
        const std::string taskPath = fmt::format("\\OVRA\\{}", appName);
        const std::vector<std::string> create = {
            "schtasks", "/create", "/sc",    "once", "/st",
            "00:00",    "/tn",     taskPath, "/tr",  fmt::format("{} {}/main.py", pythonExe, d.appPath)};
        procLog.Info("[DEPLOY] Schedule Task CMD: {}\n", child::commandLine(create));
        Error err = child::run(create, out);
        procLog.Info("[DEPLOY] Schedule Task Install Result: {}\n", out);
        if (err) {
            procLog.Error("[DEPLOY] Schedule Task Install Error: {}\n", err);
            result = Outcome{std::nullopt, std::move(err), 400, d.appRepoPath};
            return false;
        }
        printLine("[DEPLOY]  " + child::commandLine(create));
        const std::vector<std::string> run = {"schtasks", "/run", "/tn", taskPath};
        if (err = child::run(run, out); err) {
            procLog.Error("[DEPLOY] Schedule Task Start Error: {}\n", err);
            result = Outcome{std::nullopt, std::move(err), 400, d.appRepoPath};
            return false;
        }
        printLine("[DEPLOY]  " + child::commandLine(run));
        result = succeeded(appName, -1, d.fileSize);
    } else {
        const std::string script = fmt::format("{}/install.sh", d.appPath);
        procLog.Info("[DEPLOY] Start Deploy:  {}", script);
        if (Error err = child::run({"bash", script, appName, appId, appId}, out, child::Capture::Combined)) {
            procLog.Error("[DEPLOY] Fail deploy:  {} \n {}", err, out);
            // The script's own words are the error text, none at all from a silent script.
            result = Outcome{std::nullopt, Error(out), 400, d.appRepoPath};
            return false;
        }
        procLog.Info("[DEPLOY] End Deploy..");
        const Result<int> pid = GetPid(appName);
        if (!pid) {
            std::string journal;
            child::run({"journalctl", "-u", appName, "-n", "30"}, journal);
            result = Outcome{AppRecord{appName, -1, d.fileSize}, Error(journal), 400, d.appRepoPath};
            return false;
        }
        result = succeeded(appName, *pid, d.fileSize);
    }
    return true;
}

Result<int> GetPid(const std::string& appName) {
    if (Error err = checkAppNames(appName, "")) return err;
    std::string out;
    if (Error err = child::run({"systemctl", "show", "--property", "MainPID", appName}, out)) {
        procLog.Error("[DEPLOY] Get pid error:  {}", err);
        return err;
    }
    if (!out.empty()) out.pop_back();
    const auto equals = out.rfind('=');
    const std::string piece = equals == std::string::npos ? out : out.substr(equals + 1);
    int pid = 0;
    if (!piece.empty()) {
        const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), pid);
        if (ec != std::errc{} || end != piece.data() + piece.size()) {
            const Error err(fmt::format("strconv.Atoi: parsing \"{}\": invalid syntax", piece));
            procLog.Error("[DEPLOY] Convert pid (string -> int) error:  {}", err);
            return err;
        }
    }
    if (pid == 0) {
        procLog.Error("[DEPLOY] Not found process: ");
        return Error(notFoundProcess);
    }
    return pid;
}

Outcome Start(const std::string& appId, const std::string& appName, const Arch& arch) {
    if (Error err = checkAppNames(appName, appId)) return refused(std::move(err));
    std::string out;
    if (arch.windows()) {
        if (Error err = child::run({"schtasks", "/run", "/tn", windowsTask(appName)}, out)) {
            procLog.Error("[DEPLOY] Service Start Error: {}\n", err);
            return refused(std::move(err));
        }
        return succeeded(appName, -1, -1);
    }
    if (Error err = child::run({"systemctl", "start", appName}, out)) {
        procLog.Error("[DEPLOY] Start Error: {}\n", err);
        return refused(std::move(err));
    }
    Result<int> pid = GetPid(appName);
    if (!pid) return refused(std::move(pid).takeError());
    return succeeded(appName, *pid, -1);
}

Outcome Stop(const std::string& appId, const std::string& appName, const Arch& arch) {
    if (Error err = checkAppNames(appName, appId)) return refused(std::move(err));
    std::string out;
    if (arch.windows()) {
        if (Error err = child::run({"schtasks", "/end", "/tn", windowsTask(appName)}, out)) {
            procLog.Error("[DEPLOY] Service Stop Error: {}\n", err);
            return refused(std::move(err));
        }
    } else if (Error err = child::run({"systemctl", "stop", appName}, out)) {
        procLog.Error("[DEPLOY] Stop Error: {}\n", err);
        return refused(std::move(err));
    }
    return succeeded(appName, -1, -1);
}

Outcome Delete(const std::string& appId, const std::string& appName, const Arch& arch) {
    if (Error err = checkAppNames(appName, appId)) return refused(std::move(err));
    const std::string path = applicationPath(appPath(arch), appName, appId);
    std::string out;
    if (arch.windows()) {
        if (Error err = child::run({"schtasks", "/end", "/tn", windowsTask(appName)}, out)) {
            procLog.Error("[DEPLOY] Service Stop Error: {}\n", err);
            return refused(std::move(err));
        }
        if (Error err = child::run({"schtasks", "/delete", "/tn", windowsTask(appName), "/f"}, out)) {
            procLog.Error("[DEPLOY] Service Delete Error: {}\n", err);
            return refused(std::move(err));
        }
        procLog.Info("[DEPLOY] APP Remove:  {}", path);
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
        printLine(fmt::format("REMOVE:  {}", ec ? Error(ec.message()) : Error()));
        if (Error err = leftBehind({path})) return refused(std::move(err));
        return succeeded(appName, -1, -1);
    }
    // Every step runs whatever the others gave: a half-removed application is removed further.
    const std::string unitFile = fmt::format("/etc/systemd/system/{}.service", appName);
    procLog.Warn("[DEPLOY] Remove app : {}\n", appName);
    if (Error err = child::run({"rm", "-rf", path}, out)) procLog.Error("[DEPLOY] Remove app Error: {}\n", err);
    if (Error err = child::run({"systemctl", "disable", appName}, out)) {
        procLog.Error("[DEPLOY] Disable Error: {}\n", err);
    }
    if (Error err = child::run({"systemctl", "stop", appName}, out)) procLog.Error("[DEPLOY] Stop Error: {}\n", err);
    if (Error err = child::run({"rm", unitFile}, out)) procLog.Error("[DEPLOY] Remove service Error: {}\n", err);
    // Only what is left counts: a step that failed because its part was already gone did its job.
    if (Error err = leftBehind({path, unitFile})) return refused(std::move(err));
    return succeeded(appName, -1, -1);
}

}  // namespace deploy
