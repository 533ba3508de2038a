#include "http.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "files.hpp"
#include "library.hpp"
#include "paths.hpp"
#include "settings.hpp"

namespace http {
namespace {

// libcurl is loaded for the requests, not at start, and unloaded when the last Use ends: it
// brings some thirty libraries (TLS, Kerberos, LDAP, SSH, IDN, ...) whose relocated pages and
// initialisers would cost every agent that links it memory whether it makes a request or not,
// and most make one rarely.
constexpr const char* curlLibrary = "libcurl.so.4";

struct Curl {
    Library library;
    bool initialised = false;  // curl_global_init succeeded: curl_global_cleanup is owed
    decltype(&curl_global_init) global_init = nullptr;
    decltype(&curl_global_cleanup) global_cleanup = nullptr;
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
    bindFunction(lib, c.global_cleanup, "curl_global_cleanup");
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
    if (!lib.unavailable) {
        c.initialised = c.global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
        if (!c.initialised) lib.unavailable = Error(fmt::format("{} {} failed to initialise", lib.what, curlLibrary));
    }
    return c;
}

// Every transfer's handle has been cleaned up by now (each lives within a Use), and the
// threaded resolver joins its thread in the cleanup, so nothing runs in the library or points
// into it any more.
void unloadCurl(Curl& c) {
    if (c.initialised) c.global_cleanup();
    closeLibrary(c.library);
    c = Curl{};
}

struct Loader {
    std::mutex mutex;  // held while the library is loaded or unloaded and while users changes
    int users = 0;     // the Uses alive
    Curl curl;         // loaded while users > 0
};

// Never destroyed: a Use on another thread may end after main's statics.
Loader& loader() {
    static auto* const loaded = new Loader;
    return *loaded;
}

// The loaded library, for a caller that holds a Use: it was loaded (under the mutex) before
// that Use was counted and stays until the count returns to zero.
const Curl& curl() {
    return loader().curl;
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

Use::Use() {
    Loader& l = loader();
    const std::lock_guard lock(l.mutex);
    if (l.users++ == 0) l.curl = loadCurl();
}

Use::~Use() {
    Loader& l = loader();
    const std::lock_guard lock(l.mutex);
    if (--l.users == 0) unloadCurl(l.curl);
}

Error Use::unavailable() const {
    return curl().library.unavailable;
}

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

using Clock = std::chrono::steady_clock;

// The end of an exchange or download that starts now and may last timeoutSeconds (0: none).
Clock::time_point deadlineOf(const Options& options) {
    if (options.timeoutSeconds <= 0) return Clock::time_point::max();
    return Clock::now() + std::chrono::seconds(options.timeoutSeconds);
}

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

namespace {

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

}  // namespace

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

// A long download tells how far it is: first after this long, then at most this often.
constexpr auto firstProgressAfter = std::chrono::seconds(5);
constexpr auto progressEvery = std::chrono::seconds(10);
constexpr const char* refusalPrefix = "Download error: ";

// Where a download keeps its body.
struct BodyStore {
    std::function<Error(std::string_view)> append;
    std::function<Error()> clear;  // drops what was kept, for a body that starts over
    std::string dir;               // the directory of a file whose room is checked; "" for none
};

bool parseNumber(std::string_view text, std::uint64_t& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return !text.empty() && ec == std::errc{} && end == text.data() + text.size();
}

// "bytes FIRST-LAST/TOTAL", or with "*" for a total the server does not know (total 0).
struct ContentRange {
    std::uint64_t first = 0, last = 0, total = 0;
};

bool parseContentRange(std::string_view text, ContentRange& out) {
    if (!text.starts_with("bytes ")) return false;
    text.remove_prefix(6);
    const auto dash = text.find('-');
    const auto slash = text.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return false;
    ContentRange r;
    if (!parseNumber(text.substr(0, dash), r.first) || !parseNumber(text.substr(dash + 1, slash - dash - 1), r.last) ||
        r.last < r.first) {
        return false;
    }
    const std::string_view total = text.substr(slash + 1);
    if (total != "*" && (!parseNumber(total, r.total) || r.last >= r.total)) return false;
    out = r;
    return true;
}

// What tells one version of the file from another: its strong ETag, else its Last-Modified.
// A weak ETag never matches an If-Range, so it would only ever fetch the whole file again.
struct Validator {
    std::string header;  // "etag" or "last-modified"; empty when the answer gave neither
    std::string value;
};

Validator validatorOf(const Response& response) {
    if (const auto etag = headerValue(response, "etag"); !etag.empty() && !etag.starts_with("W/")) {
        return {"etag", std::string(etag)};
    }
    if (const auto modified = headerValue(response, "last-modified"); !modified.empty()) {
        return {"last-modified", std::string(modified)};
    }
    return {};
}

// One download across its tries.
struct Fetch {
    const std::string& url;
    const Options& options;
    std::uint64_t maxBytes;
    BodyStore& store;
    const DownloadReport& report;
    Clock::time_point deadline;
    std::uint64_t have = 0;   // body bytes kept
    std::uint64_t best = 0;   // the most ever kept: a try that passes it brought something new
    std::uint64_t total = 0;  // the announced length; 0 while unknown
    Validator validator{};
    int attempt = 0;           // the number of the current try
    bool startedOver = false;  // the one start from byte 0 that a changed or refused answer allows
    // Progress reports.
    Clock::time_point started = Clock::now();
    Clock::time_point lastReport{};
    int reports = 0;
    std::uint64_t arrived = 0, arrivedAtReport = 0;  // body bytes received in all tries
};

// What one try's answer means for the download.
struct Try {
    bool ranged = false;    // it asked for the rest from byte `have`
    bool answered = false;  // its status and header fields have been looked at
    bool accepted = false;  // its body is the download's
    Error status;           // refused by its status: the body is read and dropped, then the error
    Error refusal;          // ends the download at once
    std::string startOver;  // why the download has to start over from byte 0
};

// Tells of a resumption or restart by try `attempt`.
void tell(const Fetch& f, DownloadEvent::Kind kind, int attempt, std::uint64_t bytes, std::string reason) {
    if (f.report)
        f.report({.kind = kind, .bytes = bytes, .total = f.total, .attempt = attempt, .reason = std::move(reason)});
}

Error tooLarge(std::uint64_t maxBytes) {
    return Error(fmt::format("{}larger than {} bytes", refusalPrefix, maxBytes));
}

// A 206 continues the body only where it starts at the byte asked and comes from the same file.
std::string continues(const Fetch& f, const Response& response) {
    ContentRange range;
    const std::string_view header = headerValue(response, "content-range");
    if (!parseContentRange(header, range)) {
        return fmt::format("{} with the Content-Range {:?}", response.status, header);
    }
    if (range.first != f.have) {
        return fmt::format("{} from byte {} where byte {} was asked", response.status, range.first, f.have);
    }
    if (range.total != 0 && f.total != 0 && range.total != f.total) {
        return fmt::format("the file changed: its length went from {} to {} bytes", f.total, range.total);
    }
    if (const auto value = headerValue(response, f.validator.header); !value.empty() && value != f.validator.value) {
        return fmt::format("the file changed: {} {} became {}", f.validator.header == "etag" ? "ETag" : "Last-Modified",
                           f.validator.value, value);
    }
    return {};
}

// Looks at the status and header fields of a try's answer before any of its body is kept.
void takeAnswer(Fetch& f, Try& t, const Response& response) {
    t.answered = true;
    if (response.code == 200) {
        if (f.have > 0) {
            tell(f, DownloadEvent::Kind::StartedOver, f.attempt, f.have, "the server sent the whole file (200 OK)");
            if (Error err = f.store.clear()) {
                t.refusal = std::move(err);
                return;
            }
            f.have = 0;
        }
        f.validator = validatorOf(response);
        std::uint64_t length = 0;
        f.total = parseNumber(headerValue(response, "content-length"), length) ? length : 0;
    } else if (response.code == 206 && t.ranged) {
        t.startOver = continues(f, response);
        if (!t.startOver.empty()) return;
        ContentRange range;
        parseContentRange(headerValue(response, "content-range"), range);
        if (f.total == 0) f.total = range.total;
    } else if (response.code == 416 && t.ranged) {
        t.startOver = response.status;
        return;
    } else {
        t.status = Error(refusalPrefix + response.status);
        return;
    }
    if (f.maxBytes > 0 && f.total > f.maxBytes) {
        t.refusal = tooLarge(f.maxBytes);
    } else if (!f.store.dir.empty() && f.total > f.have) {
        t.refusal = roomFor(f.store.dir, f.total - f.have, "Download error");
    }
    t.accepted = !t.refusal;
}

void reportProgress(Fetch& f) {
    if (!f.report) return;
    const auto now = Clock::now();
    const auto since = f.reports == 0 ? f.started : f.lastReport;
    if (now - since < (f.reports == 0 ? firstProgressAfter : progressEvery)) return;
    const double seconds = std::chrono::duration<double>(now - since).count();
    const auto rate = static_cast<std::uint64_t>(static_cast<double>(f.arrived - f.arrivedAtReport) / seconds);
    f.report({.kind = DownloadEvent::Kind::Progress, .bytes = f.have, .total = f.total, .bytesPerSecond = rate});
    ++f.reports;
    f.lastReport = now;
    f.arrivedAtReport = f.arrived;
}

// Keeps a piece of the try's body; false ends the transfer.
bool keepPiece(Fetch& f, Try& t, const Response& response, std::string_view piece) {
    if (!t.answered) takeAnswer(f, t, response);
    if (t.status) return true;
    if (!t.accepted || t.refusal || !t.startOver.empty()) return false;
    f.arrived += piece.size();
    if (f.maxBytes > 0 && f.have + piece.size() > f.maxBytes) {
        t.refusal = tooLarge(f.maxBytes);
        return false;
    }
    if (Error err = f.store.append(piece)) {
        t.refusal = std::move(err);
        return false;
    }
    f.have += piece.size();
    reportProgress(f);
    return true;
}

// The transport's words for a failure, without the request ("Get \"URL\": ").
std::string causeOf(const Error& err) {
    const auto quoted = err.msg.find("\": ");
    return quoted == std::string::npos ? err.msg : err.msg.substr(quoted + 3);
}

Error dropBody(Fetch& f) {
    f.have = 0;
    f.total = 0;
    f.validator = {};
    return f.store.clear();
}

// Fetches url into store, piece by piece, trying again as Options says; the errors of downloadFile.
Error fetchBody(Fetch& f, Response& response) {
    int fruitless = 0;  // tries in a row that brought no new byte
    for (;;) {
        ++f.attempt;
        Try t;
        Request request{.url = f.url};
        if (f.have > 0) {
            t.ranged = true;
            request.headers = {fmt::format("Range: bytes={}-", f.have), fmt::format("If-Range: {}", f.validator.value)};
        }
        Error err = performUntil(request, f.options, f.deadline, response,
                                 [&](std::string_view piece) { return keepPiece(f, t, response, piece); });
        if (!t.answered && response.code != 0) takeAnswer(f, t, response);  // an answer without a body
        if (t.refusal) return t.refusal;
        if (t.status) return t.status;
        if (!t.startOver.empty()) {
            if (f.startedOver)
                return Error(fmt::format("{}{}, after starting over once already", refusalPrefix, t.startOver));
            f.startedOver = true;
            tell(f, DownloadEvent::Kind::StartedOver, f.attempt + 1, f.have, t.startOver);
            if (Error clearErr = dropBody(f)) return clearErr;
            continue;
        }
        if (!err) {
            if (f.total > 0 && f.have < f.total) {
                err = Error(fmt::format("Get \"{}\": the body ended at byte {} of {}", f.url, f.have, f.total));
            } else if (f.have == 0) {
                return Error(fmt::format("{}empty file", refusalPrefix));
            } else {
                return {};
            }
        }
        // The transfer broke.
        const bool progressed = f.have > f.best;
        f.best = std::max(f.best, f.have);
        if (f.best == 0) return err;  // nothing ever arrived: the transport's failure stands
        fruitless = progressed ? 1 : fruitless + 1;
        const Error given = f.attempt > 1 ? Error(fmt::format("{} (after {} tries)", err.msg, f.attempt)) : err;
        if (fruitless >= f.options.downloadTries) return given;
        const auto pause = f.options.retryPause * (1 << std::min(fruitless - 1, 16));
        if (f.deadline != Clock::time_point::max() && Clock::now() + pause >= f.deadline) return given;
        std::this_thread::sleep_for(pause);
        if (f.validator.header.empty()) {
            tell(f, DownloadEvent::Kind::StartedOver, f.attempt + 1, f.have,
                 fmt::format("no ETag or Last-Modified to resume by, after: {}", causeOf(err)));
            if (Error clearErr = dropBody(f)) return clearErr;
        } else {
            tell(f, DownloadEvent::Kind::Resumed, f.attempt + 1, f.have, causeOf(err));
        }
    }
}

std::string directoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string mebibytes(std::uint64_t bytes) {
    return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1 << 20));
}

std::string rateText(std::uint64_t bytesPerSecond) {
    if (bytesPerSecond >= (1 << 20)) return fmt::format("{}/s", mebibytes(bytesPerSecond));
    if (bytesPerSecond >= 1024) return fmt::format("{} KiB/s", bytesPerSecond / 1024);
    return fmt::format("{} B/s", bytesPerSecond);
}

}  // namespace

