#pragma once
// The one error type of the suite, and Result, a value or the error that prevented it.
//
// An Error is either none (success) or a failure with a text, which may be empty: an install
// script that fails without a word is still a failure. A third kind asks the program to end
// with an exit status; the code that meets it passes it up, and each program's main ends
// there (see exitsWith).

#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

struct Error {
    enum class Kind { None, Failure, Exit };
    // What a failure was, for the callers that act on it: they test the code, never the text,
    // which is what answers and logs show.
    enum class Code {
        Other,
        Interrupted,  // a program ended by the signal of a stop (SIGINT, SIGTERM)
        Refused,  // refused for what was asked or served: its status, its size, the room it needs
        TimedOut,
        TooLarge,
    };

    Kind kind = Kind::None;
    Code code = Code::Other;
    std::string msg;
    // The failure's shorter text, for the lines that show less than msg: a transfer's cause
    // without its request, a parse error without the token it stopped at. Empty when msg is all
    // there is.
    std::string cause;
    int exitStatus = 0;  // for Kind::Exit

    Error() = default;
    Error(std::string m) : kind(Kind::Failure), msg(std::move(m)) {}
    Error(const char* m) : kind(Kind::Failure), msg(m) {}

    // An error that ends the program with `status`, its text (if any) written to standard error
    // first (exitsWith).
    static Error exit(int status, std::string text = {}) {
        Error e(std::move(text));
        e.kind = Kind::Exit;
        e.exitStatus = status;
        return e;
    }

    // A failure with its code (and its cause apart, when the text adds context to it).
    static Error coded(Code code, std::string text, std::string cause = {}) {
        Error e(std::move(text));
        e.code = code;
        e.cause = std::move(cause);
        return e;
    }

    explicit operator bool() const { return kind != Kind::None; }
    bool is(Code c) const { return kind == Kind::Failure && code == c; }
    // The shorter text where there is one (see cause), msg otherwise.
    const std::string& causeText() const { return cause.empty() ? msg : cause; }
    bool exits() const { return kind == Kind::Exit; }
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

// A value, or the error that kept it from being made. Made from either; `error()` of a value
// is none.
template <class T>
class Result {
public:
    Result(T value) : state_(std::move(value)) {}
    Result(Error error) : state_(std::move(error)) {
        // An error of kind none would make a result with neither.
        if (!std::get<Error>(state_)) std::get<Error>(state_) = Error("no value");
    }

    explicit operator bool() const { return std::holds_alternative<T>(state_); }
    bool ok() const { return std::holds_alternative<T>(state_); }

    T& value() & { return std::get<T>(state_); }
    const T& value() const& { return std::get<T>(state_); }
    T&& value() && { return std::get<T>(std::move(state_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Error& error() const {
        static const Error none;
        return ok() ? none : std::get<Error>(state_);
    }
    Error takeError() && { return ok() ? Error() : std::get<Error>(std::move(state_)); }

private:
    std::variant<T, Error> state_;
};
