#pragma once
// What the session tests share: an agent profile, a log file for the session's logger trio, a
// configuration naming a broker, and a thread that keeps a session's connection running.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "foundation/session.hpp"
#include "foundation/settings_table.hpp"
#include "tests/support/support.hpp"

namespace sessiontest {

// The profile of a test agent; an empty client identifier lets the library choose one.
constexpr AgentProfile profileWithClientId(std::string_view mosqClientId) {
    return AgentProfile{
        .program = "session-test",
        .logFile = "session-test.log",
        .archHelp = archHelpLinux,
        .configTag = "[TEST]",
        .configErrorsFatal = false,
        .configKeys = keyAssetCode | keyMqttUrl | keyProjectCode,
        .connectLine = "[MQTT] In connectToMqtt Function",
        .mosqClientId = mosqClientId,
        .awsClientId = "fenwright-client-test-{}",
        .connectErrorLine = "[MQTT] Error: {}\n",
        .encodeErrorLine = "[MQTT] Unmarshal error: {}\n",
        .publishErrorLine = "[MQTT] Error: {}\n",
        .awsChecksToLog = false,
    };
}

struct LogFile {
    testsupport::TempDir dir;
    std::string path = (dir.path / "session.log").string();
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    LogTrio log = initError(fd);
    ~LogFile() { ::close(fd); }
    std::string text() const { return testsupport::readFile(path); }
};

inline ConfigInfo brokerConfig(const std::string& url) {
    ConfigInfo c;
    c.AssetCode = "A";
    c.MqttUrl = url;
    return c;
}

// The TLS files of a device in project "P" under dir/device, copied from pki.
inline CertPaths deviceCertificates(const std::filesystem::path& dir, const testsupport::Pki& pki) {
    const CertPaths certs = certPaths((dir / "device").string(), "P");
    std::filesystem::create_directories(dir / "device/cert");
    std::filesystem::copy_file(pki.caCert, certs.rootCa);
    std::filesystem::copy_file(pki.clientCert, certs.certificate);
    std::filesystem::copy_file(pki.clientKey, certs.privateKey);
    return certs;
}

// An environment setting for the life of the object; unset again afterwards.
class ScopedSetting {
public:
    // The settings are read again as a program's start reads them (a bad value is left to the
    // test, which reads the setting itself).
    ScopedSetting(const char* name, const std::string& value) : name_(name) {
        ::setenv(name, value.c_str(), 1);
        (void)reloadSettings();
    }
    ~ScopedSetting() {
        ::unsetenv(name_);
        (void)reloadSettings();
    }
    ScopedSetting(const ScopedSetting&) = delete;
    ScopedSetting& operator=(const ScopedSetting&) = delete;

private:
    const char* name_;
};

// Keeps a session's connection on a thread of the test, as an agent's main thread does
// between its cycles.
class Driver {
public:
    explicit Driver(Session& session)
        : thread_([&session](std::stop_token stop) {
              while (!stop.stop_requested()) session.wait(std::chrono::milliseconds(50));
          }) {}

private:
    std::jthread thread_;
};

}  // namespace sessiontest
