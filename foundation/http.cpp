#include "http.hpp"

#include <curl/curl.h>

#include <cctype>
#include <charconv>
#include <cstdlib>

#include "files.hpp"
#include "library.hpp"
#include "paths.hpp"

namespace http {
namespace {

// libcurl is loaded on the first request, not at start: it brings some thirty libraries (TLS,
// Kerberos, LDAP, SSH, IDN, ...) whose relocated pages and initialisers would cost every agent
// that links it memory whether it ever makes a request or not, and most never do.
constexpr const char* curlLibrary = "libcurl.so.4";

struct Curl {
    Library library;
    decltype(&curl_global_init) global_init = nullptr;
    decltype(&curl_easy_init) easy_init = nullptr;
    decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&curl_easy_setopt) easy_setopt = nullptr;
    decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&curl_easy_perform) easy_perform = nullptr;
    decltype(&curl_easy_strerror) easy_strerror = nullptr;
    decltype(&curl_slist_append) slist_append = nullptr;
    decltype(&curl_slist_free_all) slist_free_all = nullptr;
    decltype(&curl_url) url = nullptr;
    decltype(&curl_url_cleanup) url_cleanup = nullptr;
    decltype(&curl_url_set) url_set = nullptr;
    decltype(&curl_url_get) url_get = nullptr;
    decltype(&curl_url_strerror) url_strerror = nullptr;
    decltype(&curl_free) free = nullptr;
};

Curl loadCurl() {
    Curl c{openLibrary(curlLibrary, "HTTP client library")};
    Library& lib = c.library;
    bindFunction(lib, c.global_init, "curl_global_init");
    bindFunction(lib, c.easy_init, "curl_easy_init");
    bindFunction(lib, c.easy_cleanup, "curl_easy_cleanup");
    bindFunction(lib, c.easy_setopt, "curl_easy_setopt");
    bindFunction(lib, c.easy_getinfo, "curl_easy_getinfo");
    bindFunction(lib, c.easy_perform, "curl_easy_perform");
    bindFunction(lib, c.easy_strerror, "curl_easy_strerror");
    bindFunction(lib, c.slist_append, "curl_slist_append");
    bindFunction(lib, c.slist_free_all, "curl_slist_free_all");
    bindFunction(lib, c.url, "curl_url");
    bindFunction(lib, c.url_cleanup, "curl_url_cleanup");
    bindFunction(lib, c.url_set, "curl_url_set");
    bindFunction(lib, c.url_get, "curl_url_get");
    bindFunction(lib, c.url_strerror, "curl_url_strerror");
    bindFunction(lib, c.free, "curl_free");
    if (!lib.unavailable && c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        lib.unavailable = Error(fmt::format("{} {} failed to initialise", lib.what, curlLibrary));
    return c;
}

// The loaded library, loaded on the first call (once, whichever thread calls first).
const Curl& curl() {
    static const Curl loaded = loadCurl();
    return loaded;
}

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

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
        t->statusLine = line;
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

void applyOptions(const Curl& api, CURL* h, const Options& o) {
    // Only HTTP: a URL from a command must not read local files or speak other protocols.
    api.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    api.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    api.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    api.easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    api.easy_setopt(h, CURLOPT_CONNECTTIMEOUT, o.connectTimeoutSeconds);
    if (o.timeoutSeconds > 0) api.easy_setopt(h, CURLOPT_TIMEOUT, o.timeoutSeconds);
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

namespace {

// One exchange, following redirects as options say.
Error performOnce(const Request& request, const Options& options, Response& response, const Sink& sink) {
    response = Response{};
    const Curl& api = curl();
    if (api.library.unavailable) return api.library.unavailable;
    Easy easy{api};
    if (!easy.h) return Error("http: cannot create a transfer");
    CURL* h = easy.h;
    Transfer transfer{h, &sink, &response, options.maxBodyBytes, false, false, {}};
    char errbuf[CURL_ERROR_SIZE] = {};

    applyOptions(api, h, options);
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
        return Error(fmt::format("{} \"{}\": {}", verbOf(request.method), request.url, why));
    }
    api.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.code);
    response.status = statusText(transfer.statusLine, response.code);
    char* location = nullptr;
    if (api.easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) response.location = location;
    return {};
}

}  // namespace

std::string origin(std::string_view url) {
    Url parsed;
    if (parseUrl(url, parsed)) return {};
    return parsed.scheme + "://" + parsed.host;
}

