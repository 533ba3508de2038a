#include "appconfig/appconfig.hpp"
#include "deploy/deploy.hpp"
#include "foundation/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::writeFile;

json::Object parseObject(const std::string& text) {
    json::Value v;
    EXPECT_FALSE(json::parse(text, v)) << text;
    return v.object() ? *v.object() : json::Object{};
}

std::string compact(const json::Value& v) {
    std::string out;
    EXPECT_FALSE(json::encode(v, out));
    return out;
}

// An application "vision" with id "7" under a temporary application root, and the package's
// loggers writing to a temporary log file.
class ConfigTest : public ::testing::Test {
protected:
    testsupport::TempDir tmp;
    fs::path appDir = tmp.path / "app" / "vision_7";
    fs::path logFile = tmp.path / "agent.log";
    int logFd = -1;
    std::optional<testsupport::ScopedSettings> settings;

    void SetUp() override {
        settings.emplace(std::map<std::string, std::optional<std::string>>{{"OVRA_APP_DIR", (tmp.path / "app").string()}});
        fs::create_directories(appDir);
        logFd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        ASSERT_GE(logFd, 0);
        setProcessRequestLog(initError(logFd));
    }
    void TearDown() override {
        setProcessRequestLog(LogTrio{});
        ::close(logFd);
        settings.reset();
    }

    // True when the log holds a line with this prefix ending in this message.
    bool logged(std::string_view prefix, std::string_view message) const {
        std::istringstream lines(readFile(logFile));
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with(prefix) && line.ends_with(message)) return true;
        return false;
    }

    config::TextResult change(const std::string& file, const std::string& params) {
        return config::JsonChange("7", file, "vision", "linux", parseObject(params));
    }
};

TEST_F(ConfigTest, GetConfigReturnsTheJsonFilesInNameOrder) {
    writeFile(appDir / "a.json", R"({"x": 5.0, "n": {"k": [1, 2.50]}, "s": "a<b"})");
    writeFile(appDir / "b.txt", "{}");
    writeFile(appDir / "c.json", "[1, 2]");
    writeFile(appDir / "json", "{}");
    writeFile(appDir / "d.JSON", "{}");
    writeFile(appDir / "e.json", "not json");
    fs::create_directory(appDir / "dir.json");

    const config::FilesResult r = config::GetConfig("7", "vision", "linux");
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.code, 200);
    // Numbers are read as double-precision values; unreadable entries are null.
    EXPECT_EQ(compact(r.files), R"({"a.json":{"n":{"k":[1,2.5]},"s":"a\u003cb","x":5},"c.json":null,"dir.json":null,)"
                                R"("e.json":null,"json":{}})");
    EXPECT_TRUE(logged("[INFO] ", "[CONFIG] Arch: linux"));
    // "json: cannot unmarshal …" is the decode error log tools know: kept (docs/compatibility.md).
    EXPECT_TRUE(logged("[ERROR] ", "[CONFIG] Unmarshal Error: json: cannot unmarshal array into an object"));
    EXPECT_TRUE(logged("[ERROR] ",
                       "[CONFIG] Not found file Error: read " + (appDir / "dir.json").string() + ": is a directory"));
}

TEST_F(ConfigTest, GetConfigWithoutJsonFilesOrDirectory) {
    writeFile(appDir / "b.txt", "{}");
    writeFile(appDir / "d.JSON", "{}");
    config::FilesResult r = config::GetConfig("7", "vision", "linux");
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.code, 204);
    EXPECT_TRUE(r.files.empty());

    r = config::GetConfig("8", "vision", "win");
    // "open PATH: no such file or directory" is the error form answers and logs carry (docs/compatibility.md).
    const std::string missing = "open " + (tmp.path / "app" / "vision_8").string() + ": no such file or directory";
    EXPECT_EQ(r.code, 400);
    EXPECT_EQ(r.err.msg, missing);
    EXPECT_TRUE(r.files.empty());
    EXPECT_TRUE(logged("[INFO] ", "[CONFIG] Arch: win"));
    EXPECT_TRUE(logged("[ERROR] ", "[CONFIG] Not found App Error: " + missing));
}

