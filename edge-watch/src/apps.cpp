// The deployed applications (the folders of the application root) and the main process of each:
// systemd's MainPID of its unit, or on Windows the process whose command line runs its folder.

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>

#include "foundation/child.hpp"
#include "foundation/files.hpp"
#include "process.hpp"

namespace process {

using processType::App;

namespace {

const LogTrio& procLog = processLog();

void logNotFound() {
    procLog.Error("[EDGE-WATCH] Not found process");
}

bool isDirectory(const std::string& dir, const dirent& entry) {
    if (entry.d_type == DT_DIR) return true;
    if (entry.d_type != DT_UNKNOWN && entry.d_type != DT_LNK) return false;
    struct stat st {};
    return ::stat((dir + "/" + entry.d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A decimal integer with an optional sign, as a process id.
Error toPid(std::string_view text, int& out) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    long long value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || end != digits.data() + digits.size() ||
        (ec != std::errc() && ec != std::errc::result_out_of_range))
        return Error(fmt::format("parsing \"{}\": invalid syntax", text));
    if (ec == std::errc::result_out_of_range || value < std::numeric_limits<int>::min() ||
        value > std::numeric_limits<int>::max())
        return Error(fmt::format("parsing \"{}\": value out of range", text));
    out = static_cast<int>(value);
    return {};
}

// The main process id in one unit's block of the answer ("MainPID=123").
int unitPid(std::string_view block) {
    if (!block.empty() && block.back() == '\n') block.remove_suffix(1);
    const auto eq = block.rfind('=');
    const std::string_view value = eq == std::string_view::npos ? block : block.substr(eq + 1);
    if (value.empty() || value == "0") {
        procLog.Error("[EDGE-WATCH] Not found process: ");
        return noPid;
    }
    int pid = 0;
    if (Error e = toPid(value, pid)) {
        procLog.Error("[EDGE-WATCH] Convert pid (string -> int) error: {}", e);
        return noPid;
    }
    if (pid == 0) {  // "00" and the like
        logNotFound();
        return noPid;
    }
    return pid;
}

std::vector<std::string_view> splitAt(std::string_view text, char sep) {
    std::vector<std::string_view> pieces;
    for (;;) {
        const auto at = text.find(sep);
        pieces.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return pieces;
        text.remove_prefix(at + 1);
    }
}

}  // namespace

void logGetPidError(const Error& e) {
    procLog.Error("[EDGE-WATCH] Get pid error: {}", e);
}

App splitAppName(std::string dirName) {
    const std::vector<std::string_view> pieces = splitAt(dirName, '_');
    App app;
    app.name = pieces[0];
    if (pieces.size() > 1) app.id = pieces[1];
    app.dir = std::move(dirName);
    return app;
}

Result<std::vector<App>> listApps(const std::string& appRoot) {
    std::vector<App> out;
    DIR* dir = ::opendir(appRoot.c_str());
    if (!dir) return osError("open", appRoot, errno);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        // Names beginning with "." are not applications: edge-commander stages deployments there.
        if (name.starts_with('.') || !isDirectory(appRoot, *entry)) continue;
        out.push_back(splitAppName(std::string(name)));
    }
    ::closedir(dir);
    std::sort(out.begin(), out.end(), [](const App& a, const App& b) { return a.dir < b.dir; });
    return out;
}

std::vector<int> mainPids(std::string_view output, std::size_t count) {
    std::vector<int> pids;
    pids.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto end = output.find("\n\n");
        pids.push_back(unitPid(output.substr(0, end)));
        output = end == std::string_view::npos ? std::string_view() : output.substr(end + 2);
    }
    return pids;
}

namespace {

// One systemctl call for the units of apps[first, last): "--" keeps a unit name from being read
// as an option, whatever the application is called.
Error showMainPids(const std::vector<App>& apps, std::size_t first, std::size_t last, std::string& output) {
    std::vector<std::string> argv = {"systemctl", "show", "--property", "MainPID", "--"};
    for (std::size_t i = first; i < last; ++i) argv.push_back(apps[i].name + ".service");
    return child::run(argv, output);
}

}  // namespace

std::vector<int> getPid(const std::vector<App>& apps) {
    std::string output;
    if (!showMainPids(apps, 0, apps.size(), output)) return mainPids(output, apps.size());
    // systemctl refuses the whole call for one unit name it cannot take: ask unit by unit, so
    // that only that application goes without its process.
    std::vector<int> pids;
    for (std::size_t i = 0; i < apps.size(); ++i) {
        if (Error e = showMainPids(apps, i, i + 1, output)) {
            logGetPidError(e);
            pids.push_back(noPid);
        } else {
            pids.push_back(mainPids(output, 1).front());
        }
    }
    return pids;
}

int winPidOf(std::string_view listing, std::string_view search) {
    for (const std::string_view line : splitAt(listing, '\n')) {
        if (line.find(search) == std::string_view::npos) continue;
        const std::vector<std::string_view> fields = splitAt(line, ',');
        if (fields.size() < 4) continue;  // not a process line of the listing
        // The id is the last column; a command line holding commas only adds columns before it.
        std::string_view id = fields.back();
        while (!id.empty() && id.front() == '\r') id.remove_prefix(1);
        while (!id.empty() && id.back() == '\r') id.remove_suffix(1);
        int pid = 0;
        if (toPid(id, pid)) pid = 0;
        return pid;
    }
    logNotFound();
    return noPid;
}

std::vector<int> winGetPid(const std::vector<App>& apps, const std::string& appRoot) {
    std::string output;
    if (Error e = child::run({"wmic", "process", "get", "Name,", "ProcessId,", "CommandLine", "/format:csv"}, output)) {
        logGetPidError(e);
        return std::vector<int>(apps.size(), noPid);
    }
    std::vector<int> pids;
    // The task runs "<application directory>/main.py": the whole directory name with its "/"
    // is searched, so that application "cam" never finds the process of "camera".
    for (const App& app : apps) pids.push_back(winPidOf(output, appRoot + "/" + app.dir + "/"));
    return pids;
}

}  // namespace process
