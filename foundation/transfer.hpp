#pragma once
// The exchange under the HTTP client's requests and downloads, for the client's own sources:
// one request within a deadline, its redirects followed as its options say.

#include <chrono>

#include "http.hpp"

namespace http {

using Clock = std::chrono::steady_clock;

// The end of an exchange or download that starts now and may last timeoutSeconds (0: none).
Clock::time_point deadlineOf(const Options& options);

// perform, ending by deadline.
Error performUntil(const Request& request, const Options& options, Clock::time_point deadline, Response& response,
                   const Sink& sink);

}  // namespace http
