#pragma once
// The back-end's enrolment API: one POST per step, each with its progress lines on standard
// output, and the answers decoded as JSON objects.

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/error.hpp"
#include "foundation/json.hpp"

namespace enroll {

// Where the calls go, and the organisation the device is enrolled into.
struct Backend {
    std::string baseUrl;         // without a trailing slash
    std::string organizationId;  // sent as X-OrganizationId
};

// The two lines of a call: the one before its status text, and the one after success.
struct Step {
    std::string_view stepText;
    std::string_view successText;
};

// "/init/assets/CODE/what", with the asset code kept to one path segment.
std::string assetPath(std::string_view assetCode, std::string_view what);

// The limits of one call: its answer is a small JSON object.
inline constexpr long apiTimeLimitSeconds = 30;
inline constexpr std::uint64_t apiMaxAnswerBytes = 1 << 20;

// Posts body (JSON) to the base address + path and prints the step's lines. A status of 400 or
// more is the error "Fail api call." after the status line. On success answer holds the body.
// Redirects are followed only to the back-end itself (its scheme, host and port): the calls
// carry the organisation, the access key pair and the device's facts. Each call is bounded by
// apiTimeLimitSeconds and an answer of apiMaxAnswerBytes.
Error callApi(const Backend& backend, const std::string& path, const Step& step, const std::string& body,
              std::string& answer);

// Decodes an answer that must be a JSON object. The error never quotes the answer, which may
// hold the access key pair.
Result<json::Value> decodeAnswer(std::string_view text);

// The string member key of an answer; missing or another kind is an error naming the answer
// (what) and the key, never the value.
Result<std::string> textMember(const json::Value& answer, std::string_view what, std::string_view key);

}  // namespace enroll
