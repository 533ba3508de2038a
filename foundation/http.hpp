#pragma once
// HTTP requests through libcurl: downloads with their status text, JSON requests with custom
// headers, and requests over a unix socket (the container engine's API).

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace http {

struct Options {
    // Non-empty: the request goes over this unix socket instead of TCP (the URL's host is
    // then only the Host header).
    std::string unixSocket{};
    // TLS: trust anchors (empty: the system's) and the client certificate and key (PEM).
    std::string caFile{}, certFile{}, keyFile{};
    bool followRedirects = false;
    long maxRedirects = 10;
    long connectTimeoutSeconds = 30;
    long timeoutSeconds = 0;  // limit on the whole exchange (0: none)
    // Abort when fewer than lowSpeedBytes per second arrive for lowSpeedSeconds (0: never).
    long lowSpeedBytes = 0, lowSpeedSeconds = 0;
};

// The limits of a download made on a command's behalf: 30 s to connect, given up when under
// 1 byte/s arrives for 60 s, at most 10 redirects followed.
Options downloadOptions();

struct Request {
    std::string method = "GET";
    std::string url{};
    std::vector<std::string> headers{};  // "Name: value"
    std::string body{};
};

struct Response {
    long code = 0;
    // Code and reason phrase of the final response: "404 Not Found". Where the server sent no
    // reason phrase (HTTP/2), the standard one for the code.
    std::string status{};
    std::string body{};  // empty when a sink took the body
};

// Receives the body in pieces as they arrive; returning false aborts the transfer. The
// response's code and status are already set when the first piece arrives.
using Sink = std::function<bool(std::string_view)>;

// Sends the request and waits for the whole response. A transport failure (no connection,
// TLS, time limits, too many redirects, an aborting sink) is the error; any HTTP status is a
// response. Without a sink the body is collected in response.body.
Error perform(const Request& request, const Options& options, Response& response, const Sink& sink = {});

struct Url {
    std::string scheme;
    std::string host;  // with ":port" when the URL gives one
    std::string path;  // percent-decoded
};
// Splits an absolute URL; fails on text that is not one.
Error parseUrl(std::string_view text, Url& out);

// Percent-encodes everything but the unreserved characters (A-Z a-z 0-9 - . _ ~), so that the
// text stays one path segment or query value.
std::string escape(std::string_view text);

// Standard reason phrase of a status code ("Not Found"), "" when unknown.
std::string_view reasonPhrase(long code);

}  // namespace http
