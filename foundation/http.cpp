// One HTTP exchange through libcurl: the request as options say, its body to a sink or kept
// within a limit, its redirects checked hop by hop where they must stay on the host.

#include "http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

#include "libcurl.hpp"
#include "transfer.hpp"

namespace http {
namespace {

struct Transfer {
    CURL* handle;
    const Sink* sink;
    Response* response;
    std::uint64_t maxBody;
    bool sinkAborted = false;
    bool bodyTooLarge = false;
    std::string statusLine;  // of the latest response (redirects and 100 Continue come first)
};

// "HTTP/1.1 404 Not Found" -> "404 Not Found"; a line without a reason phrase gets the standard one.
std::string statusText(const std::string& statusLine, long code) {
    const auto space = statusLine.find(' ');
    std::string text = space == std::string::npos ? std::string{} : statusLine.substr(space + 1);
    if (text.empty()) text = std::to_string(code);
    if (text.find(' ') == std::string::npos) {
        const auto reason = reasonPhrase(code);
        if (!reason.empty()) text += " " + std::string(reason);
    }
    return text;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const Curl& api = curl();
    const std::size_t n = size * count;
    t->response->bodyBytes += n;
    if (*t->sink) {
        if (t->response->code == 0) {
            api.easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &t->response->code);
            t->response->status = statusText(t->statusLine, t->response->code);
        }
        if (!(*t->sink)(std::string_view(data, n))) {
            t->sinkAborted = true;
            return 0;
        }
    } else {
        if (t->response->body.size() + n > t->maxBody) {
            t->bodyTooLarge = true;
            return 0;
        }
        t->response->body.append(data, n);
    }
    return n;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    const std::string_view line = trimmed(std::string_view(data, n));
    if (line.starts_with("HTTP/")) {
        // Each response (a redirect, 100 Continue, the final one) begins with its status line.
        t->statusLine = line;
        t->response->headers.clear();
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        std::string name(trimmed(line.substr(0, colon)));
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        t->response->headers.emplace_back(std::move(name), trimmed(line.substr(colon + 1)));
    }
    return n;
}

struct Easy {
    const Curl& api;
    CURL* h = api.easy_init();
    curl_slist* headers = nullptr;
    ~Easy() {
        api.slist_free_all(headers);
        api.easy_cleanup(h);
    }
};

std::string verbOf(const std::string& method) {
    std::string v = method.empty() ? "GET" : method;
    for (std::size_t i = 1; i < v.size(); ++i) v[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(v[i])));
    return v;
}

// timeoutMs bounds the whole exchange (0: no bound).
void applyOptions(const Curl& api, CURL* h, const Options& o, long timeoutMs) {
    // Only HTTP: a URL from a command must not read local files or speak other protocols.
    api.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    api.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    api.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    api.easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    api.easy_setopt(h, CURLOPT_CONNECTTIMEOUT, o.connectTimeoutSeconds);
    if (timeoutMs > 0) api.easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
    if (o.lowSpeedSeconds > 0) {
        api.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, o.lowSpeedBytes);
        api.easy_setopt(h, CURLOPT_LOW_SPEED_TIME, o.lowSpeedSeconds);
    }
    if (o.followRedirects) {
        api.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        api.easy_setopt(h, CURLOPT_MAXREDIRS, o.maxRedirects);
    }
    if (!o.unixSocket.empty()) api.easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, o.unixSocket.c_str());
    if (!o.caFile.empty()) api.easy_setopt(h, CURLOPT_CAINFO, o.caFile.c_str());
    if (!o.certFile.empty()) api.easy_setopt(h, CURLOPT_SSLCERT, o.certFile.c_str());
    if (!o.keyFile.empty()) api.easy_setopt(h, CURLOPT_SSLKEY, o.keyFile.c_str());
}

}  // namespace