TEST_F(ConfigTest, JsonChangeRewritesMatchedTopLevelMembers) {
    writeFile(appDir / "app.json", R"({"rate": 2.5, "count": 3, "name": "x", "nested": {"k": 1}})");
    const config::TextResult r =
        change("app.json", R"({"rate": 3.14159, "count": 7.9, "name": "y", "missing": 1, "nested": {"k": 2.0}})");
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.text, R"({"count":7.9,"missing":1,"name":"y","nested":{"k":2},"rate":3.14159})");
    // One decimal over a float ("3.1" for 3.14159) is what the applications read (docs/compatibility.md).
    EXPECT_EQ(readFile(appDir / "app.json"),
              "{\n\t\"count\": 7.9,\n\t\"name\": \"y\",\n\t\"nested\": {\n\t\t\"k\": 2\n\t},\n\t\"rate\": 3.1\n}");
    // "[CONFIG] ParmData: " is what log tools match: kept byte for byte (docs/compatibility.md).
    EXPECT_TRUE(logged("[INFO] ",
                       R"([CONFIG] ParmData: {"count":7.9,"missing":1,"name":"y","nested":{"k":2.0},"rate":3.14159})"));
}

TEST_F(ConfigTest, JsonChangeKeepsOneDecimalWhereTheValueHadAFraction) {
    struct Case {
        const char* current;
        const char* next;
        const char* written;
    };
    // One decimal over a float is what the applications read (docs/compatibility.md).
    const Case cases[] = {
        {"1.5", "2.25", "2.2"},  // exact tie, to even
        {"1.5", "0.05", "0.1"},  // 0.05 lies slightly above the tie
        {"1.5", "0.35", "0.3"},  // 0.35 lies slightly below
        {"1.5", "-2.25", "-2.2"}, {"5.0", "7", "7.0"},
        {"1e2", "3", "3.0"},      {"123456789012345678901234", "1", "1.0"},  // beyond 64 bits
        {"5", "7.25", "7.25"},    {"-5", "1e2", "100"},  // new numbers are written in their shortest form
        {"\"s\"", "7.90", "7.9"}, {"5.0", "\"text\"", "\"text\""},
        {"5.0", "true", "true"},  {"5.0", "null", "null"},
        {"null", "1.25", "1.25"},
    };
    for (const Case& c : cases) {
        writeFile(appDir / "v.json", std::string("{\"v\": ") + c.current + "}");
        const config::TextResult r = change("v.json", std::string("{\"v\": ") + c.next + "}");
        EXPECT_EQ(r.code, 200) << c.current << " <- " << c.next;
        EXPECT_EQ(readFile(appDir / "v.json"), std::string("{\n\t\"v\": ") + c.written + "\n}")
            << c.current << " <- " << c.next;
    }
}

TEST_F(ConfigTest, JsonChangeWritesUnchangedMembersAsTheyWereKeepingTheMode) {
    const fs::path file = appDir / "app.json";
    writeFile(file, R"({"html": "a<b>&c", "n": 1.50, "big": 12345678901234567890123})");
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    const std::string unchanged =
        "{\n\t\"big\": 12345678901234567890123,\n\t\"html\": \"a\\u003cb\\u003e\\u0026c\",\n\t\"n\": 1.50\n}";
    // Members kept as written ("1.50", long digits, \u003c escapes), tab-indented (docs/compatibility.md).
    const config::TextResult r = change("app.json", R"({"absent": 1})");
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(readFile(file), unchanged);
    // A request without any parameter object answers them as a map never made.
    const config::TextResult none = config::JsonChange("7", "app.json", "vision", "linux", std::nullopt);
    EXPECT_EQ(none.code, 200);
    EXPECT_FALSE(none.err);
    EXPECT_EQ(none.text, "null");
    EXPECT_EQ(readFile(file), unchanged);
    // "[CONFIG] ParmData: " is what log tools match: kept byte for byte (docs/compatibility.md).
    EXPECT_TRUE(logged("[INFO] ", "[CONFIG] ParmData: null"));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(appDir), {}), 1);  // no temporary file left
}

