#include "api.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "http.hpp"

namespace enroll {
namespace {

constexpr std::string_view organizationHeader = "X-OrganizationId";

struct Exchange {
    std::string statusLine;  // of the latest response: followed redirects come first
    std::string body;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<Exchange*>(user)->body.append(data, size * count);
    return size * count;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        exchange->statusLine = line.substr(0, line.find_last_not_of("\r\n") + 1);
        exchange->body.clear();
    }
    return size * count;
}

// "HTTP/1.1 404 Not Found" -> "404 Not Found"; without a reason phrase, the standard one.
std::string statusText(const std::string& statusLine, long code) {
    const auto space = statusLine.find(' ');
    std::string text = space == std::string::npos ? std::to_string(code) : statusLine.substr(space + 1);
    if (text.find(' ') == std::string::npos && !http::reasonPhrase(code).empty())
        text += fmt::format(" {}", http::reasonPhrase(code));
    return text;
}

void setLimits(CURL* h) {
    const http::Options limits = http::downloadOptions();
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, limits.maxRedirects);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, limits.connectTimeoutSeconds);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, limits.lowSpeedBytes);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, limits.lowSpeedSeconds);
}

// A plain POST through libcurl, whose own method handling repeats a request redirected by 301,
// 302 or 303 as a GET without body and one redirected by 307 or 308 unchanged. (http::perform
// names its method explicitly, and curl would then send "POST" without a body after a 302.)
Error post(const std::string& url, const std::vector<std::string>& headers, const std::string& body,
           http::Response& response) {
    CURL* h = curl_easy_init();
    if (!h) return Error("http: cannot create a transfer");
    curl_slist* list = curl_slist_append(nullptr, "Expect:");
    for (const std::string& header : headers) list = curl_slist_append(list, header.c_str());
    Exchange exchange;
    char why[CURL_ERROR_SIZE] = {};

    setLimits(h);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, why);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);

    const CURLcode rc = curl_easy_perform(h);
    Error err;
    if (rc != CURLE_OK) {
        err = Error(fmt::format("Post \"{}\": {}", url, why[0] ? why : curl_easy_strerror(rc)));
    } else {
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.code);
        response.status = statusText(exchange.statusLine, response.code);
        response.body = std::move(exchange.body);
    }
    curl_slist_free_all(list);
    curl_easy_cleanup(h);
    return err;
}

bool isHeaderValue(std::string_view text) {
    return std::none_of(text.begin(), text.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// The request's URL, or why it cannot be built.
Error requestUrl(const Backend& backend, const std::string& path, std::string& url) {
    if (!isHeaderValue(backend.organizationId))
        return Error(fmt::format("invalid value for header {}: control characters", organizationHeader));
    url = backend.baseUrl + path;
    http::Url parsed;
    return http::parseUrl(url, parsed);
}

}  // namespace

std::string assetPath(std::string_view assetCode, std::string_view what) {
    return fmt::format("/init/assets/{}/{}", http::escape(assetCode), what);
}

void printLine(std::string_view text) {
    fmt::print("{}\n", text);
}

std::string shownUrl(std::string_view url) {
    return std::string(url.substr(0, url.find_first_of("?#")));
}

Error callApi(const Backend& backend, const std::string& path, const Step& step, const std::string& body,
              std::string& answer) {
    std::string url;
    if (Error err = requestUrl(backend, path, url)) {
        printLine(fmt::format("Http not connected. : {}", err));
        return err;
    }
    const std::vector<std::string> headers = {"Content-Type: application/json",
                                              fmt::format("{}: {}", organizationHeader, backend.organizationId)};
    http::Response response;
    if (Error err = post(url, headers, body, response)) return err;
    printLine(fmt::format("{} {}", step.stepText, response.status));
    if (response.code >= 400) return Error("Fail api call.");
    printLine(step.successText);
    answer = std::move(response.body);
    return {};
}

Error decodeAnswer(std::string_view text, json::Value& out) {
    if (Error err = json::parse(text, out)) {
        // The parser names the token it stopped at, which may be part of a key.
        const auto quote = err.msg.find("; last read");
        return Error(err.msg.substr(0, quote));
    }
    if (!out.object()) return Error(fmt::format("json: cannot decode {} as an object", out.kind()));
    return {};
}

Error textMember(const json::Value& answer, std::string_view what, std::string_view key, std::string& out) {
    const json::Object& members = *answer.object();
    const auto found = members.find(key);
    if (found == members.end() || found->second.isNull()) return Error(fmt::format("{}: no \"{}\"", what, key));
    if (!found->second.str())
        return Error(fmt::format("{}: \"{}\" must be a string, not a JSON {}", what, key, found->second.kind()));
    out = *found->second.str();
    return {};
}

}  // namespace enroll
