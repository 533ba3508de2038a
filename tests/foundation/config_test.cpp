#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <mosquitto.h>

#include <algorithm>
#include <csignal>

#include <fmt/format.h>

#include "foundation/config.hpp"
#include "foundation/files.hpp"
#include "foundation/json.hpp"
#include "foundation/paths.hpp"
#include "foundation/session.hpp"
#include "foundation/startup.hpp"
#include "tests/support/support.hpp"

using namespace std::chrono_literals;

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
    // The file as devices have it: keys kept and sorted, numbers as written, tabs (docs/compatibility.md).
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
    const ConfigInfo empty = loadConfig(goesOn, log, missing).value();
    EXPECT_EQ(empty.AssetCode, "");
    const std::string text = testsupport::readFile(logPath);
    EXPECT_NE(text.find("[ERROR] "), std::string::npos);
    // "open PATH: no such file or directory" is the error form log tools know: kept (docs/compatibility.md).
    EXPECT_NE(text.find(": [HEARTBEAT] Not found file Error: open " + missing + ": no such file or directory\n"),
              std::string::npos)
        << text;
    // "unexpected end of JSON input" is the decode error log tools know: kept (docs/compatibility.md).
    EXPECT_NE(text.find(": [HEARTBEAT] Unmarshal Error: unexpected end of JSON input\n"), std::string::npos) << text;

    AgentProfile stops = goesOn;
    stops.configTag = "[MAIN]";
    stops.configErrorsFatal = true;
    // The child is forked here and ends with _exit: it shares this test's directory and log.
    // "panic: " before the reason is what journal watchers look for: kept byte for byte (docs/compatibility.md).
    EXPECT_EXIT(exitsWith(loadConfig(stops, log, missing).error()), ::testing::ExitedWithCode(2),
                "^panic: open .*config.json: no such file or directory\n$");
    testsupport::writeFile(missing, R"({"assetcode":7})");
    EXPECT_EXIT(exitsWith(loadConfig(stops, log, missing).error()), ::testing::ExitedWithCode(2),
                "^panic: json: cannot unmarshal number into field assetcode of type string\n$");
    // "json: cannot unmarshal …" is the decode error log tools know: kept (docs/compatibility.md).
    EXPECT_NE(testsupport::readFile(logPath).find(": [MAIN] Unmarshal Error: json: cannot unmarshal number"),
              std::string::npos);
    ::close(fd);
}

