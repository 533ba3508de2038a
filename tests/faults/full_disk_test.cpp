// Rewrites on a full file system: the device root and the application root are small tmpfs
// mounts filled to the last byte. The old content survives byte for byte, the error is answered,
// and the agents go on (their own log cannot be written meanwhile).

#include <sys/mount.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "device.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/standins.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::readFile;

namespace {

// A tmpfs of 64 kB mounted over dir for the life of the object, unmounted even when the test
// fails (lazily, so that an agent still holding a file there cannot stop it).
struct SmallDisk {
    fs::path dir;
    bool mounted = false;
    std::string error;

    explicit SmallDisk(fs::path where) : dir(std::move(where)) {
        fs::create_directories(dir);
        mounted = ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755") == 0;
        if (!mounted) error = std::strerror(errno);
    }
    ~SmallDisk() {
        if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    // Writes a filler file until the file system refuses another byte.
    void fill() const {
        std::FILE* f = std::fopen((dir / "filler").c_str(), "wb");
        ASSERT_TRUE(f);
        std::setvbuf(f, nullptr, _IONBF, 0);
        const std::string block(4096, 'f');
        while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
        }
        while (std::fputc('f', f) != EOF) {
        }
        std::fclose(f);
    }
    void free() const { fs::remove(dir / "filler"); }
};

int temporaries(const fs::path& dir) {
    int n = 0;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().find(".tmp") != std::string::npos) ++n;
    return n;
}

// Both roots of a device on disks of their own; skips the test where mounting is not permitted.
#define MOUNT_SMALL_DISKS(d, rootDisk, appDisk)                                                              \
    SmallDisk rootDisk((d).root);                                                                            \
    SmallDisk appDisk((d).apps);                                                                             \
    if (!rootDisk.mounted || !appDisk.mounted)                                                               \
        GTEST_SKIP() << "mounting a tmpfs is not permitted here (" << rootDisk.error << appDisk.error        \
                     << "); run as root";                                                                    \
    for (const char* sub : {"device.config", "device.logs", "cert"}) fs::create_directories((d).root / sub); \
    (d).writeConfig();                                                                                       \
    (d).writeAppFile()

}  // namespace

TEST(FullDisk, CommanderKeepsTheOldFilesAndAnswersTheError) {
    faults::Device d;
    MOUNT_SMALL_DISKS(d, rootDisk, appDisk);
    d.startCommander();
    const std::string config = readFile(d.configFile), app = readFile(d.appFile);
    rootDisk.fill();
    appDisk.fill();

    d.send(faults::configFix(R"({"count":99,"name":"new"})", "full-1"));
    const auto a = d.answerTo("full-1");
    ASSERT_TRUE(a) << "no answer";
    EXPECT_EQ((*a)["status"]["statusCode"], 400) << a->dump();
    EXPECT_EQ((*a)["status"]["succeed"], 0);
    EXPECT_NE((*a)["status"]["errMsg"].get<std::string>().find("no space left on device"), std::string::npos)
        << a->dump();
    const auto listing = d.answerTo("full-1");
    ASSERT_TRUE(listing) << "no listing";
    EXPECT_EQ((*listing)["result"]["message"]["settings.json"]["count"], 3) << listing->dump();

    // The reboot marker cannot be stored; the reboot itself still runs.
    d.send(faults::envelope("bash", R"({"cmd":"reboot"})", "full-2"));
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            const auto calls = d.standins.calls();
            return std::find(calls.begin(), calls.end(), "reboot") != calls.end();
        },
        10s));
    // No marker, so no notice after the restart: the reboot is answered at once.
    const auto rebooted = d.answerTo("full-2");
    ASSERT_TRUE(rebooted) << "the reboot was not answered";
    EXPECT_EQ((*rebooted)["result"]["subCommand"], "reboot") << rebooted->dump();

    // The agent goes on, although it cannot write its log.
    d.send(faults::envelope("bash", R"({"cmd":"echo still here"})", "full-3"));
    const auto alive = d.answerTo("full-3");
    ASSERT_TRUE(alive);
    EXPECT_EQ((*alive)["result"]["message"], "still here\n");

    EXPECT_EQ(readFile(d.appFile), app);
    EXPECT_EQ(readFile(d.configFile), config);
    EXPECT_EQ(temporaries(d.appFile.parent_path()), 0);
    // edge-commander's record of the commands it runs lives beside the configuration, and is
    // rewritten just after an answer goes out: its last write may still be under way.
    EXPECT_TRUE(testsupport::waitFor([&] { return temporaries(d.configFile.parent_path()) == 0; }, 5s));

    // With room again, the same commands go through.
    rootDisk.free();
    appDisk.free();
    d.send(faults::configFix(R"({"count":99})", "free-1"));
    const auto fixed = d.answerTo("free-1");
    ASSERT_TRUE(fixed);
    EXPECT_EQ((*fixed)["status"]["statusCode"], 200) << fixed->dump();
    EXPECT_EQ(json::parse(readFile(d.appFile))["count"], 99);
    d.send(faults::envelope("bash", R"({"cmd":"reboot"})", "free-2"));
    EXPECT_TRUE(
        testsupport::waitFor([&] { return json::parse(readFile(d.configFile))["requestid"] == "free-2"; }, 10s));
    EXPECT_TRUE(d.commander->running());
}

