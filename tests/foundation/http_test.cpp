#include "http.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "http_server.hpp"
#include "support.hpp"

using testsupport::HttpReply;
using testsupport::HttpRequest;
using testsupport::HttpServer;
using namespace std::chrono_literals;

TEST(Http, StatusTextCarriesTheReasonPhrase) {
    HttpServer server;
    server.serve("/ok", "hello");
    server.route("/bare", [](const HttpRequest&) { return HttpReply{404, "", {}, ""}; });
    server.route("/teapot", [](const HttpRequest&) { return HttpReply{418, "I'm a teapot", {}, ""}; });
    struct Case {
        std::string path, status, body;
    } cases[] = {
        {"/ok", "200 OK", "hello"},
        {"/missing", "404 Not Found", "404 page not found\n"},
        {"/bare", "404 Not Found", ""},
        {"/teapot", "418 I'm a teapot", ""},
    };
    for (const auto& c : cases) {
        http::Response resp;
        const Error err = http::perform({.url = server.url(c.path)}, {}, resp);
        ASSERT_FALSE(err) << err.msg;
        EXPECT_EQ(resp.status, c.status);
        EXPECT_EQ(resp.body, c.body);
    }
}

TEST(Http, RedirectsAreFollowedOnlyWhenAskedAndWithinTheLimit) {
    HttpServer server;
    server.serve("/final", "done");
    server.redirect("/hop", "/final");
    server.redirect("/loop", "/loop");

    http::Response resp;
    ASSERT_FALSE(http::perform({.url = server.url("/hop")}, {}, resp));
    EXPECT_EQ(resp.status, "302 Found");

    ASSERT_FALSE(http::perform({.url = server.url("/hop")}, {.followRedirects = true}, resp));
    EXPECT_EQ(resp.status, "200 OK");
    EXPECT_EQ(resp.body, "done");

    const Error err = http::perform({.url = server.url("/loop")}, {.followRedirects = true, .maxRedirects = 3}, resp);
    EXPECT_NE(err.msg.find("Get \"" + server.url("/loop") + "\": "), std::string::npos) << err.msg;
    EXPECT_EQ(server.requests().size(), 3u + 4u);
}

TEST(Http, RedirectedPostBecomesAGetOrIsRepeatedAsTheStatusSays) {
    HttpServer server;
    server.route("/echo", [](const HttpRequest& r) { return HttpReply{200, "OK", {}, r.method + ":" + r.body}; });
    for (int code : {301, 302, 303, 307, 308})
        server.route("/r" + std::to_string(code), [code](const HttpRequest&) {
            return HttpReply{code, "Moved", {{"Location", "/echo"}}, ""};
        });
    const std::vector<std::pair<int, std::string>> cases{
        {301, "GET:"}, {302, "GET:"}, {303, "GET:"}, {307, "POST:{\"a\":1}"}, {308, "POST:{\"a\":1}"}};
    for (const auto& [code, want] : cases) {
        http::Response resp;
        const Error err = http::perform(
            {.method = "POST", .url = server.url("/r" + std::to_string(code)), .headers = {}, .body = "{\"a\":1}"},
            {.followRedirects = true}, resp);
        ASSERT_FALSE(err) << err.msg;
        EXPECT_EQ(resp.body, want) << code;
    }
}