TEST(TopicCodes, TakenAndRefusedAsTheMqttLibraryJudgesTopicText) {
    struct Case {
        std::string code;
        std::string fault;  // "" for a code that is taken
    } cases[] = {
        {"B", ""},
        {"no_project", ""},
        {"", ""},
        {"proj-2.x a", ""},
        {"caf\u00e9", ""},
        {"\u00a0x", ""},
        {"\u65e5\u672c\u8a9e", ""},
        {"\U0001F600", ""},
        {"\uFFFD", ""},
        {"\uFDCF\uFDF0", ""},
        {"\U0010FFFD", ""},
        {"..\\x", ""},  // not a path: what matters here is topic text only
        {"a/b", R"(must not hold "/", "+" or "#")"},
        {"a+", R"(must not hold "/", "+" or "#")"},
        {"#", R"(must not hold "/", "+" or "#")"},
        {std::string("a\0b", 3), "must not hold control characters"},
        {"P\nQ", "must not hold control characters"},
        {"\x1f", "must not hold control characters"},
        {"\x7f", "must not hold control characters"},
        {"\u0080", "must not hold control characters"},
        {"P\u009f", "must not hold control characters"},
        {"\xef\xbf\xbf", "must not hold the non-character U+FFFF"},
        {"x\xef\xbf\xbe", "must not hold the non-character U+FFFE"},
        {"\xef\xb7\x90", "must not hold the non-character U+FDD0"},
        {"\xef\xb7\xaf", "must not hold the non-character U+FDEF"},
        {"\xf0\x9f\xbf\xbe", "must not hold the non-character U+1FFFE"},
        {"\xf3\xbf\xbf\xbf", "must not hold the non-character U+FFFFF"},
        {"\xf4\x8f\xbf\xbf", "must not hold the non-character U+10FFFF"},
        {"\xc0\xaf", "must be valid UTF-8"},                  // overlong "/"
        {"\xe0\x80\xaf", "must be valid UTF-8"},              // overlong, three bytes
        {"\xf0\x80\x80\xaf", "must be valid UTF-8"},          // overlong, four bytes
        {"\xed\xa0\x80", "must be valid UTF-8"},              // a surrogate
        {"\xf4\x90\x80\x80", "must be valid UTF-8"},          // above U+10FFFF
        {"\x80", "must be valid UTF-8"},                      // a stray continuation byte
        {"ab\xc3", "must be valid UTF-8"},                    // cut short
        {"\xe2\x82x", "must be valid UTF-8"},                 // a bad continuation byte
        {"\xff", "must be valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.code));
        EXPECT_EQ(topicLevelFault(c.code), c.fault);
        // The library's own judgement agrees (it knows no levels: separators aside).
        if (c.code.find_first_of("/+#") == std::string::npos) {
            EXPECT_EQ(mosquitto_validate_utf8(c.code.data(), static_cast<int>(c.code.size())) == MOSQ_ERR_SUCCESS,
                      c.fault.empty());
        }
        const Error project = checkCodes(c.code, "A1"), asset = checkCodes("P", c.code);
        EXPECT_EQ(bool(project), !c.fault.empty());
        EXPECT_EQ(bool(asset), !c.fault.empty());
        if (project) {
            EXPECT_EQ(project.msg, fmt::format("invalid project code {:?}: {}", c.code, c.fault));
            EXPECT_TRUE(asset.msg.starts_with("invalid asset code ")) << asset.msg;
        }
    }
}

TEST(TopicCodes, EveryTopicBuiltFromTheCodesFitsTheLengthLimit) {
    const std::string longestTopic = topic("", "A1", "register-project/response");
    const std::string fits(maxTopicBytes - longestTopic.size(), 'p');
    EXPECT_FALSE(checkCodes(fits, "A1"));
    const std::string built = topic(fits, "A1", "register-project/response");
    EXPECT_EQ(mosquitto_pub_topic_check2(built.data(), built.size()), MOSQ_ERR_SUCCESS);

    const std::string over = fits + "p";
    const std::string tooLong = topic(over, "A1", "register-project/response");
    EXPECT_NE(mosquitto_pub_topic_check2(tooLong.data(), tooLong.size()), MOSQ_ERR_SUCCESS);
    EXPECT_EQ(checkCodes(over, "A1").msg,
              fmt::format("invalid project code of {} bytes: too long, its topics would be 65536 bytes, above the "
                          "limit of 65535",
                          over.size()));
    EXPECT_TRUE(checkCodes("P1", over).msg.starts_with("invalid asset code of ")) << checkCodes("P1", over).msg;
}

// AWS IoT Core refuses topics over 256 bytes and client ids over 128: codes that make them are
// refused up front, the longer code named.
TEST(TopicCodes, AwsIoTCoreBoundsTopicsAndClientIds) {
    const std::size_t topicRoom = awsMaxTopicBytes - topic("", "A1", "register-project/response").size();
    const std::string project(topicRoom, 'p');
    EXPECT_FALSE(checkCodes(project, "A1", BrokerRules::Aws));
    EXPECT_EQ(checkCodes(project + "p", "A1", BrokerRules::Aws).msg,
              fmt::format("invalid project code of {} bytes: too long, its topics would be 257 bytes, above AWS IoT "
                          "Core's limit of 256",
                          project.size() + 1));
    EXPECT_FALSE(checkCodes(project + "p", "A1"));  // other brokers take it

    // "fenwright-client-edgesteward-" and the asset code: 29 bytes and at most 99.
    const std::string asset(99, 'a');
    EXPECT_FALSE(checkCodes("P", asset, BrokerRules::Aws));
    EXPECT_EQ(checkCodes("P", asset + "a", BrokerRules::Aws).msg,
              "invalid asset code of 100 bytes: too long, the agents' client ids would be 129 bytes, above AWS IoT "
              "Core's limit of 128");
    EXPECT_FALSE(checkCodes("P", asset + "a"));
}

TEST(ConfigLoad, ACodeThatCannotGoIntoATopicEndsEveryAgent) {
    testsupport::TempDir dir;
    const std::string logPath = (dir.path / "agent.log").string();
    const int fd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    const LogTrio log = initError(fd);
    const std::string path = (dir.path / "config.json").string();

    // Even an agent that goes on after an undecodable configuration: it could never publish.
    AgentProfile goesOn{};
    goesOn.configTag = "[HEARTBEAT]";
    goesOn.configKeys = keyAssetCode | keyProjectCode;
    testsupport::writeFile(path, R"({"assetcode":"A1","projectcode":"P\uffff"})");
    EXPECT_EXIT(exitsWith(loadConfig(goesOn, log, path).error()), ::testing::ExitedWithCode(2),
                "^panic: invalid project code \"P\\\\uffff\": must not hold the non-character U\\+FFFF\n$");
    testsupport::writeFile(path, R"({"assetcode":"A\u0085","projectcode":"P"})");
    EXPECT_EXIT(exitsWith(loadConfig(goesOn, log, path).error()), ::testing::ExitedWithCode(2),
                "^panic: invalid asset code .*: must not hold control characters\n$");
    const std::string text = testsupport::readFile(logPath);
    EXPECT_NE(text.find(": [HEARTBEAT] Unmarshal Error: invalid project code \"P\\uffff\": must not hold the "
                        "non-character U+FFFF\n"),
              std::string::npos)
        << text;

    // Good codes, an empty one included (the agents that go on use what decoded), pass.
    testsupport::writeFile(path, R"({"assetcode":"A1","projectcode":"caf\u00e9"})");
    EXPECT_EQ(loadConfig(goesOn, log, path)->ProjectCode, "caf\u00e9");
    testsupport::writeFile(path, R"({"assetcode":"A1"})");
    EXPECT_EQ(loadConfig(goesOn, log, path)->ProjectCode, "");
    ::close(fd);
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(ConfigLock, TheLockFileIsTheOwnersAloneWhateverTheUmask) {
    testsupport::TempDir dir;
    const std::string path = (dir.path / "config.json").string();
    const std::string lockPath = path + ".lock";
    testsupport::writeFile(path, R"({"assetcode":"A1"})");

    const mode_t saved = ::umask(0);
    const Error created = rewriteConfig(path, {{"reboot", "x"}});
    ::umask(saved);
    ASSERT_FALSE(created);
    EXPECT_EQ(modeOf(lockPath), 0600u);
    // One left by an earlier version is mended.
    ::chmod(lockPath.c_str(), 0666);
    ASSERT_FALSE(rewriteConfig(path, {{"reboot", "y"}}));
    EXPECT_EQ(modeOf(lockPath), 0600u);

    // Anything but our own regular file is refused and left as it is; the configuration too.
    const std::string target = (dir.path / "target").string();
    testsupport::writeFile(target, "T");
    ::chmod(target.c_str(), 0644);
    const std::string before = testsupport::readFile(path);
    struct Case {
        std::string name, fault;
        std::function<void()> make;
    };
    std::vector<Case> cases = {
        {"symbolic link", "open " + lockPath + ": too many levels of symbolic links",
         [&] { ::symlink(target.c_str(), lockPath.c_str()); }},
        {"directory", "open " + lockPath + ": is a directory", [&] { ::mkdir(lockPath.c_str(), 0700); }},
        {"fifo", lockPath + ": not a regular file owned by this user", [&] { ::mkfifo(lockPath.c_str(), 0600); }},
    };
    if (::geteuid() == 0) {
        cases.push_back({"another user's", lockPath + ": not a regular file owned by this user", [&] {
                             testsupport::writeFile(lockPath, "");
                             ASSERT_EQ(::chown(lockPath.c_str(), 65534, 65534), 0);
                         }});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(lockPath);
        c.make();
        RewriteStep step = RewriteStep::None;
        EXPECT_EQ(rewriteConfig(path, {{"reboot", "z"}}, &step).msg, "configuration lock: " + c.fault);
        EXPECT_EQ(step, RewriteStep::Write);
        EXPECT_EQ(testsupport::readFile(path), before);
    }
    EXPECT_EQ(testsupport::readFile(target), "T");
    EXPECT_EQ(modeOf(target), 0644u);
}

TEST(ConfigLock, AnotherUserCannotOpenTheLockFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    testsupport::TempDir dir;
    // The directory as on a device: anyone may look in (/etc/ovra/device.config is 0755).
    ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
    for (auto p = dir.path.parent_path(); p != p.root_path(); p = p.parent_path()) {
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        if ((st.st_mode & S_IXOTH) == 0) GTEST_SKIP() << p << " is closed to other users";
    }
    const std::string path = (dir.path / "config.json").string();
    testsupport::writeFile(path, R"({"assetcode":"A1"})");
    ::chmod(path.c_str(), 0644);
    const mode_t saved = ::umask(0);
    const Error err = rewriteConfig(path, {{"reboot", "x"}});
    ::umask(saved);
    ASSERT_FALSE(err);

    // What the other user can open: the configuration, to read it, but not the lock file, in
    // any way, so they cannot flock it.
    const auto openAsNobody = [](const std::string& file, int flags) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
            const int fd = ::open(file.c_str(), flags | O_CLOEXEC);
            ::_exit(fd >= 0 ? 0 : errno == EACCES ? 1 : 2);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(openAsNobody(path, O_RDONLY), 0);
    EXPECT_EQ(openAsNobody(path + ".lock", O_RDONLY), 1);
    EXPECT_EQ(openAsNobody(path + ".lock", O_RDWR), 1);
}

TEST(ConfigLock, AHeldLockFailsTheRewriteAfterTheWait) {
    testsupport::TempDir dir;
    const std::string path = (dir.path / "config.json").string();
    testsupport::writeFile(path, R"({"assetcode":"A1"})");
    // flock(1) holds the lock itself (-o: the command does not inherit it).
    std::optional<testsupport::Process> holder =
        testsupport::Process::start("flock", {"-o", path + ".lock", "sleep", "60"});
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            const int fd = ::open((path + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
            const bool held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
            if (fd >= 0) ::close(fd);
            return held;
        },
        5s));

    std::optional<testsupport::ScopedSettings> wait(std::in_place,
                                                   std::map<std::string, std::optional<std::string>>{
                                                       {settingConfigLockTimeout, "1"}});
    RewriteStep step = RewriteStep::None;
    const auto started = std::chrono::steady_clock::now();
    const Error err = rewriteConfig(path, {{"reboot", "x"}}, &step);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(err.msg, "configuration lock: " + path + ".lock held by another process for 1 s");
    EXPECT_EQ(step, RewriteStep::Write);
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 10s);  // it gave up rather than waiting for the holder
    EXPECT_EQ(testsupport::readFile(path), R"({"assetcode":"A1"})");

    // Once the holder is gone the next rewrite goes through.
    holder.reset();
    EXPECT_FALSE(rewriteConfig(path, {{"reboot", "x"}}));

    // A wait the rewrite cannot use is refused when the settings are read, at the program's start.
    wait.reset();
    for (const char* bad : {"0", "-1", "ten", "1.5", "3601"}) {
        const testsupport::ScopedSettings badWait(
            std::map<std::string, std::optional<std::string>>{{settingConfigLockTimeout, bad}});
        EXPECT_EQ(badWait.error(),
                  fmt::format("setting OVRA_CONFIG_LOCK_TIMEOUT {:?}: expected a whole number of seconds from 1 to 3600",
                              bad));
    }
}

TEST(Paths, RootAndCertificates) {
    std::optional<testsupport::ScopedSettings> env(std::in_place,
                                                  std::map<std::string, std::optional<std::string>>{{"OVRA_ROOT", {}}});
    EXPECT_EQ(rootPath("win"), "C:/ovra");
    for (const char* arch : {"", "WIN", "Win", "windows", "arm", "amd"}) EXPECT_EQ(rootPath(arch), "/etc/ovra") << arch;
    EXPECT_EQ(appPath("win"), "C:/ovra/app");
    EXPECT_EQ(appPath("arm"), "/usr/local/ovra/app");
    env.emplace(std::map<std::string, std::optional<std::string>>{{"OVRA_ROOT", "/tmp/x"}});
    EXPECT_EQ(rootPath("win"), "/tmp/x");
    env.reset();

    const CertPaths empty = certPaths("/etc/ovra", "");
    EXPECT_EQ(empty.rootCa, "/etc/ovra/cert/AmazonRootCA1.pem");
    EXPECT_EQ(empty.privateKey, "/etc/ovra/cert/-private.pem");
    EXPECT_EQ(empty.certificate, "/etc/ovra/cert/-certificate.pem");
    EXPECT_EQ(certPaths("C:/ovra", "p1").privateKey, "C:/ovra/cert/p1-private.pem");
    EXPECT_EQ(configPath("/r"), "/r/device.config/config.json");
}

}  // namespace