TEST(FullDisk, StewardRefusesTheChangeAndKeepsTheProject) {
    faults::Device d;
    MOUNT_SMALL_DISKS(d, rootDisk, appDisk);
    testsupport::HttpServer certs;
    const testsupport::Pki pki = testsupport::makePki(d.dir.path / "pki");
    const std::string keyQ = readFile(pki.clientKey);
    certs.serve("/Q-private.pem", keyQ);
    certs.serve("/Q-certificate.pem", readFile(pki.clientCert));
    const std::string requestTopic = "ovracloud/P/A1/tavik/register-project/request";
    const std::string responseTopic = "ovracloud/P/A1/tavik/register-project/response";
    d.cloud.subscribe(responseTopic);
    testsupport::Process steward = d.startAgent("edge-steward");
    ASSERT_TRUE(d.broker.waitSubscribed(requestTopic, 1, 10s)) << steward.err();
    const std::string config = readFile(d.configFile);
    rootDisk.fill();

    const std::string request = fmt::format(R"({{"projectCode":"Q","privateKey":"{}","cert":"{}"}})",
                                            certs.url("/Q-private.pem"), certs.url("/Q-certificate.pem"));
    d.cloud.publish(requestTopic, request);
    const auto msg = d.cloud.nextOn(responseTopic, 10s);
    ASSERT_TRUE(msg) << "no answer";
    const json a = json::parse(msg->payload);
    EXPECT_EQ(a["status"]["succeed"], 0) << a.dump();
    EXPECT_NE(a["status"]["errMsg"].get<std::string>().find("no space left on device"), std::string::npos) << a.dump();
    EXPECT_EQ(readFile(d.configFile), config);
    EXPECT_FALSE(fs::exists(d.root / "cert/Q-private.pem"));
    EXPECT_EQ(temporaries(d.root / "cert"), 0);
    EXPECT_EQ(temporaries(d.configFile.parent_path()), 0);
    EXPECT_TRUE(d.standins.calls().empty()) << "no agent is restarted for a change that did not happen";

    // With room again the same request moves the device.
    rootDisk.free();
    d.cloud.publish(requestTopic, request);
    const auto moved = d.cloud.nextOn(responseTopic, 10s);
    ASSERT_TRUE(moved);
    EXPECT_EQ(json::parse(moved->payload)["status"]["succeed"], 1) << moved->payload;
    EXPECT_EQ(json::parse(readFile(d.configFile))["projectcode"], "Q");
    EXPECT_EQ(readFile(d.root / "cert/Q-private.pem"), keyQ);
    EXPECT_TRUE(steward.running());
}

TEST(FullDisk, ADeploymentThatFillsTheDiskLeavesNoArchive) {
    faults::Device d;
    MOUNT_SMALL_DISKS(d, rootDisk, appDisk);
    // An archive larger than the whole application disk: stored, so it cannot shrink.
    std::string noise(256 << 10, '\0');
    std::mt19937 random(faults::testSeed());
    for (char& c : noise) c = static_cast<char>(random());
    const fs::path zip = d.dir.path / "big.zip";
    testsupport::makeZip(zip, {{"vision/install.sh", "#!/bin/sh\n", 0755}, {"vision/model.bin", noise}});
    testsupport::HttpServer files;
    // Announced, the length is refused before anything is written; sent without a length, the
    // download runs into the full disk.
    files.serve("/apps/big/vision.zip", readFile(zip));
    files.route("/apps/unannounced/vision.zip", [body = readFile(zip)](const testsupport::HttpRequest&) {
        testsupport::HttpReply r;
        r.stream = [body, sent = false](std::string& piece) mutable {
            if (sent) return false;
            piece = body;
            sent = true;
            return true;
        };
        return r;
    });
    d.startCommander();

    struct Case {
        std::string path, error, id;
    };
    for (const auto& [path, error, id] : {Case{"/apps/big/vision.zip", " do not fit in ", "deploy-1"},
                                          Case{"/apps/unannounced/vision.zip", "no space left on device", "deploy-3"}}) {
        SCOPED_TRACE(path);
        d.send(faults::envelope("deploy",
                                fmt::format(R"({{"appName":"vision","appId":"1","app":"vision","fileUrl":"{}",)"
                                            R"("fileType":"zip"}})",
                                            files.url(path)),
                                id, "appDeploy"));
        const auto a = d.answerTo(id);
        ASSERT_TRUE(a) << "no answer";
        EXPECT_EQ((*a)["status"]["statusCode"], 400) << a->dump();
        EXPECT_NE((*a)["status"]["errMsg"].get<std::string>().find(error), std::string::npos) << a->dump();
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(d.apps)) left.push_back(entry.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{"cam_7"});
    }

    d.send(faults::envelope("bash", R"({"cmd":"echo still here"})", "deploy-2"));
    const auto alive = d.answerTo("deploy-2");
    ASSERT_TRUE(alive);
    EXPECT_EQ((*alive)["result"]["message"], "still here\n");
}
