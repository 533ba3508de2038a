// A real HTTP/1.1 server on 127.0.0.1 for tests: download servers and back-end stand-ins.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct HttpRequest {
    std::string method;
    std::string target;                          // path and query, exactly as sent
    std::string path;                            // target without the query
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

struct HttpReply {
    int status = 200;
    std::string reason = "OK";  // empty: the status line has no reason phrase
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string body{};
    // When set, called after body is sent, again and again until it returns false, each piece
    // sent at once: a trickling or endless body (without a Content-Length unless given).
    std::function<bool(std::string& piece)> stream{};
};

// Answers each request on its own thread with the handler of its exact path (query ignored),
// or 404 Not Found; every connection is closed after one answer. Requests are recorded.
class HttpServer {
public:
    using Handler = std::function<HttpReply(const HttpRequest&)>;

    HttpServer();
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    void route(const std::string& path, Handler handler);
    // Shorthands: a fixed body with 200 OK; a redirect (302 Found) to location.
    void serve(const std::string& path, std::string body);
    void redirect(const std::string& path, const std::string& location);

    int port() const;
    // "http://127.0.0.1:PORT" followed by path.
    std::string url(const std::string& path = "") const;
    // Every request received so far, in order of arrival.
    std::vector<HttpRequest> requests() const;
    // Bytes written to clients so far (status lines, header fields and bodies).
    std::uint64_t bytesSent() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A handler answering 200 OK with a body that never ends: size bytes after every pause. With a
// pause it trickles (never slow enough for a stall limit at a byte a second); without, it floods.
HttpServer::Handler endlessBody(std::chrono::milliseconds pause, std::size_t size);

// A file served the way download servers serve one, for downloads that resume: with its
// validators, "Range: bytes=N-" honoured while If-Range matches them (or ignored, or refused),
// and answers cut short after as many body bytes as the test says.
struct RangeFile {
    enum class Ranges {
        Honoured,   // 206 from the byte asked, or 200 when If-Range does not match
        Ignored,    // always 200 with the whole file
        Refused,    // 416 to any range
        Unchecked,  // 206 from the byte asked whatever If-Range says (a server that never compares)
    };
    std::string content{};
    std::string etag{};          // with its quotes; not sent when empty
    std::string lastModified{};  // not sent when empty
    // The Date field: the time of the answer when empty, as a server with a clock sends it;
    // not sent at all with noDate.
    std::string date{};
    bool noDate = false;
    Ranges ranges = Ranges::Honoured;
    // A 200 carries no Content-Length but comes in chunks, and a 206 names no complete length
    // ("bytes N-M/*"): a server that does not know the size.
    bool unknownLength = false;
    // How many body bytes answer n (0 for the first) sends before its connection closes, short
    // of what it announced; answers past the list send their whole body.
    std::vector<std::size_t> cuts{};
    // With pieceBytes: the body is sent in pieces of that size with pause before each one.
    std::size_t pieceBytes = 0;
    std::chrono::milliseconds pause{0};
    // Called before answer n is made, under the file's lock: may change the file.
    std::function<void(std::size_t n, RangeFile& file)> before{};
};

// A handler serving file, which it keeps (and `before` may change) across requests.
HttpServer::Handler serveFile(RangeFile file);

}  // namespace testsupport
