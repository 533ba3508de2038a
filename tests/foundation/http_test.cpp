#include "foundation/http.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "tests/support/http_server.hpp"
#include "tests/support/support.hpp"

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

namespace {

using testsupport::RangeFile;
using Kind = http::DownloadEvent::Kind;

// n bytes that differ from any other version's at every position: a file joined from two
// versions equals neither.
std::string version(std::size_t n, char first) {
    std::string s(n, first);
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + i % 7);
    return s;
}

// Retries without the pauses of a device, so that the tests stay short.
http::Options quickRetries() {
    http::Options options = http::downloadOptions();
    options.timeoutSeconds = 30;
    options.retryPause = 20ms;
    return options;
}

// A download into a directory of its own that held an older file.
struct Fetched {
    Error err;
    std::string content;  // what the path holds afterwards
    std::vector<http::DownloadEvent> events;
    long entries = 0;  // in the directory afterwards: 1 when no temporary file stayed
};

Fetched fetch(const std::string& url, const http::Options& options, std::uint64_t maxBytes = 0) {
    testsupport::TempDir dir;
    const auto file = dir.path / "file.bin";
    testsupport::writeFile(file, "old content");
    Fetched out;
    http::Response resp;
    out.err = http::downloadFile({.url = url,
                                  .path = file,
                                  .mode = 0644,
                                  .maxBytes = maxBytes,
                                  .report = [&](const http::DownloadEvent& e) { out.events.push_back(e); }},
                                 options, resp);
    out.content = testsupport::readFile(file);
    out.entries = std::distance(std::filesystem::directory_iterator(dir.path), {});
    return out;
}

std::string header(const HttpRequest& r, const std::string& name) {
    const auto it = r.headers.find(name);
    return it == r.headers.end() ? "" : it->second;
}

}  // namespace

// A cut transfer goes on from the byte where it broke, guarded by the first answer's strong
// ETag, else its Last-Modified; with neither it starts again from byte 0.
TEST(HttpResume, InterruptedDownloadsResumeWhereTheyBroke) {
    const std::string content = version(10000, 'a');
    const std::string date = "Wed, 21 Oct 2015 07:28:00 GMT";
    // The second answer breaks at byte 7000 of the file: 3000 bytes after a resumption at
    // 4000, or 7000 bytes of a new start.
    struct Case {
        std::string name, etag, lastModified, ifRange;
        std::size_t secondCut;
    } cases[] = {
        {"etag", "\"v1\"", date, "\"v1\"", 3000},
        {"last-modified", "", date, date, 3000},
        {"weak etag", "W/\"v1\"", date, date, 3000},
        {"no validator", "", "", "", 7000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpServer server;
        server.route(
            "/f",
            testsupport::serveFile(
                {.content = content, .etag = c.etag, .lastModified = c.lastModified, .cuts = {4000, c.secondCut}}));
        const Fetched got = fetch(server.url("/f"), quickRetries());
        ASSERT_FALSE(got.err) << got.err.msg;
        EXPECT_EQ(got.content, content);
        EXPECT_EQ(got.entries, 1);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 3u);
        EXPECT_EQ(header(requests[0], "range"), "");
        ASSERT_EQ(got.events.size(), 2u);
        if (c.ifRange.empty()) {
            EXPECT_EQ(header(requests[1], "range"), "");
            EXPECT_EQ(got.events[0].kind, Kind::StartedOver);
            EXPECT_EQ(http::describe(got.events[1]).substr(0, 52),
                      "started over from byte 0 (try 3), 7000 bytes dropped");
            continue;
        }
        EXPECT_EQ(header(requests[1], "range"), "bytes=4000-");
        EXPECT_EQ(header(requests[2], "range"), "bytes=7000-");
        EXPECT_EQ(header(requests[1], "if-range"), c.ifRange);
        EXPECT_EQ(header(requests[2], "if-range"), c.ifRange);
        for (const auto& e : got.events) EXPECT_EQ(e.kind, Kind::Resumed);
        EXPECT_EQ(http::describe(got.events[0]),
                  "resumed at byte 4000 of 10000 (try 2) after: transfer closed with 6000 bytes remaining to read");
        EXPECT_EQ(got.events[1].bytes, 7000u);
        EXPECT_EQ(got.events[1].attempt, 3);
    }

    // Small files in memory resume the same way.
    HttpServer server;
    server.route("/f", testsupport::serveFile({.content = content, .etag = "\"v1\"", .cuts = {100}}));
    http::Response resp;
    std::string body;
    ASSERT_FALSE(http::downloadText(server.url("/f"), quickRetries(), 0, resp, body));
    EXPECT_EQ(body, content);
    EXPECT_EQ(header(server.requests().at(1), "range"), "bytes=100-");
}

