#pragma once
// HTTP requests through libcurl: downloads with their status text, JSON requests with custom
// headers, and requests over a unix socket (the container engine's API). libcurl is loaded on
// the first request or URL parse; where it cannot be loaded, each of those fails with the reason.

#include <sys/types.h>

#include <cstdint>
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
    // With followRedirects: a redirect to another scheme, host or port is refused (the error)
    // instead of followed, for requests that carry credentials. A sink then also receives the
    // bodies of the redirect answers.
    bool redirectsStayOnHost = false;
    long connectTimeoutSeconds = 30;
    long timeoutSeconds = 0;  // limit on the whole exchange (0: none)
    // Abort when fewer than lowSpeedBytes per second arrive for lowSpeedSeconds (0: never).
    long lowSpeedBytes = 0, lowSpeedSeconds = 0;
    // The most body bytes collected in memory (a response without a sink); a longer body ends
    // the transfer with an error, so that an endless reply cannot grow the agent.
    std::uint64_t maxBodyBytes = defaultMaxBodyBytes;

    static constexpr std::uint64_t defaultMaxBodyBytes = 64 * 1024;
};

// The limits of a download made on a command's behalf: 30 s to connect, given up when under
// 1 byte/s arrives for 60 s or when the whole exchange passes 30 minutes, at most 10
// redirects followed.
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
    std::string body{};           // empty when a sink took the body
    std::uint64_t bodyBytes = 0;  // body bytes received, wherever they went
    // Where a redirect that was not followed points, as an absolute URL; empty otherwise.
    std::string location{};
};

// Receives the body in pieces as they arrive; returning false aborts the transfer. The
// response's code and status are already set when the first piece arrives.
using Sink = std::function<bool(std::string_view)>;

// Sends the request and waits for the whole response. A transport failure (no connection,
// TLS, time limits, too many redirects, an aborting sink) is the error; any HTTP status is a
// response. Without a sink the body is collected in response.body.
Error perform(const Request& request, const Options& options, Response& response, const Sink& sink = {});

// A download that becomes a file.
struct Download {
    std::string url;
    std::string path;  // the file it becomes
    mode_t mode = 0644;
    std::uint64_t maxBytes = 0;  // a longer body is refused as soon as it passes this (0: no limit)
};

// Fetches the download's URL into a temporary file beside its path, which replaces the path
// (flushed to storage, with the mode) only when the whole body arrived with status 200 within
// the limits. Otherwise nothing is left behind and the path keeps what it held. Errors: the
// transport's, "Download error: <status>" for any other status (response says which),
// "Download error: larger than N bytes", "Download error: empty file", and the file's own.
Error downloadFile(const Download& download, const Options& options, Response& response);

// Fetches url into body (replaced) with the limits and errors of downloadFile: the body of a
// 200 answer, not empty, at most maxBytes (0: no limit). For small files that are checked
// before they are written.
Error downloadText(const std::string& url, const Options& options, std::uint64_t maxBytes, Response& response,
                   std::string& body);

// Keys and certificates are a few kilobytes; anything far larger is not one.
inline constexpr std::uint64_t maxCertificateBytes = 1 << 20;
inline constexpr const char* settingCertTimeout = "OVRA_CERT_TIMEOUT";

// The limits of a key or certificate download: those of downloadOptions, with the whole
// exchange bounded by the setting OVRA_CERT_TIMEOUT (seconds; 120 when unset). A setting that
// is not a whole number above 0 is the error.
Error certificateOptions(Options& out);

struct Url {
    std::string scheme;
    std::string host;  // with ":port" when the URL gives one
    std::string path;  // percent-decoded
};
// Splits an absolute URL; fails on text that is not one.
Error parseUrl(std::string_view text, Url& out);

// "scheme://host[:port]" of an absolute URL, "" when it is not one: two URLs with the same
// origin reach the same server.
std::string origin(std::string_view url);

// The URL as a log line may show it: without its query, fragment and user information
// ("user:password@"), which may be credentials (signed URLs, basic authentication).
std::string loggableUrl(std::string_view url);

// The text with every URL in it (from its scheme to the next blank, quote or end) made
// loggable: for error texts that quote a URL.
std::string loggable(std::string_view text);

// Percent-encodes everything but the unreserved characters (A-Z a-z 0-9 - . _ ~), so that the
// text stays one path segment or query value.
std::string escape(std::string_view text);

// Standard reason phrase of a status code ("Not Found"), "" when unknown.
std::string_view reasonPhrase(long code);

}  // namespace http