std::string describe(const DownloadEvent& e) {
    switch (e.kind) {
        case DownloadEvent::Kind::Progress:
            if (e.total == 0) return fmt::format("{}, {}", mebibytes(e.bytes), rateText(e.bytesPerSecond));
            return fmt::format("{} of {} ({} %), {}", mebibytes(e.bytes), mebibytes(e.total), e.bytes * 100 / e.total,
                               rateText(e.bytesPerSecond));
        case DownloadEvent::Kind::Resumed:
            if (e.total == 0) return fmt::format("resumed at byte {} (try {}) after: {}", e.bytes, e.attempt, e.reason);
            return fmt::format("resumed at byte {} of {} (try {}) after: {}", e.bytes, e.total, e.attempt, e.reason);
        case DownloadEvent::Kind::StartedOver:
            return fmt::format("started over from byte 0 (try {}), {} bytes dropped: {}", e.attempt, e.bytes, e.reason);
    }
    return {};
}

Error downloadFile(const Download& download, const Options& options, Response& response) {
    PendingFile pending;
    if (Error err = openPending(download.path, pending)) return err;
    BodyStore store{
        .append = [&](std::string_view piece) { return writeAll(pending.fd, piece, pending.temp); },
        .clear =
            [&] {
                if (::ftruncate(pending.fd, 0) != 0 || ::lseek(pending.fd, 0, SEEK_SET) != 0) {
                    return osError("truncate", pending.temp, errno);
                }
                return Error{};
            },
        .dir = directoryOf(download.path),
    };
    const Use use;
    Fetch fetch{download.url, options, download.maxBytes, store, download.report, deadlineOf(options)};
    if (Error err = fetchBody(fetch, response)) {
        dropPending(pending);
        return err;
    }
    return commitPending(pending, download.path, download.mode);
}

Error downloadText(const std::string& url, const Options& options, std::uint64_t maxBytes, Response& response,
                   std::string& body) {
    body.clear();
    BodyStore store{
        .append =
            [&](std::string_view piece) {
                body.append(piece);
                return Error{};
            },
        .clear =
            [&] {
                body.clear();
                return Error{};
            },
        .dir = {},
    };
    const DownloadReport none;
    const Use use;
    Fetch fetch{url, options, maxBytes, store, none, deadlineOf(options)};
    const Error err = fetchBody(fetch, response);
    if (err) body.clear();
    return err;
}

Error certificateOptions(Options& out) {
    out = downloadOptions();
    out.timeoutSeconds = 120;
    std::chrono::seconds seconds{};
    if (Error e = timeoutSetting(settingCertTimeout, std::chrono::seconds(out.timeoutSeconds), seconds)) return e;
    out.timeoutSeconds = static_cast<long>(seconds.count());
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
    const Use use;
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