// Whatever the server makes of the range, the result is one version of the file, whole: the
// body starts over on a 200, and a 416 or a 206 of another version starts the download over,
// once; a second time is the error.
TEST(HttpResume, ResumingNeverJoinsTwoVersionsOfTheFile) {
    const std::string v1 = version(10000, 'a'), v2 = version(10000, 'k');
    const auto changeAfterFirst = [&](std::size_t n, RangeFile& f) {
        if (n == 1) {
            f.content = v2;
            f.etag = "\"v2\"";
        }
    };
    const auto changeEveryTime = [](std::size_t n, RangeFile& f) {
        f.content = version(10000, static_cast<char>('a' + n));
        f.etag = "\"v" + std::to_string(n + 1) + "\"";
    };
    using R = RangeFile::Ranges;
    struct Case {
        std::string name;
        RangeFile file;
        std::string content, error;
        std::size_t requests;
    } cases[] = {
        {"ranges ignored", {.content = v1, .etag = "\"v1\"", .ranges = R::Ignored, .cuts = {4000}}, v1, "", 2},
        {"ranges refused", {.content = v1, .etag = "\"v1\"", .ranges = R::Refused, .cuts = {4000}}, v1, "", 3},
        {"changed, If-Range honoured",
         {.content = v1, .etag = "\"v1\"", .cuts = {4000}, .before = changeAfterFirst},
         v2,
         "",
         2},
        {"changed, If-Range unchecked",
         {.content = v1, .etag = "\"v1\"", .ranges = R::Unchecked, .cuts = {4000}, .before = changeAfterFirst},
         v2,
         "",
         3},
        {"changed every time",
         {.content = v1,
          .etag = "\"v1\"",
          .ranges = R::Unchecked,
          .cuts = {4000, 4000, 4000},
          .before = changeEveryTime},
         "old content",
         "Download error: the file changed: ETag \"v3\" became \"v4\", after starting over once already",
         4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpServer server;
        server.route("/f", testsupport::serveFile(c.file));
        const Fetched got = fetch(server.url("/f"), quickRetries());
        EXPECT_EQ(got.err.msg, c.error);
        EXPECT_TRUE(got.content == c.content) << "content differs";
        EXPECT_EQ(got.entries, 1);
        EXPECT_EQ(server.requests().size(), c.requests);
    }
}

// A Last-Modified guards a resume only when the answer's Date is at least a second later: a file
// replaced within the same second keeps its Last-Modified, so without that the resume would
// join the old head to the new tail. Otherwise the download starts over and gets the new file
// whole, into a file or into memory (keys and certificates) alike.
TEST(HttpResume, LastModifiedGuardsAResumeOnlyWithADateASecondLater) {
    const std::string v1 = version(10000, 'a'), v2 = version(10000, 'k');
    const std::string modified = "Wed, 21 Oct 2015 07:28:00 GMT";
    const std::function<void(std::size_t, RangeFile&)> replacedWithinTheSecond = [&](std::size_t n, RangeFile& f) {
        if (n == 1) f.content = v2;
    };
    struct Case {
        std::string name, date;
        bool noDate;
        std::string reason;  // of the start over; empty: resumed
    } cases[] = {
        {"Date equal to Last-Modified", modified, false, "is not a second before the Date"},
        {"no Date", "", true, "no readable Date"},
        {"unreadable Date", "yesterday", false, "no readable Date"},
        {"Date a second later", "Wed, 21 Oct 2015 07:28:01 GMT", false, ""},
    };
    for (const bool inMemory : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + (inMemory ? " (in memory)" : ""));
            const bool resumes = c.reason.empty();
            HttpServer server;
            server.route("/f", testsupport::serveFile({.content = v1,
                                                       .lastModified = modified,
                                                       .date = c.date,
                                                       .noDate = c.noDate,
                                                       .cuts = {4000},
                                                       .before = resumes ? nullptr : replacedWithinTheSecond}));
            std::string content;
            std::vector<http::DownloadEvent> events;
            if (inMemory) {
                http::Response resp;
                ASSERT_FALSE(http::downloadText(server.url("/f"), quickRetries(), 0, resp, content));
            } else {
                const Fetched got = fetch(server.url("/f"), quickRetries());
                ASSERT_FALSE(got.err) << got.err.msg;
                content = got.content;
                ASSERT_EQ(got.events.size(), 1u);
                events = got.events;
            }
            EXPECT_TRUE(content == (resumes ? v1 : v2)) << "content differs";
            const auto requests = server.requests();
            ASSERT_EQ(requests.size(), 2u);
            EXPECT_EQ(header(requests[1], "range"), resumes ? "bytes=4000-" : "");
            EXPECT_EQ(header(requests[1], "if-range"), resumes ? modified : "");
            if (inMemory) continue;
            EXPECT_EQ(events[0].kind, resumes ? Kind::Resumed : Kind::StartedOver);
            EXPECT_NE(http::describe(events[0]).find(c.reason), std::string::npos) << http::describe(events[0]);
        }
    }
}

