// The dispatcher's pure parts: envelope and payload decoding, the response records, Windows
// output conversion and records in log lines; and the refusal of a malformed deployment digest.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <utility>
#include <vector>

#include "control/control.hpp"
#include "tests/support/support.hpp"

using namespace controlType;

namespace {

std::string compact(const json::Value& v) {
    std::string text;
    EXPECT_FALSE(json::encode(v, text));
    return text;
}

}  // namespace

TEST(Envelope, Decoding) {
    struct Case {
        std::string name, payload;
        bool ok;
        std::string cmdType, requestId;
    };
    const std::vector<Case> cases{
        {"plain", R"({"cmdType":"bash","requestId":"r","cmdInfo":{"cmd":"ls"}})", true, "bash", "r"},
        {"other letter cases", R"({"CMDTYPE":"pid","RequestID":"r2"})", true, "pid", "r2"},
        {"null", "null", true, "", ""},
        {"unknown keys ignored", R"({"cmdType":"x","extra":[1,2]})", true, "x", ""},
        {"request id as a number", R"({"cmdType":"bash","requestId":7})", false, "bash", ""},
        {"not an object", R"(["bash"])", false, "", ""},
        {"not JSON", "cmdType=bash", false, "", ""},
        {"empty", "", false, "", ""},
    };
    for (const Case& c : cases) {
        CmdControl m;
        const Error e = decodeEnvelope(c.payload, m);
        EXPECT_EQ(!e, c.ok) << c.name << ": " << e.msg;
        EXPECT_EQ(m.CmdType, c.cmdType) << c.name;
        EXPECT_EQ(m.RequestId, c.requestId) << c.name;
    }
}

