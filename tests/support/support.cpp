#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support.hpp"
#include "foundation/settings_table.hpp"

namespace fs = std::filesystem;

namespace testsupport {

fs::path binDir() {
    return EDGE_BIN_DIR;
}
fs::path sourceDir() {
    return EDGE_SOURCE_DIR;
}

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/edge-test-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
    path = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
}

std::string mountUnavailable() {
    if (::geteuid() != 0) return "needs root to mount a tmpfs";
    if (const char* emulator = std::getenv("EDGE_TEST_EMULATOR"); (emulator && *emulator) || *EDGE_EMULATOR) {
        return "runs under an emulator";
    }
    return "";
}

SmallFileSystem::SmallFileSystem(const std::string& size) {
    std::filesystem::create_directory(path);
    int status = -1;
    runCommand({"mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", path.string()}, &status);
    mounted = status == 0;
}

SmallFileSystem::~SmallFileSystem() {
    if (mounted) runCommand({"umount", path.string()});
}

int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        int e = errno;
        ::close(fd);
        throw std::runtime_error(std::string("bind to a free port: ") + std::strerror(e));
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const fs::path& file, std::string_view text) {
    if (file.has_parent_path()) fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool topicMatches(std::string_view filter, std::string_view topic) {
    // Topics starting with '$' are not matched by a leading wildcard.
    if (!topic.empty() && topic.front() == '$' && !filter.empty() && (filter.front() == '+' || filter.front() == '#'))
        return false;
    for (;;) {
        auto fEnd = filter.find('/');
        auto tEnd = topic.find('/');
        std::string_view f = filter.substr(0, fEnd);
        std::string_view t = topic.substr(0, tEnd);
        if (f == "#") return true;
        if (f != "+" && f != t) return false;
        if (fEnd == std::string_view::npos || tEnd == std::string_view::npos) {
            // "a/#" also matches "a".
            return fEnd == tEnd || (tEnd == std::string_view::npos && filter.substr(fEnd + 1) == "#");
        }
        filter.remove_prefix(fEnd + 1);
        topic.remove_prefix(tEnd + 1);
    }
}

}  // namespace testsupport

namespace testsupport {

std::string withoutTimes(std::string payload) {
    for (const std::string key : {"\"releasedAt\":", "\"updatedAt\":"}) {
        const auto at = payload.find(key);
        if (at == std::string::npos) continue;
        const auto start = at + key.size();
        const auto end = payload.find_first_of(",}", start);
        const std::string value = payload.substr(start, end - start);
        // A value that is not whole seconds stays visible, so that the comparison fails on it.
        const bool whole = !value.empty() && value.find_first_not_of("0123456789") == std::string::npos &&
                           value.size() > 3 && value.compare(value.size() - 3, 3, "000") == 0;
        payload.replace(start, end - start, whole ? "T" : "T?" + value);
    }
    return payload;
}

}  // namespace testsupport

namespace testsupport {

SandboxDevice::SandboxDevice() {
    std::filesystem::create_directories(root / "device.config");
    std::filesystem::create_directories(root / "device.logs");
    std::filesystem::create_directories(root / "cert");
}

void SandboxDevice::config(std::string_view text) const {
    writeFile(configFile, text);
}

std::string SandboxDevice::log(std::string_view agent) const {
    return readFile(root / "device.logs" / (std::string(agent) + ".log"));
}

std::map<std::string, std::optional<std::string>> SandboxDevice::agentEnv(
    std::map<std::string, std::optional<std::string>> env) const {
    env.emplace("OVRA_ROOT", root.string());
    env.emplace("OVRA_MQTT_USER", deviceUser);
    env.emplace("OVRA_MQTT_PASSWORD", devicePassword);
    return env;
}

namespace {

void applyEnv(const std::string& name, const std::optional<std::string>& value) {
    if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name.c_str());
}

}  // namespace

ScopedSettings::ScopedSettings(const SettingsEnv& vars) {
    for (const auto& [name, value] : vars) {
        const char* old = std::getenv(name.c_str());
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        applyEnv(name, value);
    }
    error_ = reloadSettings().msg;
}

ScopedSettings::~ScopedSettings() {
    for (const auto& [name, value] : saved_) applyEnv(name, value);
    (void)reloadSettings();
}

}  // namespace testsupport
