#pragma once
// HTTP requests through libcurl: downloads with their status text, JSON requests with custom
// headers, and requests over a unix socket (the container engine's API). libcurl is loaded for
// a request or URL parse and unloaded when it ends, unless a Use keeps it; where it cannot be
// loaded, each of those fails with the reason.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"

namespace http {

// Keeps libcurl loaded while it lives, for a run of requests that should not load it each
// time: the first Use (or request, download, URL parse, which each hold one) loads it, the end
// of the last unloads it with the libraries it brought. Safe to hold on several threads at once.
class Use {
public:
    Use();
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    // Why the library cannot be used (the requests fail with it); none when it is loaded.
    Error unavailable() const;
};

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
    // Downloads (downloadFile, downloadText): a transfer that breaks once some of the body has
    // arrived is asked for again, from where it broke when the server allows it, with a pause of
    // retryPause before the next try, doubled after each try that brings no new byte. It is
    // given up after downloadTries tries in a row without a new byte (the one that broke
    // counts), or when timeoutSeconds, which bounds the whole download with its pauses, is up.
    int downloadTries = 5;
    std::chrono::milliseconds retryPause{1000};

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
    // The header fields of the final response, names in lower case, in order of arrival.
    std::vector<std::pair<std::string, std::string>> headers{};
};

// The value of the response's first header field of that name (lower case), "" when absent.
std::string_view headerValue(const Response& response, std::string_view name);

// The time an HTTP-date names ("Sun, 06 Nov 1994 08:49:37 GMT", and the obsolete forms
// "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994"); false for any other text.
bool httpDate(std::string_view text, std::chrono::sys_seconds& out);

// Receives the body in pieces as they arrive; returning false aborts the transfer. The
// response's code and status are already set when the first piece arrives.
using Sink = std::function<bool(std::string_view)>;

// Sends the request and waits for the whole response. A transport failure (no connection,
// TLS, time limits, too many redirects, an aborting sink) is the error; any HTTP status is a
// response. Without a sink the body is collected in response.body.
Error perform(const Request& request, const Options& options, Response& response, const Sink& sink = {});

// What a download tells while it runs.
struct DownloadEvent {
    enum class Kind {
        Progress,     // `bytes` of `total` have arrived, lately at bytesPerSecond
        Resumed,      // the transfer broke (reason); try `attempt` asks for the rest from byte `bytes`
        StartedOver,  // the body starts again from byte 0 in try `attempt` (reason); `bytes` were dropped
    };
    Kind kind = Kind::Progress;
    std::uint64_t bytes = 0;
    std::uint64_t total = 0;  // the announced length; 0 while unknown
    int attempt = 0;
    std::uint64_t bytesPerSecond = 0;
    std::string reason{};  // may quote a URL: make it loggable before it is shown
};
using DownloadReport = std::function<void(const DownloadEvent&)>;

// The event as a log line's text: "12.3 MiB of 48.0 MiB (25 %), 210 KiB/s", "resumed at byte
// 524288 of 1048576 (try 2) after: REASON", "started over from byte 0 (try 3): REASON".
std::string describe(const DownloadEvent& event);

// A download that becomes a file.
struct Download {
    std::string url;
    std::string path;  // the file it becomes
    mode_t mode = 0644;
    std::uint64_t maxBytes = 0;  // a longer body is refused as soon as it passes this (0: no limit)
    // Told of resumptions and restarts as they happen, and of the progress of a download that
    // has lasted more than 5 s, every 10 s at most.
    DownloadReport report{};
};

// Fetches the download's URL into a temporary file beside its path, which replaces the path
// (flushed to storage, with the mode) only when the whole body arrived within the limits.
// Otherwise nothing is left behind and the path keeps what it held.
//
// A transfer that breaks after some of the body arrived is tried again as Options says: with
// "Range: bytes=N-" and "If-Range" carrying the first answer's strong ETag, or else its
// Last-Modified when the answer's Date is at least a second later (a file replaced within the
// second it was changed in keeps its Last-Modified), so that a changed file is never joined to
// the part of the old one; without either, from byte 0. A 200 answer starts the body over; a
// 206 is taken only when asked for and when its Content-Range starts at the byte asked, with the
// validator and length known; a 416, or a 206 that fails those checks, starts the download over
// from byte 0 once. Where no byte has arrived yet, a transport failure is the error at once.
//
// An announced length (the Content-Length of a 200, the complete length of a 206) is refused
// before any of the body is written when it passes maxBytes or does not fit in the path's
// file system with its reserve (roomFor). Errors: the transport's (of the last try, with
// "(after N tries)" when there were several), "Download error: <status>" for any other
// status (response says which), "Download error: larger than N bytes", "Download error: N
// bytes do not fit in DIR: ...", "Download error: empty file", "Download error: the file
// changed again while it was downloaded", and the file's own. response is the last answer.
Error downloadFile(const Download& download, const Options& options, Response& response);

// Fetches url into body (replaced) with the limits, tries and errors of downloadFile: the
// whole body, not empty, at most maxBytes (0: no limit). For small files that are checked
// before they are written.
Error downloadText(const std::string& url, const Options& options, std::uint64_t maxBytes, Response& response,
                   std::string& body);

// Keys and certificates are a few kilobytes; anything far larger is not one.
inline constexpr std::uint64_t maxCertificateBytes = 1 << 20;
inline constexpr const char* settingCertTimeout = "OVRA_CERT_TIMEOUT";

// The limits of a key or certificate download: those of downloadOptions, with the whole
// exchange bounded by the setting OVRA_CERT_TIMEOUT (seconds; 120 when unset), read and checked
// at start.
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