// The log line of a message read from the envelope decodeEnvelope left: the payload's own bytes
// unless an environment is to be hidden, URLs without their query, also when the envelope is
// JSON that is no command.
TEST(Envelope, TheMessageAsTheLogShowsIt) {
    const struct {
        std::string payload, shown;
    } cases[] = {
        {"cmdType=bash http://u:p@h/x?token=1", "cmdType=bash http://h/x"},
        {R"({"cmdType": "bash", "cmdInfo": {"cmd": "curl https://h/f?sig=s"}})",
         R"({"cmdType": "bash", "cmdInfo": {"cmd": "curl https://h/f"}})"},
        {R"({"cmdType":"docker","cmdInfo":{"cmd":"run","options":{"env":{"TOKEN":"s3cret"}},"image":"x"}})",
         R"x({"cmdInfo":{"cmd":"run","image":"x","options":{"env":{"TOKEN":"(hidden)"}}},"cmdType":"docker"})x"},
        {R"({"requestId":7, "Env":{"a":"b"},"url":"http://h/?q"})", R"x({"Env":{"a":"(hidden)"},"requestId":7,"url":"http://h/"})x"},
    };
    for (const auto& c : cases) {
        CmdControl m;
        (void)decodeEnvelope(c.payload, m);
        EXPECT_EQ(control::loggableMessage(c.payload, m), c.shown) << c.payload;
    }
}

TEST(Payload, WrongTypesAreReportedAndLeftEmpty) {
    json::Value v;
    ASSERT_FALSE(json::parse(R"({"APPNAME":"cam","appId":7,"filename":"a.json","parameter":"rate=2"})", v));
    CmdJson j;
    const Error e = decodePayload(v, j);
    EXPECT_TRUE(e);
    EXPECT_EQ(j.AppName, "cam");
    EXPECT_EQ(j.FileName, "a.json");
    EXPECT_EQ(j.AppId, "");
    EXPECT_FALSE(j.Parameter);
    // Absent or null, the parameter map was never made; an empty one was.
    for (const auto& [payload, made] : std::vector<std::pair<std::string, bool>>{
             {R"({"appName":"cam"})", false}, {R"({"parameter":null})", false}, {R"({"parameter":{}})", true}}) {
        ASSERT_FALSE(json::parse(payload, v));
        CmdJson p;
        EXPECT_FALSE(decodePayload(v, p)) << payload;
        EXPECT_EQ(p.Parameter.has_value(), made) << payload;
    }

    ASSERT_FALSE(json::parse(R"({"cmd":"run","options":[1]})", v));
    CmdDocker d;
    // "json: cannot unmarshal … of type object" is what answers carry: kept (docs/compatibility.md).
    EXPECT_EQ(decodePayload(v, d).msg, "json: cannot unmarshal array into field options of type object");
    EXPECT_EQ(d.Cmd, "run");
    EXPECT_TRUE(d.Options.empty());

    ASSERT_FALSE(json::parse(R"({"cmd":"ls"})", v));
    CmdBash b;
    EXPECT_FALSE(decodePayload(v, b));
    EXPECT_EQ(b.Cmd, "ls");
}

TEST(Answer, RecordsAndTheirKeyOrder) {
    control::Answer a;
    a.assetcode = "A1";
    a.requestId = "r";
    a.errData = Error("boom");
    a.statusCode = 400;
    a.command = "config";
    a.subCommand = "get";
    a.jsonData = json::Object{};
    const std::string text = compact(control::CheckResult(a));
    // "message" is the listing object even when it is empty.
    EXPECT_NE(text.find(R"("message":{},"pid":-1,"releasedAt":)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("status":{"errMsg":"boom","statusCode":400,"succeed":0}})"), std::string::npos) << text;
    EXPECT_EQ(text.find(R"({"assetCode":"A1","requestId":"r","result":{"appId":"","appName":"","appRepoPath":"",)"
                        R"("command":"config","message":{})"),
              0u)
        << text;

    const std::string form = compact(control::formError("A1", "r"));
    // The malformed-payload answer, its "name" and its text, is what the cloud decodes (docs/compatibility.md).
    EXPECT_EQ(form.find(R"({"assetCode":"A1","requestId":"r","result":{"message":"This is not the correct form.",)"
                        R"("name":"","pid":-1,"releasedAt":)"),
              0u)
        << form;
    EXPECT_NE(form.find(R"("status":{"errMsg":"This is not the correct form.","statusCode":400,"succeed":0}})"),
              std::string::npos);

    // A failure without words is still a failure.
    a.errData = Error(std::string());
    const std::string silent = compact(control::CheckResult(a));
    EXPECT_NE(silent.find(R"("status":{"errMsg":"","statusCode":400,"succeed":0}})"), std::string::npos) << silent;
}

TEST(WindowsOutput, EucKrToUtf8) {
    const std::string bad = "\xEF\xBF\xBD";
    struct Case {
        std::string name, in, want;
    };
    const std::vector<Case> cases{
        {"ascii", "dir\r\n", "dir\n"},
        {"hangul", "\xC7\xD1\xB1\xDB", "한글"},
        {"extended (code page 949) syllable", "\x81\x41", "갂"},
        {"byte that starts nothing",
         "a\xFF"
         "b",
         "a" + bad + "b"},
        {"bad pair outside ascii is one character",
         "\xC7\xFF"
         "z",
         bad + "z"},
        {"ascii after a bad lead is kept",
         "\xC7"
         "A1",
         bad + "A1"},
        {"lead byte cut off at the end", "ok\xC7", "ok" + bad},
        {"lone CR kept", "a\rb\r\n", "a\rb\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(control::fromWindowsOutput(c.in), c.want) << c.name;
}

TEST(LogRecord, MapsAsTheLogShowsThem) {
    const json::Value v = json::Object{
        {"b", json::Object{{"x", 1}, {"y", "t u"}}}, {"a", json::Array{1, "s"}}, {"c", nullptr}, {"d", 0.5}};
    // "map[…]" with "<nil>" is a record's default text form in log lines: kept (docs/compatibility.md).
    EXPECT_EQ(control::describeRecord(v), "map[a:[1 s] b:map[x:1 y:t u] c:<nil> d:0.5]");
}

// An appDeploy's "sha256" is checked before anything is downloaded. The download address
// reaches nothing, so an answer that names the digest shows that no download was tried, and
// one that names the address shows that the deployment was not pinned.
TEST(DeployCommand, Sha256IsCheckedBeforeTheDownload) {
    char dir[] = "/tmp/control_test.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string appDir = std::string(dir) + "/app";
    std::optional<testsupport::ScopedSettings> root(
        std::in_place, std::map<std::string, std::optional<std::string>>{{"OVRA_APP_DIR", appDir}});
    const std::string url = "http://127.0.0.1:1/store/apps/vision.zip";
    const std::string notTried = "", tried = "http://127.0.0.1:1/store/apps:vision\n";
    const std::string digits63(63, 'a');
    struct Case {
        std::string member, error, repoPath;
    } cases[] = {
        {R"("sha256":12345,)", "invalid sha256 of JSON type number: expected a string of 64 hexadecimal digits",
         notTried},
        {R"("sha256":["ab"],)", "invalid sha256 of JSON type array: expected a string of 64 hexadecimal digits",
         notTried},
        {R"("sha256":"xyz",)", "invalid sha256 \"xyz\": expected 64 hexadecimal digits", notTried},
        {R"("SHA256":")" + digits63 + "\",", "invalid sha256 \"" + digits63 + "\": expected 64 hexadecimal digits",
         notTried},
        // Not pinned: the download is tried.
        {R"("sha256":"",)", "Get \"" + url + "\": ", tried},
        {R"("sha256":null,)", "Get \"" + url + "\": ", tried},
        {"", "Get \"" + url + "\": ", tried},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member);
        CmdControl m;
        ASSERT_FALSE(decodeEnvelope(R"({"cmdType":"deploy","subCmdType":"appDeploy","requestId":"r","cmdInfo":{)" +
                                        c.member + R"("appName":"cam","appId":"7","app":"vision","fileType":"zip",)" +
                                        R"("fileUrl":")" + url + "\"}}",
                                    m));
        ConfigInfo config;
        config.AssetCode = "A1";
        const control::Answers got = control::Control(config, m, model::DockerClient{}, "linux");
        const json::Object& result = *got.response.at("result").object();
        const json::Object& status = *got.response.at("status").object();
        EXPECT_EQ(status.at("errMsg").str()->substr(0, c.error.size()), c.error);
        EXPECT_EQ(status.at("statusCode"), json::Value(400));
        EXPECT_EQ(status.at("succeed"), json::Value(0));
        EXPECT_EQ(result.at("message"), json::Value("cam's appDeploy failed."));
        EXPECT_EQ(result.at("appRepoPath"), json::Value(c.repoPath));
        EXPECT_TRUE(got.second);  // the configuration listing follows every appDeploy
        if (c.repoPath.empty()) {
            EXPECT_FALSE(std::filesystem::exists(appDir));
        }
    }
    root.reset();
    std::filesystem::remove_all(dir);
}
