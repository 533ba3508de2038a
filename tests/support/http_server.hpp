// A real HTTP/1.1 server on 127.0.0.1 for tests: download servers and back-end stand-ins.
#pragma once

#include <chrono>
#include <cstddef>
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

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A handler answering 200 OK with a body that never ends: size bytes after every pause. With a
// pause it trickles (never slow enough for a stall limit at a byte a second); without, it floods.
HttpServer::Handler endlessBody(std::chrono::milliseconds pause, std::size_t size);

}  // namespace testsupport
