#include "http.hpp"

#include <gtest/gtest.h>

#include "http_server.hpp"

using testsupport::HttpReply;
using testsupport::HttpRequest;
using testsupport::HttpServer;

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
