#pragma once
// The one error type of the suite: a message text, empty on success.

#include <string>
#include <utility>

#include <fmt/format.h>

struct Error {
    std::string msg;

    Error() = default;
    Error(std::string m) : msg(std::move(m)) {}
    Error(const char* m) : msg(m) {}

    explicit operator bool() const { return !msg.empty(); }
};

// "%v" of an error: its text, or <nil> when there is none.
template <>
struct fmt::formatter<Error> : fmt::formatter<std::string_view> {
    auto format(const Error& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e ? std::string_view(e.msg) : "<nil>", ctx);
    }
};

// Error text in the form "open PATH: no such file or directory" for a failed system call on a path.
Error osError(std::string_view op, std::string_view path, int errnum);