TEST(Http, HttpDatesAreReadInAllThreeForms) {
    using namespace std::chrono;
    const sys_seconds nov6 = sys_days{1994y / November / 6} + 8h + 49min + 37s;
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", true},
        {"Sunday, 06-Nov-94 08:49:37 GMT", true},
        {"Sun Nov  6 08:49:37 1994", true},
        {"Sun, 06 Nov 1994 08:49:37 CET", false},
        {"Sun, 31 Feb 1994 08:49:37 GMT", false},
        {"Sun, 06 Nov 1994 08:49 GMT", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        sys_seconds at{};
        EXPECT_EQ(http::httpDate(c.text, at), c.ok);
        if (c.ok) {
            EXPECT_EQ(at, nov6);
        }
    }
}

// Tries end with the download's time limit, pauses included, and after five tries in a row
// that bring nothing new.
TEST(HttpResume, RetriesEndWithinTheTimeLimitAndTheTries) {
    const std::string content = version(1 << 20, 'a');
    for (const auto pause : {1000ms, 50ms}) {
        SCOPED_TRACE(pause.count());
        HttpServer server;
        // Every answer brings 1000 new bytes in 200 ms, then breaks.
        server.route("/f", testsupport::serveFile({.content = content,
                                                   .etag = "\"v1\"",
                                                   .cuts = std::vector<std::size_t>(1000, 1000),
                                                   .pieceBytes = 500,
                                                   .pause = 100ms}));
        http::Options options = quickRetries();
        options.timeoutSeconds = 2;
        options.retryPause = pause;
        const auto start = std::chrono::steady_clock::now();
        const Fetched got = fetch(server.url("/f"), options);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(got.err);
        EXPECT_LT(took, 2s + 1500ms);  // the limit, and a margin for a slow emulated machine
        EXPECT_GE(server.requests().size(), 2u);
        EXPECT_EQ(got.content, "old content");
        EXPECT_EQ(got.entries, 1);
    }

    HttpServer server;
    server.route("/f",
                 testsupport::serveFile({.content = content, .etag = "\"v1\"", .cuts = {4000, 0, 0, 0, 0, 0, 0}}));
    const Fetched got = fetch(server.url("/f"), quickRetries());
    EXPECT_NE(got.err.msg.find("transfer closed with 1044576 bytes remaining to read (after 5 tries)"),
              std::string::npos)
        << got.err.msg;
    EXPECT_EQ(server.requests().size(), 5u);
    EXPECT_EQ(got.entries, 1);
}