TEST_F(ConfigTest, JsonChangeFailuresLeaveTheFileAlone) {
    // "open PATH: no such file or directory" is the error form answers and logs carry (docs/compatibility.md).
    const std::string missing = "open " + (appDir / "none.json").string() + ": no such file or directory";
    config::TextResult r = change("none.json", R"({"a": 1})");
    EXPECT_EQ(r.code, 400);
    EXPECT_EQ(r.err.msg, missing);
    EXPECT_EQ(r.text, "");
    EXPECT_FALSE(fs::exists(appDir / "none.json"));
    EXPECT_TRUE(logged("[ERROR] ", "[CONFIG] Not found file Error: " + missing));

    for (const char* bad : {"not json", "[1, 2]", "null", ""}) {
        writeFile(appDir / "bad.json", bad);
        r = change("bad.json", R"({"a": 1})");
        EXPECT_EQ(r.code, 400) << bad;
        EXPECT_TRUE(r.err) << bad;
        EXPECT_TRUE(logged("[ERROR] ", "[CONFIG] Unmarshal Error: " + r.err.msg)) << bad;
        EXPECT_EQ(readFile(appDir / "bad.json"), bad);
    }
}

// A sparse file of size bytes starting with "{": it costs no disk and decodes to null.
void sparseFile(const fs::path& file, off_t size) {
    { std::ofstream(file) << "{"; }
    fs::resize_file(file, static_cast<std::uintmax_t>(size));
}

TEST_F(ConfigTest, OversizedJsonFilesAreRefusedWithoutBeingRead) {
    const off_t limit = config::appJsonLimit;
    writeFile(appDir / "a.json", R"({"rate": 1})");
    sparseFile(appDir / "huge.json", limit + 1);
    const std::string error = fmt::format("{}: {} bytes, larger than the {} bytes a JSON file may have",
                                          (appDir / "huge.json").string(), limit + 1, limit);

    const config::FilesResult got = config::GetConfig("7", "vision", "linux");
    EXPECT_EQ(got.code, 400);
    EXPECT_EQ(got.err.msg, error);
    const config::TextResult changed = change("huge.json", R"({"a": 1})");
    EXPECT_EQ(changed.code, 400);
    EXPECT_EQ(changed.err.msg, error);
    EXPECT_EQ(fs::file_size(appDir / "huge.json"), static_cast<std::uintmax_t>(limit + 1));
    EXPECT_TRUE(logged("[ERROR] ", "[CONFIG] Unmarshal Error: " + error));
    // Exactly at the limit is still read, when the files together are within theirs.
    fs::resize_file(appDir / "huge.json", static_cast<std::uintmax_t>(limit - 11));
    EXPECT_EQ(config::GetConfig("7", "vision", "linux").code, 200);
}

TEST_F(ConfigTest, JsonFilesOverTheirLimitTogetherAreRefused) {
    const off_t total = config::appJsonTotalLimit;
    // Each within the limit of one file, one byte too many together.
    sparseFile(appDir / "a.json", total / 2);
    sparseFile(appDir / "b.json", total - total / 2 + 1);
    const std::string error = fmt::format("{}: {} bytes of JSON files, more than the {} bytes an application's "
                                          "JSON files may have together",
                                          appDir.string(), total + 1, total);
    const config::FilesResult got = config::GetConfig("7", "vision", "linux");
    EXPECT_EQ(got.code, 400);
    EXPECT_EQ(got.err.msg, error);
    EXPECT_TRUE(got.files.empty());
    EXPECT_TRUE(logged("[ERROR] ", "[CONFIG] Unmarshal Error: " + error));
    // Files other than JSON files do not count; at the limit they are read.
    fs::rename(appDir / "b.json", appDir / "b.txt");
    sparseFile(appDir / "c.json", total - total / 2);
    const config::FilesResult within = config::GetConfig("7", "vision", "linux");
    EXPECT_EQ(within.code, 200);
    EXPECT_EQ(compact(within.files), R"({"a.json":null,"c.json":null})");
}