TEST(Http, RedirectsThatMustStayOnTheHostAreRefusedElsewhere) {
    HttpServer server, other;
    const auto echo = [](const HttpRequest& r) { return HttpReply{200, "OK", {}, r.method + ":" + r.body}; };
    server.route("/echo", echo);
    other.route("/echo", echo);
    const auto to = [](int code, std::string location) {
        return [=](const HttpRequest&) { return HttpReply{code, "Moved", {{"Location", location}}, "moved"}; };
    };
    server.route("/r307", to(307, "/echo"));
    server.route("/r303", to(303, "/echo"));
    server.route("/hop", to(302, "/r307"));
    server.route("/loop", to(307, "/loop"));
    server.route("/away", to(307, other.url("/echo?sig=1")));
    server.route("/tls", to(307, "https://127.0.0.1:" + std::to_string(server.port()) + "/echo"));
    struct Case {
        std::string path, body, error;
    } cases[] = {
        {"/r307", "POST:secret", ""},
        {"/r303", "GET:", ""},
        {"/hop", "GET:", ""},
        {"/loop", "", "Post \"" + server.url("/loop") + "\": Maximum (3) redirects followed"},
        {"/away", "", "Post \"" + server.url("/away") + "\": redirect to another host refused: " + other.url("/echo")},
        {"/tls", "", "redirect to another host refused: https://"},
    };
    for (const auto& c : cases) {
        http::Response resp;
        const Error err =
            http::perform({.method = "POST", .url = server.url(c.path), .headers = {}, .body = "secret"},
                          {.followRedirects = true, .maxRedirects = 3, .redirectsStayOnHost = true}, resp);
        if (c.error.empty()) {
            ASSERT_FALSE(err) << c.path << ": " << err.msg;
            EXPECT_EQ(resp.body, c.body) << c.path;
        } else {
            EXPECT_NE(err.msg.find(c.error), std::string::npos) << c.path << ": " << err.msg;
        }
    }
    EXPECT_TRUE(other.requests().empty());
}

TEST(Http, RequestCarriesMethodHeadersAndBody) {
    HttpServer server;
    server.route("/assets", [](const HttpRequest& r) { return HttpReply{201, "Created", {}, r.body + "!"}; });
    http::Response resp;
    const Error err = http::perform({.method = "PUT",
                                     .url = server.url("/assets?x=1"),
                                     .headers = {"Content-Type: application/json"},
                                     .body = "{}"},
                                    {}, resp);
    ASSERT_FALSE(err) << err.msg;
    EXPECT_EQ(resp.code, 201);
    EXPECT_EQ(resp.body, "{}!");
    const auto req = server.requests().at(0);
    EXPECT_EQ(req.method, "PUT");
    EXPECT_EQ(req.target, "/assets?x=1");
    EXPECT_EQ(req.headers.at("content-type"), "application/json");
    EXPECT_EQ(req.headers.count("expect"), 0u);
}

TEST(Http, TransportFailuresAreErrors) {
    HttpServer server;
    server.serve("/big", std::string(100000, 'x'));
    http::Response resp;
    // Only HTTP and HTTPS: a URL must not reach local files.
    EXPECT_TRUE(http::perform({.url = "file:///etc/hostname"}, {}, resp));
    EXPECT_TRUE(http::perform({.url = "http://127.0.0.1:1/x"}, {}, resp));
    std::size_t seen = 0;
    const Error aborted = http::perform({.url = server.url("/big")}, {}, resp, [&](std::string_view piece) {
        seen += piece.size();
        return false;
    });
    EXPECT_NE(aborted.msg.find("body consumer stopped the transfer"), std::string::npos) << aborted.msg;
    EXPECT_GT(seen, 0u);
}

TEST(Http, EscapeKeepsOnlyUnreservedCharacters) {
    EXPECT_EQ(http::escape("a-b_c.d~9"), "a-b_c.d~9");
    EXPECT_EQ(http::escape("../x?y=1&z#/"), "..%2Fx%3Fy%3D1%26z%23%2F");
    EXPECT_EQ(http::escape("é "), "%C3%A9%20");
}

