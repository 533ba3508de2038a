#include "api.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "foundation/http.hpp"
#include "foundation/log.hpp"

namespace enroll {
namespace {

constexpr std::string_view organizationHeader = "X-OrganizationId";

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

Error callApi(const Backend& backend, const std::string& path, const Step& step, const std::string& body,
              std::string& answer) {
    std::string url;
    if (Error err = requestUrl(backend, path, url)) {
        printLine(fmt::format("Http not connected. : {}", err));
        return err;
    }
    const std::vector<std::string> headers = {"Content-Type: application/json",
                                              fmt::format("{}: {}", organizationHeader, backend.organizationId)};
    // A redirected POST follows curl's rules (301, 302 and 303 become a GET without body, 307
    // and 308 repeat the POST), but never leaves the back-end.
    http::Options options;
    options.followRedirects = true;
    options.maxRedirects = 10;
    options.redirectsStayOnHost = true;
    options.connectTimeoutSeconds = apiTimeLimitSeconds;
    options.timeoutSeconds = apiTimeLimitSeconds;
    options.maxBodyBytes = apiMaxAnswerBytes;
    http::Response response;
    if (Error err = http::perform({"POST", url, headers, body}, options, response))
        return Error(http::loggable(err.msg));
    printLine(fmt::format("{} {}", step.stepText, response.status));
    if (response.code >= 400) return Error("Fail api call.");
    printLine(step.successText);
    answer = std::move(response.body);
    return {};
}

Result<json::Value> decodeAnswer(std::string_view text) {
    json::Value out;
    if (Error err = json::parse(text, out)) {
        // The parser names the token it stopped at, which may be part of a key: left out.
        return Error(err.causeText());
    }
    if (!out.object()) return Error(fmt::format("json: cannot decode {} as an object", out.kind()));
    return out;
}

Result<std::string> textMember(const json::Value& answer, std::string_view what, std::string_view key) {
    const json::Object& members = *answer.object();
    const auto found = members.find(key);
    if (found == members.end() || found->second.isNull()) return Error(fmt::format("{}: no \"{}\"", what, key));
    if (!found->second.str())
        return Error(fmt::format("{}: \"{}\" must be a string, not a JSON {}", what, key, found->second.kind()));
    return *found->second.str();
}

}  // namespace enroll
