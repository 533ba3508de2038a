// The command table driven through fake operations, without processes: what each command type
// decodes and checks, the operation it starts, its answer's frame, and the frame its cut-off
// answer gives before it runs, which must name the command as its own answer does.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/control.hpp"

using namespace controlType;

namespace {

// Records each operation with its arguments; `fail` makes every one fail.
struct Fakes {
    std::vector<std::string> calls;
    bool fail = false;
    Error interrupted;  // what a program returns instead, when set

    deploy::Outcome app(const std::string& what, const std::string& appId, const std::string& appName) {
        calls.push_back(what + " " + appId + " " + appName);
        if (fail) return {std::nullopt, Error("exit status 1"), codeFailed, "/repo/" + appName};
        return {deploy::AppRecord{appName, 42, 1234}, {}, codeOK, "/repo/" + appName};
    }

    control::Operations operations() {
        return {
            .deploy =
                [this](const std::string& appId, const std::string& folder, const std::string& url,
                       const std::string& appName, const Arch&, const std::string& sha256) {
                    deploy::Outcome got = app("deploy", appId, appName);
                    calls.back() += " " + folder + " " + url + " sha256=" + sha256;
                    return got;
                },
            .start = [this](const std::string& id, const std::string& name,
                            const Arch&) { return app("start", id, name); },
            .stop = [this](const std::string& id, const std::string& name,
                           const Arch&) { return app("stop", id, name); },
            .remove = [this](const std::string& id, const std::string& name,
                             const Arch&) { return app("delete", id, name); },
            .getPid =
                [this](const std::string& name) {
                    calls.push_back("pid " + name);
                    return fail ? Result<int>(Error("exit status 1")) : Result<int>(42);
                },
            .getConfig =
                [this](const std::string& id, const std::string& name, const Arch&) {
                    calls.push_back("list " + id + " " + name);
                    return config::FilesResult{{{"app.json", json::Object{{"k", 1}}}}, {}, codeOK};
                },
            .jsonChange =
                [this](const std::string& id, const std::string& file, const std::string& name, const Arch&,
                       const std::optional<json::Object>& param) {
                    calls.push_back("change " + id + " " + file + " " + name + (param ? " with parameter" : ""));
                    return fail ? TextResult{"", Error("open x: permission denied"), codeFailed}
                                : TextResult{"changed", {}, codeOK};
                },
            .rebooting =
                [this](const std::string& value, const std::string& requestId, const std::string&) {
                    calls.push_back("marker " + value + " " + requestId);
                    return Error();
                },
            .inferenceCreate =
                [this](const model::DockerClient&, const std::string& image, const std::string& name,
                       const json::Array& ports, const json::Object& env) {
                    calls.push_back("create " + image + " " + name + " ports=" + std::to_string(ports.size()) +
                                    " env=" + std::to_string(env.size()));
                    return TextResult{"created", {}, codeOK};
                },
            .inferenceDelete =
                [this](const model::DockerClient&, const std::string& name) {
                    calls.push_back("remove " + name);
                    return TextResult{"removed", {}, codeOK};
                },
            .run =
                [this](const std::vector<std::string>& argv, std::string& output) {
                    std::string line = "run";
                    for (const std::string& a : argv) line += " " + a;
                    calls.push_back(line);
                    output = "out";
                    if (interrupted) return interrupted;
                    return fail ? Error("exit status 1") : Error();
                },
        };
    }
};

CmdControl envelope(const std::string& type, const std::string& sub, const std::string& info) {
    CmdControl m;
    const std::string text = R"({"cmdType":")" + type + R"(","subCmdType":")" + sub +
                             R"(","assetCode":"A1","requestId":"r1","cmdInfo":)" + info + "}";
    EXPECT_FALSE(decodeEnvelope(text, m)) << text;
    return m;
}

ConfigInfo device() {
    ConfigInfo config;
    config.AssetCode = "A1";
    return config;
}

const json::Object& member(const json::Object& o, const char* key) {
    return *o.at(key).object();
}

std::string text(const json::Object& o, const char* key) {
    const std::string* s = o.at(key).str();
    return s ? *s : "(not a text)";
}

// command/subCommand/appName/appId of an answer's result.
std::string frameOf(const json::Object& response) {
    const json::Object& r = member(response, "result");
    return text(r, "command") + "/" + text(r, "subCommand") + "/" + text(r, "appName") + "/" + text(r, "appId");
}

std::string frameOf(const control::Answer& a) {
    return a.command + "/" + a.subCommand + "/" + a.appName + "/" + a.appId;
}

}  // namespace

