#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "config.hpp"
#include "json.hpp"
#include "paths.hpp"
#include "support.hpp"

namespace {

constexpr unsigned allKeys = keyAssetCode | keyDeviceType | keyMqttUrl | keyProjectCode | keyReboot | keyRequestId;

TEST(ConfigDecode, KeysWithoutRegardToCase) {
    for (const char* key : {"assetcode", "AssetCode", "ASSETCODE"}) {
        ConfigInfo c;
        const std::string text = std::string(R"({")") + key + R"(":"A1","projectCode":"P","extra":[1]})";
        EXPECT_FALSE(decodeConfig(text, allKeys, c)) << key;
        EXPECT_EQ(c.AssetCode, "A1") << key;
        EXPECT_EQ(c.ProjectCode, "P") << key;
    }
}

TEST(ConfigDecode, WrongTypeKeepsTheOtherFields) {
    ConfigInfo c;
    const Error e = decodeConfig(R"({"assetcode":"A","mqtturl":1883,"projectcode":"P","reboot":null})", allKeys, c);
    EXPECT_TRUE(e);
    EXPECT_EQ(c.AssetCode, "A");
    EXPECT_EQ(c.ProjectCode, "P");
    EXPECT_EQ(c.MqttUrl, "");
    EXPECT_EQ(c.Reboot, "");
}

TEST(ConfigDecode, KeysAnAgentDoesNotReadRaiseNoError) {
    ConfigInfo c;
    EXPECT_FALSE(decodeConfig(R"({"assetcode":"A","reboot":5,"requestid":[1]})", keyAssetCode | keyProjectCode, c));
    EXPECT_EQ(c.AssetCode, "A");
    EXPECT_EQ(c.Reboot, "");
    EXPECT_TRUE(decodeConfig(R"({"assetcode":"A","reboot":5})", allKeys, c));
}

TEST(ConfigRewrite, KeepsOtherKeysAndNumbersSortedTabbedWithoutFinalNewline) {
    testsupport::TempDir dir;
    const std::string path = (dir.path / "config.json").string();
    testsupport::writeFile(
        path,
        R"({"projectcode":"A","zeta":1.50,"big":123456789012345678901234,"Alpha":"a<b","nested":{"y":[1,2],"x":null},"assetcode":"D1"})");
    ::chmod(path.c_str(), 0600);

    ASSERT_FALSE(rewriteConfig(path, {{"reboot", "rebooting"}, {"projectcode", "B"}}));
    EXPECT_EQ(testsupport::readFile(path),
              "{\n"
              "\t\"Alpha\": \"a\\u003cb\",\n"
              "\t\"assetcode\": \"D1\",\n"
              "\t\"big\": 123456789012345678901234,\n"
              "\t\"nested\": {\n\t\t\"x\": null,\n\t\t\"y\": [\n\t\t\t1,\n\t\t\t2\n\t\t]\n\t},\n"
              "\t\"projectcode\": \"B\",\n"
              "\t\"reboot\": \"rebooting\",\n"
              "\t\"zeta\": 1.50\n"
              "}");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // Nothing but the file itself and its lock file is left in the directory.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"config.json", "config.json.lock"}));
}

TEST(ConfigRewrite, WritersInSeveralProcessesLoseNoChange) {
    // Each process sets its own key again and again; without one writer at a time a rewrite
    // that read the file before another's rename puts the other's key back as it was.
    testsupport::TempDir dir;
    const std::string path = (dir.path / "config.json").string();
    testsupport::writeFile(path, R"({"assetcode":"A1"})");
    constexpr int writers = 4, rounds = 80;
    std::vector<pid_t> children;
    for (int w = 0; w < writers; ++w) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int failures = 0;
            for (int r = 1; r <= rounds; ++r)
                failures += rewriteConfig(path, {{fmt::format("k{}", w), std::to_string(r)}}) ? 1 : 0;
            ::_exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    json::Value doc;
    ASSERT_FALSE(json::parse(testsupport::readFile(path), doc));
    for (int w = 0; w < writers; ++w) {
        const json::Value* value = doc.object() ? &doc.object()->at(fmt::format("k{}", w)) : nullptr;
        ASSERT_TRUE(value && value->str()) << w;
        EXPECT_EQ(*value->str(), std::to_string(rounds)) << w;
    }
}

TEST(ConfigRewrite, FailuresLeaveTheFileAsItWas) {
    testsupport::TempDir dir;
    const std::string path = (dir.path / "config.json").string();
    EXPECT_TRUE(rewriteConfig(path, {{"reboot", "x"}}));  // missing file is not created
    EXPECT_FALSE(std::filesystem::exists(path));

    for (const char* bad : {"not json", "[1,2]", ""}) {
        testsupport::writeFile(path, bad);
        EXPECT_TRUE(rewriteConfig(path, {{"reboot", "x"}})) << bad;
        EXPECT_EQ(testsupport::readFile(path), bad);
    }
}

TEST(ConfigLoad, ErrorLinesAndPolicyPerAgent) {
    testsupport::TempDir dir;
    const std::string logPath = (dir.path / "agent.log").string();
    const int fd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    const LogTrio log = initError(fd);
    const std::string missing = (dir.path / "config.json").string();

    AgentProfile goesOn{};
    goesOn.configTag = "[HEARTBEAT]";
    goesOn.configKeys = keyAssetCode | keyProjectCode;
    const ConfigInfo empty = loadConfig(goesOn, log, missing);
    EXPECT_EQ(empty.AssetCode, "");
    const std::string text = testsupport::readFile(logPath);
    EXPECT_NE(text.find("[ERROR] "), std::string::npos);
    EXPECT_NE(text.find(": [HEARTBEAT] Not found file Error: open " + missing + ": no such file or directory\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(": [HEARTBEAT] Unmarshal Error: unexpected end of JSON input\n"), std::string::npos) << text;

    AgentProfile stops = goesOn;
    stops.configTag = "[MAIN]";
    stops.configErrorsFatal = true;
    // The child is forked here and ends with _exit: it shares this test's directory and log.
    EXPECT_EXIT(loadConfig(stops, log, missing), ::testing::ExitedWithCode(2),
                "^panic: open .*config.json: no such file or directory\n$");
    testsupport::writeFile(missing, R"({"assetcode":7})");
    EXPECT_EXIT(loadConfig(stops, log, missing), ::testing::ExitedWithCode(2),
                "^panic: json: cannot unmarshal number into field assetcode of type string\n$");
    EXPECT_NE(testsupport::readFile(logPath).find(": [MAIN] Unmarshal Error: json: cannot unmarshal number"),
              std::string::npos);
    ::close(fd);
}

TEST(Paths, RootAndCertificates) {
    ::unsetenv("OVRA_ROOT");
    EXPECT_EQ(rootPath("win"), "C:/ovra");
    for (const char* arch : {"", "WIN", "Win", "windows", "arm", "amd"}) EXPECT_EQ(rootPath(arch), "/etc/ovra") << arch;
    EXPECT_EQ(appPath("win"), "C:/ovra/app");
    EXPECT_EQ(appPath("arm"), "/usr/local/ovra/app");
    ::setenv("OVRA_ROOT", "/tmp/x", 1);
    EXPECT_EQ(rootPath("win"), "/tmp/x");
    ::unsetenv("OVRA_ROOT");

    const CertPaths empty = certPaths("/etc/ovra", "");
    EXPECT_EQ(empty.rootCa, "/etc/ovra/cert/AmazonRootCA1.pem");
    EXPECT_EQ(empty.privateKey, "/etc/ovra/cert/-private.pem");
    EXPECT_EQ(empty.certificate, "/etc/ovra/cert/-certificate.pem");
    EXPECT_EQ(certPaths("C:/ovra", "p1").privateKey, "C:/ovra/cert/p1-private.pem");
    EXPECT_EQ(configPath("/r"), "/r/device.config/config.json");
}

}  // namespace
