#pragma once
// The logger trio. Each line is the prefix, the local date and time, the issuing source file
// and line, and the message; a line feed is added unless the message ends with one. A line is
// handed to the kernel in one write, so lines of several threads never interleave.

#include <string>
#include <string_view>
#include <type_traits>
#include <version>

#include <fmt/format.h>

#include "error.hpp"

#if defined(__cpp_lib_source_location)
#include <source_location>
using SourceLocation = std::source_location;
#else
// clang before 15 has no std::source_location with libstdc++ (the fuzz build); its builtins
// give the two facts a log line needs, taken at the caller as with the standard type.
struct SourceLocation {
    const char* file = "";
    unsigned lineNumber = 0;
    static constexpr SourceLocation current(const char* f = __builtin_FILE(), unsigned l = __builtin_LINE()) {
        return {f, l};
    }
    constexpr const char* file_name() const { return file; }
    constexpr unsigned line() const { return lineNumber; }
};
#endif

// A format string together with the place in the source that uses it.
template <class... Args>
struct LogFormat {
    fmt::format_string<Args...> text;
    SourceLocation where;

    template <class S>
    consteval LogFormat(const S& s, SourceLocation loc = SourceLocation::current()) : text(s), where(loc) {}
};

// A format string known only at run time (the per-agent texts of a profile).
struct RuntimeFormat {
    std::string_view text;
    SourceLocation where;
    RuntimeFormat(std::string_view s, SourceLocation loc = SourceLocation::current()) : text(s), where(loc) {}
    RuntimeFormat(const char* s, SourceLocation loc = SourceLocation::current()) : text(s), where(loc) {}
};

// A value as a log line shows it: control characters escaped ("\n", "\x1b"), so that input
// can never start a line of its own, and text past logValueLimit bytes cut with a note of the
// original length, so that one message adds at most a few KiB to the log.
inline constexpr std::size_t logValueLimit = 4096;
std::string logSafe(std::string_view text);

// The arguments of a log line as the line shows them: texts and errors through logSafe,
// numbers and other values unchanged.
template <class T>
decltype(auto) logValue(const T& value) {
    if constexpr (std::is_same_v<T, Error>) {
        return logSafe(value ? std::string_view(value.msg) : std::string_view("<nil>"));
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return logSafe(value);
    } else {
        return (value);
    }
}

class Logger {
public:
    Logger() = default;
    Logger(int fd, std::string_view prefix) : fd_(fd), prefix_(prefix) {}

    template <class... Args>
    void operator()(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) const {
        write(render(fmt::string_view(f.text), logValue(args)...), f.where);
    }
    template <class... Args>
    void runtime(RuntimeFormat f, Args&&... args) const {
        write(render(f.text, logValue(args)...), f.where);
    }
    void write(std::string_view message, const SourceLocation& where) const;

private:
    template <class... Values>
    static std::string render(fmt::string_view text, const Values&... values) {
        return fmt::vformat(text, fmt::make_format_args(values...));
    }

    int fd_ = -1;
    std::string prefix_;
};

struct LogTrio {
    Logger Warn;
    Logger Info;
    Logger Error;
};

// The three loggers of an agent, all writing to the open log file fd.
LogTrio initError(int fd);

// Writes text and a line feed to standard output in one write: the console lines that some
// operations show instead of logging.
void printLine(std::string_view text);

// "2026/12/15 11:43:39": the local date and time of log lines and standard error lines.
std::string localTimestamp();

// The whole log line for a message, as written (exposed for tests).
std::string formatLogLine(std::string_view prefix, std::string_view timestamp, const SourceLocation& where,
                          std::string_view message);