// Reading is bounded by what is read, not only by the size a file shows: a device endlessly
// full, and a pipe nobody writes to, which must not stop the agent.
TEST_F(ConfigTest, JsonFilesThatAreNotRegularFilesCannotExhaustOrStopTheAgent) {
    writeFile(appDir / "a.json", R"({"rate": 1})");
    ASSERT_EQ(::mkfifo((appDir / "pipe.json").c_str(), 0600), 0);
    config::FilesResult got = config::GetConfig("7", "vision", "linux");
    EXPECT_EQ(got.code, 200);
    EXPECT_EQ(compact(got.files), R"({"a.json":{"rate":1},"pipe.json":null})");

    // Read first: the bytes over the limit are its own, not only over what the others left.
    fs::create_symlink("/dev/zero", appDir / "0.json");
    got = config::GetConfig("7", "vision", "linux");
    EXPECT_EQ(got.code, 400);
    EXPECT_EQ(got.err.msg, fmt::format("{}: more than the {} bytes a JSON file may have",
                                       (appDir / "0.json").string(), config::appJsonLimit));
    const config::TextResult changed = change("0.json", R"({"a": 1})");
    EXPECT_EQ(changed.code, 400);
    EXPECT_EQ(changed.err.msg, got.err.msg);
}

// A rewrite is tab-indented: a file within the limits can outgrow them once rewritten (a tab
// per level on every line). Such a change is refused and the file kept as it was.
TEST_F(ConfigTest, JsonChangeRefusesARewriteOverTheLimits) {
    const off_t limit = config::appJsonLimit;
    // 900 levels deep: 2 bytes a number compact, 903 rewritten.
    std::string nested = R"({"deep":)" + std::string(900, '[') + "0";
    for (off_t i = 0; i < limit / 900; ++i) nested += ",0";
    nested += std::string(900, ']') + R"(,"rate":1})";
    // Compact, the same as when rewritten but for the indentation: well within one file's limit.
    const std::string flat = R"({"rate":1,"text":")" + std::string(static_cast<std::size_t>(limit / 4), 'x') + "\"}";
    struct Case {
        std::string content;
        off_t others;  // bytes of the application's other JSON files
        std::string error;
        off_t limit;
    } cases[] = {
        {nested, 0, "rewritten, it would be larger than the {} bytes a JSON file may have", limit},
        {flat, config::appJsonTotalLimit - limit / 4 - 10,
         "rewritten, the application's JSON files would be larger than the {} bytes they may have together",
         config::appJsonTotalLimit},
    };
    for (const Case& c : cases) {
        writeFile(appDir / "app.json", c.content);
        fs::remove(appDir / "other.json");
        if (c.others > 0) sparseFile(appDir / "other.json", c.others);
        const config::TextResult r = change("app.json", R"({"rate": 2})");
        EXPECT_EQ(r.code, 400) << c.error;
        EXPECT_EQ(r.err.msg,
                  (appDir / "app.json").string() + ": " + fmt::format(fmt::runtime(c.error), c.limit));
        EXPECT_EQ(readFile(appDir / "app.json"), c.content);
    }
    // With room for it, the same file is rewritten.
    fs::remove(appDir / "other.json");
    EXPECT_EQ(change("app.json", R"({"rate": 2})").code, 200);
    EXPECT_EQ(config::GetConfig("7", "vision", "linux").code, 200);
}

TEST_F(ConfigTest, NamesThatAreNotOnePathComponentAreRefused) {
    writeFile(tmp.path / "outside.json", R"({"a": 1})");
    struct Case {
        std::string appName, appId, fileName, error;
    };
    const Case cases[] = {
        {"../..", "7", "app.json", R"(invalid application name "../..": must be a single path component)"},
        {"a\\b", "7", "app.json", R"(invalid application name "a\\b": must be a single path component)"},
        {"..", "7", "app.json", R"(invalid application name "..": must be a single path component)"},
        {"-vision", "7", "app.json", R"(invalid application name "-vision": must not begin with "-")"},
        {"vision", "7/../..", "app.json", R"(invalid application id "7/../..": must be a single path component)"},
        {"vision", ".", "app.json", R"(invalid application id ".": must be a single path component)"},
        {"vision", std::string("7\0x", 3), "app.json",
         R"(invalid application id "7\x00x": must be a single path component)"},
        {"vision", "7", "../../outside.json",
         R"(invalid file name "../../outside.json": must be a single path component)"},
        {"vision", "7", "..", R"(invalid file name "..": must be a single path component)"},
    };
    for (const Case& c : cases) {
        const config::TextResult r =
            config::JsonChange(c.appId, c.fileName, c.appName, "linux", json::Object{{"a", 2}});
        EXPECT_EQ(r.code, 400) << c.error;
        EXPECT_EQ(r.err.msg, c.error);
        if (c.fileName != "app.json") continue;
        const config::FilesResult g = config::GetConfig(c.appId, c.appName, "linux");
        EXPECT_EQ(g.code, 400) << c.error;
        EXPECT_EQ(g.err.msg, c.error);
    }
    EXPECT_EQ(readFile(tmp.path / "outside.json"), R"({"a": 1})");
    EXPECT_EQ(readFile(logFile), "");  // refused before any step

    for (const char* ok : {"vision", "my.app", "...", "-", "a b"}) EXPECT_TRUE(isPlainName(ok)) << ok;
    EXPECT_FALSE(deploy::checkAppNames("vision", "-7"));
}

