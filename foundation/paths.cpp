#include "paths.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "settings_table.hpp"

namespace {

std::string chooseDir(const std::string& override, const Arch& arch, std::string_view win, std::string_view linux) {
    if (!override.empty()) return override;
    return std::string(arch.windows() ? win : linux);
}

}  // namespace

std::string setting(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string rootPath(const Arch& arch) {
    return chooseDir(processSettings().root, arch, "C:/ovra", "/etc/ovra");
}

std::string appPath(const Arch& arch) {
    return chooseDir(processSettings().appDir, arch, "C:/ovra/app", "/usr/local/ovra/app");
}

std::string inspectorPath(const Arch& arch) {
    return chooseDir(processSettings().inspectorDir, arch, "C:/ovra/inspector", "/etc/ovra/inspector");
}

std::string configPath(std::string_view root) {
    return fmt::format("{}/device.config/config.json", root);
}

std::string logPath(std::string_view root, std::string_view logFileName) {
    return fmt::format("{}/device.logs/{}", root, logFileName);
}

CertPaths certPaths(std::string_view root, std::string_view projectCode) {
    return CertPaths{
        fmt::format("{}/cert/AmazonRootCA1.pem", root),
        fmt::format("{}/cert/{}-private.pem", root, projectCode),
        fmt::format("{}/cert/{}-certificate.pem", root, projectCode),
    };
}

bool isPlainName(std::string_view text) {
    return !text.empty() && text != "." && text != ".." &&
           text.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}