// The limit on the size counts the whole body, over every try, also where no length is announced.
TEST(HttpResume, TheSizeLimitHoldsOverAResumedBody) {
    HttpServer server;
    server.route("/f", testsupport::serveFile(
                           {.content = version(3000, 'a'), .etag = "\"v1\"", .unknownLength = true, .cuts = {1500}}));
    const Fetched got = fetch(server.url("/f"), quickRetries(), 2000);
    EXPECT_EQ(got.err.msg, "Download error: larger than 2000 bytes");
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(header(server.requests()[1], "range"), "bytes=1500-");
    EXPECT_EQ(got.content, "old content");
    EXPECT_EQ(got.entries, 1);
}

// An announced length that would leave less than the reserve free is refused before any of it
// is written, with both figures; what fits arrives.
TEST(HttpResume, DownloadsThatDoNotFitTheFileSystemAreRefusedBeforeWriting) {
    if (const std::string why = testsupport::mountUnavailable(); !why.empty()) GTEST_SKIP() << why;
    // 80 MiB less the 64 MiB reserve leaves room for 16 MiB.
    testsupport::SmallFileSystem fs("80m");
    if (!fs.mounted) GTEST_SKIP() << "mount -t tmpfs is not permitted here";
    HttpServer server;
    const std::string fits(1 << 20, 'f');
    server.serve("/fits", fits);
    server.serve("/big", std::string(20 << 20, 'b'));
    const auto file = fs.path / "file.bin";
    http::Response resp;
    const Error err = http::downloadFile({.url = server.url("/big"), .path = file}, quickRetries(), resp);
    EXPECT_NE(err.msg.find("Download error: 20971520 bytes do not fit in " + fs.path.string() + ": "),
              std::string::npos)
        << err.msg;
    EXPECT_NE(err.msg.find(" bytes free, 64 MiB kept in reserve"), std::string::npos) << err.msg;
    EXPECT_TRUE(std::filesystem::is_empty(fs.path));

    ASSERT_FALSE(http::downloadFile({.url = server.url("/fits"), .path = file}, quickRetries(), resp));
    EXPECT_EQ(testsupport::readFile(file), fits);
}

// A download that lasts reports how far it is after 5 s, then every 10 s at most.
TEST(HttpResume, LongDownloadsReportTheirProgress) {
    HttpServer server;
    // 60 pieces of 1 KiB, one every 100 ms: about 6 s.
    server.route("/f", testsupport::serveFile(
                           {.content = version(60 << 10, 'a'), .etag = "\"v1\"", .pieceBytes = 1024, .pause = 100ms}));
    const Fetched got = fetch(server.url("/f"), quickRetries());
    ASSERT_FALSE(got.err) << got.err.msg;
    ASSERT_GE(got.events.size(), 1u);
    EXPECT_LE(got.events.size(), 2u);
    for (const auto& e : got.events) {
        EXPECT_EQ(e.kind, Kind::Progress);
        EXPECT_EQ(e.total, 60u << 10);
        EXPECT_GT(e.bytes, 0u);
        EXPECT_GT(e.bytesPerSecond, 0u);
    }

    const std::pair<http::DownloadEvent, std::string> texts[] = {
        {{.bytes = 12897485, .total = 50331648, .bytesPerSecond = 215040}, "12.3 MiB of 48.0 MiB (25 %), 210 KiB/s"},
        {{.bytes = 1536, .bytesPerSecond = 300}, "0.0 MiB, 300 B/s"},
        {{.bytes = 3 << 20, .total = 3 << 20, .bytesPerSecond = 5 << 20}, "3.0 MiB of 3.0 MiB (100 %), 5.0 MiB/s"},
        {{.kind = Kind::Resumed, .bytes = 10, .attempt = 2, .reason = "reset"},
         "resumed at byte 10 (try 2) after: reset"},
    };
    for (const auto& [event, text] : texts) EXPECT_EQ(http::describe(event), text);
}