TEST(ConfigNumbers, OneDecimalAndRange) {
    EXPECT_EQ(config::toNumber(2.25), "2.2");
    EXPECT_EQ(config::toNumber(0.05), "0.1");
    EXPECT_EQ(config::toNumber(0.15), "0.1");
    EXPECT_EQ(config::toNumber(7), "7.0");
    EXPECT_EQ(config::toNumber(1e21), "1000000000000000000000.0");

    EXPECT_EQ(config::numberValue(json::Number{"1e400"}), std::nullopt);
    EXPECT_EQ(config::numberValue(json::Number{"1e-400"}), 0.0);
    EXPECT_EQ(config::numberValue(json::Number{"2.5"}), 2.5);
    EXPECT_EQ(config::numberValue(json::Value("2.5")), std::nullopt);
}

class RebootingTest : public ConfigTest {
protected:
    fs::path root = tmp.path / "root";
    fs::path file = root / "device.config" / "config.json";
};

TEST_F(RebootingTest, SetsTheMarkerKeepingOtherKeys) {
    writeFile(file, R"({"projectcode": "P1", "assetcode": "D<1", "port": 1883.0, "nested": {"b": [1]}})");
    Error r = config::Rebooting("rebooting", "req-9", root.string());
    EXPECT_FALSE(r);
    // The device configuration as devices have it: keys kept and sorted, numbers as written (docs/compatibility.md).
    EXPECT_EQ(readFile(file),
              "{\n\t\"assetcode\": \"D\\u003c1\",\n\t\"nested\": {\n\t\t\"b\": [\n\t\t\t1\n\t\t]\n\t},\n"
              "\t\"port\": 1883.0,\n\t\"projectcode\": \"P1\",\n\t\"reboot\": \"rebooting\",\n"
              "\t\"requestid\": \"req-9\"\n}");
    EXPECT_TRUE(logged("[INFO] ", "[REBOOT] exec... reboot"));

    r = config::Rebooting("completed", "", root.string());
    EXPECT_FALSE(r);
    const std::string text = readFile(file);
    // The device configuration as devices have it: keys kept and sorted, numbers as written (docs/compatibility.md).
    EXPECT_NE(text.find("\t\"reboot\": \"completed\",\n\t\"requestid\": \"\"\n}"), std::string::npos) << text;
}

TEST_F(RebootingTest, FailuresAreLoggedAndWriteNothing) {
    Error r = config::Rebooting("rebooting", "req-9", root.string());
    // "open PATH: no such file or directory" is the error form answers and logs carry (docs/compatibility.md).
    const std::string missing = "open " + file.string() + ": no such file or directory";
    EXPECT_TRUE(r);
    EXPECT_EQ(r.msg, missing);
    EXPECT_TRUE(logged("[ERROR] ", "[REBOOT] Not found file Error: " + missing));
    EXPECT_FALSE(fs::exists(file));

    for (const char* bad : {"{\"reboot\":", "[1]"}) {
        writeFile(file, bad);
        r = config::Rebooting("rebooting", "req-9", root.string());
        EXPECT_TRUE(r) << bad;
        EXPECT_TRUE(logged("[ERROR] ", "[REBOOT] Unmarshal Error: " + r.msg)) << bad;
        EXPECT_EQ(readFile(file), bad);
    }
}

}  // namespace
