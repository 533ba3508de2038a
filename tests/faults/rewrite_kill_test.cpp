// edge-commander killed with SIGKILL at random moments while real commands rewrite the device
// configuration (the reboot marker) and an application's configuration file (configFix): after
// every kill both files parse and hold either their old or their new content.

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "device.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::readFile;

namespace {

constexpr int rewrites = 500;
constexpr double killChance = 0.5;

// Temporary files left beside the files by writes that a kill cut short.
int strayTemporaries(const fs::path& dir) {
    int n = 0;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().find(".tmp") != std::string::npos) ++n;
    return n;
}

json parsed(const std::string& text) {
    return json::parse(text, nullptr, false);
}

// The file holds its old bytes or the new content; counts which.
struct Outcomes {
    int old = 0, changed = 0;
};

void expectOldOrNew(const fs::path& file, const std::string& old, const json& expected, Outcomes& seen) {
    const std::string now = readFile(file);
    const json doc = parsed(now);
    ASSERT_FALSE(doc.is_discarded()) << file << " does not parse:\n" << now;
    if (now == old) {
        ++seen.old;
        return;
    }
    ASSERT_EQ(doc, expected) << file << " holds neither its old nor its new content";
    ++seen.changed;
}

struct KillRun {
    faults::Device& d;
    std::mt19937 rng;
    std::chrono::microseconds window;  // kills land within this time after a command is sent
    int kills = 0;
    Outcomes config{}, app{};

    bool chance(double p) { return std::bernoulli_distribution(p)(rng); }
    void killAfterRandomDelay() {
        std::this_thread::sleep_for(std::uniform_int_distribution<std::int64_t>(0, window.count())(rng) * 1us);
        d.commander->signal(SIGKILL);
        d.commander.reset();
        ++kills;
    }

    // A start after a reboot answers it and clears the marker; a kill may cut that rewrite short.
    void restart() {
        const std::string old = readFile(d.configFile);
        json cleared = parsed(old);
        const bool notice = cleared.value("reboot", "") == "rebooting";
        const std::string requestId = cleared.value("requestid", "");
        cleared["reboot"] = "completed";
        cleared["requestid"] = "";
        if (notice && chance(killChance)) {
            d.commander = d.startAgent("edge-commander");
            killAfterRandomDelay();
            ASSERT_NO_FATAL_FAILURE(expectOldOrNew(d.configFile, old, cleared, config));
            if (readFile(d.configFile) != old) return restart();  // the notice may or may not have gone
        }
        d.startCommander();
        if (!notice) return;
        const auto a = d.answerTo(requestId);
        ASSERT_TRUE(a) << "no reboot notice\n" << d.commanderLog();
        // "reboot completed." is the cloud's text: kept byte for byte (docs/compatibility.md).
        EXPECT_EQ((*a)["result"]["message"], "reboot completed.");
        EXPECT_EQ(parsed(readFile(d.configFile)), cleared);
    }

    void configFix(int i) {
        const std::string oldApp = readFile(d.appFile), oldConfig = readFile(d.configFile);
        json expected = parsed(oldApp);
        expected["count"] = i;
        expected["name"] = fmt::format("v{}", i);
        const std::string id = fmt::format("f{}", i);
        d.send(faults::configFix(fmt::format(R"({{"count":{},"name":"v{}"}})", i, i), id));
        if (chance(killChance)) {
            killAfterRandomDelay();
            ASSERT_NO_FATAL_FAILURE(expectOldOrNew(d.appFile, oldApp, expected, app));
            ASSERT_EQ(readFile(d.configFile), oldConfig);
            return restart();
        }
        const auto a = d.answerTo(id);
        ASSERT_TRUE(a) << "no answer to " << id << "\n" << d.commanderLog();
        EXPECT_EQ((*a)["status"]["statusCode"], 200) << a->dump();
        ASSERT_TRUE(d.answerTo(id)) << "no listing";
        EXPECT_EQ(parsed(readFile(d.appFile)), expected);
    }

    // A bash "reboot": the marker is written before the reboot stand-in runs, and the next start
    // of the agent (the device is back) answers it.
    void reboot(int i) {
        const std::string oldApp = readFile(d.appFile), oldConfig = readFile(d.configFile);
        json expected = parsed(oldConfig);
        expected["reboot"] = "rebooting";
        const std::string id = fmt::format("r{}", i);
        expected["requestid"] = id;
        d.send(faults::envelope("bash", R"({"cmd":"reboot"})", id));
        if (chance(killChance)) {
            killAfterRandomDelay();
            ASSERT_NO_FATAL_FAILURE(expectOldOrNew(d.configFile, oldConfig, expected, config));
        } else {
            ASSERT_TRUE(testsupport::waitFor([&] { return parsed(readFile(d.configFile)) == expected; }, 10s))
                << readFile(d.configFile) << d.commanderLog();
            d.commander->signal(SIGKILL);  // the device goes down
            d.commander.reset();
        }
        ASSERT_EQ(readFile(d.appFile), oldApp);
        restart();
    }
};

// The time from sending a configFix to its answer, which follows the rewrite.
std::chrono::microseconds roundTrip(faults::Device& d) {
    std::vector<std::chrono::microseconds> times;
    for (int i = 0; i < 9; ++i) {
        const auto start = std::chrono::steady_clock::now();
        d.send(faults::configFix(R"({"count":0})", "warm-up"));
        EXPECT_TRUE(d.answer());
        times.push_back(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start));
        EXPECT_TRUE(d.answer());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

TEST(KilledDuringRewrites, FilesHoldOldOrNewContent) {
    faults::Device d;
    d.startCommander();
    // Kills spread a little past the answer, so that some land before, some during and some
    // after each rewrite.
    KillRun run{d, std::mt19937(faults::testSeed()), roundTrip(d) * 3 / 2};
    for (int i = 0; i < rewrites; ++i) {
        if (run.chance(1.0 / 3))
            ASSERT_NO_FATAL_FAILURE(run.reboot(i)) << "rewrite " << i;
        else
            ASSERT_NO_FATAL_FAILURE(run.configFix(i)) << "rewrite " << i;
    }
    // A write cut short leaves its temporary file; they are reported, not failed on.
    std::cout << fmt::format(
        "{} rewrites, {} kills (window {} us); after a kill the device configuration held its old content {} "
        "times and its new one {} times, the application file {} and {} times; temporary files left behind: {} "
        "beside the device configuration, {} beside the application file\n",
        rewrites, run.kills, run.window.count(), run.config.old, run.config.changed, run.app.old, run.app.changed,
        strayTemporaries(d.configFile.parent_path()), strayTemporaries(d.appFile.parent_path()));
    EXPECT_GE(run.kills, rewrites / 3);
    EXPECT_TRUE(d.commander->running());
}