namespace {

// Whether the process maps a file whose name contains name (/proc/self/maps).
bool mapped(const std::string& name) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.find(name) != std::string::npos) return true;
    }
    return false;
}

const std::string curlLibrary = "libcurl.so.4";

}  // namespace

TEST(HttpLibrary, LoadedForTransfersAndUnloadedWhenTheLastUseEnds) {
    HttpServer server;
    server.serve("/ok", "hello");
    ASSERT_FALSE(mapped(curlLibrary));

    // A transfer of its own loads the library and unloads it at its end, as often as it is made.
    for (int round = 0; round < 3; ++round) {
        bool loadedDuring = false;
        http::Response resp;
        const Error err = http::perform({.url = server.url("/ok")}, {}, resp, [&](std::string_view) {
            loadedDuring = mapped(curlLibrary);
            return true;
        });
        ASSERT_FALSE(err) << err.msg;
        EXPECT_EQ(resp.status, "200 OK");
        EXPECT_TRUE(loadedDuring);
        EXPECT_FALSE(mapped(curlLibrary)) << "round " << round;
    }

    // A Use keeps it across transfers, downloads and URL parses.
    {
        const http::Use use;
        EXPECT_FALSE(use.unavailable());
        EXPECT_TRUE(mapped(curlLibrary));
        http::Response resp;
        ASSERT_FALSE(http::perform({.url = server.url("/ok")}, {}, resp));
        EXPECT_TRUE(mapped(curlLibrary));
        std::string body;
        ASSERT_FALSE(http::downloadText(server.url("/ok"), {}, 0, resp, body));
        EXPECT_EQ(body, "hello");
        http::Url url;
        ASSERT_FALSE(http::parseUrl(server.url("/ok"), url));
        EXPECT_TRUE(mapped(curlLibrary));
    }
    EXPECT_FALSE(mapped(curlLibrary));

    // Downloads and parses on their own unload it too, and a failed transfer as well.
    testsupport::TempDir dir;
    http::Response resp;
    ASSERT_FALSE(http::downloadFile({.url = server.url("/ok"), .path = dir.path / "file"}, {}, resp));
    EXPECT_FALSE(mapped(curlLibrary));
    http::Url url;
    EXPECT_FALSE(http::parseUrl("http://example.com:8080/a%20b", url));
    EXPECT_EQ(url.host, "example.com:8080");
    EXPECT_FALSE(mapped(curlLibrary));
    EXPECT_TRUE(http::perform({.url = "http://127.0.0.1:1/"}, {}, resp));
    EXPECT_FALSE(mapped(curlLibrary));
}

TEST(HttpLibrary, ConcurrentTransfersKeepItLoadedUntilTheLastEnds) {
    HttpServer server;
    server.serve("/ok", std::string(64 * 1024, 'x'));
    // Each thread's transfers load and unload the library on their own; whatever the other
    // thread does, it stays loaded while a transfer runs.
    constexpr int transfers = 15;
    std::atomic<int> unloadedDuring{0}, failed{0};
    const auto run = [&] {
        for (int i = 0; i < transfers; ++i) {
            http::Response resp;
            const Error err = http::perform({.url = server.url("/ok")}, {}, resp, [&](std::string_view) {
                if (!mapped(curlLibrary)) ++unloadedDuring;
                return true;
            });
            if (err || resp.bodyBytes != 64 * 1024) ++failed;
        }
    };
    std::thread other(run);
    run();
    other.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(unloadedDuring, 0);
    EXPECT_FALSE(mapped(curlLibrary));

    // One thread's Use holds it while the other's transfers come and go.
    {
        const http::Use held;
        std::thread second(run);
        second.join();
        EXPECT_TRUE(mapped(curlLibrary));
    }
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(unloadedDuring, 0);
    EXPECT_FALSE(mapped(curlLibrary));
}