Options downloadOptions() {
    Options o;
    o.followRedirects = true;
    o.maxRedirects = 10;
    o.connectTimeoutSeconds = 30;
    o.lowSpeedBytes = 1;
    o.lowSpeedSeconds = 60;
    o.timeoutSeconds = 30 * 60;
    return o;
}

Clock::time_point deadlineOf(const Options& options) {
    if (options.timeoutSeconds <= 0) return Clock::time_point::max();
    return Clock::now() + std::chrono::seconds(options.timeoutSeconds);
}

namespace {

// What is left of the time until deadline, in milliseconds for curl: 0 for no deadline, at
// least 1 so that a passed deadline still times the exchange out.
long millisecondsUntil(Clock::time_point deadline) {
    if (deadline == Clock::time_point::max()) return 0;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<long>(std::max<decltype(left)>(left, 1));
}

// One exchange, following redirects as options say, within timeoutMs (0: no bound).
Error performOnce(const Request& request, const Options& options, long timeoutMs, Response& response,
                  const Sink& sink) {
    response = Response{};
    const Curl& api = curl();
    if (api.library.unavailable) return api.library.unavailable;
    Easy easy{api};
    if (!easy.h) return Error("http: cannot create a transfer");
    CURL* h = easy.h;
    Transfer transfer{h, &sink, &response, options.maxBodyBytes, false, false, {}};
    char errbuf[CURL_ERROR_SIZE] = {};

    applyOptions(api, h, options, timeoutMs);
    api.easy_setopt(h, CURLOPT_URL, request.url.c_str());
    api.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    api.easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    api.easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    api.easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    api.easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    if (request.method == "HEAD") {
        api.easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (request.method == "POST") {
        // curl's own POST: a redirect by 301, 302 or 303 is repeated as a GET without body and
        // one by 307 or 308 unchanged. A named method would be kept for every hop.
        api.easy_setopt(h, CURLOPT_POST, 1L);
    } else if (!request.method.empty() && request.method != "GET") {
        api.easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.method != "GET" && request.method != "HEAD" && !request.method.empty()) {
        api.easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        api.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    // No "Expect: 100-continue" round trip for bodies.
    easy.headers = api.slist_append(easy.headers, "Expect:");
    for (const auto& header : request.headers) easy.headers = api.slist_append(easy.headers, header.c_str());
    api.easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);

    const CURLcode rc = api.easy_perform(h);
    if (rc != CURLE_OK) {
        std::string why = transfer.sinkAborted    ? "body consumer stopped the transfer"
                          : transfer.bodyTooLarge ? fmt::format("reply body larger than {} bytes", options.maxBodyBytes)
                          : errbuf[0]             ? errbuf
                                                  : api.easy_strerror(rc);
        const Error::Code code = rc == CURLE_OPERATION_TIMEDOUT ? Error::Code::TimedOut
                                 : transfer.bodyTooLarge          ? Error::Code::TooLarge
                                                                  : Error::Code::Other;
        return Error::coded(code, fmt::format("{} \"{}\": {}", verbOf(request.method), request.url, why), why);
    }
    api.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.code);
    response.status = statusText(transfer.statusLine, response.code);
    char* location = nullptr;
    if (api.easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) response.location = location;
    return {};
}

}  // namespace

