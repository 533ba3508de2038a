#pragma once
// The logger trio. Each line is the prefix, the local date and time, the issuing source file
// and line, and the message; a line feed is added unless the message ends with one. A line is
// handed to the kernel in one write, so lines of several threads never interleave.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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

namespace logdetail {
template <class... Values>
std::string render(fmt::string_view text, const Values&... values) {
    return fmt::vformat(text, fmt::make_format_args(values...));
}
}  // namespace logdetail

// The message of a log line: the format with its arguments shown as logValue shows them.
template <class... Args>
std::string logMessage(fmt::string_view text, const Args&... args) {
    return logdetail::render(text, logValue(args)...);
}

// How much request handling may add to a log: a byte budget that holds at most burstBytes and
// regains bytesPerHour an hour, as a token bucket does.
struct LogBudgetLimits {
    std::uint64_t burstBytes = 1u << 20;
    std::uint64_t bytesPerHour = 1u << 20;
};

// The budget shared by the loggers of request handling. A line that fits is written in full; one
// that does not is left out and counted, and the count is reported in one summary line at most
// once a minute, when the next line of these loggers comes or the log is closed. Safe for use
// by several threads at once.
class LogBudget {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::seconds summaryInterval{60};

    explicit LogBudget(LogBudgetLimits limits, Clock now = std::chrono::steady_clock::now);

    struct Verdict {
        bool write = false;   // the line fits the budget
        std::string summary;  // the message of a summary due before it, or ""
    };
    // Decides on a line of the given size; a line left out is counted.
    Verdict admit(std::size_t bytes);
    // The summary message of the lines left out and not reported yet, whatever the time, or "".
    std::string pending();

private:
    std::string takeSummary();

    const LogBudgetLimits limits_;
    const Clock now_;
    std::mutex mutex_;
    double available_;
    std::chrono::steady_clock::time_point refilledAt_;
    std::chrono::steady_clock::time_point firstLeftOut_;  // of the lines not yet reported
    std::uint64_t leftOutLines_ = 0;
    std::uint64_t leftOutBytes_ = 0;
    std::string leftOutSince_;  // local date and time of the first line not yet reported
};

class Logger {
public:
    Logger() = default;
    Logger(int fd, std::string_view prefix) : fd_(fd), prefix_(prefix) {}

    template <class... Args>
    void operator()(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) const {
        write(logMessage(fmt::string_view(f.text), args...), f.where);
    }
    template <class... Args>
    void runtime(RuntimeFormat f, Args&&... args) const {
        write(logMessage(f.text, args...), f.where);
    }
    void write(std::string_view message, const SourceLocation& where) const;

    // The same logger, its lines within budget.
    Logger limitedBy(std::shared_ptr<LogBudget> budget) const;
    // Writes the summary of the lines its budget left out and has not reported yet, if any.
    void writeLeftOut() const;

private:
    int fd_ = -1;
    std::string prefix_;
    std::shared_ptr<LogBudget> budget_;
};

struct LogTrio {
    Logger Warn;
    Logger Info;
    Logger Error;

    // The same three loggers sharing one budget: the loggers of request handling.
    LogTrio limitedBy(const std::shared_ptr<LogBudget>& budget) const;
};

// The three loggers of an agent, all writing to the open log file fd.
LogTrio initError(int fd);

// The loggers of this process, which each package reads as its procLog. processLog serves
// start-up, the session and the cycles; processRequestLog the handling of requests (the same
// log file, within the budget of requestLoggers). Start-up sets them once, before any other
// thread runs; until then both write to standard error, so that no line is dropped for want
// of a logger. Tests and fuzz targets may set them again between runs.
const LogTrio& processLog();
const LogTrio& processRequestLog();
void setProcessLog(const LogTrio& log);
void setProcessRequestLog(const LogTrio& log);

// Writes text and a line feed to standard output in one write: the console lines that some
// operations show instead of logging.
void printLine(std::string_view text);

// "2026/12/15 11:43:39": the local date and time of log lines and standard error lines.
std::string localTimestamp();

// The whole log line for a message, as written (exposed for tests).
std::string formatLogLine(std::string_view prefix, std::string_view timestamp, const SourceLocation& where,
                          std::string_view message);