TEST(Http, DownloadFileReplacesThePathOnlyWithAWholeGoodBody) {
    HttpServer server;
    server.serve("/good", "new content");
    server.serve("/empty", "");
    server.serve("/big", std::string(2000, 'b'));
    server.route("/endless", testsupport::endlessBody(0ms, 16 * 1024));
    server.route("/trickle", testsupport::endlessBody(500ms, 1));
    server.route("/refused", [](const HttpRequest&) { return HttpReply{403, "Forbidden", {}, "denied"}; });
    struct Case {
        std::string path, error;  // error: "" for success, else a part of the error text
    } cases[] = {
        {"/good", ""},
        {"/missing", "Download error: 404 Not Found"},
        {"/refused", "Download error: 403 Forbidden"},
        {"/empty", "Download error: empty file"},
        {"/big", "Download error: larger than 1000 bytes"},
        {"/endless", "Download error: larger than 1000 bytes"},
        {"/trickle", "timed out"},
    };
    http::Options options = http::downloadOptions();
    options.timeoutSeconds = 2;
    for (const auto& c : cases) {
        testsupport::TempDir dir;
        const auto file = dir.path / "file.bin";
        testsupport::writeFile(file, "old content");
        http::Response resp;
        const Error err = http::downloadFile({.url = server.url(c.path), .path = file, .mode = 0600, .maxBytes = 1000},
                                             options, resp);
        if (c.error.empty()) {
            ASSERT_FALSE(err) << c.path << ": " << err.msg;
            EXPECT_EQ(testsupport::readFile(file), "new content");
            struct stat st {};
            ASSERT_EQ(::stat(file.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
        } else {
            EXPECT_NE(err.msg.find(c.error), std::string::npos) << c.path << ": " << err.msg;
            EXPECT_EQ(testsupport::readFile(file), "old content") << c.path;
        }
        // Nothing but the file itself: no temporary file stays behind.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1) << c.path;
    }
}

TEST(Http, DownloadFileIntoAMissingDirectoryFailsBeforeAnyRequest) {
    HttpServer server;
    server.serve("/good", "new content");
    testsupport::TempDir dir;
    http::Response resp;
    const Error err = http::downloadFile({.url = server.url("/good"), .path = dir.path / "no/such/file"},
                                         http::downloadOptions(), resp);
    EXPECT_TRUE(err);
    EXPECT_TRUE(server.requests().empty());
}

TEST(Http, RepliesReadIntoMemoryAreCapped) {
    HttpServer server;
    server.serve("/limit", std::string(http::Options::defaultMaxBodyBytes, 'a'));
    server.serve("/over", std::string(http::Options::defaultMaxBodyBytes + 1, 'a'));
    server.route("/endless", testsupport::endlessBody(0ms, 16 * 1024));
    http::Response resp;
    ASSERT_FALSE(http::perform({.url = server.url("/limit")}, {}, resp));
    EXPECT_EQ(resp.body.size(), http::Options::defaultMaxBodyBytes);
    for (const char* path : {"/over", "/endless"}) {
        const Error err = http::perform({.url = server.url(path)}, {}, resp);
        EXPECT_NE(err.msg.find("reply body larger than 65536 bytes"), std::string::npos) << path << ": " << err.msg;
        EXPECT_LE(resp.body.size(), http::Options::defaultMaxBodyBytes);
    }
}

TEST(Http, LoggableUrlsShowNeitherQueriesNorUserInformation) {
    const std::pair<std::string, std::string> urls[] = {
        {"http://host/a/b.zip", "http://host/a/b.zip"},
        {"https://host:8443/a.zip?X-Amz-Signature=abc&x=1", "https://host:8443/a.zip"},
        {"http://keyuser:KEYPASSWORD@host/key.pem", "http://host/key.pem"},
        {"http://user@host:80/k#frag", "http://host:80/k"},
        {"http://user:pa/ss@host/k", "http://host/k"},
        {"http://host/a@b?c@d", "http://b"},
        {"not a url?x", "not a url"},
    };
    for (const auto& [url, shown] : urls) EXPECT_EQ(http::loggableUrl(url), shown) << url;
    EXPECT_EQ(http::loggable("Get \"http://u:p@h/k?sig=1\": timed out; then https://h/x?y and \"\""),
              "Get \"http://h/k\": timed out; then https://h/x and \"\"");
}