// perform, ending by deadline.
Error performUntil(const Request& request, const Options& options, Clock::time_point deadline, Response& response,
                   const Sink& sink) {
    if (!options.followRedirects || !options.redirectsStayOnHost) {
        return performOnce(request, options, millisecondsUntil(deadline), response, sink);
    }
    // Followed here, hop by hop, so that each target can be checked before anything is sent;
    // the time limit holds for all hops together.
    Options once = options;
    once.followRedirects = false;
    Request hop = request;
    for (long hops = 0;; ++hops) {
        if (Error err = performOnce(hop, once, millisecondsUntil(deadline), response, sink)) return err;
        const std::string target = response.location;
        if (target.empty()) return {};
        const std::string verb = verbOf(request.method);
        if (hops >= options.maxRedirects) {
            return Error(
                fmt::format("{} \"{}\": Maximum ({}) redirects followed", verb, request.url, options.maxRedirects));
        }
        if (origin(target) != origin(request.url)) {
            return Error(fmt::format("{} \"{}\": redirect to another host refused: {}", verb, loggableUrl(request.url),
                                     loggableUrl(target)));
        }
        // As curl does: 303 turns anything but HEAD into a GET, 301 and 302 turn a POST into one.
        const bool toGet = response.code == 303
                               ? hop.method != "HEAD"
                               : (response.code == 301 || response.code == 302) && hop.method == "POST";
        if (toGet) {
            hop.method = "GET";
            hop.body.clear();
        }
        hop.url = target;
    }
}

Error perform(const Request& request, const Options& options, Response& response, const Sink& sink) {
    const Use use;
    return performUntil(request, options, deadlineOf(options), response, sink);
}

std::string_view headerValue(const Response& response, std::string_view name) {
    for (const auto& [key, value] : response.headers) {
        if (key == name) return value;
    }
    return {};
}

namespace {

// The words of an HTTP-date: split at blanks, commas and hyphens.
std::vector<std::string_view> dateWords(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = std::min(text.find_first_of(" ,-", at), text.size());
        if (end > at) words.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return words;
}

bool dateNumber(std::string_view text, std::size_t minDigits, std::size_t maxDigits, int& out) {
    if (text.size() < minDigits || text.size() > maxDigits) return false;
    out = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    return true;
}

bool dateMonth(std::string_view text, unsigned& out) {
    static constexpr std::string_view names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (unsigned i = 0; i < 12; ++i) {
        if (text == names[i]) {
            out = i + 1;
            return true;
        }
    }
    return false;
}

// "HH:MM:SS" as seconds into the day.
bool dateClock(std::string_view text, int& out) {
    int h = 0, m = 0, s = 0;
    if (text.size() != 8 || text[2] != ':' || text[5] != ':' || !dateNumber(text.substr(0, 2), 2, 2, h) ||
        !dateNumber(text.substr(3, 2), 2, 2, m) || !dateNumber(text.substr(6, 2), 2, 2, s) || h > 23 || m > 59 ||
        s > 60) {
        return false;
    }
    out = h * 3600 + m * 60 + s;
    return true;
}

}  // namespace

bool httpDate(std::string_view text, std::chrono::sys_seconds& out) {
    const auto words = dateWords(text);
    int day = 0, year = 0, clock = 0;
    unsigned month = 0;
    if (words.size() == 6 && words[5] == "GMT") {
        // "Sun, 06 Nov 1994 08:49:37 GMT", or the obsolete "Sunday, 06-Nov-94 08:49:37 GMT", whose
        // two-digit year is taken as the nearest one that is not too far in the future.
        if (!dateNumber(words[1], 2, 2, day) || !dateMonth(words[2], month) || !dateClock(words[4], clock))
            return false;
        if (dateNumber(words[3], 2, 2, year)) {
            year += year < 70 ? 2000 : 1900;
        } else if (!dateNumber(words[3], 4, 4, year)) {
            return false;
        }
    } else if (words.size() == 5) {
        // The obsolete "Sun Nov  6 08:49:37 1994".
        if (!dateMonth(words[1], month) || !dateNumber(words[2], 1, 2, day) || !dateClock(words[3], clock) ||
            !dateNumber(words[4], 4, 4, year)) {
            return false;
        }
    } else {
        return false;
    }
    const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{month},
                                           std::chrono::day{static_cast<unsigned>(day)}};
    if (!date.ok()) return false;
    out = std::chrono::sys_days{date} + std::chrono::seconds{clock};
    return true;
}

std::string_view reasonPhrase(long code) {
    switch (code) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 413:
            return "Request Entity Too Large";
        case 415:
            return "Unsupported Media Type";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "";
    }
}

}  // namespace http