// Each command type with a payload it takes: the operation it starts, its answer, and its
// cut-off answer's frame, the same as its answer's.
TEST(Dispatch, EachCommandStartsItsOperationAndItsCutOffAnswerNamesItAsItsAnswerDoes) {
    struct Case {
        std::string type, sub, info;
        std::vector<std::string> calls;
        std::string frame, message;
        bool second = false;
    } cases[] = {
        {"pid", "", R"({"appName":"cam"})", {"pid cam"}, "app/pid/cam/", "42"},
        {"bash", "", R"({"cmd":"echo hi"})", {"run sh -c echo hi"}, "bash/echo hi//", "out"},
        {"systemd",
         "",
         R"({"cmd":"restart","service":"nginx"})",
         {"run systemctl restart nginx"},
         "systemd/restart//",
         "out"},
        {"config",
         "configFix",
         R"({"appId":"7","appName":"cam","fileName":"a.json","parameter":{"k":2}})",
         {"change 7 a.json cam with parameter", "list 7 cam"},
         "config/configFix/cam/7",
         "changed",
         true},
        {"deploy",
         "appDeploy",
         R"({"appId":"7","appName":"cam","app":"vision","fileType":"zip","fileUrl":"http://h/a.zip","sha256":""})",
         {"deploy 7 cam vision http://h/a.zip sha256=", "list 7 cam"},
         "deploy/appDeploy/cam/7",
         "cam's appDeploy successed.",
         true},
        {"deploy",
         "appStart",
         R"({"appId":"7","appName":"cam"})",
         {"start 7 cam"},
         "deploy/appStart/cam/7",
         "cam's appStart successed."},
        {"deploy",
         "appStop",
         R"({"appId":"7","appName":"cam"})",
         {"stop 7 cam"},
         "deploy/appStop/cam/7",
         "cam's appStop successed."},
        {"deploy",
         "appDelete",
         R"({"appId":"7","appName":"cam"})",
         {"delete 7 cam"},
         "deploy/appDelete/cam/7",
         "cam's appDelete successed."},
        {"docker",
         "",
         R"({"cmd":"run","image":"nginx","name":"web","options":{"ports":[],"env":{"A":"1"}}})",
         {"create nginx web ports=0 env=1"},
         "docker/run/web/",
         "created"},
        {"docker",
         "",
         R"({"cmd":"rm","image":"nginx","name":"web","options":{"x":1}})",
         {"remove web"},
         "docker/rm/web/",
         "removed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type + " " + c.sub + " " + c.info);
        Fakes fakes;
        const CmdControl m = envelope(c.type, c.sub, c.info);
        const control::Answers got = control::Control(device(), m, model::DockerClient{}, "linux", fakes.operations());
        EXPECT_EQ(fakes.calls, c.calls);
        EXPECT_EQ(frameOf(got.response), c.frame);
        EXPECT_EQ(text(member(got.response, "result"), "message"), c.message);
        EXPECT_EQ(member(got.response, "status").at("statusCode"), json::Value(200));
        EXPECT_EQ(text(got.response, "requestId"), "r1");
        EXPECT_EQ(got.second.has_value(), c.second);
        EXPECT_FALSE(got.answeredAfterReboot);

        const std::optional<control::Answer> cut = control::cutOffAnswer(device(), m);
        ASSERT_TRUE(cut);
        EXPECT_EQ(frameOf(*cut), c.frame);
        const json::Object record = control::CheckResult(*cut);
        EXPECT_EQ(text(member(record, "status"), "errMsg"), control::cutOffText);
        EXPECT_EQ(member(record, "status").at("statusCode"), json::Value(400));
        EXPECT_EQ(text(record, "requestId"), "r1");

        // The operation's failure is the command's failure, in the same frame.
        Fakes failing;
        failing.fail = true;
        const control::Answers failed =
            control::Control(device(), m, model::DockerClient{}, "linux", failing.operations());
        if (c.type == "docker") continue;  // the engine's fake does not fail
        EXPECT_EQ(frameOf(failed.response), c.frame);
        EXPECT_EQ(member(failed.response, "status").at("succeed"), json::Value(0));
    }
}

// What is answered at once, without any operation: a payload that lacks what its command needs
// (the malformed form, and no cut-off answer, since nothing will run), a sub-command the type does
// not have (404 in the command's frame), an unknown type, and a systemctl option.
TEST(Dispatch, WhatIsAnsweredWithoutRunningStartsNoOperation) {
    struct Case {
        std::string type, sub, info;
        int code;
        std::string errMsg, frame;  // frame "" for the malformed form
        bool cutOff;
    } cases[] = {
        {"bash", "", R"({"cmd":""})", 400, "This is not the correct form.", "", false},
        {"bash", "", R"({"cmd":5})", 400, "This is not the correct form.", "", false},
        {"systemd", "", R"({"cmd":"restart"})", 400, "This is not the correct form.", "", false},
        {"deploy", "appDeploy", R"({"appName":"cam","fileType":"zip"})", 400, "This is not the correct form.", "",
         false},
        {"deploy", "appStart", R"({"appId":"7"})", 400, "This is not the correct form.", "", false},
        {"docker", "", R"({"cmd":"run","image":"nginx","name":"web","options":{}})", 400,
         "This is not the correct form.", "", false},
        {"deploy", "appPause", R"({"appId":"7","appName":"cam"})", 404, "This command not found.",
         "deploy/appPause/cam/7", true},
        {"config", "configGet", R"({"appId":"7","appName":"cam"})", 404, "This command not found.",
         "config/configGet/cam/7", true},
        {"docker", "", R"({"cmd":"pause","image":"nginx","name":"web","options":{"x":1}})", 404,
         "This command not found.", "docker/pause/web/", true},
        {"reset", "", R"({})", 404, "This command not found.", "app/reset//", false},
        {"systemd", "", R"({"cmd":"restart","service":"-Hother"})", 400,
         R"(invalid service "-Hother": must not begin with "-")", "systemd/restart//", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type + " " + c.sub + " " + c.info);
        Fakes fakes;
        const CmdControl m = envelope(c.type, c.sub, c.info);
        const control::Answers got = control::Control(device(), m, model::DockerClient{}, "linux", fakes.operations());
        EXPECT_TRUE(fakes.calls.empty()) << fakes.calls.front();
        EXPECT_FALSE(got.second);
        const json::Object& status = member(got.response, "status");
        EXPECT_EQ(status.at("statusCode"), json::Value(c.code));
        EXPECT_EQ(text(status, "errMsg"), c.errMsg);
        if (c.frame.empty()) {
            EXPECT_EQ(text(member(got.response, "result"), "name"), "");
        } else {
            EXPECT_EQ(frameOf(got.response), c.frame);
        }
        EXPECT_EQ(control::cutOffAnswer(device(), m).has_value(), c.cutOff);
    }
}

// A reboot is answered by the next start once its marker is stored; one whose program fails
// took no reboot, so its marker is taken back and it is answered now; one whose program a stop's
// signal ended is under way, and its answer stays for the next start.
TEST(Dispatch, ARebootIsAnsweredNowOnlyWhenItDidNotStart) {
    struct Case {
        std::string name;
        bool fail;
        Error interrupted;
        bool later;
        std::vector<std::string> calls;
    } cases[] = {
        {"started", false, {}, true, {"marker rebooting r1", "run sh -c reboot"}},
        {"failed", true, {}, false, {"marker rebooting r1", "run sh -c reboot", "marker completed "}},
        {"ended by the shutdown",
         false,
         Error::coded(Error::Code::Interrupted, "signal: interrupt"),
         true,
         {"marker rebooting r1", "run sh -c reboot"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fakes fakes;
        fakes.fail = c.fail;
        fakes.interrupted = c.interrupted;
        const control::Answers got = control::Control(device(), envelope("bash", "", R"({"cmd":"reboot"})"),
                                                      model::DockerClient{}, "linux", fakes.operations());
        EXPECT_EQ(got.answeredAfterReboot, c.later);
        EXPECT_EQ(fakes.calls, c.calls);
    }
}

// The payload is read as the cloud's decoder reads it: keys in any letter case, numbers as
// double-precision values, fields of another JSON type left empty.
TEST(Dispatch, PayloadsAreReadAsTheCloudReadsThem) {
    Fakes fakes;
    const control::Answers got =
        control::Control(device(), envelope("deploy", "appStart", R"({"APPID":"7","appname":"cam","app":12})"),
                         model::DockerClient{}, "linux", fakes.operations());
    EXPECT_EQ(fakes.calls, std::vector<std::string>{"start 7 cam"});
    EXPECT_EQ(frameOf(got.response), "deploy/appStart/cam/7");
    // Windows runs the text as a program.
    Fakes windows;
    (void)control::Control(device(), envelope("bash", "", R"({"Cmd":"dir"})"), model::DockerClient{}, "win",
                           windows.operations());
    EXPECT_EQ(windows.calls, std::vector<std::string>{"run dir"});
}