Error perform(const Request& request, const Options& options, Response& response, const Sink& sink) {
    if (!options.followRedirects || !options.redirectsStayOnHost) {
        return performOnce(request, options, response, sink);
    }
    // Followed here, hop by hop, so that each target can be checked before anything is sent.
    Options once = options;
    once.followRedirects = false;
    Request hop = request;
    for (long hops = 0;; ++hops) {
        if (Error err = performOnce(hop, once, response, sink)) return err;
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

namespace {

// Fetches url, handing the body of a 200 answer to keep piece by piece; the errors of downloadFile.
Error fetchBody(const std::string& url, const Options& options, std::uint64_t maxBytes, Response& response,
                const std::function<Error(std::string_view)>& keep) {
    Error keepErr;
    bool tooLarge = false;
    Error err = perform({.url = url}, options, response, [&](std::string_view piece) {
        if (response.code != 200) return true;  // the text of a refusal is not the file
        if (maxBytes > 0 && response.bodyBytes > maxBytes) {
            tooLarge = true;
            return false;
        }
        keepErr = keep(piece);
        return !keepErr;
    });
    if (tooLarge) err = Error(fmt::format("Download error: larger than {} bytes", maxBytes));
    if (keepErr) err = keepErr;
    if (!err && response.code != 200) err = Error(fmt::format("Download error: {}", response.status));
    if (!err && response.bodyBytes == 0) err = Error("Download error: empty file");
    return err;
}

}  // namespace

Error downloadFile(const Download& download, const Options& options, Response& response) {
    PendingFile pending;
    if (Error err = openPending(download.path, pending)) return err;
    const Error err = fetchBody(download.url, options, download.maxBytes, response,
                                [&](std::string_view piece) { return writeAll(pending.fd, piece, pending.temp); });
    if (err) {
        dropPending(pending);
        return err;
    }
    return commitPending(pending, download.path, download.mode);
}

Error downloadText(const std::string& url, const Options& options, std::uint64_t maxBytes, Response& response,
                   std::string& body) {
    body.clear();
    const Error err = fetchBody(url, options, maxBytes, response, [&](std::string_view piece) {
        body.append(piece);
        return Error{};
    });
    if (err) body.clear();
    return err;
}

Error certificateOptions(Options& out) {
    out = downloadOptions();
    out.timeoutSeconds = 120;
    const std::string text = setting(settingCertTimeout);
    if (text.empty()) return {};
    long seconds = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (ec != std::errc{} || end != text.data() + text.size() || seconds <= 0) {
        return Error(
            fmt::format("setting {} {:?}: expected a whole number of seconds above 0", settingCertTimeout, text));
    }
    out.timeoutSeconds = seconds;
    return {};
}

std::string loggableUrl(std::string_view url) {
    std::string_view rest = url.substr(0, url.find_first_of("?#"));
    const auto scheme = rest.find("://");
    const auto authority = scheme == std::string_view::npos ? 0 : scheme + 3;
    // The last "@" even past the host: a password holding "/" must not show either.
    const auto at = rest.rfind('@');
    if (at == std::string_view::npos || at < authority) return std::string(rest);
    return fmt::format("{}{}", rest.substr(0, authority), rest.substr(at + 1));
}

std::string loggable(std::string_view text) {
    std::string out;
    for (;;) {
        const auto scheme = text.find("://");
        if (scheme == std::string_view::npos) break;
        // The URL starts after the blank, quote or other non-letter before its scheme.
        auto start = scheme;
        while (start > 0 && (std::isalnum(static_cast<unsigned char>(text[start - 1])) || text[start - 1] == '+' ||
                             text[start - 1] == '-' || text[start - 1] == '.')) {
            --start;
        }
        const auto end = std::min(text.find_first_of("\" \t\r\n", scheme), text.size());
        out.append(text.substr(0, start));
        out.append(loggableUrl(text.substr(start, end - start)));
        text.remove_prefix(end);
    }
    out.append(text);
    return out;
}

Error parseUrl(std::string_view text, Url& out) {
    const Curl& api = curl();
    if (api.library.unavailable) return api.library.unavailable;
    CURLU* u = api.url();
    const auto fail = [&](CURLUcode rc) {
        api.url_cleanup(u);
        return Error(fmt::format("parse \"{}\": {}", text, api.url_strerror(rc)));
    };
    const auto part = [&](CURLUPart which, unsigned flags, std::string& into) {
        char* value = nullptr;
        const CURLUcode rc = api.url_get(u, which, &value, flags);
        into = value ? value : "";
        api.free(value);
        return rc;
    };
    if (!u) return Error("parse: out of memory");
    const std::string whole(text);
    if (const CURLUcode rc = api.url_set(u, CURLUPART_URL, whole.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
        rc != CURLUE_OK) {
        return fail(rc);
    }
    Url url;
    std::string port;
    if (const CURLUcode rc = part(CURLUPART_SCHEME, 0, url.scheme); rc != CURLUE_OK) return fail(rc);
    if (const CURLUcode rc = part(CURLUPART_HOST, 0, url.host); rc != CURLUE_OK && rc != CURLUE_NO_HOST)
        return fail(rc);
    if (const CURLUcode rc = part(CURLUPART_PATH, CURLU_URLDECODE, url.path); rc != CURLUE_OK) return fail(rc);
    if (part(CURLUPART_PORT, 0, port) == CURLUE_OK) url.host += ":" + port;
    api.url_cleanup(u);
    out = std::move(url);
    return {};
}

std::string escape(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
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
