// URLs: parsing (libcurl's URL API), origins, escaping, and the forms log lines show, without
// query or user information.

#include "http.hpp"

#include <algorithm>
#include <cctype>

#include "libcurl.hpp"

namespace http {

std::string origin(std::string_view url) {
    Url parsed;
    if (parseUrl(url, parsed)) return {};
    return parsed.scheme + "://" + parsed.host;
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

}  // namespace http
