// The demo's cloud console: how device messages read, what typed commands send, and the
// program itself against a real mosquitto.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "console/format.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::Broker;
using testsupport::CloudClient;
using testsupport::Process;

constexpr const char* base = "ovracloud/P/A/tavik/";

TEST(ConsoleDescribe, DeviceMessagesReadAsOneLineOrIndentedOutput) {
    struct Case {
        std::string kind, payload, want;
    };
    const Case cases[] = {
        {"heartbeat", R"({"data":{"heartbeat":"OK"},"timestamp":1})", "P/A heartbeat  OK"},
        {"health",
         R"({"data":{"cpu":{"total":"200","usage":"0.9950"},"disk":{"total":"270553174","usage":"18871828"},)"
         R"("memory":{"total":"24683548","usage":"100952"},"network":{"downlink":"0.0037","uplink":"3.7445"},)"
         R"("port":[{"code":"1","status":0},{"code":"2","status":1}]},"timestamp":1})",
         "P/A health     cpu 0.99% of 2 cores · memory 98.6 MiB of 23.5 GiB · disk 18.9 GB of 270.6 GB · "
         "network up 3.7445 down 0.0037 · serial 1:0 2:1"},
        {"apps/health", R"({"assetCode":"A","data":[]})", "P/A apps       none"},
        {"apps/health",
         R"({"assetCode":"A","data":[{"appId":"1","appName":"cam","cpu":3,"memory":0,"pid":42},)"
         R"({"appId":"","appName":"plain","cpu":0,"memory":0,"pid":-1}]})",
         "P/A apps       cam_1 pid 42 cpu 3% memory 0%; plain_ pid -1 cpu 0% memory 0%"},
        {"control/request", R"({"cmdType":"bash","cmdInfo":{"cmd":"ls"},"requestId":"r1"})",
         R"(P/A command    r1 bash {"cmd":"ls"})"},
        {"control/response",
         R"({"assetCode":"A","requestId":"r1","result":{"command":"bash","subCommand":"ls","pid":-1,"size":-1,)"
         R"("message":"a\nb\n"},"status":{"errMsg":"","statusCode":200,"succeed":1}})",
         "P/A answer     r1 bash ls: ok 200\n    a\n    b"},
        {"control/response",
         R"({"assetCode":"A","requestId":"r2","result":{"command":"deploy","subCommand":"appDeploy","pid":-1,)"
         R"("size":-1,"message":"cam's appDeploy failed."},"status":{"errMsg":"Download error: 404 Not Found",)"
         R"("statusCode":400,"succeed":0}})",
         "P/A answer     r2 deploy appDeploy: FAILED 400\n    error: Download error: 404 Not Found\n"
         "    cam's appDeploy failed."},
        {"control/response",
         R"({"assetCode":"A","requestId":"r3","result":{"command":"config","subCommand":"get","pid":-1,"size":-1,)"
         R"("message":{"s.json":{"rate":2.2}}},"status":{"errMsg":"","statusCode":200,"succeed":1}})",
         "P/A answer     r3 config get: ok 200\n    {\"s.json\":{\"rate\":2.2}}"},
        // "This is not the correct form." and "name" are the device's answer as sent (docs/compatibility.md).
        {"control/response",  // the answer to a payload without its required fields
         R"({"assetCode":"A","requestId":"r4","result":{"message":"This is not the correct form.","name":"",)"
         R"("pid":-1,"size":-1},"status":{"errMsg":"This is not the correct form.","statusCode":400,"succeed":0}})",
         "P/A answer     r4: FAILED 400\n    This is not the correct form."},
        // "successed" is the device's text, shown as it comes: kept byte for byte (docs/compatibility.md).
        {"register-project/response",
         R"({"assetCode":"A","result":{"message":"Change Q successed."},"status":{"errMsg":"","succeed":1}})",
         "P/A answer     project change: ok Change Q successed."},
        {"other/kind", R"({"x":1})", R"(P/A other/kind {"x":1})"},
        {"heartbeat", "not json", "ovracloud/P/A/tavik/heartbeat not json"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(console::describe(std::string(base) + c.kind, c.payload), c.want) << c.kind << " " << c.payload;
    }
    EXPECT_EQ(console::describe("elsewhere/x", "{}"), "elsewhere/x {}");
}

TEST(ConsoleParse, TypedCommandsBecomeEnvelopes) {
    console::Target t{"P", "A", "http://h:1/store/apps/vision.zip", "vision", "2", "settings.json", "http://h:1"};
    struct Case {
        std::string line, kind, payload;
    };
    const Case cases[] = {
        {"bash uname -a", "control/request", R"({"cmdInfo":{"cmd":"uname -a"},"cmdType":"bash","requestId":"id"})"},
        {"  reboot ", "control/request", R"({"cmdInfo":{"cmd":"reboot"},"cmdType":"bash","requestId":"id"})"},
        {"deploy", "control/request",
         R"({"cmdInfo":{"app":"vision","appId":"2","appName":"vision","fileType":"zip",)"
         R"("fileUrl":"http://h:1/store/apps/vision.zip"},"cmdType":"deploy","requestId":"id","subCmdType":"appDeploy"})"},
        {"pid", "control/request", R"({"cmdInfo":{"appId":"2","appName":"vision"},"cmdType":"pid","requestId":"id"})"},
        {"remove", "control/request",
         R"({"cmdInfo":{"appId":"2","appName":"vision"},"cmdType":"deploy","requestId":"id","subCmdType":"appDelete"})"},
        {"config rate=2.5 name=cam on=true", "control/request",
         R"({"cmdInfo":{"appId":"2","appName":"vision","filename":"settings.json","parameter":{"name":"cam","on":true,)"
         R"("rate":2.5}},"cmdType":"config","requestId":"id","subCmdType":"configFix"})"},
        {"project Q", "register-project/request",
         R"({"cert":"http://h:1/Q-certificate.pem","privateKey":"http://h:1/Q-private.pem","projectCode":"Q"})"},
        {R"(send {"cmdType":"pid"})", "control/request", R"({"cmdType":"pid"})"},
    };
    for (const Case& c : cases) {
        const console::Parsed p = console::parseLine(c.line, t, "id");
        ASSERT_TRUE(p.send) << c.line << ": " << p.reply;
        EXPECT_EQ(p.send->kind, c.kind) << c.line;
        EXPECT_EQ(p.send->payload, c.payload) << c.line;
    }
    EXPECT_EQ(console::parseLine("project Q", t, "id").send->projectAfter, "Q");

    // The sample's digest, when the demo knows it, pins the deployment; one typed after deploy wins.
    console::Target pinned = t;
    pinned.sampleSha256 = std::string(64, 'a');
    for (const auto& [line, digest] : {std::pair<std::string, std::string>{"deploy", std::string(64, 'a')},
                                       {"deploy " + std::string(64, 'b'), std::string(64, 'b')}}) {
        const console::Parsed p = console::parseLine(line, pinned, "id");
        ASSERT_TRUE(p.send) << line << ": " << p.reply;
        EXPECT_NE(p.send->payload.find(R"("sha256":")" + digest + "\""), std::string::npos) << p.send->payload;
    }

    for (const char* bad : {"config", "config rate", "config =1", "send {oops", "launch rockets", "bash"}) {
        const console::Parsed p = console::parseLine(bad, t, "id");
        EXPECT_FALSE(p.send) << bad;
        EXPECT_FALSE(p.reply.empty()) << bad;
    }
    EXPECT_TRUE(console::parseLine("quit", t, "id").quit);
    EXPECT_EQ(console::parseLine("verbose", t, "id").quiet, false);
    EXPECT_FALSE(console::parseLine("", t, "id").send);
}

// The program: shows what arrives and sends what is typed, then ends on "quit".
TEST(ConsoleProgram, ShowsMessagesAndSendsTypedCommands) {
    Broker broker({.user = "cloud", .password = "pw"});
    testsupport::TempDir dir;
    const auto fifo = dir.path / "in";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Process console = Process::start("sh",
                                     {"-c", "exec \"$0\" -broker \"$1\" -user cloud -project P -asset A < \"$2\"",
                                      (testsupport::binDir() / "edge-console").string(), broker.url(), fifo.string()},
                                     {{"EDGE_CONSOLE_PASSWORD", "pw"}});
    // Without a reader the open fails at once (ENXIO): wait for the console to open its end.
    int in = -1;
    ASSERT_TRUE(testsupport::waitFor([&] { return (in = open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }, 10s))
        << console.err();
    fcntl(in, F_SETFL, 0);

    CloudClient device(broker.url(), "cloud", "pw");
    device.subscribe("ovracloud/P/A/tavik/control/request", 0);
    ASSERT_TRUE(device.waitReady(5s));
    ASSERT_TRUE(broker.waitSubscribed("ovracloud/#", 1, 10s)) << console.err();
    device.publish(std::string(base) + "heartbeat", R"({"data":{"heartbeat":"OK"},"timestamp":1})", 0);
    ASSERT_TRUE(testsupport::waitFor([&] { return console.out().find("P/A heartbeat  OK") != std::string::npos; }, 5s))
        << console.out() << console.err();

    const std::string typed = "bash echo hi\nlaunch\nquit\n";
    ASSERT_EQ(write(in, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    close(in);
    const auto got = device.next(5s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload, R"({"cmdInfo":{"cmd":"echo hi"},"cmdType":"bash","requestId":"console-1"})");
    EXPECT_EQ(console.waitExit(5s), 0);
    EXPECT_NE(console.out().find("unknown command: launch"), std::string::npos) << console.out();
}

}  // namespace
